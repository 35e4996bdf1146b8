#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/support_state.h"

// The support-access fields from the page; empty when the build has no
// relay. The access code itself is not kept, only the key derived from it.
struct Access {
  std::string Relay;              // comma-separated host:port list
  std::array<uint8_t, 32> Key{};  // the Ed25519 private key (seed)
  // Where the page reads how support access is going; may be null.
  std::shared_ptr<SupportState> State = nullptr;
};

// The two steps, as the UI starts them.
class Actions {
 public:
  virtual ~Actions() = default;
  virtual Status CollectReport(const Context& ctx, int64_t number, const Access& access) = 0;
  virtual Status ShareInternet(const Context& ctx, int64_t number, const Access& access) = 0;
};
