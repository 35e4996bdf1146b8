// The two routes that start actions, and the form fields they read.
#include "base/site.h"
#include "tunnel/rescuecode/code.h"
#include "ui/form.h"
#include "ui/machine_number.h"
#include "ui/relay_list.h"
#include "ui/ui.h"

namespace {

// The form source only views the request's own text, so it is built for this one call; the
// returned string is a copy.
std::string field(const Request& request, std::string_view key) {
  return formValue({request[http::field::content_type], request.target(), request.body()}, key);
}

Response badRequest(const Error& e) { return textReply(http::status::bad_request, e.message()); }

}  // namespace

Result<int64_t> machineNumber(const Request& request) {
  return parseMachineNumber(field(request, "machine"));
}

// Without a configured relay the relay and code fields are not read at all and an empty Access
// counts as success. Otherwise the relay is checked first, so its error wins when both fields are
// wrong.
Result<Access> accessFields(const Request& request, const Settings& settings) {
  if (!settings.hasRelay()) return Access{};
  auto relay = normalizeRelay(field(request, "relay"));
  if (!relay) return fail(relay.error());
  std::string typed = field(request, "code");
  auto access = rescuecode::accessFor(*relay, typed);
  std::fill(typed.begin(), typed.end(), '\0');
  if (!access) return fail("Please enter the access code given by support.");
  return access;
}

Response UI::requestReport(const Request& request) {
  auto number = machineNumber(request);
  if (!number) return badRequest(number.error());
  auto access = accessFields(request, settings_);
  if (!access) return badRequest(access.error());
  // The same state object that status() reads and start() clears.
  access->State = support_;
  // The number and the access are captured by value because the action runs on another thread
  // after this method has returned. The second lambda sets step1Done_ without locking, since
  // runAction calls it with mu_ held.
  return start([this, n = *number,
                a = *access](const Context& ctx) { return actions_.CollectReport(ctx, n, a); },
               [this] { step1Done_ = true; }, {.step = 1, .machine = *number});
}

Response UI::requestShare(const Request& request) {
  {
    // The block ends the lock before start() takes mu_ itself.
    std::lock_guard lock(mu_);
    if (!step1Done_) return textReply(http::status::conflict, "Please complete step 1 first.");
  }
  auto number = machineNumber(request);
  // When no number is needed, one that does not parse is tolerated too and goes on as 0.
  if (!number && needsNumberToShare()) return badRequest(number.error());
  auto access = accessFields(request, settings_);
  if (!access) return badRequest(access.error());
  access->State = support_;
  return start([this, n = number.value_or(0),
                a = *access](const Context& ctx) { return actions_.ShareInternet(ctx, n, a); },
               nullptr, {.step = 2, .machine = number.value_or(0)});
}
