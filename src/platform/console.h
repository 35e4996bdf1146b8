#pragma once
// The console window for the run: UTF-8 output and byte-for-byte streams.
// The destructor puts the console back as found.
class ConsoleSetup {
 public:
  ConsoleSetup();
  ~ConsoleSetup();
  ConsoleSetup(const ConsoleSetup&) = delete;
  ConsoleSetup& operator=(const ConsoleSetup&) = delete;

 private:
  unsigned long outputCodePage_ = 0;
};
