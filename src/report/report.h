#pragma once
// The diagnostic report of step 1, and the port probes that both steps use.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.h"
#include "base/site.h"

// One HTTP probe of the machine's controller.
struct reportProbe {
  std::string Label;
  std::string URL;

  bool operator==(const reportProbe&) const = default;
};

// The ports probed on the router and on the controller, in report order.
extern const std::vector<std::string> routerPorts;
extern const std::vector<std::string> machinePorts;

// The controller's health and state endpoints.
std::vector<reportProbe> machineProbes(const Site& s);

// Appends one line per port: "  port <port> open" or "... closed or no
// answer", each port tried with a connect of durations().portProbe.
void writePorts(std::string& b, const std::string& host, const std::vector<std::string>& ports);

// The lines of an `arp -a` listing that mention the site's subnet, trimmed
// and indented by two spaces, joined by line feeds; "  none" when there are
// none.
std::string neighbours(const Site& s, std::string_view arpText);

// Reads the neighbour table as `arp -a` prints it; failures give what was
// printed, possibly nothing.
using ArpReader = std::function<std::string()>;

// The whole report; every failed probe becomes a line of it. Takes up to
// about 40 s and cannot be interrupted. Tests pass a stand-in table.
std::string BuildReport(const Site& s, const ArpReader& readArp = arpTable);

// Whether the router accepts a TCP connection on port 22 or else on 443.
bool routerOpen(const std::string& host);
