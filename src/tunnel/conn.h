#pragma once
// One connection forwarded from the relay: an SSH channel on one side, a
// TCP connection to the target on the other, pumped by the session's poll
// loop without blocking. Each direction is copied until its source ends and
// then closed towards the other side; the connection closes when both
// directions are done or either side fails.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/sockets.h"
#include "tunnel/byte_queue.h"
#include "tunnel/send_cap.h"

class ForwardedConn {
 public:
  using Clock = std::chrono::steady_clock;

  ForwardedConn(ssh_channel channel, std::string target);
  ForwardedConn(const ForwardedConn&) = delete;
  ForwardedConn& operator=(const ForwardedConn&) = delete;
  ~ForwardedConn();

  // Starts connecting to the target; false (after the diagnostic line) when
  // it cannot even start.
  bool startConnect();
  // Poll events wanted on the target socket; 0 when there is nothing to do.
  // `relayCanTake`: the session's socket has no backlog of sent data and
  // the path's budget (tunnel/path_budget.h) has room.
  short events(bool relayCanTake) const;
  SocketFd fd() const { return sock_.get(); }
  // The target socket reported `revents`. `sole`: no other connection is
  // open, so a read may be large without delaying another's reply.
  // `relayRoom`: how much the session may still read from its targets this
  // turn; less what this read.
  void onTarget(short revents, bool sole, size_t& relayRoom);
  // After the session read from the relay at `now`: move data the window
  // now allows.
  void onRelay(Clock::time_point now);
  // Gives up a connect that has not finished by its deadline; lets more
  // data go to a relay that acknowledges later than the send cap expects.
  void checkDeadline(Clock::time_point now);
  std::optional<Clock::time_point> deadline() const;
  bool finished() const;
  // Relay data waits for the target (in our queue or in libssh).
  bool waitingForTarget() const;

 private:
  enum class State { Connecting, Open, Failed };

  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self);
  static void onEof(ssh_session, ssh_channel, void* self);
  static void onClose(ssh_session, ssh_channel, void* self);

  size_t pendingToTarget() const { return toTarget_.size(); }
  size_t pendingToRelay() const { return toRelay_.size(); }
  void cannotReach(const std::string& why);
  void flushToTarget();
  void pullHeld();
  void readTarget(bool sole, size_t& relayRoom);
  size_t sendRoom() const;
  std::optional<size_t> writeChannel(const char* p, size_t n);
  void flushToRelay();

  ssh_channel channel_;
  ssh_channel_callbacks_struct callbacks_{};
  std::string target_;
  Socket sock_;
  State state_ = State::Connecting;
  Clock::time_point deadline_;
  ByteQueue toTarget_;  // from the relay, not yet sent to the target
  ByteQueue toRelay_;   // from the target, not yet written to the channel
  SendCap sendCap_;
  bool held_ = false;         // libssh holds channel data we have not taken
  bool pulling_ = false;      // in pullHeld's read: onData leaves data to it
  bool targetFull_ = false;   // the target's socket took no more
  bool relayEof_ = false;     // the relay side sent EOF or closed
  bool relayClosed_ = false;  // the relay closed the channel
  bool targetEof_ = false;
  bool eofSent_ = false;     // EOF passed on to the relay side
  bool targetShut_ = false;  // EOF passed on to the target
};
