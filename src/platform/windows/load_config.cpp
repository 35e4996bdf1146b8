// The image's load configuration. Its one purpose here: DependentLoadFlags
// (the word after CSDVersion, "Reserved1" in older headers) tells the loader
// of Windows 10 1607 and later to take the DLLs of the import table from
// System32 only. IPHLPAPI, CRYPT32 and bcrypt are not known DLLs, so
// otherwise a same-named DLL beside the exe in Downloads would be loaded into
// this elevated process. The linker points the image at this symbol.
#include <windows.h>

// Read by the loader before any code runs: constant-initialised data only.
extern "C" {
extern const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used;
__attribute__((used)) constinit const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = [] {
  IMAGE_LOAD_CONFIG_DIRECTORY64 c{};
  c.Size = sizeof c;
  c.Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32;  // DependentLoadFlags
  return c;
}();
}
