// The Windows network layer under Wine: the interface enumeration (Wine
// shows the Linux host's interfaces; reading them changes nothing), and the
// commands run against recording stand-ins for netsh, arp and PowerShell in
// a folder that stands for System32.
#include "net/net_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/durations.h"
#include "log/output.h"
#include "net/cable.h"
#include "net/leftovers.h"
#include "net/net.h"
#include "net/windows_commands.h"
#include "platform/file.h"
#include "platform/utf16.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// interfaceFlags() lists the adapters anew on each call and compares the whole name, so a name
// that interfaceNames() had altered would not be found again.
TEST(WindowsInterfaces, EnumerationAndLookUpAgree) {
  Result<std::vector<std::string>> names = interfaceNames();
  ASSERT_TRUE(names) << names.error().message();
  ASSERT_FALSE(names->empty());
  bool loopback = false;
  for (const std::string& name : *names) {
    std::optional<IfaceFlags> flags = interfaceFlags(name);
    ASSERT_TRUE(flags) << name;
    loopback = loopback || flags->Loopback;
    EXPECT_FALSE(flags->Loopback && flags->Hardware) << name << ": loopback is no Ethernet port";
  }
  EXPECT_TRUE(loopback) << "the loopback interface carries its flag";
  EXPECT_FALSE(interfaceFlags("Tolvaris no such adapter"));
}

// A machine without a wired link gives an error here, which is a valid outcome, so the flags are
// checked only when an interface was picked.
TEST(WindowsInterfaces, PickInterfaceNeverTakesLoopback) {
  Result<Iface> got = pickInterface();
  if (got) {
    std::optional<IfaceFlags> flags = interfaceFlags(got->Name);
    ASSERT_TRUE(flags);
    EXPECT_FALSE(flags->Loopback);
    EXPECT_TRUE(flags->Running);
    EXPECT_TRUE(looksWired(got->Name));
  }
}

// The system's own table: a default route (the host's, under Wine) leads
// to an interface the enumeration knows.
TEST(WindowsRoutes, ActiveTableNamesAnInterface) {
  Result<RouteTable> table = activeRoutes();
  ASSERT_TRUE(table) << table.error().message();
  std::optional<std::string> internet = routeInterface(*table);
  if (!internet) GTEST_SKIP() << "no route to the Internet on this host";
  Result<std::vector<std::string>> names = interfaceNames();
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, testing::Contains(*internet));
}

struct Call {
  std::string program;
  std::vector<std::string> args;
};

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Laptops' route tables: the Wi-Fi, a dock's Ethernet, a VPN and the cable.
enum : uint32_t { kWifi = 11, kDock = 7, kVpn = 23, kCable = 5 };
const char* const kCableName = "Tolvaris test cable";  // no adapter has it: absent

// An adapter Wine shows (one of the host's), not loopback.
std::string presentAdapter() {
  std::string present;
  for (const std::string& name : interfaceNames().value_or(std::vector<std::string>{}))
    if (auto flags = interfaceFlags(name); flags && !flags->Loopback) present = name;
  return present;
}

RouteTable table(std::vector<Route> routes) {
  return {std::move(routes),
          {{kWifi, "Wi-Fi", true, 50},
           {kDock, "Ethernet 3", true, 25},
           {kVpn, "Company VPN", true, 1},
           {kCable, kCableName, true, 25}}};
}

// netsh, arp and PowerShell replaced by the recording stand-in, the record
// of changes in the same temporary folder, the route table given by the
// test (Wi-Fi alone unless it says otherwise).
class WindowsCommands : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() /
           ("rescue-standins-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n++));
    fs::create_directories(dir_ / "sys" / "WindowsPowerShell" / "v1.0");
    const fs::path standin =
        fs::path(parentFolder(executablePath().value_or("."))) / "command_standin.exe";
    for (const char* as : {"netsh.exe", "ARP.EXE", "WindowsPowerShell/v1.0/powershell.exe"})
      fs::copy_file(standin, dir_ / "sys" / as);
    setSystemFolderForTests((dir_ / "sys").string());
    SetEnvironmentVariableW(L"RESCUE_STANDIN_DIR", dir_.wstring().c_str());
    setLeftoversPath((dir_ / "changes.txt").string());
    routes({{0, 0, kWifi, 0}});
    saved_ = durations();
  }
  void TearDown() override {
    durations() = saved_;
    setSystemFolderForTests("");
    setRouteReaderForTests({});
    setLeftoversPath("");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void routes(std::vector<Route> r) {
    setRouteReaderForTests([t = table(std::move(r))]() -> Result<RouteTable> { return t; });
  }
  // The stand-in `name` answers its runs in turn with these lines.
  void answers(const std::string& name, const std::vector<std::string>& lines) {
    std::ofstream out(dir_ / (name + ".answers"), std::ios::binary);
    for (const auto& l : lines) out << l << '\n';
  }
  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::ifstream in(dir_ / "calls.txt", std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      Call c;
      size_t tab = line.find('\t');
      c.program = line.substr(0, tab);
      while (tab != std::string::npos) {
        const size_t next = line.find('\t', tab + 1);
        c.args.push_back(unhex(line.substr(tab + 1, next - tab - 1)));
        tab = next;
      }
      out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const Call& c : calls()) out.push_back(c.program);
    return out;
  }
  // The script of PowerShell run `k`.
  std::string script(size_t k) const {
    std::vector<Call> all = calls();
    for (const Call& c : all)
      if (c.program == "powershell" && k-- == 0) return c.args.at(2);
    return "";
  }
  bool recorded() const { return fs::exists(dir_ / "changes.txt"); }

  fs::path dir_;
  Durations saved_;
  const Iface cable_{kCableName, ""};
};

// Offline (the Wi-Fi gone, no route at all), switching off still runs and
// needs nothing of the routes; switching on is refused before PowerShell
// runs, so nothing changed and nothing needs undoing.
TEST_F(WindowsCommands, SwitchingOffNeedsNoRoute) {
  routes({});
  EXPECT_TRUE(runSharing(cable_, false));
  ASSERT_EQ(programs(), std::vector<std::string>{"powershell"});
  EXPECT_EQ(script(0), sharingScript(kCableName, "", false));

  Status on = runSharing(cable_, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(),
            "this computer has no route to the Internet, so there is nothing to share");
  EXPECT_TRUE(on.error().is(errNothingChanged));
  EXPECT_EQ(calls().size(), 1u) << "no PowerShell for a refusal";
}

// The shared connection is the one whose route the stack takes now.
TEST_F(WindowsCommands, SharesTheConnectionThatCarriesTheTraffic) {
  const Route wifi{0, 0, kWifi, 0};
  const struct {
    const char* name;
    std::vector<Route> routes;
    const char* internet;
  } cases[] = {
      {"Wi-Fi", {wifi}, "Wi-Fi"},
      {"dock Ethernet beside the Wi-Fi", {wifi, {0, 0, kDock, 0}}, "Ethernet 3"},
      {"VPN with two halves", {wifi, {0, 1, kVpn, 0}, {0x80000000, 1, kVpn, 0}}, "Company VPN"},
      {"split-tunnel VPN", {wifi, {0x0A000000, 8, kVpn, 0}}, "Wi-Fi"},
  };
  size_t run = 0;
  for (const auto& c : cases) {
    routes(c.routes);
    EXPECT_TRUE(runSharing(cable_, true)) << c.name;
    EXPECT_EQ(script(run++), sharingScript(kCableName, c.internet, true)) << c.name;
  }
}

TEST_F(WindowsCommands, RefusesWhenTheInternetIsOnTheCable) {
  routes({{0, 0, kWifi, 0}, {0, 0, kCable, 0}});  // the cable's interface metric is lower
  Result<Undo> undo = shareInternet(cable_);
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().message(), "Internet is on the cable, not on Wi-Fi");
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(recorded());
}

// Switching on failed part-way (the public side may be shared): sharing is
// switched off at once, and only then is the change forgotten. When that
// fails too, the record stays for the next start.
TEST_F(WindowsCommands, FailedSwitchOnIsSwitchedOffAgain) {
  answers("powershell",
          {"1 Exception calling \"EnableSharing\" with \"1\" argument(s): 0x80040201", "0"});
  Result<Undo> undo = shareInternet(cable_);
  ASSERT_FALSE(undo);
  EXPECT_THAT(undo.error().message(), StartsWith("powershell: exit status 1: Exception"));
  ASSERT_EQ(programs(), (std::vector<std::string>{"powershell", "powershell"}));
  EXPECT_EQ(script(1), sharingScript(kCableName, "", false));
  EXPECT_FALSE(recorded());

  answers("powershell", {"1 on failed", "1 off failed too"});
  fs::remove(dir_ / "calls.txt");
  const size_t from = logText().size();
  ASSERT_FALSE(shareInternet(cable_));
  EXPECT_EQ(logText().substr(from),
            "ERROR: could not stop Internet sharing: powershell: exit status 1: off failed too\n");
  EXPECT_TRUE(recorded()) << "the next start must still switch it off";
}

// A managed laptop whose policy holds PowerShell in ConstrainedLanguage
// mode: the script changes nothing and says so with its status. Step 2 is
// refused with a sentence, with no switching off after it and no record
// left; a record from before counts as undone, as nothing can be on.
TEST_F(WindowsCommands, ConstrainedLanguageChangesNothing) {
  answers("powershell", {"3"});
  Result<Undo> undo = shareInternet(cable_);
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().message(),
            "this laptop's security policy does not let programs switch Internet sharing on "
            "(PowerShell runs in ConstrainedLanguage mode). Use another laptop for this step, or "
            "ask the laptop's IT department");
  EXPECT_EQ(programs(), std::vector<std::string>{"powershell"});
  EXPECT_FALSE(recorded());

  ASSERT_TRUE(noteChange(Change::Sharing, cable_));
  const size_t from = logText().size();
  undoLeftovers();
  EXPECT_THAT(logText().substr(from), Not(HasSubstr("ERROR")));
  EXPECT_FALSE(recorded());
}

// Step 2's undo: sharing off everywhere, then the cable back on DHCP, as
// sharing gave it an address of its own. (Under Wine the host's adapter
// counts as set by hand, so netsh runs; for an absent cable there is
// nothing to put back.)
TEST_F(WindowsCommands, UndoSwitchesOffThenPutsTheCableOnDhcp) {
  const Iface there{presentAdapter(), ""};
  ASSERT_FALSE(there.Name.empty()) << "Wine shows the host's interfaces";
  for (const Iface& cable : {there, cable_}) {
    fs::remove(dir_ / "calls.txt");
    Result<Undo> undo = shareInternet(cable);
    ASSERT_TRUE(undo) << undo.error().message();
    EXPECT_TRUE(recorded());
    const size_t from = logText().size();
    (*undo)();
    EXPECT_EQ(logText().substr(from), "") << cable.Name;
    std::vector<std::string> want = {"powershell", "powershell"};
    if (cable == there) want.push_back("netsh");
    ASSERT_EQ(programs(), want) << cable.Name;
    EXPECT_EQ(script(1), sharingScript(cable.Name, "", false));
    if (cable == there) {
      EXPECT_EQ(calls()[2].args, restoreCommand(there).Args);
    }
    EXPECT_FALSE(recorded());
  }
}

// A SharedAccess service stuck in "start pending" holds Start-Service for
// ever: the script is ended at its limit, with everything it started, and
// the person is told what Windows did not finish.
TEST_F(WindowsCommands, StuckCommandsAreEndedAndSaid) {
  durations().sharingLimit = std::chrono::milliseconds(300);
  durations().netshLimit = std::chrono::milliseconds(300);
  answers("powershell", {"hang"});
  answers("netsh", {"hang"});
  const size_t from = logText().size();
  Result<Undo> undo = shareInternet(cable_);
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().message(),
            "Windows did not finish switching Internet sharing on within 300ms: its sharing "
            "service (SharedAccess) may be stuck, which a restart of the laptop clears");
  EXPECT_THAT(logText().substr(from),
              StartsWith("ERROR: could not stop Internet sharing: Windows did not finish "
                         "switching Internet sharing off within 300ms"));
  EXPECT_TRUE(recorded());

  Status set = configure(cable_, "10.145.1.19");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(),
            "Windows did not finish setting the address of Tolvaris test cable within 300ms");
}

// netsh and arp are run from the system folder, never found on the search
// path (where a planted netsh.exe could run with our rights).
TEST_F(WindowsCommands, RunFromTheSystemFolder) {
  answers("arp", {"0 Interface: 192.168.137.1 --- 0x11\\n  192.168.137.45  aa-bb-cc-dd-ee-ff  "
                  "dynamic"});
  EXPECT_EQ(shareClient(), "192.168.137.45");
  EXPECT_EQ(calls().at(0).program, "arp");
  EXPECT_EQ(calls().at(0).args, std::vector<std::string>{"-a"});
}

// The next start's undo of a record it can never carry out the old way:
// the adapter unplugged, or on DHCP already. Both count as undone: no
// ERROR, and the record is cleared.
TEST_F(WindowsCommands, LeftoversAlreadyUndoneAreCleared) {
  const std::string present = presentAdapter();
  ASSERT_FALSE(present.empty()) << "Wine shows the host's interfaces";
  const Iface absent{"Tolvaris unplugged USB", ""}, there{present, ""};
  answers("netsh", {"1 DHCP is already enabled on this interface.\\n"});
  ASSERT_TRUE(noteChange(Change::StaticAddress, absent, "10.145.1.19"));
  ASSERT_TRUE(noteChange(Change::Sharing, absent));
  ASSERT_TRUE(noteChange(Change::StaticAddress, there, "10.145.1.19"));
  const size_t from = logText().size();
  undoLeftovers();
  EXPECT_THAT(logText().substr(from), Not(HasSubstr("ERROR")));
  EXPECT_FALSE(recorded());
  // Wine reports the host's adapter as set by hand: netsh runs for it and
  // answers that it is on DHCP already, which may speak of the saved
  // settings alone: the running ones are then put back too. The absent one
  // gets no netsh.
  ASSERT_EQ(programs(), (std::vector<std::string>{"netsh", "netsh", "powershell"}));
  EXPECT_EQ(calls()[0].args, restoreCommand(there).Args);
  EXPECT_EQ(calls()[1].args, restoreCommand(there, true).Args);
  EXPECT_EQ(calls()[1].args.back(), "store=active");

  // One that really failed stays, and says so.
  answers("netsh", {"1 The parameter is incorrect.\\n"});
  ASSERT_TRUE(noteChange(Change::StaticAddress, there, "10.145.1.19"));
  undoLeftovers();
  EXPECT_THAT(logText().substr(from), HasSubstr("ERROR: could not undo it: netsh: exit status 1: "
                                                "The parameter is incorrect."));
  EXPECT_TRUE(recorded());
}

// A record that cannot be written (its folder gone, or refused) means no
// change at all, and a sentence that says so.
TEST_F(WindowsCommands, NoRecordNoChange) {
  setLeftoversPath((dir_ / "missing" / "changes.txt").string());
  Result<Undo> undo = shareInternet(cable_);
  ASSERT_FALSE(undo) << "sharing went ahead without its record";
  EXPECT_THAT(undo.error().message(),
              StartsWith("the network settings were left unchanged, because the program cannot "
                         "keep its record of them (write "));
  EXPECT_THAT(undo.error().message(), HasSubstr("Restart the laptop"));
  EXPECT_THAT(undo.error().message(), Not(HasSubstr("Desktop")));
  EXPECT_TRUE(calls().empty()) << "no command ran";
  EXPECT_FALSE(noteChange(Change::StaticAddress, cable_, "10.145.1.19"));
}

// The machine's folder for the record: SYSTEM and the Administrators
// alone, nothing inherited from ProgramData.
TEST(MachineStateFolder, ForAdministratorsAlone) {
  Result<std::string> folder = machineStateFolder();
  ASSERT_TRUE(folder) << folder.error().message();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(toUtf16(*folder).c_str(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  if (!(control & SE_DACL_PROTECTED) && GetModuleHandleW(L"ntdll.dll") &&
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
    LocalFree(sd);
    GTEST_SKIP() << "Wine keeps no access lists on this file system (no extended attributes)";
  }
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherits ProgramData's access";
  ASSERT_NE(dacl, nullptr);
  std::vector<std::string> who;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID sid = &allowed->SidStart;
    who.push_back(IsWellKnownSid(sid, WinLocalSystemSid)             ? "SYSTEM"
                  : IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ? "Administrators"
                                                                     : "someone else");
  }
  EXPECT_EQ(who, (std::vector<std::string>{"SYSTEM", "Administrators"}));
  LocalFree(sd);
}

}  // namespace
