// The cost of the page's status poll as the output log grows: latency of
// "status?offset=N" (what the page sends: only the new text) and of the
// whole-log "status", at 0.1, 1 and 10 MB of log, with 1 and 20 pollers at
// once, and the process's memory. Loopback only. Prints its figures.
//   status_bench [seconds per case] >/dev/null    default 2; the log's
// console copy goes to standard output, the figures to standard error.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "log/output.h"
#include "test_http.h"
#include "ui/ui.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct IdleActions : Actions {
  Status CollectReport(const Context&, int64_t, const Access&) override { return {}; }
  Status ShareInternet(const Context&, int64_t, const Access&) override { return {}; }
};

// Resident and peak resident memory of this process, in MB.
std::pair<double, double> memoryMB() {
  std::ifstream status("/proc/self/status");
  double rss = 0, hwm = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) rss = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("VmHWM:")) hwm = std::stod(line.substr(6)) / 1024;
  }
  return {rss, hwm};
}

void growLog(size_t bytes) {
  std::string line = "Router 192.168.2.120: port 22 open, port 443 open, port 80 closed.......\n";
  std::string block;
  while (block.size() < (64u << 10)) block += line;
  while (logTail(SIZE_MAX).second < bytes) write(block);  // the bench's own cost, not measured
}

double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// `pollers` threads each ask for `target` as fast as they can for `time`,
// while a writer adds a line every 100 ms (as a running step does).
void measure(const std::string& address, const std::string& prefix, bool tail, int pollers,
             std::chrono::milliseconds time) {
  std::vector<std::vector<double>> per(pollers);
  std::atomic<bool> done = false;
  std::atomic<int> failed = 0;
  std::vector<std::thread> threads;
  for (int p = 0; p < pollers; ++p) {
    threads.emplace_back([&, p] {
      size_t offset = logTail(SIZE_MAX).second;
      while (!done) {
        std::string target = prefix + (tail ? fmt::format("status?offset={}", offset) : "status");
        auto start = Clock::now();
        TestReply reply;
        try {
          reply = httpRequest(address, boost::beast::http::verb::get, target);
        } catch (const std::exception&) {
          ++failed;  // the test client reads at most 8 MB of body
          break;
        }
        per[p].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (tail) {
          size_t at = reply.body.rfind("\"total\":");
          offset = std::stoull(reply.body.substr(at + 8));
        }
      }
    });
  }
  auto end = Clock::now() + time;
  while (Clock::now() < end) {
    write("A new line of progress.\n");
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  if (failed) {
    fmt::print(stderr, "  {:<6} {:>2} pollers: replies too large for the test client\n",
               tail ? "offset" : "whole", pollers);
    return;
  }
  auto [rss, hwm] = memoryMB();
  fmt::print(stderr,
             "  {:<6} {:>2} poller{}  {:>6} replies  p50 {:>8.2f} ms  p99 {:>8.2f} ms  "
             "RSS {:>6.1f} MB  peak {:>6.1f} MB\n",
             tail ? "offset" : "whole", pollers, pollers == 1 ? " " : "s", all.size(),
             percentile(all, 0.5), percentile(all, 0.99), rss, hwm);
}

}  // namespace

int main(int argc, char** argv) {
  auto time =
      std::chrono::milliseconds(static_cast<int>(1000 * (argc > 1 ? std::stod(argv[1]) : 2)));
  IdleActions actions;
  Settings settings{.version = "bench"};
  UI ui(actions, settings);
  Context ctx = Context::background().withCancel();
  std::jthread server([&] { (void)ui.Serve(ctx, false); });
  while (ui.pageAddress().empty()) std::this_thread::sleep_for(1ms);
  std::string page = ui.pageAddress();
  std::string address = page.substr(7, page.find('/', 7) - 7);
  std::string prefix = "/" + ui.token() + "/";
  for (double mb : {0.1, 1.0, 10.0}) {
    growLog(static_cast<size_t>(mb * 1e6));
    fmt::print(stderr, "log {:.1f} MB\n", logTail(SIZE_MAX).second / 1e6);
    for (bool tail : {true, false})
      for (int pollers : {1, 20}) measure(address, prefix, tail, pollers, time);
  }
  ctx.cancel();
}
