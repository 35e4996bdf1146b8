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
  // QuickEdit stays as the person has it, so the address can be copied:
  // a selection holds up console writes, but those go through writer
  // threads of their own, never the page, Stop or the undo.
}

ConsoleSetup::~ConsoleSetup() {
  if (outputCodePage_ != 0) SetConsoleOutputCP(outputCodePage_);
}
