// Dialing the relay: TCP connect, SSH handshake with the pinned host key,
// public-key authentication; and the one sentence for when no address works.
#include <fmt/format.h>

#include "base/durations.h"
#include "base/hostport.h"
#include "platform/sockets.h"
#include "tunnel/stop.h"
#include "tunnel/tunnel.h"
#include "tunnel/wait.h"

namespace {

constexpr long kNoLibsshTimeout = 1'000'000;  // seconds: our own waits bound everything
// Unsent bytes the relay socket may hold: at 10 MB/s a few milliseconds,
// and the link still never waited for the loop. Without a limit, a typed
// echo beside a download waited for what the socket held: on a 1.5 MB/s,
// 100 ms link 411 ms (p50) instead of 278 (bench/field_link.py).
constexpr int kUnsentBytes = 32 * 1024;
// Longest wait between retransmissions to the relay: after a 20 s cut the
// backoff had grown to 17 s, so traffic resumed up to that long after the
// link came back (bench/field_link.py); the relay caps its own side too.
constexpr int kRetransmitWaitMs = 2000;

#ifdef _WIN32
constexpr const char* kNullFile = "NUL";
#else
constexpr const char* kNullFile = "/dev/null";
#endif

const std::string kAccessRefused =
    "the access code was refused. It may have expired: ask support for a new one";

std::string hostKeyAlgorithms(const ssh_key key) {
  ssh_keytypes_e type = ssh_key_type(key);
  if (type == SSH_KEYTYPE_RSA) return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
  return ssh_key_type_to_char(type);
}

// The key's SSH wire encoding, in Base64.
std::string wireText(const ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return {};
  std::string out = b64;
  ssh_string_free_char(b64);
  return out;
}

std::string fingerprint(const ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) return "?";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  std::string out = text ? text : "?";
  ssh_string_free_char(text);
  ssh_clean_pubkey_hash(&hash);
  return out;
}

Status checkHostKey(ssh_session s, const ssh_key pinned) {
  ssh_key presented = nullptr;
  if (ssh_get_server_publickey(s, &presented) != SSH_OK) return fail(sshError(s));
  std::string presentedWire = wireText(presented);
  bool same = !presentedWire.empty() && presentedWire == wireText(pinned);
  std::string shown =
      fmt::format("{} {}", ssh_key_type_to_char(ssh_key_type(presented)), fingerprint(presented));
  ssh_key_free(presented);
  if (!same) return fail("host key mismatch: the relay presented " + shown);
  return {};
}

Status setOptions(ssh_session s, const RelayConfig& cfg, const std::string& host, SocketFd fd) {
  bool processConfig = false;
  long timeout = kNoLibsshTimeout;
  socket_t sock = fd;
  std::string hostKeys = hostKeyAlgorithms(cfg.HostKey.get());
  bool ok = ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_USER, cfg.User.c_str()) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, kNullFile) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, kNullFile) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, hostKeys.c_str()) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_FD, &sock) == 0;
  if (!ok) return fail("ssh_options_set: " + sshError(s));
  return {};
}

Status authenticate(ssh_session s, const RelayConfig& cfg, const StopSignal* stop,
                    Deadline deadline) {
  auto rc = untilDone(
      s, stop, SSH_AUTH_AGAIN, [&] { return ssh_userauth_publickey(s, nullptr, cfg.Signer.get()); },
      deadline);
  if (!rc) return fail(rc.error());
  switch (*rc) {
    case SSH_AUTH_SUCCESS:
      return {};
    case SSH_AUTH_DENIED:
      return fail("unable to authenticate: the relay refused the public key");
    case SSH_AUTH_PARTIAL:
      return fail("unable to authenticate: the relay asks for more than the public key");
    default:
      return fail(sshError(s));
  }
}

Result<std::unique_ptr<RelayConn>> dialOne(const RelayConfig& cfg, const std::string& addr,
                                           const StopSignal* stop) {
  auto sock = connectTcp(addr, durations().relayConnect, stop ? stop->pollFd() : kNoSocket);
  if (!sock) return fail(sock.error());
  limitUnsent(sock->get(), kUnsentBytes);
  // TCP keeps trying as long as the session waits for the relay's answer.
  const auto sessionGivesUp = 3 * durations().keepalive;
  capRetransmitWait(
      sock->get(), kRetransmitWaitMs,
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(sessionGivesUp).count()));
  ssh_session s = ssh_new();
  if (!s) return fail("ssh_new failed");
  auto conn = std::make_unique<RelayConn>(s);
  auto hp = splitHostPort(addr);
  std::string host = hp ? std::string(hp->host) : addr;
  if (auto o = setOptions(s, cfg, host, sock->get()); !o) return fail(o.error());
  sock->release();  // ~RelayConn closes it, unless libssh has
  ssh_set_blocking(s, 0);
  // A relay that takes the TCP connection but never finishes SSH is a
  // failed dial, like one that refuses it.
  const auto limit = durations().relayHandshake;
  Deadline deadline = std::chrono::steady_clock::now() + limit;
  auto timedOut = [&](const Error& e) {
    if (!e.is(errTimedOut)) return e;
    return Error(fmt::format("the relay did not complete the SSH handshake within {}s",
                             std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  };
  auto rc = untilDone(
      s, stop, SSH_AGAIN, [&] { return ssh_connect(s); }, deadline);
  if (!rc) return fail(timedOut(rc.error()));
  if (*rc != SSH_OK) return fail(sshError(s));
  // libssh made the socket blocking when it saw it connected: a write
  // larger than the room left in the socket would then wait for a relay
  // that may never read again, out of reach of keepalives and Stop.
  // Non-blocking, it writes what fits and the rest when poll finds room.
  setNonBlocking(ssh_get_fd(s));
  if (auto k = checkHostKey(s, cfg.HostKey.get()); !k) return fail(k.error());
  if (auto a = authenticate(s, cfg, stop, deadline); !a) return fail(timedOut(a.error()));
  return conn;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

const Error errAccessRefused("");
const Error errRelayUnreachable("");

// libssh closes a socket it was handed only when the connection fails (and
// then forgets it: ssh_get_fd says -1); one still open is ours to close.
RelayConn::~RelayConn() {
  Socket own(ssh_get_fd(session_));
  ssh_disconnect(session_);
  ssh_free(session_);
}

Result<std::unique_ptr<RelayConn>> dialRelay(const RelayConfig& cfg, const StopSignal* stop) {
  sshInit();
  std::vector<std::string> errs;
  for (const auto& addr : cfg.Addrs) {
    auto conn = dialOne(cfg, addr, stop);
    if (conn) return conn;
    errs.push_back(fmt::format("{}: {}", addr, conn.error().message()));
    if (stop && stop->ended()) return fail(errs.back());
  }
  return fail(relayError(cfg.Addrs, errs, stop));
}

Error relayError(const std::vector<std::string>& addrs, const std::vector<std::string>& errs,
                 const StopSignal* stop) {
  std::string detail = join(errs, "; ");
  for (const auto& addr : addrs) {
    if (stop && stop->ended()) return Error(detail);
    auto probe = connectTcp(addr, durations().relayProbe, stop ? stop->pollFd() : kNoSocket);
    if (!probe) continue;
    if (detail.find("unable to authenticate") != std::string::npos)
      return Error::wrap(kAccessRefused, errAccessRefused);
    return Error(detail);
  }
  return Error::wrap(
      fmt::format(
          "cannot reach the support server ({}). This network may block it: try another Internet "
          "connection, such as a phone hotspot, then tell support",
          join(addrs, ", ")),
      errRelayUnreachable);
}
