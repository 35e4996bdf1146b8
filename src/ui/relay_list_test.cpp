/*
 * Runs normalizeRelay over tables of typed text, one test each for the port rule, for lists and
 * for refusals. All rows go through check, which compares either the resulting list or the error
 * text, depending on ok.
 */
#include "ui/relay_list.h"

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kMissing = "Please enter the support server address.";
constexpr std::string_view kInvalid = "invalid support server address";

struct Case {
  std::string_view typed;
  std::string_view want;  // the list, or the error text
  bool ok;
};

// The trace names the typed text in a failure, with tabs and line breaks shown as escapes. The
// ASSERT lines return early, so neither the value nor the error is read from a result that lacks
// it.
void check(const Case& c) {
  SCOPED_TRACE(testing::PrintToString(std::string(c.typed)));
  const auto got = normalizeRelay(c.typed);
  if (c.ok) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// A single colon marks a port, even an empty or non-numeric one. Text with several colons and no
// brackets is taken as a bare host, so it gains brackets as well as port 22.
TEST(NormalizeRelay, AddsPortTwentyTwoWhereThereIsNone) {
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7:22", true},
      {"relay.example", "relay.example:22", true},
      {"Relay.Example", "Relay.Example:22", true},  // case is kept
      {"relay.example:8443", "relay.example:8443", true},
      {"2001:db8::1", "[2001:db8::1]:22", true},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443", true},
      {"relay.example:", "relay.example:", true},  // empty port counts
      {"relay.example:https", "relay.example:https", true},
      {"a:b:c", "[a:b:c]:22", true},
      // Brackets without the port shape are text like any other.
      {"[2001:db8::1]", "[[2001:db8::1]]:22", true},
      {"re[lay", "re[lay:22", true},
  };
  for (const Case& c : cases) check(c);
}

// Repeated addresses stay: "b, a, b" gives three entries. Trimming also covers the non-breaking
// and the ideographic space.
TEST(NormalizeRelay, ListsKeepOrderAndDropBlankPieces) {
  const Case cases[] = {
      {"a.example:8443,  b.example:8443,", "a.example:8443,b.example:8443", true},
      {",,a,,b,,", "a:22,b:22", true},
      {"b, a, b", "b:22,a:22,b:22", true},
      {"\t a \r\n,\u00a0b\u3000", "a:22,b:22", true},
      {"a\tb", "a\tb:22", true},  // only the ends are trimmed
  };
  for (const Case& c : cases) check(c);
}

// Blank pieces alone count as a missing address, while one bad piece refuses the whole list, even
// after a good one.
TEST(NormalizeRelay, Refusals) {
  const Case cases[] = {
      {"", kMissing, false},
      {" ", kMissing, false},
      {", ,\t,\u00a0,", kMissing, false},
      {"relay one", kInvalid, false},
      {"relay.example/", kInvalid, false},
      {"relay.example:8443, https://relay.example/", kInvalid, false},
      // The first bad piece fails the list even when later ones are empty.
      {"a b,,", kInvalid, false},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
