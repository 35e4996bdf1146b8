// The Linux network layer against the real kernel, inside network
// namespaces made here: a "laptop" whose cable is a veth pair leading to a
// "router" namespace, and whose Internet is a second veth pair named as
// Wi-Fi. The code under test runs with this thread moved into the laptop
// namespace; the host's interfaces are never touched.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "log/output.h"
#include "net/cable.h"
#include "net/leftovers.h"
#include "net/net.h"
#include "net/windows_commands.h"
#include "platform/subprocess.h"

namespace {

// Moves the calling thread into a named namespace until destroyed.
class InNetns {
 public:
  explicit InNetns(const std::string& name) {
    self_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = self_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }
  ~InNetns() {
    // Carrying on in the wrong namespace would let later tests reach the
    // host's network settings.
    if (entered_ && setns(self_, CLONE_NEWNET) != 0) std::abort();
    if (self_ >= 0) close(self_);
  }
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  bool entered() const { return entered_; }

 private:
  int self_ = -1;
  bool entered_ = false;
};

// "address/prefix" of each IPv4 address on the interface, in this thread's
// namespace.
std::vector<std::string> addressesOf(const std::string& name) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) continue;
    const auto addr = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    const auto mask = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    out.push_back(fmt::format("{}.{}.{}.{}/{}", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255,
                              addr & 255, std::popcount(mask)));
  }
  freeifaddrs(list);
  return out;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string findOnPath(const std::string& program) {
  std::istringstream dirs(std::getenv("PATH"));
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return dir + "/" + program;
  return program;
}

std::string forwarding() { return readText("/proc/sys/net/ipv4/ip_forward"); }

bool nftTableExists() {
  Result<Finished> run =
      runProcess("nft", {"list", "table", "ip", "tolvaris_rescue"}, Collect::Combined);
  return run && run->ok();
}

// Running, and not a zombie waiting to be reaped.
bool alive(pid_t pid) {
  const std::string stat = readText(fmt::format("/proc/{}/stat", pid));
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The live dnsmasq processes serving the interface.
std::vector<pid_t> dnsmasqFor(const std::string& name) {
  std::vector<pid_t> out;
  const std::string arg = "--interface=" + name + std::string(1, '\0');
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = readText(entry.path().string() + "/cmdline");
    if (cmdline.starts_with("dnsmasq") && cmdline.find(arg) != std::string::npos &&
        alive(std::stoi(pid)))
      out.push_back(std::stoi(pid));
  }
  return out;
}

class LinuxNet : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    Result<Finished> probe = runProcess("ip", {"netns", "list"}, Collect::Combined);
    if (!probe || !probe->ok()) GTEST_SKIP() << "ip netns is not available";
    hostForwarding_ = forwarding();
    const std::string id = fmt::format("rsq{:x}", static_cast<unsigned>(getpid()) & 0xfffff);
    laptop_ = id + "-laptop";
    router_ = id + "-router";
    cable_ = {id + "c", ""};
    wan_ = id + "w";
    wlan_ = id + "wlan";
    made_ = true;
    // Tests run side by side: each keeps its changes file to itself.
    setLeftoversPath(std::filesystem::temp_directory_path() / ("rescue-changes-" + id + ".txt"));
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", laptop_},
        {"netns", "add", router_},
        {"-n", laptop_, "link", "set", "lo", "up"},
        {"-n", router_, "link", "set", "lo", "up"},
        {"-n", laptop_, "link", "add", cable_.Name, "type", "veth", "peer", "name", wan_, "netns",
         router_},
        {"-n", laptop_, "link", "add", wlan_, "type", "veth", "peer", "name", wlan_ + "p"},
        {"-n", laptop_, "link", "set", cable_.Name, "up"},
        {"-n", router_, "link", "set", wan_, "up"},
        {"-n", laptop_, "link", "set", wlan_, "up"},
        {"-n", laptop_, "link", "set", wlan_ + "p", "up"},
        {"-n", laptop_, "address", "add", "198.51.100.2/24", "dev", wlan_},
        {"-n", laptop_, "route", "add", "default", "via", "198.51.100.1", "dev", wlan_},
    };
    for (const auto& step : steps) ASSERT_TRUE(ip(step));
    logStart_ = logText().size();
  }

  void TearDown() override {
    if (!made_) return;
    {
      InNetns in(laptop_);
      if (in.entered()) {
        (void)runSharing(cable_, false);
        (void)restore(cable_);
      }
    }
    (void)runCmd("ip", {"netns", "del", laptop_});
    (void)runCmd("ip", {"netns", "del", router_});
    std::filesystem::remove(*leftoversPath());
    setLeftoversPath("");
    EXPECT_EQ(forwarding(), hostForwarding_) << "the host's forwarding switch changed";
  }

  static testing::AssertionResult ip(const std::vector<std::string>& args) {
    Status st = runCmd("ip", args);
    if (st) return testing::AssertionSuccess();
    return testing::AssertionFailure() << st.error().message();
  }

  std::string newLog() const { return logText().substr(logStart_); }

  std::string laptop_, router_, wan_, wlan_;
  Iface cable_;

 private:
  bool made_ = false;
  std::string hostForwarding_;
  size_t logStart_ = 0;
};

// The kernel updates a link's state shortly after the change: poll.
Result<Iface> pickUntil(const std::function<bool(const Result<Iface>&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    Result<Iface> got = pickInterface();
    if (done(got) || std::chrono::steady_clock::now() > deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(LinuxNet, PicksTheCableByItsLink) {
  {
    InNetns in(laptop_);
    ASSERT_TRUE(in.entered());
    Result<Iface> got = pickUntil([](const Result<Iface>& r) { return r.has_value(); });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, cable_) << "lo is loopback, the Wi-Fi pair is excluded by name";
  }
  ASSERT_TRUE(ip({"-n", router_, "link", "set", wan_, "down"}));  // the far end unplugged
  InNetns in(laptop_);
  ASSERT_TRUE(in.entered());
  Result<Iface> got = pickUntil([](const Result<Iface>& r) { return !r.has_value(); });
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errNoCable)) << got.error().message();
}

TEST_F(LinuxNet, StaticAddressComesAndGoes) {
  InNetns in(laptop_);
  ASSERT_TRUE(in.entered());
  ASSERT_TRUE(configure(cable_, "10.145.1.5"));
  EXPECT_EQ(addressesOf(cable_.Name), std::vector<std::string>{"10.145.1.5/24"});
  Status back = restore(cable_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(addressesOf(cable_.Name).empty());
  EXPECT_EQ(addressesOf(wlan_), std::vector<std::string>{"198.51.100.2/24"}) << "other interfaces";
  EXPECT_TRUE(restore(cable_)) << "a second restore has nothing left to do";
}

TEST_F(LinuxNet, ConfigureNamesTheFailingCommand) {
  InNetns in(laptop_);
  ASSERT_TRUE(in.entered());
  Status st = configure(Iface{"rsq-nosuch", ""}, "10.145.1.5");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("ip: exit status ")) << st.error().message();
  EXPECT_NE(st.error().message().find("rsq-nosuch"), std::string::npos) << st.error().message();
}

TEST_F(LinuxNet, SharingServesTheRouterAndUndoesEverything) {
  InNetns in(laptop_);
  ASSERT_TRUE(in.entered());
  Result<Undo> undo = shareInternet(cable_);
  ASSERT_TRUE(undo) << undo.error().message();

  EXPECT_EQ(addressesOf(cable_.Name), std::vector<std::string>{"192.168.137.1/24"});
  EXPECT_EQ(forwarding(), "1\n");
  Result<Finished> rules =
      runProcess("nft", {"list", "table", "ip", "tolvaris_rescue"}, Collect::Combined);
  ASSERT_TRUE(rules && rules->ok());
  EXPECT_NE(rules->Output.find("oifname \"" + wlan_ + "\""), std::string::npos) << rules->Output;
  EXPECT_NE(rules->Output.find("masquerade"), std::string::npos) << rules->Output;
  EXPECT_EQ(dnsmasqFor(cable_.Name).size(), 1u);
  EXPECT_EQ(shareClient(), "") << "no router yet";

  // The router's WAN port asks for an address, takes it and talks to us.
  Result<Finished> dhcp = runProcess("ip",
                                     {"netns", "exec", router_, "busybox", "udhcpc", "-i", wan_,
                                      "-f", "-q", "-n", "-t", "5", "-T", "1", "-s", "/bin/true"},
                                     Collect::Combined);
  ASSERT_TRUE(dhcp) << dhcp.error().message();
  ASSERT_TRUE(dhcp->ok()) << dhcp->Output;
  const size_t lease = dhcp->Output.find("lease of 192.168.137.");
  ASSERT_NE(lease, std::string::npos) << dhcp->Output;
  const std::string router =
      dhcp->Output.substr(lease + 9, dhcp->Output.find(' ', lease + 9) - lease - 9);
  ASSERT_TRUE(ip({"-n", router_, "address", "add", router + "/24", "dev", wan_}));
  Status ping = runCmd(
      "ip", {"netns", "exec", router_, "busybox", "ping", "-c", "1", "-W", "5", "192.168.137.1"});
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_EQ(shareClient(), router) << arpTable();
  EXPECT_NE(arpTable().find("Interface: 192.168.137.1 --- 0x"), std::string::npos) << arpTable();

  (*undo)();
  EXPECT_TRUE(addressesOf(cable_.Name).empty());
  EXPECT_EQ(forwarding(), "0\n");
  EXPECT_FALSE(nftTableExists());
  EXPECT_EQ(dnsmasqFor(cable_.Name), std::vector<pid_t>{});
  EXPECT_EQ(newLog(), "") << "the undo reported no failure";
}

TEST_F(LinuxNet, UndoAfterTheAdapterWasUnplugged) {
  InNetns in(laptop_);
  ASSERT_TRUE(in.entered());
  Result<Undo> undo = shareInternet(cable_);
  ASSERT_TRUE(undo) << undo.error().message();
  ASSERT_EQ(dnsmasqFor(cable_.Name).size(), 1u);
  ASSERT_TRUE(ip({"-n", laptop_, "link", "del", cable_.Name}));
  (*undo)();
  EXPECT_EQ(forwarding(), "0\n");
  EXPECT_FALSE(nftTableExists());
  EXPECT_EQ(dnsmasqFor(cable_.Name), std::vector<pid_t>{});
  EXPECT_EQ(newLog(), "");
}

// A step of the undo that fails is logged; the other steps still run.
TEST_F(LinuxNet, UndoLogsAFailureAndCarriesOn) {
  InNetns in(laptop_);
  ASSERT_TRUE(in.entered());
  Result<Undo> undo = shareInternet(cable_);
  ASSERT_TRUE(undo) << undo.error().message();
  // A search path that holds ip but not nft.
  const std::filesystem::path bin = std::filesystem::temp_directory_path() / (wan_ + "-bin");
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(findOnPath("ip"), bin / "ip");
  const std::string path = std::getenv("PATH");
  setenv("PATH", bin.c_str(), 1);
  (*undo)();
  setenv("PATH", path.c_str(), 1);
  std::filesystem::remove_all(bin);
  EXPECT_EQ(newLog(),
            "ERROR: could not stop Internet sharing: nft: exec: \"nft\": No such file or "
            "directory: \n");
  EXPECT_TRUE(addressesOf(cable_.Name).empty());
  EXPECT_EQ(forwarding(), "0\n");
  EXPECT_EQ(dnsmasqFor(cable_.Name), std::vector<pid_t>{});
  EXPECT_TRUE(nftTableExists()) << "the one step that failed";
}

TEST_F(LinuxNet, RefusesWhenTheInternetIsOnTheCable) {
  ASSERT_TRUE(ip({"-n", laptop_, "route", "del", "default"}));
  ASSERT_TRUE(ip({"-n", laptop_, "address", "add", "192.0.2.2/24", "dev", cable_.Name}));
  ASSERT_TRUE(
      ip({"-n", laptop_, "route", "add", "default", "via", "192.0.2.1", "dev", cable_.Name}));
  InNetns in(laptop_);
  ASSERT_TRUE(in.entered());
  Result<Undo> undo = shareInternet(cable_);
  ASSERT_FALSE(undo);
  EXPECT_NE(undo.error().message().find("Internet is on the cable, not on Wi-Fi"),
            std::string::npos)
      << undo.error().message();
  EXPECT_EQ(addressesOf(cable_.Name), std::vector<std::string>{"192.0.2.2/24"});
  EXPECT_EQ(forwarding(), "0\n");
  EXPECT_FALSE(nftTableExists());
}

TEST_F(LinuxNet, RefusesWithoutInternet) {
  ASSERT_TRUE(ip({"-n", laptop_, "route", "del", "default"}));
  InNetns in(laptop_);
  ASSERT_TRUE(in.entered());
  Result<Undo> undo = shareInternet(cable_);
  ASSERT_FALSE(undo);
  EXPECT_TRUE(addressesOf(cable_.Name).empty());
  EXPECT_FALSE(nftTableExists());
  EXPECT_TRUE(runSharing(cable_, false)) << "switching off needs no Internet";
}

}  // namespace

// A change whose record cannot be written is not made, and the person is
// told why.
TEST_F(LinuxNet, NoSharingWithoutItsRecord) {
  setLeftoversPath(
      (std::filesystem::temp_directory_path() / "rescue-missing-dir" / "c.txt").string());
  InNetns in(laptop_);
  ASSERT_TRUE(in.entered());
  const std::string before = forwarding();
  Result<Undo> undo = shareInternet(cable_);
  ASSERT_FALSE(undo) << "sharing went ahead without its record";
  EXPECT_THAT(undo.error().message(),
              testing::StartsWith("the network settings were left unchanged, because the "
                                  "program cannot keep its record of them (write "));
  EXPECT_TRUE(dnsmasqFor(cable_.Name).empty());
  EXPECT_EQ(forwarding(), before);
}

// A run killed with its changes in place leaves its note; the next start
// undoes what the note names, even without the killed run's memory, and
// says so. The dnsmasq of that run ends on SIGTERM within its short grace.
TEST_F(LinuxNet, NextStartUndoesWhatAKilledRunLeft) {
  const std::string notes = *leftoversPath();
  InNetns in(laptop_);
  ASSERT_TRUE(in.entered());
  ASSERT_TRUE(noteChange(Change::StaticAddress, cable_, "10.145.1.19"));
  ASSERT_TRUE(configure(cable_, "10.145.1.19"));
  Result<Undo> undo = shareInternet(cable_);  // its undo never runs: the run is "killed"
  ASSERT_TRUE(undo) << undo.error().message();
  ASSERT_TRUE(std::filesystem::exists(notes));
  ASSERT_EQ(dnsmasqFor(cable_.Name).size(), 1u);
  ASSERT_EQ(forwarding(), "1\n");

  const size_t from = logText().size();
  const auto start = std::chrono::steady_clock::now();
  undoLeftovers();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(logText().substr(from),
            "An earlier run ended without undoing its network changes. Undoing them now.\n"
            "Stopping Internet sharing on " +
                cable_.Name +
                "...\n"
                "Restoring the network settings of " +
                cable_.Name + "...\n");
  EXPECT_EQ(addressesOf(cable_.Name), std::vector<std::string>{});
  EXPECT_FALSE(nftTableExists());
  EXPECT_EQ(forwarding(), "0\n") << "back to its value before the killed run";
  EXPECT_EQ(dnsmasqFor(cable_.Name).size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(notes));
  const size_t after = logText().size();
  undoLeftovers();
  EXPECT_EQ(logText().size(), after) << "nothing left, nothing said";
}
