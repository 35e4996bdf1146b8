#include "net/cable.h"

#include <gtest/gtest.h>

#include <map>

#include "base/durations.h"
#include "log/output.h"

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kWaitingLine =
    "Waiting for the network cable: please plug it in now...\n";
constexpr const char* kSeveral = "several network cables are active, please unplug the extra ones";

using Flags = std::map<std::string, IfaceFlags>;

FlagLookup lookupIn(const Flags& flags) {
  return [flags](const std::string& name) -> std::optional<IfaceFlags> {
    auto it = flags.find(name);
    if (it == flags.end()) return std::nullopt;
    return it->second;
  };
}

constexpr IfaceFlags kUp{true, false}, kDown{false, false}, kLoopback{true, true};
constexpr IfaceFlags kVirtualPort{true, false, false};  // VPN, Teredo, Wi-Fi Direct

TEST(PickFrom, Cases) {
  const struct {
    const char* name;
    std::vector<std::string> names;
    Flags flags;
    std::string want;  // an interface name, or an error text
  } cases[] = {
      {"Wi-Fi never counts",
       {"Wi-Fi", "Ethernet"},
       {{"Wi-Fi", kUp}, {"Ethernet", kUp}},
       "Ethernet"},
      {"two cables",
       {"Ethernet", "Ethernet 2", "Büro-LAN 2"},
       {{"Ethernet", kUp}, {"Ethernet 2", kDown}, {"Büro-LAN 2", kUp}},
       std::string(kSeveral) + " (connected: Ethernet, Büro-LAN 2)"},
      {"excluded names",
       {"WLAN 3", "vEthernet (Default Switch)", "VirtualBox Host-Only Network",
        "Bluetooth Network Connection", "Network Bridge", "Thunderbolt Ethernet"},
       {{"WLAN 3", kUp},
        {"vEthernet (Default Switch)", kUp},
        {"VirtualBox Host-Only Network", kUp},
        {"Bluetooth Network Connection", kUp},
        {"Network Bridge", kUp},
        {"Thunderbolt Ethernet", kUp}},
       "no active network cable found"},
      {"enabled without a cable",
       {"Ethernet", "Ethernet 2"},
       {{"Ethernet", kDown}, {"Ethernet 2", kUp}},
       "Ethernet 2"},
      {"adapters that are not Ethernet ports never count, whatever their names",
       {"Ethernet 2", "Local Area Connection* 3", "Teredo Tunneling Pseudo-Interface", "Ethernet"},
       {{"Ethernet 2", kVirtualPort},
        {"Local Area Connection* 3", kVirtualPort},
        {"Teredo Tunneling Pseudo-Interface", kVirtualPort},
        {"Ethernet", kUp}},
       "Ethernet"},
      {"loopback never counts", {"lo", "eth0"}, {{"lo", kLoopback}, {"eth0", kUp}}, "eth0"},
      {"removed before its look-up",
       {"Ethernet", "Ethernet 2"},
       {{"Ethernet 2", kUp}},
       "Ethernet 2"},
      {"nothing at all", {}, {}, "no active network cable found"},
  };
  for (const auto& c : cases) {
    Result<Iface> got = pickFrom(c.names, lookupIn(c.flags));
    EXPECT_EQ(got ? got->Name : got.error().message(), c.want) << c.name;
    if (!got && c.want == "no active network cable found") {
      EXPECT_TRUE(got.error().is(errNoCable)) << c.name << ": the sentinel itself";
    }
    if (got) {
      EXPECT_EQ(got->Service, "") << c.name;
    }
  }
}

TEST(ActiveWired, ReturnsTheCandidateItself) {
  const std::vector<Iface> candidates = {{"en0", "Wi-Fi"}, {"en5", "USB LAN"}};
  Result<Iface> got = activeWired(candidates, lookupIn({{"en0", kDown}, {"en5", kUp}}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Iface{"en5", "USB LAN"}));
}

// Shortened checks, and the log lines written during one test.
class WaitForCable : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = durations();
    durations().cableCheck = 10ms;
    logStart_ = logText().size();
  }
  void TearDown() override { durations() = saved_; }

  int waitingLines() const {
    const std::string log = logText().substr(logStart_);
    int n = 0;
    for (size_t at = log.find(kWaitingLine); at != std::string::npos;
         at = log.find(kWaitingLine, at + 1))
      ++n;
    return n;
  }

  // A picker that answers from `answers` in turn, repeating the last one.
  InterfacePicker scripted(std::vector<Result<Iface>> answers) {
    return [this, answers] {
      const size_t k = std::min(calls_++, answers.size() - 1);
      return answers[k];
    };
  }

  size_t calls_ = 0;

 private:
  Durations saved_;
  size_t logStart_ = 0;
};

const Iface kEthernet{"Ethernet", ""};
// A function, not a constant: errNoCable lives in another file, whose
// constants may not be built yet when this file's are.
Result<Iface> noCable() { return fail(errNoCable); }

TEST_F(WaitForCable, CableAtFirstCheckNeedsNoMessage) {
  Result<Iface> got = waitForCable(Context::background(), 1h, scripted({kEthernet}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kEthernet);
  EXPECT_EQ(calls_, 1u);
  EXPECT_EQ(waitingLines(), 0);
}

TEST_F(WaitForCable, OtherErrorsEndItAtOnce) {
  const Error enumeration("GetAdaptersAddresses: error 8");
  const Error two(kSeveral);
  for (const Error& e : {enumeration, two}) {
    calls_ = 0;
    Result<Iface> got = waitForCable(Context::background(), 1h, scripted({fail(e)}));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(e)) << got.error().message();
    EXPECT_EQ(calls_, 1u);
  }
  EXPECT_EQ(waitingLines(), 0);
}

TEST_F(WaitForCable, CablePluggedInLaterAsksOnce) {
  Result<Iface> got = waitForCable(Context::background(), 1h,
                                   scripted({noCable(), noCable(), noCable(), kEthernet}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, kEthernet);
  EXPECT_EQ(calls_, 4u);
  EXPECT_EQ(waitingLines(), 1);
}

TEST_F(WaitForCable, EndsAtTheLimitNamingTheAdaptersSeen) {
  const struct {
    std::vector<std::string> seen;
    std::string want;
  } cases[] = {
      {{}, "no network cable detected (no wired network adapter found)"},
      {{"Ethernet", "Bob's USB"},
       "no network cable detected (wired adapters without a link: Ethernet, Bob's USB)"},
  };
  for (const auto& c : cases) {
    calls_ = 0;
    const int before = waitingLines();
    Result<Iface> got =
        waitForCable(Context::background(), 60ms, scripted({noCable()}), [&] { return c.seen; });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_FALSE(got.error().is(errNoCable));
    EXPECT_GE(calls_, 2u);
    EXPECT_EQ(waitingLines() - before, 1);
  }
}

TEST_F(WaitForCable, LimitPassedDuringTheCheckEndsTheNextWait) {
  Result<Iface> got = waitForCable(Context::background(), 0ms, scripted({noCable(), kEthernet}),
                                   [] { return std::vector<std::string>{}; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no network cable detected (no wired network adapter found)");
  EXPECT_EQ(calls_, 1u);
  EXPECT_EQ(waitingLines(), 1);
}

TEST_F(WaitForCable, StopEndsTheWait) {
  durations().cableCheck = 1h;  // only the context can end the wait
  Context ctx = Context::background().withCancel();
  InterfacePicker pick = [&]() -> Result<Iface> {
    ++calls_;
    ctx.cancel();
    return noCable();
  };
  Result<Iface> got = waitForCable(ctx, 1h, pick);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errCanceled)) << got.error().message();
  EXPECT_EQ(calls_, 1u);
  EXPECT_EQ(waitingLines(), 1);
}

TEST_F(WaitForCable, DeadlineEndsTheWait) {
  durations().cableCheck = 1h;
  Context ctx = Context::background().withTimeout(30ms);
  Result<Iface> got = waitForCable(ctx, 1h, scripted({noCable()}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errDeadlineExceeded)) << got.error().message();
  EXPECT_EQ(waitingLines(), 1);
}

}  // namespace
