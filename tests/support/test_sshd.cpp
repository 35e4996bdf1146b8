#include "test_sshd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "platform/sockets.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace {
const std::string kScript = TEST_SSHD_SCRIPT;
}

int freeLoopbackPort() {
  socketsInit();
  Socket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if (::bind(s.get(), sa, len) != 0 || ::getsockname(s.get(), sa, &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool TestSshd::available() { return linuxRoot(); }

TestSshd::TestSshd(const std::string& permitListen, const std::string& ciphers,
                   const std::string& extraConfig)
    : dir_(linuxTempDir()), port_(freeLoopbackPort()) {
  std::string out = run("start", {std::to_string(port_), permitListen, ciphers, extraConfig});
  hostKey_ = out.substr(0, out.find('\n'));
  // Ready once it accepts connections.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!connectTcp(addr(), std::chrono::milliseconds(200))) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "sshd did not start on " << addr();
      break;
    }
  }
}

TestSshd::~TestSshd() {
  run("stop");
  run("remove");
}

std::string TestSshd::addr() const { return "127.0.0.1:" + std::to_string(port_); }

void TestSshd::authorize(const std::string& keyLine) { run("authorize", {keyLine}); }

std::vector<int> TestSshd::sessions() {
  std::istringstream in(run("sessions"));
  std::vector<int> pids;
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

void TestSshd::killSessions() { run("kill-sessions"); }
void TestSshd::freeze() { run("freeze"); }
void TestSshd::thaw() { run("thaw"); }

std::string TestSshd::run(const std::string& command, const std::vector<std::string>& args) {
  std::vector<std::string> all{command, dir_};
  all.insert(all.end(), args.begin(), args.end());
  auto out = runLinuxScript(kScript, all);
  if (!out) {
    ADD_FAILURE() << "test_sshd.sh " << command << ": " << out.error().message();
    return {};
  }
  return *out;
}
