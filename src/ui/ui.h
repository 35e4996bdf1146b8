#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/actions.h"
#include "base/context.h"
#include "base/http_server.h"
#include "base/settings.h"

extern const std::string_view pageHTML;

// What the page is told about the most recent action.
struct StartedAction {
  int step = 0;                                // 1 or 2
  int64_t machine = 0;                         // as the action was given it
  size_t logStart = 0;                         // the log's length when it started
  std::chrono::system_clock::time_point at{};  // when it started
  bool supportConnected = false;               // support was connected at some time during it
};

// The controller behind the page: the loopback server, its secret token, the
// routes and the one-action-at-a-time state machine.
class UI {
 public:
  using Action = std::function<Status(const Context&)>;

  UI(Actions& actions, const Settings& settings);  // a fresh token, "idle"
  ~UI();

  Handler handler();
  // Starts `action` on its own task unless one is running (409); 202.
  Response start(Action action, std::function<void()> onOK, StartedAction started = {});
  // Cancels the most recent action and waits until its task has finished.
  void stop();
  // Serves on 127.0.0.1 until ctx ends, then stops the action and closes
  // the server at once.
  Status Serve(const Context& ctx, bool browser);

  void presetStep1Done() { step1Done_ = true; }  // before Serve only
  // Called with the page address once the server listens; before Serve only.
  void onListening(std::function<void(const std::string&)> f) { onListening_ = std::move(f); }
  const std::string& token() const { return token_; }
  // The address of the listening server, once Serve has opened it.
  std::string pageAddress() const;

  bool needsNumberToShare() const { return settings_.hasRelay(); }
  // An action has started and not yet ended.
  bool actionRunning() const;

 private:
  Response page() const;
  Response status(const Request& request) const;
  Response requestReport(const Request& request);
  Response requestShare(const Request& request);
  void runAction(Context ctx, Action action, std::function<void()> onOK, Context done);

  Actions& actions_;
  const Settings& settings_;
  std::string token_;
  mutable std::mutex mu_;  // guards the fields below
  std::optional<Context> cancel_;
  std::optional<Context> done_;
  std::string state_ = "idle";
  bool step1Done_ = false;
  std::optional<StartedAction> started_;
  // How support access of the running action is going; handed to it.
  std::shared_ptr<SupportState> support_ = std::make_shared<SupportState>();
  std::jthread task_;
  std::string address_;
  std::function<void(const std::string&)> onListening_;
};

// The form fields of the action routes, validated; errors are the sentences
// the page shows.
Result<int64_t> machineNumber(const Request& request);
Result<Access> accessFields(const Request& request, const Settings& settings);

// "{{VERSION}}", "{{RELAY}}" and "{{RELAY_HIDDEN}}" filled in one pass.
std::string fillPage(std::string_view page, const Settings& settings);
std::string htmlEscape(std::string_view text);
// {"log":…,"state":…,"step1":…} with < > & escaped, invalid UTF-8 replaced.
std::string statusJSON(std::string_view log, std::string_view state, bool step1);
// The reply to "status?offset=N": the log from byte N on (all of it past
// the end), its total length, and while support access runs its state:
// {"log":…,"state":…,"step1":…,"total":…[,"tunnel":{…}]}.
// With an action started, first: "action":{"logStart":…,"machine":…,
// "started":…,"step":…,"supportConnected":…}, "started" in the report
// header's time format.
std::string statusTailJSON(std::string_view logTail, std::string_view state, bool step1,
                           size_t total, const std::optional<StartedAction>& action,
                           const SupportState::Snapshot& tunnel,
                           SupportState::Clock::time_point now);
// The offset of "status?offset=N": none when absent, an error when malformed.
Result<std::optional<size_t>> statusOffset(std::string_view target);
// 32 lower-case hex characters from 16 random bytes.
std::string newToken();
