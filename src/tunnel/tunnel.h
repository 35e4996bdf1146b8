#pragma once
// The support tunnel: an SSH connection to the relay, authenticated with
// the key derived from the access code, whose remote port forwards lead to
// addresses the laptop can reach. RunTunnel keeps sessions going, one after
// another, until the action's context ends.
#include <libssh/libssh.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/actions.h"
#include "base/context.h"
#include "base/error.h"
#include "base/settings.h"
#include "base/site.h"

class StopSignal;

// Initialises libssh and libgcrypt once per process; any number of calls.
void sshInit();

using SshKey = std::shared_ptr<ssh_key_struct>;

// Everything needed to dial the relay; made once per support access.
struct RelayConfig {
  std::vector<std::string> Addrs;  // host:port, tried in this order
  std::string User;
  SshKey Signer;        // the client key derived from the access code
  SshKey HostKey;       // the one host key the relay may present
  std::string Bind;     // relay address the remote forwards bind to
  int64_t Machine = 0;  // the machine number typed on the page, named to the relay
};

// From the page's access fields and the build settings: the code's error
// unchanged, or "relay host key: ..." for a host key setting that does not
// parse.
Result<RelayConfig> relayConfig(const Access& access, const Settings& settings);

// An open, authenticated SSH connection; dropping it disconnects.
class RelayConn {
 public:
  explicit RelayConn(ssh_session s) : session_(s) {}
  RelayConn(const RelayConn&) = delete;
  RelayConn& operator=(const RelayConn&) = delete;
  ~RelayConn();
  ssh_session get() const { return session_; }

 private:
  ssh_session session_;
};

// Tries cfg.Addrs in order and returns the first connection that opens and
// authenticates; otherwise relayError's sentence. With `stop`, a dial that
// goes on past the context's end and its grace is given up.
Result<std::unique_ptr<RelayConn>> dialRelay(const RelayConfig& cfg,
                                             const StopSignal* stop = nullptr);

// One error from the failures of all addresses: the access-code sentence,
// the failures themselves, or the network sentence, depending on which
// address still answers a plain TCP connect.
Error relayError(const std::vector<std::string>& addrs, const std::vector<std::string>& errs,
                 const StopSignal* stop = nullptr);

// Forwarded connections one session serves at once. Each holds a target
// socket and up to a channel window of relay data, so a relay opening
// channels without end would exhaust the laptop's descriptors and memory;
// further ones are refused.
inline constexpr size_t kMaxForwardedConns = 64;

// Kinds of failure, found with Error::is through any wrapping, so that
// callers choose their words by kind and never show a relay's own text.
// Each is a marker with empty text: the message stays what it was.
extern const Error errAccessRefused;     // the relay refused the access code's key
extern const Error errRelayUnreachable;  // no relay address takes a TCP connection
extern const Error errPortRefused;       // the relay refused a mandatory forward

// Told why a session ended and how long until the next one starts.
using OnRetry = std::function<void(const Error& why, std::chrono::milliseconds wait)>;
// Told, while a session is up, that a keepalive has gone unanswered for
// durations().keepaliveAnswer (true), and that the relay was heard again
// (false). A session that ends while silent is told nothing more.
using OnSilence = std::function<void(bool silent)>;

// Sessions until ctx ends; every failed session gives one diagnostic line,
// a call of onRetry (when given) and a retry after 2 s, 4 s ... 32 s.
// Returns success once ctx has ended.
Status RunTunnel(const Context& ctx, const RelayConfig& cfg, const std::vector<Forward>& forwards,
                 const std::function<void()>& onUp, const OnRetry& onRetry = nullptr,
                 const OnSilence& onSilence = nullptr);

// One session: dial, open the forwards in order, call onUp, then relay
// connections and send keepalives. Success when ctx ended, else the error.
Status runSession(const StopSignal& stop, const RelayConfig& cfg,
                  const std::vector<Forward>& forwards, const std::function<void()>& onUp,
                  const OnSilence& onSilence = nullptr);
