#include "base/split.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SplitList, KeepsEveryPiece) {
  using Pieces = std::vector<std::string_view>;
  const struct {
    std::string_view in;
    Pieces want;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {",a,", {"", "a", ""}},
      {" a , b ", {" a ", " b "}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitList(c.in), c.want) << c.in;
}

}  // namespace
