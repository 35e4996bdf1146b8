// The tunnel on its own, for field_link.py: the laptop side of support
// access with a fixed access code, until SIGTERM or SIGINT.
//   field_tunnel keys DIR
//     writes DIR/client_key (the code's key, OpenSSH format, for ssh -R) and
//     prints its authorized-keys line
//   field_tunnel run RELAY HOST_KEY_LINE BIND NAME=PORT=TARGET...
//     prints "up" once every forward is open
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "tunnel/rescuecode/code.h"
#include "tunnel/tunnel.h"

namespace {

const char* kCode = "2345-6789-ABCD-EFGH-JKLM";

int writeKeys(const std::string& dir) {
  auto key = *rescuecode::deriveKey(kCode);
  std::string file = dir + "/client_key";
  std::ofstream(file) << rescuecode::opensshPrivateKey(key);
  chmod(file.c_str(), 0600);
  std::cout << rescuecode::publicKeyLine(key) << "\n";
  return 0;
}

// NAME=PORT=TARGET
Forward parseForward(const std::string& arg) {
  auto a = arg.find('='), b = arg.find('=', a + 1);
  if (a == std::string::npos || b == std::string::npos)
    throw std::runtime_error("forward: NAME=PORT=TARGET, not " + arg);
  return {arg.substr(0, a), std::stoi(arg.substr(a + 1, b - a - 1)), arg.substr(b + 1), false};
}

int run(int argc, char** argv) {
  Settings settings{.relayHostKey = argv[3], .relayUser = "rescue", .relayBind = argv[4]};
  auto access = rescuecode::accessFor(argv[2], kCode);
  auto cfg = access ? relayConfig(*access, settings) : fail(access.error());
  if (!cfg) {
    std::cerr << "field_tunnel: " << cfg.error().message() << "\n";
    return 1;
  }
  std::vector<Forward> forwards;
  for (int i = 5; i < argc; ++i) forwards.push_back(parseForward(argv[i]));

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  auto ctx = Context::background().withCancel();
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    ctx.cancel();
  });
  stopper.detach();
  auto done = RunTunnel(
      ctx, *cfg, forwards, [] { std::cout << "up" << std::endl; },
      [](const Error& why, std::chrono::milliseconds) {
        std::cerr << "field_tunnel: session ended: " << why.message() << "\n";
      });
  if (!done) std::cerr << "field_tunnel: " << done.error().message() << "\n";
  return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "keys" && argc == 3) return writeKeys(argv[2]);
  if (cmd == "run" && argc >= 6) return run(argc, argv);
  std::cerr << "usage: field_tunnel keys DIR | run RELAY HOST_KEY_LINE BIND NAME=PORT=TARGET...\n";
  return 2;
}
