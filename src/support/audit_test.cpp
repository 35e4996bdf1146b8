#include "support/audit.h"

#include <gtest/gtest.h>

namespace {

std::string issued(const char* when, const char* key, const char* expires) {
  return std::string(when) + " issue machine=7 operator=alice key=" + key + " expires=" + expires +
         " note=ticket 1";
}

}  // namespace

// A code that ran out shows its expiry in its place; one revoked first, or
// not yet expired, does not.
TEST(AuditHistory, ExpiriesTakeTheirPlace) {
  const time_t now = auditTime("2026-12-18T20:00:00Z");
  const std::vector<std::string> lines = {
      issued("2026-12-18T10:00:00Z", "SHA256:a", "2026-12-18T12:00:00Z"),
      issued("2026-12-18T10:30:00Z", "SHA256:b", "2026-12-18T11:00:00Z"),
      issued("2026-12-18T10:40:00Z", "SHA256:c", "2026-12-18T21:00:00Z"),
      "2026-12-18T10:50:00Z revoke machine=7 operator=bob key=SHA256:b "
      "expires=2026-12-18T11:00:00Z note=ticket 1",
      "2026-12-18T13:00:00Z connect machine=7 operator=laptop from=192.0.2.1:5 key=SHA256:c "
      "expires=2026-12-18T21:00:00Z note=ticket 1",
  };
  std::vector<std::string> want = lines;
  want.insert(want.begin() + 4,
              "2026-12-18T12:00:00Z expire machine=7 operator=- key=SHA256:a "
              "expires=2026-12-18T12:00:00Z note=ticket 1");
  EXPECT_EQ(withExpiries(lines, now), want);
}

TEST(AuditHistory, FieldsStopAtTheNote) {
  const std::string line =
      "2026-12-18T10:00:00Z issue machine=7 operator=alice key=SHA256:a "
      "expires=2026-12-18T12:00:00Z note=ask machine=9 key=x";
  EXPECT_EQ(auditField(line, "machine"), "7");
  EXPECT_EQ(auditField(line, "key"), "SHA256:a");
  EXPECT_EQ(auditField(line, "note"), "ask machine=9 key=x");
  EXPECT_EQ(auditField(line, "asked"), "");
  EXPECT_EQ(auditTime(line), auditTime("2026-12-18T10:00:00Z"));
}
