#include "report/report.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/durations.h"
#include "base/hostport.h"
#include "base/task_group.h"
#include "base/until_done.h"
#include "log/output.h"
#include "net/net_common.h"
#include "platform/sockets.h"
#include "report/http_fetch.h"

const std::vector<std::string> kRouterPorts = {"22", "80", "443"};
const std::vector<std::string> kMachinePorts = {"22", "3151", "3161", "3190", "41880"};

std::vector<reportProbe> machineProbes(const Site& s) {
  return {
      {"Machine API health", "http://" + joinHostPort(s.RevPi, 3151) + "/health"},
      {"Machine state", "https://" + joinHostPort(s.RevPi, 41880) + "/api/v1/state"},
  };
}

namespace {

// One piece of report text; the probes among them take their time.
using Piece = std::function<std::string()>;

Piece text(std::string t) {
  return [t = std::move(t)] { return t; };
}

void addPortLines(std::vector<Piece>& pieces, const std::string& host,
                  const std::vector<std::string>& ports) {
  // Limits are read here: a probe left running by a cancelled report must
  // not read what a later run (or a test) writes.
  const auto limit = durations().portProbe;
  for (const auto& port : ports) {
    pieces.push_back([host, port, limit] {
      const bool open = connectTcp(joinHostPort(host, port), limit).has_value();
      return fmt::format("  port {:<6} {}\n", port, open ? "open" : "closed or no answer");
    });
  }
}

// The pieces' results, filled in by their tasks in any order.
struct Results {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<std::string>> out;
  size_t left = 0;
};

}  // namespace

std::string sequentialText(const std::vector<Piece>& pieces) {
  std::string b;
  for (const auto& piece : pieces) b += piece();
  return b;
}

// Every piece on a task of its own, joined in list order: the whole takes
// as long as the slowest probe. When ctx ends first, the text is given up;
// the probes still running go on as background tasks until their time
// limits and touch nothing but their shared results.
Result<std::string> concurrentText(const Context& ctx, const std::vector<Piece>& pieces) {
  auto results = std::make_shared<Results>();
  results->out.resize(pieces.size());
  results->left = pieces.size();
  for (size_t i = 0; i < pieces.size(); ++i) {
    backgroundTasks().spawn([results, i, piece = pieces[i]] {
      std::string t = piece();
      std::lock_guard lock(results->mu);
      results->out[i] = std::move(t);
      if (--results->left == 0) results->cv.notify_all();
    });
  }
  auto wake = ctx.onDone([results] {
    std::lock_guard lock(results->mu);
    results->cv.notify_all();
  });
  std::unique_lock lock(results->mu);
  results->cv.wait(lock, [&] { return results->left == 0 || ctx.done(); });
  if (results->left != 0) return fail(*ctx.err());
  std::string b;
  for (auto& t : results->out) b += *t;
  return b;
}

void writePorts(std::string& b, const std::string& host, const std::vector<std::string>& ports) {
  std::vector<Piece> pieces;
  addPortLines(pieces, host, ports);
  b += *concurrentText(Context::background(), pieces);
}

Result<std::string> writePorts(const Context& ctx, const std::string& host,
                               const std::vector<std::string>& ports) {
  std::vector<Piece> pieces;
  addPortLines(pieces, host, ports);
  return concurrentText(ctx, pieces);
}

std::string neighbours(const Site& s, std::string_view arpText) {
  return neighbourLines(arpText, s.Router);
}

// Every part of the report but the neighbour table, which is read once
// these are done: their probes are what puts the router and the machine in it.
std::vector<Piece> reportPieces(const Site& s, std::chrono::system_clock::time_point at) {
  std::vector<Piece> pieces;
  pieces.push_back(
      text(fmt::format("=== Report for machine {}, {} ===\n", s.Number, utcStamp(at))));
  pieces.push_back(text(fmt::format("\nRouter {}\n", s.Router)));
  addPortLines(pieces, s.Router, kRouterPorts);
  pieces.push_back(text(fmt::format("\nMachine {}\n", s.RevPi)));
  addPortLines(pieces, s.RevPi, kMachinePorts);
  pieces.push_back(text("\n"));
  for (const auto& probe : machineProbes(s))
    pieces.push_back([probe, limit = durations().httpProbe] {
      return fmt::format("{}: {}\n", probe.Label, fetch(probe.URL, limit));
    });
  return pieces;
}

namespace {
std::string devicesSeen(const Site& s, const ArpReader& readArp) {
  return fmt::format("\nDevices seen on the cable:\n{}\n", neighbours(s, readArp()));
}
}  // namespace

Result<std::string> BuildReport(const Context& ctx, const Site& s, const ArpReader& readArp) {
  auto probed = concurrentText(ctx, reportPieces(s, std::chrono::system_clock::now()));
  if (!probed) return probed;
  auto seen = untilDoneOr<std::string>(ctx, [s, readArp] { return devicesSeen(s, readArp); });
  if (!seen) return fail(seen.error());
  return *probed + *seen;
}

std::string BuildReport(const Site& s, const ArpReader& readArp) {
  return *BuildReport(Context::background(), s, readArp);
}

std::string sequentialReport(const Site& s, const ArpReader& readArp,
                             std::chrono::system_clock::time_point at) {
  return sequentialText(reportPieces(s, at)) + devicesSeen(s, readArp);
}

std::string concurrentReport(const Site& s, const ArpReader& readArp,
                             std::chrono::system_clock::time_point at) {
  return *concurrentText(Context::background(), reportPieces(s, at)) + devicesSeen(s, readArp);
}

namespace {
bool routerOpenWithin(const std::string& host, std::chrono::milliseconds limit) {
  for (const char* port : {"22", "443"})
    if (connectTcp(joinHostPort(host, port), limit)) return true;
  return false;
}
}  // namespace

bool routerOpen(const std::string& host) { return routerOpenWithin(host, durations().portProbe); }

Result<bool> routerOpen(const Context& ctx, const std::string& host) {
  return untilDoneOr<bool>(
      ctx, [host, limit = durations().portProbe] { return routerOpenWithin(host, limit); });
}
