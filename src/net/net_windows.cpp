#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "net/browser_windows.h"
#include "net/net.h"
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
};

// A port a cable plugs into: Ethernet by type, backed by hardware and with a
// connector (what Get-NetAdapter -Physical lists). VPN (TAP) adapters are
// Ethernet by type but have no connector; Teredo and Wi-Fi Direct adapters
// are neither Ethernet nor hardware.
bool isEthernetPort(const IP_ADAPTER_ADDRESSES& a) {
  if (a.IfType != IF_TYPE_ETHERNET_CSMACD) return false;
  MIB_IF_ROW2 row{};
  row.InterfaceLuid = a.Luid;
  if (GetIfEntry2(&row) != NO_ERROR) return false;
  return row.InterfaceAndOperStatusFlags.HardwareInterface &&
         row.InterfaceAndOperStatusFlags.ConnectorPresent;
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
                    isEthernetPort(*a)}});
  return out;
}

}  // namespace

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

Status configure(const Iface& i, const std::string& ip) { return runCmd(configureCommand(i, ip)); }

Status restore(const Iface& i) { return runCmd(restoreCommand(i)); }

Status runSharing(const Iface& i, bool enable) { return runCmd(sharingCommand(i, enable)); }

std::string arpTable() {
  const Command arp = arpCommand();
  Result<Finished> run = runProcess(arp.Program, arp.Args, Collect::Stdout);
  return run ? run->Output : "";
}

Status restoreLeftover(const Iface& i, const std::string&) { return restore(i); }
