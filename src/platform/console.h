#pragma once
// The console window for the run: UTF-8 output, byte-for-byte streams, and
// on Windows no QuickEdit (a click in the window would otherwise freeze every
// console write until Esc). The destructor puts the console back as found.
class ConsoleSetup {
 public:
  ConsoleSetup();
  ~ConsoleSetup();
  ConsoleSetup(const ConsoleSetup&) = delete;
  ConsoleSetup& operator=(const ConsoleSetup&) = delete;

 private:
  unsigned long outputCodePage_ = 0;
  unsigned long inputMode_ = 0;
  bool inputModeSet_ = false;
};
