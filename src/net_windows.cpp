#include <windows.h>

#include "net.h"
#include "subprocess.h"

bool isAdmin() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

Error relaunchAsAdmin() {
  return Error("please right-click the program and choose Run as administrator");
}

Status openBrowser(const std::string& url) {
  return startDetached("rundll32", {"url.dll,FileProtocolHandler", url});
}
