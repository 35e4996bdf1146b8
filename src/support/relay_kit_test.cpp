#include "support/relay_kit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "support/keys_file.h"

// Every relay port of the one list reaches everything derived from it: a
// port added there needs no other edit to be issued, allowed, planned and
// shown.
TEST(PortPlan, EveryPortReachesEveryUse) {
  const Site s = *SiteFor(7);
  const std::string bind = "127.0.0.1";
  const std::string key = keyLine({7, 0, 3600, "ssh-ed25519 AAAA", ""}, bind);
  const std::string sshd = sshdBlock("rescue", bind, "hook");
  const std::string plan = planVars(s, "rescue", bind);
  const auto shown = relayPorts(s);
  auto forwards = lanForwards(s);
  for (const Forward& f : wanForwards(s, "192.0.2.2")) forwards.push_back(f);
  for (const PortPlan& p : kPortPlan) {
    SCOPED_TRACE(p.name);
    const int64_t port = relayPortOf(s, p);
    const std::string listen = fmt::format("{}:{}", bind, port);
    EXPECT_NE(key.find("permitlisten=\"" + listen + "\""), std::string::npos);
    EXPECT_NE(sshd.find(" " + listen), std::string::npos);
    EXPECT_NE(plan.find(fmt::format("\n{}={}\n", p.planKey, port)), std::string::npos);
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const RelayPort& r) {
      return r.port == port && r.name == p.name;
    }));
    const bool opened = std::any_of(forwards.begin(), forwards.end(),
                                    [&](const Forward& f) { return f.RelayPort == port; });
    EXPECT_EQ(opened, p.target != PortTarget::Report) << "the report's is added by support access";
  }
}

// Ports never meet: each machine owns ten from 20000 + n*10, one per use.
TEST(PortPlan, MachinesOwnDisjointPorts) {
  std::vector<int> offsets;
  for (const PortPlan& p : kPortPlan) {
    EXPECT_GE(p.offset, 0);
    EXPECT_LT(p.offset, 10) << p.name;
    offsets.push_back(p.offset);
  }
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(std::adjacent_find(offsets.begin(), offsets.end()), offsets.end());
  EXPECT_EQ(relayPortOf(*SiteFor(7), kPortPlan[0]), 20070) << "the port the docs name";
}

// sshd hands the hook's line to the relay user's shell: every path comes
// through it as one word, whatever it holds.
TEST(SessionHook, PathsSurviveTheShell) {
  const std::string keys = "/srv/it's a \"keys\" file $HOME `id`";
  const std::string line = sessionHook("/bin/echo", keys, "/var/log/a b/audit.log");
  std::FILE* sh = ::popen(line.c_str(), "r");
  ASSERT_NE(sh, nullptr);
  char buf[512] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, sh);
  ::pclose(sh);
  EXPECT_EQ(std::string(buf, n), "--keys " + keys + " --audit /var/log/a b/audit.log session\n");
  EXPECT_EQ(sessionHook("/usr/bin/tolvaris-support", "", ""),
            "'/usr/bin/tolvaris-support' session");
}
