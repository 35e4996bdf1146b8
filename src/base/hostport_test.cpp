/*
 * Runs tables of texts through joining and splitting; each row is traced by its host or text, so a
 * failure names its case.
 */
#include "base/hostport.h"

#include <gtest/gtest.h>

namespace {

TEST(JoinHostPort, BracketsHostsWithAColon) {
  struct Case {
    std::string_view host, port, want;
  };
  const Case cases[] = {
      {"10.145.1.10", "22", "10.145.1.10:22"},
      {"relay.example", "8443", "relay.example:8443"},
      {"2001:db8::1", "22", "[2001:db8::1]:22"},
      {"", "22", ":22"},
      // Already bracketed text is not special: it contains a colon.
      {"[::1]", "22", "[[::1]]:22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(joinHostPort(c.host, c.port), c.want);
  }
  // Covers the integer overload, which turns the port into decimal text and then follows the same
  // bracket rule.
  EXPECT_EQ(joinHostPort("::1", int64_t{20503}), "[::1]:20503");
}

TEST(SplitHostPort, FollowsTheUsualRule) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view host, port;
  };
  // The accepted rows come first and show that a port is not checked: it may be empty or a word.
  // The refused rows lack a port, have bare colons in the host, or misplace, repeat or miss a
  // bracket.
  const Case cases[] = {
      {"relay.example:8443", true, "relay.example", "8443"},
      {"10.0.0.1:", true, "10.0.0.1", ""},
      {"host:notaport", true, "host", "notaport"},
      {":", true, "", ""},
      {"[2001:db8::1]:22", true, "2001:db8::1", "22"},
      {"[host]:22", true, "host", "22"},
      {"[::1]:", true, "::1", ""},
      {"relay.example", false, "", ""},
      {"2001:db8::1", false, "", ""},
      {"a:b:c", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:22", false, "", ""},
      {"[[::1]]:22", false, "", ""},
      {"[::1]]:22", false, "", ""},
      {"[::1]:22]", false, "", ""},
      {"[a[b]:22", false, "", ""},
      {"[a]:]", false, "", ""},
      {"h[x:22", false, "", ""},
      {"hx]:22", false, "", ""},
      {"[::1:22", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = splitHostPort(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    // A refused text has no parts to compare, so the host and port of its row are not read.
    if (!got) continue;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace
