/*
 * Pins which texts parseMachineNumber accepts, and that every refusal carries the same sentence.
 */
#include "ui/machine_number.h"

#include <gtest/gtest.h>

TEST(MachineNumber, AcceptsPlainIntegersOfThePlan) {
  const std::pair<std::string, int64_t> ok[] = {
      {"7", 7}, {"07", 7}, {"+7", 7}, {"1", 1}, {"50", 50}};
  for (const auto& [text, n] : ok) EXPECT_EQ(parseMachineNumber(text), n) << text;
  // "+-7" is here because from_chars would read the "-7" left after the plus is removed.
  for (std::string text : {"", " 7", "7 ", "7.0", "51", "0", "-1", "1_0", "0x7", "seven", "+",
                           "99999999999999999999", "--11", "+-7", "-+7"}) {
    auto r = parseMachineNumber(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "Please enter the machine number given by support.");
  }
}
