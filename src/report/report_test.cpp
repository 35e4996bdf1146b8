#include "report/report.h"

#include <gmock/gmock.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <regex>
#include <thread>

#include "base/durations.h"
#include "base/task_group.h"
#include "log/output.h"
#include "platform/subprocess.h"
#include "test_peers.h"

#ifdef __linux__
#include <sched.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// `arp -a` as Windows prints it, with the laptop on machine 1's subnet.
const char* kArpStandIn =
    "\r\n"
    "Interface: 10.145.1.19 --- 0x5\r\n"
    "  Internet Address      Physical Address      Type\r\n"
    "  10.145.1.10           00-11-22-33-44-55     dynamic   \r\n"
    "  10.145.1.11           00-11-22-33-44-66     dynamic   \r\n"
    "  10.145.1.255          ff-ff-ff-ff-ff-ff     static    \r\n"
    "  10.145.20.10          00-11-22-33-44-77     dynamic   \r\n"
    "\r\n"
    "Interface: 192.168.1.5 --- 0x9\r\n"
    "  Internet Address      Physical Address      Type\r\n"
    "  192.168.1.1           00-aa-bb-cc-dd-ee     dynamic   \r\n"
    "  10.145.2.10           00-11-22-33-44-88     dynamic   \r\n";

const char* kArpLinesOfMachine1 =
    "  Interface: 10.145.1.19 --- 0x5\n"
    "  10.145.1.10           00-11-22-33-44-55     dynamic\n"
    "  10.145.1.11           00-11-22-33-44-66     dynamic\n"
    "  10.145.1.255          ff-ff-ff-ff-ff-ff     static";

Site site(int64_t n) { return SiteFor(n).value(); }

TEST(Neighbours, KeepsTheLinesOfTheSubnet) {
  struct Case {
    int64_t machine;
    std::string arp, want;
  } cases[] = {
      {1, kArpStandIn, kArpLinesOfMachine1},
      // The prefix ends with its dot: 10.145.20.x is not 10.145.2.x.
      {26, kArpStandIn, "  10.145.2.10           00-11-22-33-44-88     dynamic"},
      {1, "", "  none"},
      {1, "\r\nInterface: 192.168.1.5 --- 0x9\r\n  192.168.1.1  00-aa  dynamic\r\n", "  none"},
      // Linux line ends, and no line end at all after the last line.
      {2, "10.145.1.20 a\n\t10.145.1.21 b \n10.145.1.29 c",
       "  10.145.1.20 a\n  10.145.1.21 b\n  10.145.1.29 c"},
  };
  for (const auto& c : cases) EXPECT_EQ(neighbours(site(c.machine), c.arp), c.want) << c.arp;
}

TEST(MachineProbes, AddressTheController) {
  EXPECT_EQ(machineProbes(site(1)), (std::vector<reportProbe>{
                                        {"Machine API health", "http://10.145.1.11:3151/health"},
                                        {"Machine state", "https://10.145.1.11:41880/api/v1/state"},
                                    }));
  Site v6 = site(1);
  v6.RevPi = "fd00::11";
  EXPECT_EQ(machineProbes(v6)[1].URL, "https://[fd00::11]:41880/api/v1/state");
}

TEST(UtcStamp, WholeSecondsInUtc) {
  struct Case {
    system_clock::time_point t;
    std::string want;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{999ms}, "1970-01-01T00:00:00Z"},
      // Before 1970 the fraction still goes toward the earlier second.
      {system_clock::time_point{-1ms}, "1969-12-31T23:59:59Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59Z"},
      {sys_days{2026y / 12 / 31} + 7h + 5min + 3s, "2026-12-31T07:05:03Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utcStamp(c.t), c.want);
}

// Probes on loopback ports: one listening, one closed.
TEST(WritePorts, OneLinePerPortInOrder) {
  boost::asio::io_context ioc;
  using boost::asio::ip::tcp;
  tcp::acceptor open(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  open.listen();
  std::string closed;
  {
    tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = std::to_string(a.local_endpoint().port());
  }
  const std::string listening = std::to_string(open.local_endpoint().port());
  std::string b = "before\n";
  writePorts(b, "127.0.0.1", {listening, closed, listening});
  const auto line = [](const std::string& port, const std::string& state) {
    return "  port " + port + std::string(port.size() < 6 ? 6 - port.size() : 0, ' ') + " " +
           state + "\n";
  };
  EXPECT_EQ(b, "before\n" + line(listening, "open") + line(closed, "closed or no answer") +
                   line(listening, "open"));
}

#ifdef __linux__

// Runs fn on a thread of its own in a new network namespace, after the
// given `ip` commands. Returns why that could not be done, or "".
std::string inNetns(const std::vector<std::vector<std::string>>& ipCommands,
                    const std::function<void()>& fn) {
  std::string problem;
  std::thread([&] {
    // A namespace belongs to the thread, and to what the thread starts.
    if (unshare(CLONE_NEWNET) != 0) {
      problem = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    for (const auto& args : ipCommands) {
      const auto r = runProcess("ip", args, Collect::Combined);
      if (!r || !r->ok()) {
        problem = "ip " + args[0] + ": " + (r ? r->Output : r.error().message());
        return;
      }
    }
    fn();
  }).join();
  return problem;
}

// Machine 1's router and controller answer on loopback addresses of a
// namespace; machine 26's subnet is routed into loopback, where nothing
// takes it, so its connects get no answer at all.
class SiteNetns : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    durations().portProbe = 300ms;
    durations().httpProbe = 5s;
  }
  void TearDown() override { durations() = saved_; }

  void run(const std::function<void()>& fn) {
    const auto problem = inNetns(
        {
            {"link", "set", "lo", "up"},
            {"addr", "add", "10.145.1.10/32", "dev", "lo"},
            {"addr", "add", "10.145.1.11/32", "dev", "lo"},
            {"route", "add", "10.145.2.0/24", "dev", "lo"},
        },
        fn);
    ASSERT_EQ(problem, "");
  }

  // The router with SSH and web, the controller with SSH and both
  // endpoints; aliases change what the endpoints answer.
  static std::vector<std::string> machine1(const std::vector<std::string>& aliases = {}) {
    std::vector<std::string> args = {"--listen", "10.145.1.10:22",   "--listen", "10.145.1.10:443",
                                     "--listen", "10.145.1.11:22",   "--http",   "10.145.1.11:3151",
                                     "--https",  "10.145.1.11:41880"};
    for (const auto& a : aliases) args.insert(args.end(), {"--alias", a});
    return args;
  }

  // The report's heading holds the time it was built; checks it and
  // returns the report without it.
  static std::string checkHeading(const std::string& report, int64_t machine,
                                  system_clock::time_point before) {
    const auto after = system_clock::now();
    const std::regex heading("=== Report for machine " + std::to_string(machine) +
                             ", (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ) ===\n");
    std::smatch m;
    if (!std::regex_search(report, m, heading) || m.position(0) != 0) {
      ADD_FAILURE() << "no heading in:\n" << report;
      return report;
    }
    EXPECT_GE(m[1].str(), utcStamp(before));
    EXPECT_LE(m[1].str(), utcStamp(after));
    return report.substr(m.length(0));
  }

  Durations saved_ = durations();
};

TEST_F(SiteNetns, ReportOfAnAnsweringMachine) {
  run([] {
    TestPeers peers(machine1());
    ASSERT_EQ(peers.problem(), "");
    const auto before = system_clock::now();
    const auto report = BuildReport(site(1), [] { return std::string(kArpStandIn); });
    EXPECT_EQ(checkHeading(report, 1, before),
              "\n"
              "Router 10.145.1.10\n"
              "  port 22     open\n"
              "  port 80     closed or no answer\n"
              "  port 443    open\n"
              "\n"
              "Machine 10.145.1.11\n"
              "  port 22     open\n"
              "  port 3151   open\n"
              "  port 3161   closed or no answer\n"
              "  port 3190   closed or no answer\n"
              "  port 41880  open\n"
              "\n"
              "Machine API health: HTTP 200 ok\n"
              "Machine state: HTTP 200 {\"state\": \"running\"}\n"
              "\n"
              "Devices seen on the cable:\n" +
                  std::string(kArpLinesOfMachine1) + "\n");
  });
}

TEST_F(SiteNetns, ProbeLinesShowWhatTheControllerAnswers) {
  struct Case {
    std::vector<std::string> aliases;
    std::string health, state;
  } cases[] = {
      {{"/health=/empty", "/api/v1/state=/lines"},
       "HTTP 200 ",
       "HTTP 200 first line\r\nsecond line"},
      {{"/health=/big", "/api/v1/state=/missing"},
       "HTTP 200 " + std::string(16373, 'a'),
       "HTTP 404 not found here"},
      // Chains from plain HTTP to HTTPS and on within the HTTPS server.
      {{"/health=/to?url=https://10.145.1.11:41880/redirect/3", "/api/v1/state=/redirect/11"},
       "HTTP 200 arrived",
       "no answer"},
  };
  run([&] {
    for (const auto& c : cases) {
      TestPeers peers(machine1(c.aliases));
      ASSERT_EQ(peers.problem(), "");
      const auto report = BuildReport(site(1), [] { return std::string(); });
      EXPECT_THAT(report, testing::HasSubstr("\n\nMachine API health: " + c.health +
                                             "\nMachine state: " + c.state +
                                             "\n\nDevices seen on the cable:\n  none\n"))
          << c.aliases[0];
    }
  });
}

TEST_F(SiteNetns, ReportOfASilentMachine) {
  durations().httpProbe = 500ms;
  run([] {
    const auto before = system_clock::now();
    const auto report = BuildReport(site(26), [] { return std::string(kArpStandIn); });
    EXPECT_EQ(checkHeading(report, 26, before),
              "\n"
              "Router 10.145.2.10\n"
              "  port 22     closed or no answer\n"
              "  port 80     closed or no answer\n"
              "  port 443    closed or no answer\n"
              "\n"
              "Machine 10.145.2.11\n"
              "  port 22     closed or no answer\n"
              "  port 3151   closed or no answer\n"
              "  port 3161   closed or no answer\n"
              "  port 3190   closed or no answer\n"
              "  port 41880  closed or no answer\n"
              "\n"
              "Machine API health: no answer\n"
              "Machine state: no answer\n"
              "\n"
              "Devices seen on the cable:\n"
              "  10.145.2.10           00-11-22-33-44-88     dynamic\n");
  });
}

// The probes are what puts the router and the machine in the neighbour
// table: it is read only once they are done, here after the silent
// machine's probes have waited out their limits.
TEST_F(SiteNetns, NeighboursAreReadAfterTheProbes) {
  durations().portProbe = 300ms;
  durations().httpProbe = 300ms;
  run([] {
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration readAt{};
    BuildReport(site(26), [&] {
      readAt = std::chrono::steady_clock::now() - start;
      return std::string(kArpStandIn);
    });
    EXPECT_GE(readAt, 300ms);
  });
}

TEST_F(SiteNetns, RouterOpenOnSshOrWeb) {
  run([] {
    TestPeers peers({"--listen", "10.145.1.10:443", "--listen", "10.145.1.11:22"});
    ASSERT_EQ(peers.problem(), "");
    EXPECT_TRUE(routerOpen("10.145.1.10"));   // after port 22 refused
    EXPECT_TRUE(routerOpen("10.145.1.11"));   // port 22
    EXPECT_FALSE(routerOpen("10.145.1.12"));  // no route
    EXPECT_FALSE(routerOpen("10.145.2.10"));  // silent
  });
}

// Probing concurrently changes when the report is done, never its text:
// an answering machine and a silent one give the same bytes both ways.
TEST_F(SiteNetns, ConcurrentReportIsTheSequentialOne) {
  durations().httpProbe = 500ms;
  run([] {
    TestPeers peers(machine1({"/health=/lines"}));
    ASSERT_EQ(peers.problem(), "");
    const auto at = system_clock::now();
    const ArpReader arp = [] { return std::string(kArpStandIn); };
    for (int64_t machine : {1, 26}) {
      const auto sequential = sequentialReport(site(machine), arp, at);
      EXPECT_EQ(concurrentReport(site(machine), arp, at), sequential) << machine;
      EXPECT_THAT(sequential, testing::HasSubstr("Devices seen on the cable:\n")) << machine;
    }
  });
}

// A context that ends while the silent machine's probes wait ends the
// report at once with the context's error.
TEST_F(SiteNetns, ReportEndsWithItsContext) {
  durations().portProbe = 3s;
  durations().httpProbe = 3s;
  run([] {
    auto ctx = Context::background().withTimeout(200ms);
    const auto start = std::chrono::steady_clock::now();
    auto report = BuildReport(ctx, site(26), [] { return std::string(); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(report.has_value());
    EXPECT_TRUE(report.error().is(errDeadlineExceeded));
    waitForBackgroundTasks();  // none may still be in libcurl when the process ends
  });
}

#endif

}  // namespace
