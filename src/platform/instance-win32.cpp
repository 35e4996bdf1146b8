#include <windows.h>

#include <cstring>

#include "platform/instance.h"

namespace {
// Global: one per machine, across the sessions of several users.
constexpr wchar_t kMutexName[] = L"Global\\TolvarisRescueRunning";
constexpr wchar_t kAddressName[] = L"Global\\TolvarisRescuePageAddress";
constexpr DWORD kAddressSize = 512;
}  // namespace

struct InstanceClaim::Impl {
  HANDLE mutex = nullptr;
  HANDLE shared = nullptr;
};

InstanceClaim::InstanceClaim() : impl_(std::make_unique<Impl>()) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutexName);
  const DWORD err = GetLastError();
  // A claim made by an elevated instance may be closed to this token: that
  // too means another instance runs.
  if (!mutex) {
    first_ = err != ERROR_ACCESS_DENIED;
    return;
  }
  impl_->mutex = mutex;
  first_ = err != ERROR_ALREADY_EXISTS;
  if (!first_) return;
  // Creating a global section needs the rights an elevated token has; without
  // them the address is simply not published.
  impl_->shared = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kAddressSize,
                                     kAddressName);
}

InstanceClaim::~InstanceClaim() {
  if (impl_->shared) CloseHandle(impl_->shared);
  if (impl_->mutex) CloseHandle(impl_->mutex);
}

void InstanceClaim::publish(std::string_view address) {
  if (!impl_->shared || address.size() >= kAddressSize) return;
  void* view = MapViewOfFile(impl_->shared, FILE_MAP_WRITE, 0, 0, kAddressSize);
  if (!view) return;
  std::memcpy(view, address.data(), address.size());
  static_cast<char*>(view)[address.size()] = '\0';
  UnmapViewOfFile(view);
}

std::string InstanceClaim::publishedAddress() const {
  HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, kAddressName);
  if (!section) return {};
  std::string out;
  if (const void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, kAddressSize)) {
    const char* text = static_cast<const char*>(view);
    out.assign(text, strnlen(text, kAddressSize));
    UnmapViewOfFile(view);
  }
  CloseHandle(section);
  return out;
}
