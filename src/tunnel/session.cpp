// One tunnel session: dial, open the forwards, then one poll loop over the
// relay's socket and every forwarded connection's target socket, with a
// keepalive on the relay every durations().keepalive. A relay that stays
// silent for three keepalive periods while a keepalive waits for its answer
// counts as lost (a dropped path, a frozen relay), as with OpenSSH's
// ServerAliveCountMax. Long before that, a keepalive left unanswered for
// durations().keepaliveAnswer is reported, so the page can say it doubts.
#include <fmt/format.h>
#include <libssh/server.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/durations.h"
#include "base/relay_hello.h"
#include "log/diag_log.h"
#include "tunnel/conn.h"
#include "tunnel/exec_channel.h"
#include "tunnel/path_budget.h"
#include "tunnel/receive_window.h"
#include "tunnel/stop.h"
#include "tunnel/tunnel.h"
#include "tunnel/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

class Session {
 public:
  Session(const StopSignal& stop, const RelayConfig& cfg, const std::vector<Forward>& forwards,
          ssh_session s, const OnSilence& onSilence)
      : stop_(stop), cfg_(cfg), forwards_(forwards), s_(s), onSilence_(onSilence) {
    ssh_set_message_callback(s_, onMessage, this);
    ssh_set_counters(s_, &socketCounter_, nullptr);
  }
  ~Session() {
    cleanUp();
    ssh_set_counters(s_, nullptr, nullptr);
  }

  Status openForwards();
  // Relays traffic until the context ends (success) or the relay is lost.
  Status serve();

 private:
  static int onMessage(ssh_session, ssh_message msg, void* self);
  const Forward* forwardOn(int port) const;
  void adoptIncoming();
  void helloHeard(Deadline deadline);
  std::optional<uint64_t> readRelay();
  int pollTimeout(Clock::time_point now) const;
  Status keepalive(Clock::time_point now);
  void reportSilence(Clock::time_point now);
  Status finishKeepalive(Deadline deadline);
  Status loop();
  void cleanUp();

  const StopSignal& stop_;
  const RelayConfig& cfg_;
  const std::vector<Forward>& forwards_;
  ssh_session s_;
  const OnSilence& onSilence_;
  std::vector<const Forward*> opened_;
  std::vector<std::unique_ptr<ForwardedConn>> conns_;
  std::vector<std::unique_ptr<ForwardedConn>> incoming_;  // accepted inside libssh calls
  std::optional<ExecChannel> exec_;                       // sshd's TCP_NODELAY
  PathBudget budget_;                                     // what we send
  ReceiveWindow window_;                                  // what the relay sends
  ssh_counter_struct socketCounter_{};
  Clock::time_point nextKeepalive_{};
  bool keepalivePending_ = false;
  Clock::time_point lastHeard_{};  // the relay's last bytes
  uint64_t heardBytes_ = 0;
  uint64_t fullRead_ = 0;  // the largest single read from the relay
  bool awaiting_ = false;  // a keepalive went out since the relay was last heard
  bool lost_ = false;      // the relay stopped answering or the connection broke
  bool saidFull_ = false;  // the connection cap was reported
  bool overrun_ = false;   // the relay sent beyond a channel's window

  Clock::time_point awaitingSince_{};  // when the first unanswered keepalive went out
  bool silent_ = false;                // onSilence_ was told of the silence
};

const Forward* Session::forwardOn(int port) const {
  for (const Forward* f : opened_)
    if (f->RelayPort == port) return f;
  return nullptr;
}

// New "forwarded-tcpip" channels for one of our forwards are accepted here;
// the loop connects them to their targets. Anything else gets libssh's
// default refusal.
int Session::onMessage(ssh_session, ssh_message msg, void* self) {
  auto* session = static_cast<Session*>(self);
  if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN ||
      ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP)
    return 1;
  const Forward* f = session->forwardOn(ssh_message_channel_request_open_destination_port(msg));
  if (!f) return 1;
  if (session->conns_.size() + session->incoming_.size() >= kMaxForwardedConns) {
    if (!session->saidFull_)
      diagf("The relay opened more than %d connections at once; refusing further ones.",
            kMaxForwardedConns);
    session->saidFull_ = true;
    return 1;
  }
  ssh_channel channel = ssh_message_channel_request_open_reply_accept(msg);
  if (!channel) return 0;
  session->incoming_.push_back(std::make_unique<ForwardedConn>(channel, f->TargetAddr));
  return 0;
}

// A relay that stops answering here is given up at the deadline: keepalives
// only start once the forwards are open.
Status Session::openForwards() {
  const Deadline deadline = Clock::now() + durations().relayRequests;
  bool stopped = false;                         // no grace for an answer nobody needs any more
  exec_.emplace(s_, relayHello(cfg_.Machine));  // answered while the forwards are
  for (const Forward& f : forwards_) {
    auto rc = untilDone(
        s_, &stop_, SSH_AGAIN,
        [&] {
          if ((stopped = stop_.ended())) return SSH_ERROR;
          // First, so that a packet this reads is seen by the listen below
          // rather than left for a wait that nothing else would end.
          exec_->advance();
          int answer = ssh_channel_listen_forward(s_, cfg_.Bind.c_str(),
                                                  static_cast<int>(f.RelayPort), nullptr);
          exec_->advance();  // at once when this read brought the channel
          // Until the relay runs the command, sshd holds each small packet
          // until its last one is acknowledged: do so now, not 40 ms later.
          acknowledgeNow(ssh_get_fd(s_));
          return answer;
        },
        deadline);
    if (stopped) return {};
    if (!rc && rc.error().is(errTimedOut))
      return fail(fmt::format("the relay did not answer the request for port {} within {}",
                              f.RelayPort, durationText(durations().relayRequests)));
    if (rc && *rc == SSH_OK) {
      opened_.push_back(&f);
      continue;
    }
    if (f.Optional) continue;
    Error cause = rc ? Error(sshError(s_)) : rc.error();
    // An answer on a live connection is the relay's refusal; a wait that
    // failed or a connection that broke is not.
    if (rc && sshAlive(s_)) {
      cause = Error::wrap(cause.message(), errPortRefused);
      helloHeard(deadline);
    }
    return fail(
        Error::wrap(fmt::format("{}: relay refused port {}: ", f.Name, f.RelayPort), cause));
  }
  return {};
}

// Before a refused laptop hangs up, the relay's session hook must have
// heard its hello: it is how support learns that this code was typed with
// another machine's number. Bounded by the forwards' deadline.
void Session::helloHeard(Deadline deadline) {
  (void)untilDone(
      s_, &stop_, SSH_AGAIN,
      [&] {
        exec_->advance();
        return exec_->heard() ? SSH_OK : SSH_AGAIN;
      },
      deadline);
}

// libssh reads the socket once per call, at most its buffer size. A read
// as large as the largest seen so far may have left more waiting, so a
// busy relay connection is drained in further calls. Not while
// relay data waits for a target: what a further read brought would wait in
// libssh's buffer, and be copied twice more, where the kernel keeps it for
// free until the next turn.
// Returns the bytes sent to the relay before the last call that read any
// (a call reads, then handles what it read): a packet sent after that
// acknowledges the read.
std::optional<uint64_t> Session::readRelay() {
  constexpr int kMaxReads = 64;
  std::optional<uint64_t> sentBeforeRead;
  for (int i = 0; i < kMaxReads && sshAlive(s_); ++i) {
    uint64_t before = socketCounter_.in_bytes, sent = socketCounter_.out_bytes;
    ssh_execute_message_callbacks(s_);
    if (sshWindowExceeded(s_)) overrun_ = true;
    uint64_t got = socketCounter_.in_bytes - before;
    if (got > 0) sentBeforeRead = sent;
    if (got == 0 || got < fullRead_) break;
    fullRead_ = got;
    if (std::any_of(conns_.begin(), conns_.end(),
                    [](const auto& c) { return c->waitingForTarget(); }))
      break;
  }
  return sentBeforeRead;
}

void Session::adoptIncoming() {
  while (!incoming_.empty()) {
    auto batch = std::move(incoming_);
    incoming_.clear();
    for (auto& c : batch) {
      c->startConnect();
      conns_.push_back(std::move(c));
    }
  }
}

constexpr int kKeepaliveMisses = 3;

int Session::pollTimeout(Clock::time_point now) const {
  // A keepalive without answer: the relay's silence counts as a loss
  // three periods after it was last heard.
  Clock::time_point until = nextKeepalive_;
  if (awaiting_) until = std::min(until, lastHeard_ + kKeepaliveMisses * durations().keepalive);
  if (awaiting_ && !silent_) until = std::min(until, awaitingSince_ + durations().keepaliveAnswer);
  for (const auto& c : conns_)
    if (auto d = c->deadline(); d && *d < until) until = *d;
  if (auto r = budget_.recheck()) until = std::min(until, now + *r);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 24 * 3600 * 1000));
}

// OpenSSH's keepalive request with want-reply. Sending does not wait: the
// reply is collected on later turns of the loop by resuming libssh's one
// pending global request (a cancel call resumes a pending request instead
// of sending one). Success and failure replies count the same.
Status Session::keepalive(Clock::time_point now) {
  if (now >= nextKeepalive_) {
    nextKeepalive_ += durations().keepalive;
    if (nextKeepalive_ <= now) nextKeepalive_ = now + durations().keepalive;
    if (!awaiting_) awaitingSince_ = now;
    awaiting_ = true;
    if (!keepalivePending_) {
      ssh_send_keepalive(s_);
      keepalivePending_ = true;
    }
  }
  if (keepalivePending_ && ssh_channel_cancel_forward(s_, nullptr, 0) != SSH_AGAIN)
    keepalivePending_ = false;
  if (!sshAlive(s_)) return fail(sshError(s_));
  if (socketCounter_.in_bytes != heardBytes_) {
    heardBytes_ = socketCounter_.in_bytes;
    lastHeard_ = now;
    awaiting_ = false;
  }
  auto silence = kKeepaliveMisses * durations().keepalive;
  if (awaiting_ && now - lastHeard_ >= silence)
    return fail("the relay did not answer keepalives for " + durationText(silence));
  reportSilence(now);
  return {};
}

// Tells of a silence once when it begins and once when it ends.
void Session::reportSilence(Clock::time_point now) {
  bool silent = awaiting_ && now - awaitingSince_ >= durations().keepaliveAnswer;
  if (silent == silent_) return;
  silent_ = silent;
  if (onSilence_) onSilence_(silent);
}

Status Session::finishKeepalive(Deadline deadline) {
  if (!keepalivePending_) return {};
  keepalivePending_ = false;
  auto rc = untilDone(
      s_, &stop_, SSH_AGAIN, [&] { return ssh_channel_cancel_forward(s_, nullptr, 0); }, deadline);
  if (!rc) return fail(rc.error());
  return {};
}

Status Session::serve() {
  auto result = loop();
  lost_ = !result;
  return result;
}

Status Session::loop() {
  lastHeard_ = Clock::now();
  heardBytes_ = socketCounter_.in_bytes;
  nextKeepalive_ = lastHeard_ + durations().keepalive;
  std::vector<PollFd> fds;
  std::vector<ForwardedConn*> polled;
  for (;;) {
    adoptIncoming();
    std::erase_if(conns_, [](const auto& c) { return c->finished(); });
    SocketFd wake = stop_.pollFd();
    if (wake == kNoSocket) return {};
    if (!sshAlive(s_)) return fail(sshError(s_));

    short relayEvents = sshPollEvents(s_);
    if (auto path = tcpPath(ssh_get_fd(s_))) {
      const auto now = Clock::now();
      budget_.update(*path, now);
      window_.update(*path, now);
      if (auto w = window_.window()) limitReceiveWindow(ssh_get_fd(s_), *w);
    }
    size_t relayRoom = relayEvents & POLLOUT ? 0 : budget_.room();
    const bool relayCanTake = relayRoom > 0;
    fds.assign({{ssh_get_fd(s_), relayEvents, 0}, {wake, POLLIN, 0}});
    polled.clear();
    for (auto& c : conns_) {
      if (short ev = c->events(relayCanTake)) {
        fds.push_back({c->fd(), ev, 0});
        polled.push_back(c.get());
      }
    }
    auto n = pollSockets(fds, pollTimeout(Clock::now()));
    if (!n) return fail(n.error());
    if (fds[1].revents) return {};

    std::optional<uint64_t> sentBeforeRead;
    if (fds[0].revents) sentBeforeRead = readRelay();
    // libssh drops what came beyond a channel's window and goes on: the
    // target would silently miss data, so the session ends.
    if (overrun_) return fail("the relay sent more than a channel's window");
    // With another connection open, even an idle one, its next reply would
    // queue behind a large read: those are for a connection on its own.
    const bool sole = conns_.size() == 1;
    const size_t roomBefore = relayRoom;
    for (size_t i = 0; i < polled.size(); ++i)
      if (fds[i + 2].revents) polled[i]->onTarget(fds[i + 2].revents, sole, relayRoom);
    budget_.took(roomBefore - relayRoom);
    auto now = Clock::now();
    for (auto& c : conns_) c->onRelay(now);
    // libssh sends a turn's first packet at once and queues the rest until
    // its socket is next seen writable: let them leave now, in one send.
    if (sshPollEvents(s_) & POLLOUT) ssh_blocking_flush(s_, 0);
    // What the relay sent is acknowledged by our next packet to it; with
    // none in this turn, at once: sshd holds its next small packet until then.
    if (sentBeforeRead == socketCounter_.out_bytes) acknowledgeNow(ssh_get_fd(s_));

    now = Clock::now();
    for (auto& c : conns_) c->checkDeadline(now);
    if (exec_) exec_->advance();
    if (auto k = keepalive(now); !k) return k;
  }
}

// Cancels the forwards on a relay that still answers, then closes every
// forwarded connection. A lost relay is not asked (its answers would never
// come); one that stops answering now holds this up for stalledGrace.
void Session::cleanUp() {
  const Deadline deadline = Clock::now() + durations().stalledGrace;
  if (!lost_ && sshAlive(s_) && finishKeepalive(deadline)) {
    for (const Forward* f : opened_) {
      auto rc = untilDone(
          s_, &stop_, SSH_AGAIN,
          [&] {
            return ssh_channel_cancel_forward(s_, cfg_.Bind.c_str(),
                                              static_cast<int>(f->RelayPort));
          },
          deadline);
      if (!rc || !sshAlive(s_)) break;
    }
  }
  opened_.clear();
  ssh_set_message_callback(s_, nullptr, nullptr);
  conns_.clear();
  incoming_.clear();
}

}  // namespace

const Error errPortRefused("");

Status runSession(const StopSignal& stop, const RelayConfig& cfg,
                  const std::vector<Forward>& forwards, const std::function<void()>& onUp,
                  const OnSilence& onSilence) {
  auto conn = dialRelay(cfg, &stop);
  if (!conn) return fail(conn.error());
  Session session(stop, cfg, forwards, (*conn)->get(), onSilence);
  if (auto o = session.openForwards(); !o) return o;
  if (stop.ended()) return {};
  if (onUp) onUp();
  return session.serve();
}
