#include "net/net_common.h"

#include <gtest/gtest.h>

#include <string>

#include "test_child_path.h"

namespace {

TEST(Iface, LabelPrefersService) {
  EXPECT_EQ((Iface{"Ethernet 2", ""}.Label()), "Ethernet 2");
  EXPECT_EQ((Iface{"en5", "USB 10/100/1000 LAN"}.Label()), "USB 10/100/1000 LAN");
}

TEST(LooksWired, Names) {
  const struct {
    const char* name;
    bool wired;
  } cases[] = {
      {"Ethernet", true},
      {"Ethernet 2", true},
      {"eth0", true},
      {"enx00e04c680001", true},
      {"Ethernet Адаптер", true},
      {"Wi-Fi", false},
      {"WLAN 3", false},
      {"vEthernet (Default Switch)", false},
      {"VirtualBox Host-Only Network", false},
      {"Bluetooth Network Connection", false},
      {"Network Bridge", false},
      {"Thunderbolt Ethernet", false},
      {"Loopback Pseudo-Interface 1", false},
      {"VMware Network Adapter VMnet8", false},
      {"Tailscale", false},
      {"ZeroTier One [8056c2e21c]", false},
      {"WireGuard Tunnel", false},
      {"docker0", false},
      {"utun3", false},
      {"awdl0", false},
      {"llw0", false},
      {"WIRELESS", false},
      {"wlp2s0", true},  // Linux Wi-Fi names hold none of the words
      // Lower-casing covers all of Unicode, not only ASCII.
      {"Ethernet (VİRTUAL)", false},
      {"DOC\u212AER", false},
      {"WİFİ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksWired(c.name), c.wired) << c.name;
}

TEST(LooksWired, EveryWordAnywhereInAnyCase) {
  for (std::string_view word : notWired) {
    std::string upper(word);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(looksWired("My " + upper + " 2")) << word;
    EXPECT_FALSE(looksWired(std::string(word))) << word;
  }
}

// Real `arp -a` output of Windows: CRLF line ends, padded columns.
constexpr const char* kEnglishArp =
    "\r\n"
    "Interface: 192.168.1.23 --- 0x7\r\n"
    "  Internet Address      Physical Address      Type\r\n"
    "  192.168.1.1           e4-8d-8c-12-34-56     dynamic   \r\n"
    "  192.168.1.255         ff-ff-ff-ff-ff-ff     static    \r\n"
    "  224.0.0.22            01-00-5e-00-00-16     static    \r\n"
    "\r\n"
    "Interface: 192.168.137.1 --- 0x11\r\n"
    "  Internet Address      Physical Address      Type\r\n"
    "  192.168.137.1         0c-9d-92-aa-bb-cc     dynamic   \r\n"
    "  192.168.137.45        AA-BB-CC-DD-EE-FF     dynamic   \r\n"
    "  192.168.137.255       ff-ff-ff-ff-ff-ff     static    \r\n"
    "  224.0.0.22            01-00-5e-00-00-16     static    \r\n"
    "  255.255.255.255       ff-ff-ff-ff-ff-ff     static    \r\n";

constexpr const char* kGermanArp =
    "\r\n"
    "Schnittstelle: 192.168.137.1 --- 0x11\r\n"
    "  Internetadresse       Physische Adresse     Typ\r\n"
    "  192.168.137.255       FF-FF-FF-FF-FF-FF     statisch  \r\n"
    "  192.168.137.88        00-1a-2b-3c-4d-5e     dynamisch \r\n"
    "  224.0.0.251           01-00-5e-00-00-fb     statisch  \r\n";

constexpr const char* kFrenchArp =
    "\r\n"
    "Interface : 192.168.137.1 --- 0x5\r\n"
    "  Adresse Internet      Adresse physique      Type\r\n"
    "  192.168.137.200       ff-ff-ff-ff-ff-ff     statique  \r\n"
    "  192.168.137.1         10-20-30-40-50-60     dynamique \r\n"
    "  192.168.137.10        10-20-30-40-50-61     dynamique \r\n";

TEST(ShareClientInArp, Tables) {
  const struct {
    const char* name;
    std::string arp;
    std::string want;
  } cases[] = {
      {"English Windows", kEnglishArp, "192.168.137.45"},
      {"German Windows, broadcast first", kGermanArp, "192.168.137.88"},
      {"French Windows, .10 is not .1", kFrenchArp, "192.168.137.10"},
      {"empty", "", ""},
      {".1 then upper-case hardware address",
       "  192.168.137.1    0c-9d-92-aa-bb-cc  dynamic\n  192.168.137.45   AA-BB-CC-DD-EE-FF  "
       "dynamic\n",
       "192.168.137.45"},
      {"subnet broadcast and broadcast hardware addresses",
       "  192.168.137.255  ff-ff-ff-ff-ff-ff  static\n"
       "  192.168.137.7    FF-FF-FF-FF-FF-FF  static\n"
       "  192.168.137.8    ff-FF-ff-FF-ff-FF  static\n",
       ""},
      {"the earlier of two",
       "  192.168.137.60   00-11-22-33-44-55  dynamic\n  192.168.137.50   00-11-22-33-44-56  "
       "dynamic\n",
       "192.168.137.60"},
      {"colons do not match", "  192.168.137.45   aa:bb:cc:dd:ee:ff  dynamic\n", ""},
      {"another subnet", "  192.168.138.45   aa-bb-cc-dd-ee-ff  dynamic\n", ""},
      {"header line", "Interface: 192.168.137.45 --- 0x11\n", ""},
      {"address not at line start", "x 192.168.137.45   aa-bb-cc-dd-ee-ff  dynamic\n", ""},
      {"tab separated, first line", "192.168.137.3\t\taa-bb-cc-dd-ee-ff", "192.168.137.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(shareClientInArp(c.arp), c.want) << c.name;
}

TEST(SubnetPrefix, UpToLastDot) {
  EXPECT_EQ(subnetPrefix("10.145.1.10"), "10.145.1.");
  EXPECT_EQ(subnetPrefix("10.145.2.10"), "10.145.2.");
}

TEST(NeighbourLines, KeepsTheSubnetsLines) {
  const std::string arp =
      "\r\n"
      "Interface: 10.145.1.5 --- 0x7\r\n"
      "  Internet Address      Physical Address      Type\r\n"
      "  10.145.1.10           00-11-22-33-44-55     dynamic   \r\n"
      "  10.145.20.10          00-11-22-33-44-56     dynamic   \r\n"
      "  10.145.1.11           00-11-22-33-44-57     dynamic   \r\n"
      "  10.145.1.255          ff-ff-ff-ff-ff-ff     static    \r\n";
  EXPECT_EQ(neighbourLines(arp, "10.145.1.10"),
            "  Interface: 10.145.1.5 --- 0x7\n"
            "  10.145.1.10           00-11-22-33-44-55     dynamic\n"
            "  10.145.1.11           00-11-22-33-44-57     dynamic\n"
            "  10.145.1.255          ff-ff-ff-ff-ff-ff     static");
  EXPECT_EQ(neighbourLines(arp, "10.145.2.10"), "  none");
  EXPECT_EQ(neighbourLines("", "10.145.1.10"), "  none");
}

TEST(RunCmd, SucceedsWhateverItPrints) {
  EXPECT_TRUE(runCmd(testChildPath(), {"run", "1=WARNING: something\n", "2=more\n", "exit=0"}));
}

TEST(RunCmd, FailureCarriesStatusAndTrimmedOutput) {
  const std::string child = testChildPath();
  Status st = runCmd(child, {"run", "1=  first\n", "2=second\r\n\n", "exit=3"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), child + ": exit status 3: first\nsecond");

  st = runCmd(child, {"run", "exit=1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), child + ": exit status 1: ") << "both separators stay";
}

TEST(RunCmd, MissingProgram) {
  Status st = runCmd("tolvaris-no-such-program", {"-a"});
  ASSERT_FALSE(st);
  const std::string& msg = st.error().message();
  const std::string start = "tolvaris-no-such-program: exec: \"tolvaris-no-such-program\": ";
  EXPECT_TRUE(msg.starts_with(start)) << msg;
  EXPECT_TRUE(msg.ends_with(": ")) << msg;
  EXPECT_GT(msg.size(), start.size() + 2) << "the reason it could not start";
}

}  // namespace
