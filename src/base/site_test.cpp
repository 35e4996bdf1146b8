#include "base/site.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>

namespace {

TEST(SiteFor, WorkedPlan) {
  const Site plans[] = {
      {1, "10.145.1.10", "10.145.1.11", "10.145.1.19", 20010, 20011, 20012, 20013},
      {24, "10.145.1.240", "10.145.1.241", "10.145.1.249", 20240, 20241, 20242, 20243},
      // host + 9 would leave the /24: the laptop goes one below the router.
      {25, "10.145.1.250", "10.145.1.251", "10.145.1.249", 20250, 20251, 20252, 20253},
      {26, "10.145.2.10", "10.145.2.11", "10.145.2.19", 20260, 20261, 20262, 20263},
      {50, "10.145.2.250", "10.145.2.251", "10.145.2.249", 20500, 20501, 20502, 20503},
  };
  for (const Site& want : plans) {
    SCOPED_TRACE(want.Number);
    const auto got = SiteFor(want.Number);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
}

TEST(SiteFor, RefusesNumbersOutsideThePlan) {
  const int64_t numbers[] = {0, 51, -1, std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<int64_t>::max()};
  for (int64_t n : numbers) {
    SCOPED_TRACE(n);
    const auto got = SiteFor(n);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "machine number must be between 1 and 50");
  }
}

// The plan's promises over every machine: the three addresses share one
// /24 and differ, and no relay port is used by two machines.
TEST(SiteFor, EveryMachineHasItsOwnAddressesAndPorts) {
  std::set<int64_t> ports;
  for (int64_t n = 1; n <= 50; ++n) {
    SCOPED_TRACE(n);
    const auto s = SiteFor(n);
    ASSERT_TRUE(s.has_value());
    const std::string net = s->Router.substr(0, s->Router.rfind('.') + 1);
    EXPECT_TRUE(net == "10.145.1." || net == "10.145.2.") << net;
    EXPECT_TRUE(s->RevPi.starts_with(net) && s->Local.starts_with(net));
    EXPECT_EQ(std::set<std::string>({s->Router, s->RevPi, s->Local}).size(), 3u);
    for (int64_t p : {s->PortSSH, s->PortHTTPS, s->PortRevPi, s->PortReport}) {
      EXPECT_TRUE(ports.insert(p).second) << "port " << p << " used twice";
      EXPECT_GE(p, 20010);
      EXPECT_LE(p, 20503);
    }
  }
}

TEST(Forwards, LanListOfMachineOne) {
  const std::vector<Forward> want = {
      {"router ssh", 20010, "10.145.1.10:22", false},
      {"router web", 20011, "10.145.1.10:443", false},
      {"machine ssh", 20012, "10.145.1.11:22", false},
  };
  EXPECT_EQ(lanForwards(*SiteFor(1)), want);
}

TEST(Forwards, WanListUsesTheGivenRouterAndTheSitePorts) {
  struct Case {
    int64_t number;
    std::string router;
    std::vector<Forward> want;
  };
  const Case cases[] = {
      {1,
       "192.168.137.57",
       {{"router ssh", 20010, "192.168.137.57:22", false},
        {"router web", 20011, "192.168.137.57:443", false}}},
      {50,
       "fe80::1",
       {{"router ssh", 20500, "[fe80::1]:22", false},
        {"router web", 20501, "[fe80::1]:443", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.router);
    EXPECT_EQ(wanForwards(*SiteFor(c.number), c.router), c.want);
  }
}

// Optional: a relay set up before the live log had its port still serves
// the router and controller.
TEST(Forwards, TheLiveLogIsOptional) {
  const Forward want{"report", 20073, "127.0.0.1:5555", true};
  EXPECT_EQ(reportForward(*SiteFor(7), "127.0.0.1:5555"), want);
}

}  // namespace
