#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/durations.h"
#include "base/utf8.h"
#include "net/net.h"
#include "net/windows_commands.h"
#include "platform/subprocess.h"

// Linux stands in for Windows' commands: iproute2 for addresses, and for
// Internet sharing what Windows' ICS does: 192.168.137.1/24 on the cable,
// IPv4 forwarding, an nftables masquerade and dnsmasq serving DHCP and DNS.
// All of it acts in the calling thread's network namespace.

bool isAdmin() { return geteuid() == 0; }

Error relaunchAsAdmin() { return Error("please run the program as root, for example with sudo"); }

Status openBrowser(const std::string& url) { return startDetached("xdg-open", {url}); }

namespace {

constexpr const char* kShareAddress = "192.168.137.1";
constexpr const char* kShareNet = "192.168.137.0/24";
constexpr const char* kNftTable = "tolvaris_rescue";
constexpr const char* kPidFolder = "/run/tolvaris-rescue";

// What the layer changed and must put back: static addresses per interface.
// The forwarding switch as it was before sharing is kept in a file instead
// (see forwardingOn), so that a later run can put it back after a kill.
struct Changes {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> addresses;
};
Changes& changes() {
  static Changes c;
  return c;
}

std::string errnoText(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// The IPv4 addresses of one interface, in the system's order.
std::vector<std::string> ipv4Addresses(const std::string& name) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

bool hasAddress(const std::string& name, const std::string& ip) {
  const std::vector<std::string> all = ipv4Addresses(name);
  return std::find(all.begin(), all.end(), ip) != all.end();
}

// /proc/net follows the process's first thread; this thread's own view is
// under /proc/thread-self, which matters once a thread has changed namespace.
std::string procNet(const std::string& file) { return "/proc/thread-self/net/" + file; }

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail(path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Status writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  if (!out) return fail(path + ": " + std::strerror(errno));
  return {};
}

}  // namespace

Result<std::vector<std::string>> interfaceNames() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(errnoText("getifaddrs"));
  std::vector<std::string> names;
  for (ifaddrs* a = list; a; a = a->ifa_next)
    if (std::find(names.begin(), names.end(), a->ifa_name) == names.end())
      names.emplace_back(a->ifa_name);
  freeifaddrs(list);
  return names;
}

std::optional<IfaceFlags> interfaceFlags(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  const int rc = ioctl(fd, SIOCGIFFLAGS, &req);
  close(fd);
  if (rc != 0) return std::nullopt;
  return IfaceFlags{(req.ifr_flags & IFF_RUNNING) != 0, (req.ifr_flags & IFF_LOOPBACK) != 0};
}

Status configure(const Iface& i, const std::string& ip) {
  if (Status st = runCmd("ip", {"-4", "address", "replace", ip + "/24", "dev", i.Name}); !st)
    return st;
  std::lock_guard lock(changes().mu);
  auto& mine = changes().addresses[i.Name];
  if (std::find(mine.begin(), mine.end(), ip) == mine.end()) mine.push_back(ip);
  return {};
}

// Removes the static addresses configure gave the interface; whatever
// manages DHCP on it is left to carry on.
Status restore(const Iface& i) {
  std::vector<std::string> mine;
  {
    std::lock_guard lock(changes().mu);
    mine = std::move(changes().addresses[i.Name]);
    changes().addresses.erase(i.Name);
  }
  for (const std::string& ip : mine) {
    // An unplugged adapter took its addresses with it.
    if (!hasAddress(i.Name, ip)) continue;
    if (Status st = runCmd("ip", {"-4", "address", "del", ip + "/24", "dev", i.Name}); !st)
      return st;
  }
  return {};
}

Status restoreLeftover(const Iface& i, const std::string& ip) {
  if (!hasAddress(i.Name, ip)) return {};
  return runCmd("ip", {"-4", "address", "del", ip + "/24", "dev", i.Name});
}

namespace {

// The interface of the IPv4 default route with the lowest metric.
Result<std::string> internetInterface() {
  Result<Finished> run = runProcess("ip", {"-4", "route", "show", "default"}, Collect::Combined);
  if (!run) return fail(run.error());
  if (!run->ok()) return fail(fmt::format("ip: {}: {}", run->status(), trimSpace(run->Output)));
  std::optional<std::pair<long, std::string>> best;
  std::istringstream lines(run->Output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    if (w.empty() || w[0] != "default") continue;
    std::string dev;
    long metric = 0;
    for (size_t k = 1; k + 1 < w.size(); ++k) {
      if (w[k] == "dev") dev = w[k + 1];
      if (w[k] == "metric") metric = std::strtol(w[k + 1].c_str(), nullptr, 10);
    }
    if (!dev.empty() && (!best || metric < best->first)) best.emplace(metric, dev);
  }
  if (!best) return fail("no default route: this computer has no Internet connection");
  return best->second;
}

// The files of kPidFolder are named for the network namespace too: the same
// interface name can exist in several of them.
ino_t netnsId() {
  struct stat ns {};
  stat("/proc/thread-self/ns/net", &ns);
  return ns.st_ino;
}

std::string pidFile(const Iface& cable) {
  return fmt::format("{}/dnsmasq-{}-{}.pid", kPidFolder, netnsId(), cable.Name);
}

bool isDnsmasq(pid_t pid) {
  Result<std::string> comm = readFile(fmt::format("/proc/{}/comm", pid));
  return comm && *comm == "dnsmasq\n";
}

// Gone, or a zombie that nobody has reaped yet.
bool ended(pid_t pid) {
  Result<std::string> stat = readFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

// Stops the dnsmasq that sharing started on the cable, and waits until it
// has let go of its sockets.
void stopDnsmasq(const Iface& cable) {
  const std::string path = pidFile(cable);
  Result<std::string> text = readFile(path);
  if (!text) return;
  const pid_t pid = static_cast<pid_t>(std::strtol(text->c_str(), nullptr, 10));
  if (pid > 1 && isDnsmasq(pid) && kill(pid, SIGTERM) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + durations().dhcpServerGrace;
    while (!ended(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended(pid)) kill(pid, SIGKILL);
  }
  unlink(path.c_str());
}

Status startDnsmasq(const Iface& cable) {
  if (mkdir(kPidFolder, 0755) != 0 && errno != EEXIST) return fail(errnoText("mkdir"));
  return runCmd("dnsmasq",
                {
                    "--conf-file=/dev/null", "--pid-file=" + pidFile(cable),
                    "--interface=" + cable.Name, "--except-interface=lo", "--bind-interfaces",
                    "--dhcp-range=192.168.137.2,192.168.137.254,255.255.255.0,1h",
                    "--dhcp-authoritative", "--leasefile-ro", "--no-hosts",
                    "--no-ping",  // one client on a cable: no address to collide with
                });
}

std::string forwardingFile() {
  return fmt::format("{}/ip_forward-{}.before", kPidFolder, netnsId());
}

// The first sharing keeps the switch's earlier value in forwardingFile; the
// undo writes it back, in this run or, after a kill, in the next one.
Status forwardingOn() {
  const std::string saved = forwardingFile();
  std::lock_guard lock(changes().mu);
  if (access(saved.c_str(), F_OK) != 0) {
    Result<std::string> before = readFile("/proc/sys/net/ipv4/ip_forward");
    if (!before) return fail(before.error());
    if (mkdir(kPidFolder, 0755) != 0 && errno != EEXIST) return fail(errnoText("mkdir"));
    if (Status kept = writeFile(saved, *before); !kept) return kept;
  }
  return writeFile("/proc/sys/net/ipv4/ip_forward", "1\n");
}

Status forwardingBack() {
  const std::string saved = forwardingFile();
  std::lock_guard lock(changes().mu);
  Result<std::string> before = readFile(saved);
  if (!before) return {};
  Status st = writeFile("/proc/sys/net/ipv4/ip_forward", *before);
  if (st) unlink(saved.c_str());
  return st;
}

Status masquerade(const std::string& internet) {
  if (internet.find_first_of("\"\\") != std::string::npos)
    return fail("nft: cannot name interface " + internet);
  return runCmd("nft",
                {fmt::format("add table ip {0}; "
                             "add chain ip {0} postrouting {{ type nat hook postrouting priority "
                             "srcnat; policy accept; }}; "
                             "add rule ip {0} postrouting ip saddr {1} oifname \"{2}\" masquerade",
                             kNftTable, kShareNet, internet)});
}

// Undoes every part of sharing on the cable, carrying on past failures; the
// first failure is the result.
Status stopSharing(const Iface& cable) {
  Status result;
  const auto keep = [&](Status st) {
    if (result && !st) result = st;
  };
  stopDnsmasq(cable);
  keep(runCmd("nft", {fmt::format("add table ip {0}; delete table ip {0}", kNftTable)}));
  if (hasAddress(cable.Name, kShareAddress))
    keep(runCmd("ip",
                {"-4", "address", "del", std::string(kShareAddress) + "/24", "dev", cable.Name}));
  keep(forwardingBack());
  return result;
}

Status startSharing(const Iface& cable, const std::string& internet) {
  Status st = runCmd(
      "ip", {"-4", "address", "replace", std::string(kShareAddress) + "/24", "dev", cable.Name});
  if (st) st = forwardingOn();
  if (st) st = masquerade(internet);
  if (st) st = startDnsmasq(cable);
  if (!st) stopSharing(cable);
  return st;
}

}  // namespace

Status runSharing(const Iface& i, bool enable) {
  // Switching off needs no Internet: it must work after the Wi-Fi has gone.
  if (!enable) return stopSharing(i);
  Result<std::string> internet = internetInterface();
  if (!internet) return fail(Error::wrap(internet.error().message(), errNothingChanged));
  if (*internet == i.Name)
    return fail(Error::wrap("Internet is on the cable, not on Wi-Fi", errNothingChanged));
  if (Status off = stopSharing(i); !off) return off;
  return startSharing(i, *internet);
}

namespace {

struct Neighbour {
  std::string ip, mac, type;
};

std::string windowsMAC(std::string mac) {
  std::replace(mac.begin(), mac.end(), ':', '-');
  return mac;
}

// The kernel's ARP table, complete entries only, grouped by device in the
// order the devices first appear.
std::vector<std::pair<std::string, std::vector<Neighbour>>> neighbours() {
  std::vector<std::pair<std::string, std::vector<Neighbour>>> byDevice;
  Result<std::string> table = readFile(procNet("arp"));
  if (!table) return byDevice;
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // the column heading
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string ip, hwType, flags, mac, mask, dev;
    if (!(f >> ip >> hwType >> flags >> mac >> mask >> dev)) continue;
    const unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
    if (!(fl & ATF_COM)) continue;
    auto group = std::find_if(byDevice.begin(), byDevice.end(),
                              [&](const auto& g) { return g.first == dev; });
    if (group == byDevice.end()) group = byDevice.insert(byDevice.end(), {dev, {}});
    group->second.push_back({ip, windowsMAC(mac), (fl & ATF_PERM) ? "static" : "dynamic"});
  }
  return byDevice;
}

}  // namespace

std::string arpTable() {
  std::string out;
  for (const auto& [dev, entries] : neighbours()) {
    const std::vector<std::string> own = ipv4Addresses(dev);
    out += fmt::format("\nInterface: {} --- 0x{:x}\n", own.empty() ? "0.0.0.0" : own.front(),
                       if_nametoindex(dev.c_str()));
    out += "  Internet Address      Physical Address      Type\n";
    for (const Neighbour& n : entries)
      out += fmt::format("  {:<22}{:<22}{}\n", n.ip, n.mac, n.type);
  }
  return out;
}
