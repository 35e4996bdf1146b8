// The Windows interface enumeration, run under Wine (which shows the Linux
// host's interfaces; reading them changes nothing).
#include <gtest/gtest.h>

#include "net/cable.h"
#include "net/net.h"

namespace {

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

}  // namespace
