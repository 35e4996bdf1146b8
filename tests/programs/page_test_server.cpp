// The real UI with actions that a page test steers through standard input,
// one command a line:
//   log TEXT     writes TEXT and a line feed to the output log
//   lines N      writes N numbered lines to the output log at once
//   finish       the running (or next) action returns success
//   fail TEXT    the running (or next) action returns the error TEXT
//   freeze       (--relay-sshd) the relay's sshd stops answering
//   thaw         (--relay-sshd) and answers again
//   quit         ends the program as Ctrl+C would (so does end of input)
// Each command is answered with the line "#ok" on standard output once it
// has taken effect. The page address is the line starting with "http://".
//
// Flags: --relay-key (the build carries a relay host key),
// --relay-addrs=TEXT, --skip-step1, --quiet (no banner: the log stays empty),
// --relay-sshd: a real sshd is the relay (its key and address are the
// build's) and each action, once started, opens real support access until
// Stop, with one mandatory forward on the machine's first relay port; the
// relay accepts only the code in kAcceptedCode, and only for the ports of
// machine kAcceptedMachine, as support's tool issues it.
// --relay-host-key-file=PATH: the same against a relay the caller runs:
// its host key is the first line of PATH (an OpenSSH .pub file), its
// address the one the page sends (--relay-addrs fills the page's field).
// --keepalive=MS: the tunnel's keepalive period, and a quarter of it for
// an unanswered keepalive to be shown.
// --handshake=MS: the limit of the relay's SSH handshake, so that a try
// against a frozen relay fails soon.
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/durations.h"
#include "base/settings.h"
#include "base/site.h"
#include "log/output.h"
#include "support/keys_file.h"
#include "support_access.h"
#include "test_sshd.h"
#include "tunnel/rescuecode/code.h"
#include "ui/ui.h"

namespace {

constexpr const char* kAcceptedCode = "2345-6789-ABCD-EFGH-JKLM";
constexpr int64_t kAcceptedMachine = 7;

// The public key of the access, in hex; empty without a relay.
std::string keyText(const Access& access) {
  if (access.Relay.empty()) return "";
  auto key = rescuecode::ed25519PublicKey(access.Key);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : *key) hex += {kDigits[b >> 4], kDigits[b & 15]};
  return hex;
}

// Each action logs what it was given, then waits for "finish" or "fail". A
// Stop does not end it: it logs that it undoes its changes and keeps waiting,
// so the test decides when the undo is over.
class SteeredActions : public Actions {
 public:
  SteeredActions(const Settings* supportSettings, TestSshd* relay)
      : support_(supportSettings), relay_(relay) {}

  Status CollectReport(const Context& ctx, int64_t number, const Access& access) override {
    return run(ctx, "report", number, access);
  }
  Status ShareInternet(const Context& ctx, int64_t number, const Access& access) override {
    return run(ctx, "share", number, access);
  }

  TestSshd* relay() const { return relay_; }

  // Kept until an action takes it, so it may arrive before the action waits.
  void settle(Status outcome) {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
    wake_.notify_all();
  }

 private:
  Status run(const Context& ctx, std::string_view name, int64_t number, const Access& access) {
    say("%s started: machine=%d relay=%s key=%s\n", name, number, access.Relay, keyText(access));
    if (support_) {
      auto site = SiteFor(number);
      if (!site) return fail(site.error());
      // Nothing connects through it: the target is never dialled.
      std::vector<Forward> forwards{{"router ssh", site->PortSSH, "127.0.0.1:9", false}};
      return supportAccess(ctx, access, *site, forwards, *support_);
    }
    auto woken = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      wake_.notify_all();
    });
    std::unique_lock lock(mu_);
    bool undoing = false;
    while (!outcome_) {
      if (ctx.done() && !undoing) {
        undoing = true;
        lock.unlock();
        sayln("Undoing the changes.");
        lock.lock();
        continue;
      }
      wake_.wait(lock);
    }
    Status outcome = *outcome_;
    outcome_.reset();
    return outcome;
  }

  const Settings* support_;
  TestSshd* relay_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<Status> outcome_;
};

struct Options {
  Settings settings{.version = "abc1234-dirty", .relayUser = "rescue", .relayBind = "127.0.0.1"};
  bool skipStep1 = false;
  bool quiet = false;
  bool sshd = false;
  std::optional<std::chrono::milliseconds> keepalive;
  std::optional<std::chrono::milliseconds> handshake;
  std::string hostKeyFile;  // a relay of the caller's, with this host key
};

// The first line of an OpenSSH public key file, or nothing.
std::optional<std::string> firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line) || line.empty()) return std::nullopt;
  return line;
}

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--relay-key")
      o.settings.relayHostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPageTestRelayKey";
    else if (arg.starts_with("--relay-addrs="))
      o.settings.relayAddrs = arg.substr(arg.find('=') + 1);
    else if (arg == "--skip-step1")
      o.skipStep1 = true;
    else if (arg == "--quiet")
      o.quiet = true;
    else if (arg == "--relay-sshd")
      o.sshd = true;
    else if (arg.starts_with("--keepalive="))
      o.keepalive = std::chrono::milliseconds(std::stoi(std::string(arg.substr(12))));
    else if (arg.starts_with("--handshake="))
      o.handshake = std::chrono::milliseconds(std::stoi(std::string(arg.substr(12))));
    else if (arg.starts_with("--relay-host-key-file="))
      o.hostKeyFile = arg.substr(arg.find('=') + 1);
    else
      return std::nullopt;
  }
  return o;
}

void acknowledge() {
  std::fputs("#ok\n", stdout);
  std::fflush(stdout);
}

// Obeys commands until "quit" or the end of input.
void obey(SteeredActions& actions) {
  int numbered = 0;
  for (std::string line; std::getline(std::cin, line);) {
    std::string_view command = line, rest;
    if (size_t space = line.find(' '); space != std::string::npos) {
      command = std::string_view(line).substr(0, space);
      rest = std::string_view(line).substr(space + 1);
    }
    if (command == "quit") return;
    if (command == "log") {
      sayln(rest);
    } else if (command == "lines") {
      std::string text;
      for (int n = std::stoi(std::string(rest)); n > 0; --n)
        text += "Line " + std::to_string(++numbered) + " of the test output.\n";
      write(text);
    } else if (command == "finish") {
      actions.settle({});
    } else if (command == "fail") {
      actions.settle(fail(std::string(rest)));
    } else if (command == "freeze" && actions.relay()) {
      actions.relay()->freeze();
    } else if (command == "thaw" && actions.relay()) {
      actions.relay()->thaw();
    } else {
      std::fprintf(stderr, "page_test_server: unknown command: %s\n", line.c_str());
      continue;
    }
    acknowledge();
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseArgs(argc, argv);
  if (!options) {
    std::fputs(
        "usage: page_test_server [--relay-key] [--relay-addrs=TEXT] [--skip-step1] [--quiet] "
        "[--relay-sshd | --relay-host-key-file=PATH] [--keepalive=MS] [--handshake=MS]\n",
        stderr);
    return 2;
  }
  if (!options->quiet) say("Tolvaris rescue %s\n\n", options->settings.version);
  if (options->keepalive) {
    durations().keepalive = *options->keepalive;
    durations().keepaliveAnswer = *options->keepalive / 4;
  }
  if (options->handshake) durations().relayHandshake = *options->handshake;

  std::unique_ptr<TestSshd> relay;
  if (options->sshd) {
    relay = std::make_unique<TestSshd>();
    const time_t now = std::time(nullptr);
    IssuedKey issued{kAcceptedMachine, now, now + 24 * 3600,
                     rescuecode::publicKeyLine(*rescuecode::deriveKey(kAcceptedCode)), ""};
    relay->authorize(keyLine(issued, options->settings.relayBind));
    options->settings.relayHostKey = relay->hostKeyLine();
    options->settings.relayAddrs = relay->addr();
  } else if (!options->hostKeyFile.empty()) {
    auto key = firstLine(options->hostKeyFile);
    if (!key) {
      std::fprintf(stderr, "page_test_server: no key in %s\n", options->hostKeyFile.c_str());
      return 2;
    }
    options->settings.relayHostKey = *key;
  }
  bool support = relay || !options->hostKeyFile.empty();
  SteeredActions actions(support ? &options->settings : nullptr, relay.get());
  UI ui(actions, options->settings);
  if (options->skipStep1) ui.presetStep1Done();
  Context process = Context::background().withCancel();
  Status served;
  std::jthread server([&] { served = ui.Serve(process, false); });

  obey(actions);
  // As at Ctrl+C: a running action is stopped and ends at once.
  actions.settle(fail(errCanceled));
  process.cancel();
  server.join();
  if (!served) {
    std::fprintf(stderr, "page_test_server: %s\n", served.error().message().c_str());
    return 1;
  }
  return 0;
}
