#include <unistd.h>

#include "net.h"
#include "subprocess.h"

bool isAdmin() { return geteuid() == 0; }

Error relaunchAsAdmin() { return Error("please run the program as root, for example with sudo"); }

Status openBrowser(const std::string& url) { return startDetached("xdg-open", {url}); }
