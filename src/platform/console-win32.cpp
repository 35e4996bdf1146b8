#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/console.h"

ConsoleSetup::ConsoleSetup() {
  outputCodePage_ = GetConsoleOutputCP();
  SetConsoleOutputCP(CP_UTF8);
  // Texts go out byte for byte: no line feed becomes CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode) && (mode & ENABLE_QUICK_EDIT_MODE)) {
    // The quick-edit bit only takes effect together with the extended flags.
    if (SetConsoleMode(in, (mode | ENABLE_EXTENDED_FLAGS) & ~DWORD(ENABLE_QUICK_EDIT_MODE))) {
      inputMode_ = mode;
      inputModeSet_ = true;
    }
  }
}

ConsoleSetup::~ConsoleSetup() {
  if (inputModeSet_)
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), inputMode_ | ENABLE_EXTENDED_FLAGS);
  if (outputCodePage_ != 0) SetConsoleOutputCP(outputCodePage_);
}
