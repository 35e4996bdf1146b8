/*
 * Checks formValue from outside with one table: each row gives a content type, a target and a
 * body, and the test always asks for "machine". The rows cover the order of the sources, the
 * decoding, and the inputs that must come out as an empty string.
 */
#include "ui/form.h"

#include <gtest/gtest.h>

namespace {
constexpr std::string_view kForm = "application/x-www-form-urlencoded";
constexpr std::string_view kMultipart = "multipart/form-data; boundary=b0und";

// Builds one part including its final line break, which the parser needs before the next
// delimiter, so parts can be joined as they are. extra follows the name and can add a filename.
// The closing delimiter is left to the caller.
std::string part(std::string_view name, std::string_view value, std::string_view extra = "") {
  return "--b0und\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"" +
         std::string(extra) + "\r\n\r\n" + std::string(value) + "\r\n";
}
}  // namespace

TEST(FormValue, LookupOrderAndDecoding) {
  // "code" comes first so that the lookup has to step over a part that does not match.
  const std::string multipart = part("code", "m-code") + part("machine", "12") + "--b0und--\r\n";
  struct Case {
    std::string_view what;
    std::string_view type, target;
    std::string body;  // owned: some are built for the case
    std::string want;
  };
  const Case cases[] = {
      {"plain body", kForm, "/t/report", "machine=7&relay=r", "7"},
      {"body before query", kForm, "/t/report?machine=9", "machine=7", "7"},
      {"query when the body lacks it", kForm, "/t/report?machine=9", "code=x", "9"},
      {"first of repeated values", kForm, "/t/report", "machine=1&machine=2", "1"},
      {"plus and percent escapes", kForm, "/", "machine=%2B7+x%e2%82%ac", "+7 x€"},
      {"charset parameter", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "/", "machine=3",
       "3"},
      {"bad escape counts as missing", kForm, "/", "machine=%zz", ""},
      {"bad escape skips only its pair", kForm, "/", "machine=%2&machine=5", "5"},
      {"semicolon pair is skipped", kForm, "/", "machine=4;x=1&machine=6", "6"},
      {"body ignored without form type", "text/plain", "/", "machine=7", ""},
      {"key without value", kForm, "/", "machine", ""},
      {"multipart", kMultipart, "/t/report", multipart, "12"},
      {"query before multipart", kMultipart, "/t/report?machine=9", multipart, "9"},
      {"file parts are not values", kMultipart, "/",
       part("machine", "8", "; filename=\"m.txt\"") + "--b0und--\r\n", ""},
      {"unterminated multipart", kMultipart, "/",
       "--b0und\r\nContent-Disposition: form-data; "
       "name=\"machine\"\r\n\r\n7",
       ""},
      {"missing everywhere", kForm, "/t/report?code=1", "relay=x", ""},
  };
  // The row's description is printed on a mismatch, since all rows share one assertion.
  for (const auto& c : cases)
    EXPECT_EQ(formValue({c.type, c.target, c.body}, "machine"), c.want) << c.what;
}
