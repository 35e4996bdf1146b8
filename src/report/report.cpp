#include "report/report.h"

#include <fmt/format.h>

#include "base/durations.h"
#include "base/hostport.h"
#include "report/http_fetch.h"
#include "net/net_common.h"
#include "log/output.h"
#include "report/tcp_probe.h"

const std::vector<std::string> routerPorts = {"22", "80", "443"};
const std::vector<std::string> machinePorts = {"22", "3151", "3161", "3190", "41880"};

std::vector<reportProbe> machineProbes(const Site& s) {
  return {
      {"Machine API health", "http://" + joinHostPort(s.RevPi, 3151) + "/health"},
      {"Machine state", "https://" + joinHostPort(s.RevPi, 41880) + "/api/v1/state"},
  };
}

void writePorts(std::string& b, const std::string& host, const std::vector<std::string>& ports) {
  for (const auto& port : ports) {
    const bool open = tcpProbe(host, port, durations().portProbe).has_value();
    b += fmt::format("  port {:<6} {}\n", port, open ? "open" : "closed or no answer");
  }
}

std::string neighbours(const Site& s, std::string_view arpText) {
  return neighbourLines(arpText, s.Router);
}

std::string BuildReport(const Site& s, const ArpReader& readArp) {
  std::string b = fmt::format("=== Report for machine {}, {} ===\n", s.Number,
                              utcStamp(std::chrono::system_clock::now()));
  b += fmt::format("\nRouter {}\n", s.Router);
  writePorts(b, s.Router, routerPorts);
  b += fmt::format("\nMachine {}\n", s.RevPi);
  writePorts(b, s.RevPi, machinePorts);
  b += '\n';
  for (const auto& probe : machineProbes(s))
    b += fmt::format("{}: {}\n", probe.Label, fetch(probe.URL));
  b += fmt::format("\nDevices seen on the cable:\n{}\n", neighbours(s, readArp()));
  return b;
}

bool routerOpen(const std::string& host) {
  for (const char* port : {"22", "443"})
    if (tcpProbe(host, port, durations().portProbe)) return true;
  return false;
}
