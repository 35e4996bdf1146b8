#include "ui/ui.h"

#include <atomic>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/crypto_init.h"
#include "base/defer.h"
#include "base/durations.h"
#include "base/split.h"
#include "log/output.h"
#include "net/net.h"

UI::UI(Actions& actions, const Settings& settings)
    : actions_(actions), settings_(settings), token_(newToken()) {}

UI::~UI() = default;

// Each byte becomes two hex digits, high half first, so 0xaf gives "af" and the 16 random bytes
// give 32 characters that fit in a URL path.
std::string newToken() {
  unsigned char bytes[16];
  randomBytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Builds the dispatch function. A path must start with the token and then match a route name
// exactly: "/<token>/status?offset=5" is cut to "status", and a path without the token gets the
// same 404 as an unknown one. The routes capture this, so the UI must outlive the handler.
Handler UI::handler() {
  struct Route {
    http::verb method;
    std::string_view name;  // the path after the token prefix
    std::function<Response(const Request&)> handle;
  };
  std::vector<Route> table{
      {http::verb::get, "", [this](const Request&) { return page(); }},
      {http::verb::get, "status", [this](const Request& r) { return status(r); }},
      {http::verb::post, "share", [this](const Request& r) { return requestShare(r); }},
      {http::verb::post, "report", [this](const Request& r) { return requestReport(r); }},
      {http::verb::post, "stop",
       [this](const Request&) {
         stop();
         return emptyReply(http::status::no_content);
       }},
  };
  // Shared so that copies of the returned function use one table.
  auto routes = std::make_shared<std::vector<Route>>(std::move(table));
  std::string prefix = "/" + token_ + "/";
  return [routes, prefix](const Request& request) -> Response {
    std::string_view path = request.target();
    path = path.substr(0, path.find('?'));
    if (path.starts_with(prefix)) {
      path.remove_prefix(prefix.size());
      for (const Route& route : *routes) {
        if (route.name != path) continue;
        // HEAD runs the GET handler, which is why Allow names both.
        bool head = route.method == http::verb::get && request.method() == http::verb::head;
        if (request.method() == route.method || head) return route.handle(request);
        Response reply = textReply(http::status::method_not_allowed, "Method Not Allowed");
        reply.set(http::field::allow, route.method == http::verb::get ? "GET, HEAD" : "POST");
        return reply;
      }
    }
    return textReply(http::status::not_found, "404 page not found");
  };
}

Response UI::page() const {
  Response reply(http::status::ok, 11);
  reply.set(http::field::content_type, "text/html; charset=utf-8");
  reply.body() = fillPage(pageHTML, settings_);
  return reply;
}

Response UI::status(const Request& request) const {
  auto offset = statusOffset(request.target());
  if (!offset) return textReply(http::status::bad_request, offset.error().message());
  std::string state;
  bool step1 = false;
  std::optional<StartedAction> started;
  {
    std::lock_guard lock(mu_);
    state = state_;
    step1 = step1Done_;
    started = started_;
    if (started) started->supportConnected = support_->connectedOnce();
  }
  Response reply(http::status::ok, 11);
  reply.set(http::field::content_type, "application/json");
  if (!*offset) {
    reply.body() = statusJSON(logText(), state, step1);
    return reply;
  }
  // Support access state counts only while its action runs.
  SupportState::Snapshot tunnel;
  if (state == "running") tunnel = support_->get();
  auto [tail, total] = logTail(**offset);
  reply.body() =
      statusTailJSON(tail, state, step1, total, started, tunnel, SupportState::Clock::now());
  return reply;
}

// There are three outcomes: an empty optional when no offset is given, a number, or an error. The
// first offset parameter decides, and "offset=", "offset=-1" and "offset=5x" are all errors.
Result<std::optional<size_t>> statusOffset(std::string_view target) {
  size_t query = target.find('?');
  if (query == std::string_view::npos) return std::optional<size_t>();
  for (std::string_view param : splitList(target.substr(query + 1), '&')) {
    if (!param.starts_with("offset=")) continue;  // other parameters mean nothing here
    param.remove_prefix(7);
    size_t n = 0;
    auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), n);
    if (param.empty() || ec != std::errc() || end != param.data() + param.size())
      return fail("The offset must be a decimal number.");
    return std::optional<size_t>(n);
  }
  return std::optional<size_t>();
}

Response UI::start(Action action, std::function<void()> onOK, StartedAction started) {
  std::lock_guard lock(mu_);
  if (state_ == "running")
    return textReply(http::status::conflict, "An action is already running.");
  Context ctx = Context::background().withCancel();
  Context done = Context::background().withCancel();
  cancel_ = ctx;
  done_ = done;
  state_ = "running";
  support_->reset();
  started.logStart = logTail(SIZE_MAX).second;  // UI lock, then output lock
  started.at = std::chrono::system_clock::now();
  started_ = started;
  // The previous task has set its final state, so this join is short.
  if (task_.joinable()) task_.join();
  task_ = std::jthread([this, ctx, action = std::move(action), onOK = std::move(onOK), done] {
    runAction(ctx, action, onOK, done);
  });
  return emptyReply(http::status::accepted);
}

bool UI::actionRunning() const {
  std::lock_guard lock(mu_);
  return state_ == "running";
}

void UI::runAction(Context ctx, Action action, std::function<void()> onOK, Context done) {
  Status result = action(ctx);
  ctx.cancel();
  {
    std::lock_guard lock(mu_);
    // An action that ends with errCanceled was stopped on request and is not reported as failed.
    if (!result && !result.error().is(errCanceled)) {
      sayln("ERROR:", result.error());
      state_ = "failed";
    } else {
      if (onOK) onOK();
      sayln("Finished.");
      state_ = "ok";
    }
  }
  // Comes after the state is final and the lock released, so whoever wakes from stop() finds the
  // action settled.
  done.cancel();
}

// Returns only when the action has ended, and at once if none was ever started or the last one is
// over. The contexts are copied so that the wait happens without mu_, which runAction needs in
// order to finish; waiting with it held would deadlock.
void UI::stop() {
  std::optional<Context> cancel, done;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
    done = done_;
  }
  if (!cancel) return;
  cancel->cancel();
  done->wait();
}

std::string UI::pageAddress() const {
  std::lock_guard lock(mu_);
  return address_;
}

Status UI::Serve(const Context& ctx, bool browser) {
  HttpServer server(handler(), durations().readHeaderTimeout);
  auto listening = server.listen("127.0.0.1");
  if (!listening) return fail(listening.error());
  std::string address = "http://" + *listening + "/" + token_ + "/";
  {
    std::lock_guard lock(mu_);
    address_ = address;
  }
  if (onListening_) onListening_(address);
  consoleOnly(
      "Keep this window open. If the page does not open, copy this address into a "
      "browser:\n" +
      address + "\n");
  // Beside the server, not before it: a hung Explorer must not hold the page.
  auto opened = std::make_shared<std::atomic<bool>>(false);
  std::thread opener;
  if (browser)
    opener = std::thread([address, opened] {
      if (auto started = openBrowser(address); !started)
        sayln("Could not open the browser:", started.error());
      *opened = true;
    });
  Defer leaveOpener([&] {
    if (!opener.joinable()) return;
    // Still inside the shell at the program's end: left to the process's end.
    if (*opened)
      opener.join();
    else
      opener.detach();
  });
  // The watcher ends with ctx, or when serving fails on its own: then the
  // error is returned at once and the running action is left alone.
  Context watch = ctx.withCancel();
  std::jthread watcher([this, ctx, watch, &server] {
    watch.wait();
    if (!ctx.done()) return;
    stop();
    server.close();
  });
  Status served = server.serve();
  watch.cancel();
  return served;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Copies the page in one pass, replacing placeholders as they are met. Inserted values are not
// scanned again, so a relay address that contains "{{VERSION}}" stays as it is.
std::string fillPage(std::string_view page, const Settings& settings) {
  const std::pair<std::string_view, std::string> fills[] = {
      {"{{VERSION}}", settings.version},
      {"{{RELAY}}", htmlEscape(settings.relayAddrs)},
      {"{{RELAY_HIDDEN}}", settings.hasRelay() ? "" : "hidden"},
  };
  std::string out;
  size_t i = 0;
  while (i < page.size()) {
    bool replaced = false;
    for (const auto& [placeholder, value] : fills) {
      if (page.substr(i).starts_with(placeholder)) {
        out += value;
        i += placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += page[i++];
  }
  return out;
}

namespace {

// Standard escaping plus < > & as \u escapes, and a line feed.
std::string jsonReply(const nlohmann::json& body) {
  // Bytes that are not valid UTF-8 are replaced instead of making dump throw, so odd log output
  // cannot break the status reply.
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 1);
  // Outside strings JSON has none of these three characters, so replacing them in the finished
  // text changes the spelling but not the value.
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace

std::string statusJSON(std::string_view log, std::string_view state, bool step1) {
  return jsonReply({{"log", log}, {"state", state}, {"step1", step1}});
}

std::string statusTailJSON(std::string_view logTail, std::string_view state, bool step1,
                           size_t total, const std::optional<StartedAction>& action,
                           const SupportState::Snapshot& tunnel,
                           SupportState::Clock::time_point now) {
  // nlohmann's objects keep their keys in byte order.
  nlohmann::json body = {{"log", logTail}, {"state", state}, {"step1", step1}, {"total", total}};
  if (action) {
    // The report header's clock and zone, so that the page and support
    // name the same moment in the same words.
    body["action"] = {{"logStart", action->logStart},
                      {"machine", action->machine},
                      {"started", utcStamp(action->at)},
                      {"step", action->step},
                      {"supportConnected", action->supportConnected}};
  }
  if (!tunnel.phase.empty()) {
    nlohmann::json t = {{"phase", tunnel.phase}};
    if (tunnel.phase == "retrying" || tunnel.phase == "lost") {
      using std::chrono::milliseconds;
      auto left = std::chrono::duration_cast<milliseconds>(tunnel.retryAt - now).count();
      t["reason"] = tunnel.reason;
      t["retryIn"] = (std::max<int64_t>(left, 0) + 999) / 1000;  // whole seconds, rounded up
    }
    body["tunnel"] = t;
  }
  return jsonReply(body);
}
