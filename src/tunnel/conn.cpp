#include "tunnel/conn.h"

#include <algorithm>
#include <vector>

#include "base/durations.h"
#include "log/diag_log.h"

namespace {
constexpr size_t kChunk = 64 * 1024;
// One read from the target of the only connection open, as the channel's
// window and send cap allow: up to eight SSH packets, of which libssh sends
// the first at once and the rest together. With other connections open, a
// read is kChunk, so that a short reply queues behind little bulk data
// (with 256 KB reads, a small round trip beside a bulk download took
// twice as long).
constexpr size_t kSoleRead = 256 * 1024;
// Once this much relay data waits for a slow target, more stays in libssh,
// whose window then stops the sender.
constexpr size_t kMaxToTarget = 256 * 1024;
}  // namespace

ForwardedConn::ForwardedConn(ssh_channel channel, std::string target)
    : channel_(channel),
      target_(std::move(target)),
      toTarget_(kMaxToTarget),
      toRelay_(kSoleRead),
      sendCap_(ssh_channel_window_size(channel)) {
  ssh_callbacks_init(&callbacks_);
  callbacks_.userdata = this;
  callbacks_.channel_data_function = onData;
  callbacks_.channel_eof_function = onEof;
  callbacks_.channel_close_function = onClose;
  ssh_set_channel_callbacks(channel_, &callbacks_);
}

ForwardedConn::~ForwardedConn() {
  ssh_remove_channel_callbacks(channel_, &callbacks_);
  sock_ = Socket();
  ssh_channel_close(channel_);
  ssh_channel_free(channel_);
}

int ForwardedConn::onData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                          void* self) {
  auto* c = static_cast<ForwardedConn*>(self);
  if (is_stderr || c->state_ == State::Failed) return static_cast<int>(len);
  // During pullHeld's read, the read takes it, in order and within the bound.
  if (c->pulling_) {
    c->held_ = true;
    return 0;
  }
  // libssh offers all it holds for the channel, up to a window (2 MB):
  // only the room left in the queue is taken, the rest stays in libssh,
  // whose window then stops the sender. So a channel holds at most the
  // queue's bound here and a window there, whatever the target does.
  // Taken, it is not copied again by a later read. Sent after the
  // session's reads of this turn, with what they bring, in one call
  // instead of one per SSH packet.
  const size_t room = kMaxToTarget - std::min(c->pendingToTarget(), kMaxToTarget);
  const size_t take = std::min<size_t>(len, room);
  c->toTarget_.append(static_cast<const char*>(data), take);
  c->held_ = take < len;
  return static_cast<int>(take);
}

void ForwardedConn::onEof(ssh_session, ssh_channel, void* self) {
  static_cast<ForwardedConn*>(self)->relayEof_ = true;
}

void ForwardedConn::onClose(ssh_session, ssh_channel, void* self) {
  auto* c = static_cast<ForwardedConn*>(self);
  c->relayEof_ = c->relayClosed_ = true;
}

void ForwardedConn::cannotReach(const std::string& why) {
  diagf("Cannot reach %s: %s", target_, why);
  state_ = State::Failed;
}

bool ForwardedConn::startConnect() {
  auto addrs = resolveTcp(target_);
  if (!addrs) {
    cannotReach(addrs.error().message());
    return false;
  }
  auto s = ::startConnect(addrs->front());
  if (!s) {
    cannotReach(s.error().message());
    return false;
  }
  sock_ = std::move(*s);
  deadline_ = Clock::now() + durations().targetConnect;
  return true;
}

short ForwardedConn::events(bool relayCanTake) const {
  if (state_ == State::Failed) return 0;
  if (state_ == State::Connecting) return POLLOUT;
  short ev = pendingToTarget() > 0 ? POLLOUT : 0;
  if (!targetEof_ && pendingToRelay() == 0 && !eofSent_ && !relayClosed_ && relayCanTake &&
      sendRoom() > 0)
    ev |= POLLIN;
  return ev;
}

void ForwardedConn::onTarget(short revents, bool sole, size_t& relayRoom) {
  if (state_ == State::Connecting) {
    if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return;
    if (auto r = connectResult(sock_.get()); !r) return cannotReach(r.error().message());
    state_ = State::Open;
    flushToTarget();
    return;
  }
  if (state_ != State::Open) return;
  if (revents & (POLLOUT | POLLERR | POLLHUP)) {
    targetFull_ = false;
    flushToTarget();
  }
  // Another connection's read may have taken this turn's room; an error
  // or hang-up is read all the same.
  if (state_ == State::Open &&
      (((revents & POLLIN) && relayRoom > 0) || (revents & (POLLERR | POLLHUP))))
    readTarget(sole, relayRoom);
}

void ForwardedConn::onRelay(Clock::time_point now) {
  if (state_ != State::Open) return;
  sendCap_.update(ssh_channel_window_size(channel_), now);
  if (!targetFull_) flushToTarget();
  if (pendingToRelay() > 0) flushToRelay();
}

void ForwardedConn::checkDeadline(Clock::time_point now) {
  if (state_ == State::Open) {
    // libssh may have taken window adjustments since onRelay (a flush reads too).
    uint32_t window = ssh_channel_window_size(channel_);
    sendCap_.update(window, now);
    sendCap_.check(window, now);
  }
  if (state_ == State::Connecting && now >= deadline_)
    cannotReach("connect: timed out after " + durationText(durations().targetConnect));
}

std::optional<ForwardedConn::Clock::time_point> ForwardedConn::deadline() const {
  if (state_ == State::Connecting) return deadline_;
  if (state_ == State::Open) return sendCap_.deadline(ssh_channel_window_size(channel_));
  return std::nullopt;
}

void ForwardedConn::flushToTarget() {
  for (;;) {
    while (pendingToTarget() > 0) {
      const size_t want = pendingToTarget();
      auto n = sendSome(sock_.get(), toTarget_.data(), want);
      if (!n) {
        state_ = State::Failed;
        return;
      }
      toTarget_.take(*n);
      // A short send filled the socket's buffer: another would not send.
      if (*n < want) {
        targetFull_ = true;  // until the target socket reports POLLOUT
        return;
      }
    }
    if (!held_) break;
    pullHeld();
    if (pendingToTarget() == 0) break;
  }
  if (relayEof_ && !held_ && !targetShut_) {
    shutdownWrite(sock_.get());
    targetShut_ = true;
  }
}

// Takes channel data that libssh kept while our buffer was full. When
// libssh holds nothing after all, the read lets it handle packets from the
// relay first: onData may then append newer data (and grow the buffer) and
// libssh may keep what came after that. So the read goes to a buffer of its
// own and is appended behind whatever onData added. It fills the queue at
// once: one send to the target per queue, not per 64 KB.
void ForwardedConn::pullHeld() {
  thread_local std::vector<char> chunk(kMaxToTarget);
  const size_t room = kMaxToTarget - std::min(pendingToTarget(), kMaxToTarget);
  if (room == 0) return;
  pulling_ = true;
  int n = ssh_channel_read_timeout(channel_, chunk.data(), static_cast<uint32_t>(room), 0, 0);
  pulling_ = false;
  size_t got = n > 0 ? static_cast<size_t>(n) : 0;
  toTarget_.append(chunk.data(), got);
  // Less than asked for: libssh holds nothing more.
  held_ = got == room;
}

// With nothing waiting for the relay, the read goes to a buffer shared by
// every connection and straight into the channel; only what the channel
// did not take is kept here.
void ForwardedConn::readTarget(bool sole, size_t& relayRoom) {
  thread_local std::vector<char> chunk(kSoleRead);
  const size_t allowed = std::min(sendRoom(), relayRoom);
  const bool direct = pendingToRelay() == 0 && allowed > 0;
  const size_t room = direct ? std::min(sole ? kSoleRead : kChunk, allowed) : kChunk;
  bool eof = false;
  auto n = recvSome(sock_.get(), chunk.data(), room, eof);
  if (!n) {
    state_ = State::Failed;
    return;
  }
  if (eof) targetEof_ = true;
  relayRoom -= std::min(relayRoom, *n);
  if (*n > 0) acknowledgeNow(sock_.get());  // an embedded web server may wait for it
  size_t taken = 0;
  if (direct && *n > 0) {
    auto w = writeChannel(chunk.data(), *n);
    if (!w) return;
    taken = *w;
  }
  toRelay_.append(chunk.data() + taken, *n - taken);
  flushToRelay();
}

// The count written, or nothing once the connection has failed.
std::optional<size_t> ForwardedConn::writeChannel(const char* p, size_t n) {
  auto now = Clock::now();
  sendCap_.update(ssh_channel_window_size(channel_), now);
  int w = ssh_channel_write(channel_, p, static_cast<uint32_t>(n));
  if (w < 0) {
    state_ = State::Failed;
    return std::nullopt;
  }
  sendCap_.sent(static_cast<size_t>(w), now);
  return static_cast<size_t>(w);
}

size_t ForwardedConn::sendRoom() const { return sendCap_.room(ssh_channel_window_size(channel_)); }

void ForwardedConn::flushToRelay() {
  while (pendingToRelay() > 0 && !relayClosed_) {
    size_t room = sendRoom();
    if (room == 0) break;
    size_t n = std::min<size_t>({pendingToRelay(), room, kChunk});
    auto w = writeChannel(toRelay_.data(), n);
    if (!w) return;
    if (*w == 0) break;
    toRelay_.take(*w);
  }
  if (pendingToRelay() == 0 && targetEof_ && !eofSent_ && !relayClosed_) {
    ssh_channel_send_eof(channel_);
    eofSent_ = true;
  }
}

bool ForwardedConn::waitingForTarget() const { return held_ || pendingToTarget() > 0; }

bool ForwardedConn::finished() const {
  if (state_ == State::Failed) return true;
  if (state_ == State::Connecting) return relayClosed_;
  bool toTargetDone = relayEof_ && !held_ && pendingToTarget() == 0;
  bool toRelayDone = relayClosed_ || (targetEof_ && pendingToRelay() == 0 && eofSent_);
  return toTargetDone && toRelayDone;
}
