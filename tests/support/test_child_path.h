#pragma once
// The test_child helper program, built beside unit_tests.
#include <string>

#include "platform/file.h"

inline std::string testChildPath() {
#ifdef _WIN32
  const char* name = "test_child.exe";
#else
  const char* name = "test_child";
#endif
  return joinPath(parentFolder(executablePath().value_or(".")), name);
}
