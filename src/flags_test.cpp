#include "flags.h"

#include <gmock/gmock.h>

using testing::HasSubstr;
using testing::StartsWith;

struct FlagCase {
  std::vector<std::string> args;
  Options want;
};

TEST(Flags, AcceptedForms) {
  const FlagCase cases[] = {
      {{}, {}},
      {{"-no-browser"}, {.noBrowser = true}},
      {{"--no-browser"}, {.noBrowser = true}},
      {{"-no-browser=true", "-skip-step1=1"}, {.noBrowser = true, .skipStep1 = true}},
      {{"-no-browser", "-no-browser=false"}, {}},
      {{"-no-net-config"}, {.noNetConfig = true}},
      {{"-max-hours", "0.5"}, {.maxHours = 0.5}},
      {{"--max-hours=2"}, {.maxHours = 2}},
      {{"-max-hours", "-1"}, {.maxHours = -1}},
      // The first plain word ends the flags; it and the rest are ignored.
      {{"-no-browser", "word", "-skip-step1", "-bogus"}, {.noBrowser = true}},
      {{"word", "-no-browser"}, {}},
      {{"--", "-no-browser"}, {}},
      {{"-", "-no-browser"}, {}},
  };
  for (const auto& c : cases) {
    ParsedFlags p = parseFlags(c.args);
    ASSERT_EQ(p.outcome, ParsedFlags::Run) << testing::PrintToString(c.args) << p.message;
    EXPECT_EQ(p.options.noBrowser, c.want.noBrowser) << testing::PrintToString(c.args);
    EXPECT_EQ(p.options.noNetConfig, c.want.noNetConfig) << testing::PrintToString(c.args);
    EXPECT_EQ(p.options.skipStep1, c.want.skipStep1) << testing::PrintToString(c.args);
    EXPECT_EQ(p.options.maxHours, c.want.maxHours) << testing::PrintToString(c.args);
  }
}

TEST(Flags, RejectedFormsComplainThenListUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-max-hours", "x"}, "invalid value \"x\" for flag -max-hours: parse error"},
      {{"-max-hours= 1"}, "invalid value \" 1\" for flag -max-hours"},
      {{"-max-hours"}, "flag needs an argument: -max-hours"},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-no-browser=yes"}, "invalid boolean value \"yes\" for -no-browser"},
      {{"---no-browser"}, "bad flag syntax: ---no-browser"},
  };
  for (const auto& [args, complaint] : cases) {
    ParsedFlags p = parseFlags(args);
    EXPECT_EQ(p.outcome, ParsedFlags::Bad) << complaint;
    EXPECT_THAT(p.message, StartsWith(complaint));
    EXPECT_THAT(p.message, HasSubstr(usage()));
  }
}

TEST(Flags, HelpListsEveryFlag) {
  for (std::string h : {"-h", "--help", "-help"}) {
    ParsedFlags p = parseFlags({h, "-bogus"});
    EXPECT_EQ(p.outcome, ParsedFlags::Help) << h;
    EXPECT_EQ(p.message, usage());
  }
  for (auto text : {"do not change the network settings",
                    "stop an action by itself after this many hours (default 8)",
                    "print the page address instead of opening it",
                    "unlock step 2, only when support asks for it"})
    EXPECT_THAT(usage(), HasSubstr(text));
}
