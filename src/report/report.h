#pragma once
// The diagnostic report of step 1, and the port probes that both steps use.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/site.h"
#include "net/net.h"

// One HTTP probe of the machine's controller.
struct reportProbe {
  std::string Label;
  std::string URL;

  bool operator==(const reportProbe&) const = default;
};

// The ports probed on the router and on the controller, in report order.
extern const std::vector<std::string> kRouterPorts;
extern const std::vector<std::string> kMachinePorts;

// The controller's health and state endpoints.
std::vector<reportProbe> machineProbes(const Site& s);

// Appends one line per port: "  port <port> open" or "... closed or no
// answer", each port tried with a connect of durations().portProbe.
// The ports are probed concurrently; the lines keep the list's order.
void writePorts(std::string& b, const std::string& host, const std::vector<std::string>& ports);
// The same lines, or the context's error as soon as ctx ends.
Result<std::string> writePorts(const Context& ctx, const std::string& host,
                               const std::vector<std::string>& ports);

// The lines of an `arp -a` listing that mention the site's subnet, trimmed
// and indented by two spaces, joined by line feeds; "  none" when there are
// none.
std::string neighbours(const Site& s, std::string_view arpText);

// Reads the neighbour table as `arp -a` prints it; failures give what was
// printed, possibly nothing.
using ArpReader = std::function<std::string()>;

// The whole report; every failed probe becomes a line of it. The probes
// run concurrently, so it takes as long as the slowest of them (at most
// durations().httpProbe); the neighbour table is read after them, so the
// text is the same as from probing one after another. With a context: its
// error as soon as ctx ends. Tests pass a stand-in table.
Result<std::string> BuildReport(const Context& ctx, const Site& s,
                                const ArpReader& readArp = arpTable);
std::string BuildReport(const Site& s, const ArpReader& readArp = arpTable);
// The report built one probe after another, and concurrently, for a given
// time stamp: for tests that compare the two.
std::string sequentialReport(const Site& s, const ArpReader& readArp,
                             std::chrono::system_clock::time_point at);
std::string concurrentReport(const Site& s, const ArpReader& readArp,
                             std::chrono::system_clock::time_point at);

// Whether the router accepts a TCP connection on port 22 or else on 443.
bool routerOpen(const std::string& host);
// The same, or the context's error as soon as ctx ends.
Result<bool> routerOpen(const Context& ctx, const std::string& host);
