# Turns a text file into a C++ source that defines it as a string_view.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "(..)" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT} by cmake/embed.cmake.
#include <string_view>
namespace { const char data[] = {${bytes} 0}; }
extern const std::string_view ${NAME}(data, sizeof data - 1);
")
