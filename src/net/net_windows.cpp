#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <algorithm>
#include <mutex>

#include "base/unicode_case.h"
#include "base/utf8.h"
#include "net/browser_windows.h"
#include "net/ethernet_port.h"
#include "net/net.h"
#include "net/net_windows.h"
#include "net/windows_commands.h"
#include "platform/subprocess.h"
#include "platform/utf16.h"

bool isAdmin() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

Error relaunchAsAdmin() {
  return Error("please right-click the program and choose Run as administrator");
}

// Never from this elevated process itself: the printed address is the way
// when the person's shell cannot be asked.
Status openBrowser(const std::string& url) { return openInUserShell(url); }

namespace {

struct Adapter {
  std::string Name;  // the connection name, as netsh takes it
  IfaceFlags Flags;
  bool Dhcp = false;  // takes its IPv4 address from DHCP
  uint32_t Index = 0;
  uint32_t Metric = 0;  // the IPv4 interface metric
};

// A port a cable plugs into: Ethernet by type, backed by hardware and with a
// connector (what Get-NetAdapter -Physical lists), and neither a phone's USB
// tethering nor of a medium known to be no cable. VPN (TAP) adapters are
// Ethernet by type but have no connector; Teredo and Wi-Fi Direct adapters
// are neither Ethernet nor hardware. An adapter is not left out for carrying
// a default route: in step 1 the cable may get one from the router's DHCP.
bool isEthernetPort(const IP_ADAPTER_ADDRESSES& a) {
  if (a.IfType != IF_TYPE_ETHERNET_CSMACD) return false;
  MIB_IF_ROW2 row{};
  row.InterfaceLuid = a.Luid;
  if (GetIfEntry2(&row) != NO_ERROR) return false;
  return row.InterfaceAndOperStatusFlags.HardwareInterface &&
         row.InterfaceAndOperStatusFlags.ConnectorPresent &&
         cablePortByMedium(static_cast<uint32_t>(row.PhysicalMediumType),
                           a.Description ? toUtf8(a.Description) : std::string());
}

// Every adapter with its connection name and state, in the system's order.
Result<std::vector<Adapter>> adapters() {
  const ULONG flags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                      GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<char> buf(16 * 1024);
  ULONG size = static_cast<ULONG>(buf.size());
  ULONG rc;
  // The table can grow between the sizing call and the next one.
  for (int tries = 0; tries < 4; ++tries) {
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, first, &size);
    if (rc != ERROR_BUFFER_OVERFLOW) break;
    buf.resize(size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<Adapter>{};
  if (rc != NO_ERROR) return fail("GetAdaptersAddresses: error " + std::to_string(rc));
  std::vector<Adapter> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next)
    out.push_back({toUtf8(a->FriendlyName),
                   {a->OperStatus == IfOperStatusUp, a->IfType == IF_TYPE_SOFTWARE_LOOPBACK,
                    isEthernetPort(*a)},
                   a->Dhcpv4Enabled != 0,
                   a->IfIndex,
                   a->Ipv4Metric});
  return out;
}

std::mutex seamsMu;  // guards the two below
std::string systemFolderOverride;
std::function<Result<RouteTable>()> routeReaderOverride;

std::string systemFolder() {
  {
    std::lock_guard lock(seamsMu);
    if (!systemFolderOverride.empty()) return systemFolderOverride;
  }
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  return n > 0 && n < MAX_PATH ? toUtf8(std::wstring_view(folder, n)) : "C:\\Windows\\System32";
}

// From System32 by its full path: never a program of that name that the
// search path, the current folder or the exe's folder would offer first.
Result<Finished> runSystem(const Command& c, Collect which) {
  return runProcess(systemFolder() + "\\" + c.SystemPath, c.Args, which, c.Limit);
}

// A command that passed its limit is told as what Windows did not finish.
Status told(const Command& c, const Result<Finished>& run) {
  if (run && run->TimedOut.count() != 0) {
    const std::string_view out = trimSpace(run->Output);
    return fail(out.empty() ? c.Stuck : c.Stuck + " (" + c.Program + ": " + std::string(out) + ")");
  }
  return commandResult(c.Program, run);
}

Status runSystem(const Command& c) { return told(c, runSystem(c, Collect::Combined)); }

// The sharing script, which PowerShell in ConstrainedLanguage mode refuses
// before it changes anything: nothing can be on then, and nothing can be
// switched on.
Status runSharingScript(const Command& c, bool enable) {
  Result<Finished> run = runSystem(c, Collect::Combined);
  if (!run || run->TimedOut.count() != 0 || run->ExitCode != kSharingForbidden) return told(c, run);
  if (!enable) return {};
  return fail(Error::wrap(
      "this laptop's security policy does not let programs switch Internet sharing on "
      "(PowerShell runs in ConstrainedLanguage mode). Use another laptop for this step, or ask "
      "the laptop's IT department",
      errNothingChanged));
}

// Nothing to put back: the adapter is gone (unplugged), or it takes its
// address from DHCP already.
bool onDhcpOrAbsent(const std::string& name) {
  Result<std::vector<Adapter>> all = adapters();
  if (!all) return false;
  for (const Adapter& a : *all)
    if (a.Name == name) return a.Dhcp;
  return true;
}

// netsh's answer when the adapter is on DHCP already (English Windows; the
// adapter's own flag covers every language).
constexpr std::string_view kAlreadyDhcp = "DHCP is already enabled on this interface.";

// The connection that carries the traffic to the Internet now.
Result<std::string> internetConnection() {
  std::function<Result<RouteTable>()> reader;
  {
    std::lock_guard lock(seamsMu);
    reader = routeReaderOverride;
  }
  Result<RouteTable> table = reader ? reader() : activeRoutes();
  if (!table) return fail(Error::wrap(table.error().message(), errNothingChanged));
  std::optional<std::string> name = routeInterface(*table);
  if (!name)
    return fail(
        Error::wrap("this computer has no route to the Internet, so there is nothing to "
                    "share",
                    errNothingChanged));
  return *name;
}

}  // namespace

Result<RouteTable> activeRoutes() {
  Result<std::vector<Adapter>> all = adapters();
  if (!all) return fail(all.error());
  MIB_IPFORWARD_TABLE2* rows = nullptr;
  if (DWORD rc = GetIpForwardTable2(AF_INET, &rows); rc != NO_ERROR)
    return fail("GetIpForwardTable2: " + systemMessage(rc));
  RouteTable table;
  for (ULONG k = 0; k < rows->NumEntries; ++k) {
    const MIB_IPFORWARD_ROW2& r = rows->Table[k];
    table.Routes.push_back({ntohl(r.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr),
                            r.DestinationPrefix.PrefixLength, r.InterfaceIndex, r.Metric});
  }
  FreeMibTable(rows);
  for (Adapter& a : *all)
    table.Interfaces.push_back({a.Index, std::move(a.Name), a.Flags.Running, a.Metric});
  return table;
}

void setSystemFolderForTests(const std::string& folder) {
  std::lock_guard lock(seamsMu);
  systemFolderOverride = folder;
}

void setRouteReaderForTests(std::function<Result<RouteTable>()> reader) {
  std::lock_guard lock(seamsMu);
  routeReaderOverride = std::move(reader);
}

Result<std::vector<std::string>> interfaceNames() {
  Result<std::vector<Adapter>> all = adapters();
  if (!all) return fail(all.error());
  std::vector<std::string> names;
  for (Adapter& a : *all) names.push_back(std::move(a.Name));
  return names;
}

std::optional<IfaceFlags> interfaceFlags(const std::string& name) {
  Result<std::vector<Adapter>> all = adapters();
  if (!all) return std::nullopt;
  for (const Adapter& a : *all)
    if (a.Name == name) return a.Flags;
  return std::nullopt;
}

Status configure(const Iface& i, const std::string& ip) {
  return runSystem(configureCommand(i, ip));
}

Status restore(const Iface& i) {
  if (onDhcpOrAbsent(i.Name)) return {};
  Status dhcp = runSystem(restoreCommand(i));
  auto already = [&] {
    return !dhcp && dhcp.error().message().find(kAlreadyDhcp) != std::string::npos;
  };
  // The saved settings may say DHCP while the running ones still hold the
  // address that configure put in the active store alone: that store then.
  if (already() && !onDhcpOrAbsent(i.Name)) dhcp = runSystem(restoreCommand(i, true));
  if (!dhcp && (already() || onDhcpOrAbsent(i.Name))) return {};
  return dhcp;
}

Status runSharing(const Iface& i, bool enable) {
  if (!enable) return runSharingScript(sharingOffCommand(i), false);
  Result<std::string> internet = internetConnection();
  if (!internet) return fail(internet.error());
  if (toLower(*internet) == toLower(i.Name))
    return fail(Error::wrap("Internet is on the cable, not on Wi-Fi", errNothingChanged));
  return runSharingScript(sharingOnCommand(i, *internet), true);
}

std::string arpTable() {
  Result<Finished> run = runSystem(arpCommand(), Collect::Stdout);
  return run ? run->Output : "";
}

Status restoreLeftover(const Iface& i, const std::string&) { return restore(i); }
