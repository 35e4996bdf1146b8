#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/support_state.h"

// The support-access fields from the page, normalised; both empty when the
// build has no relay.
struct Access {
  std::string Relay;  // comma-separated host:port list
  std::string Code;   // the normalised access code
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
