#pragma once
// The few socket calls that differ between the platforms; one file per
// platform implements them (sockets-posix.cpp, sockets-win32.cpp).
#include "platform/sockets.h"

namespace sockimpl {
int lastError();
std::string errorText(int code);
bool wouldBlock(int code);
bool inProgress(int code);
inline constexpr int kSendFlags =
#ifdef MSG_NOSIGNAL
    MSG_NOSIGNAL;
#else
    0;
#endif
}  // namespace sockimpl
