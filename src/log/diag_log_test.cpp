#include "log/diag_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Captured {
  std::vector<std::string> lines;
  DiagSink previous = setDiagSink([this](std::string_view l) { lines.emplace_back(l); });
  ~Captured() { setDiagSink(previous); }
};

}  // namespace

// Text from a relay or a target must not reach the console as control
// characters: one line each, with the date and time in front.
TEST(DiagLine, OneLineWithControlCharactersEscaped) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"plain text", "plain text\n"},
      {"ends with its own line feed\n", "ends with its own line feed\n"},
      {"Call +1 555\x1b[2J now\r", "Call +1 555\\x1b[2J now\\x0d\n"},
      {"two\nlines", "two\\x0alines\n"},
      {std::string("nul\0bell\x07 del\x7f", 14), "nul\\x00bell\\x07 del\\x7f\n"},
      {"Grüße, UTF-8 stays", "Grüße, UTF-8 stays\n"},
  };
  for (const auto& c : cases) {
    Captured diag;
    diagLine(c.text);
    ASSERT_EQ(diag.lines.size(), 1u);
    const std::string& line = diag.lines[0];
    EXPECT_EQ(line.substr(diagPrefix({}).size()), c.shown) << c.text;
  }
}
