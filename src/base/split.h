#pragma once
// The one list splitter of the program: settings and form fields hold
// comma-separated lists.
#include <string_view>
#include <vector>

// Every piece of `s` between separators, empty ones included: "a,,b" gives
// "a", "", "b" and "" gives one empty piece. The views point into `s`.
std::vector<std::string_view> splitList(std::string_view s, char separator = ',');
