#include "net/ethernet_port.h"

#include <gtest/gtest.h>

namespace {

TEST(CablePortByMedium, TetheringAndRadiosAreNoCable) {
  const struct {
    NdisMedium medium;
    const char* description;
    bool cable;
  } cases[] = {
      {NdisMedium::Ieee8023, "Intel(R) Ethernet Connection (7) I219-LM", true},
      {NdisMedium::Unspecified, "Realtek USB GbE Family Controller", true},
      {NdisMedium::Ieee8023, "Remote NDIS based Internet Sharing Device", false},
      {NdisMedium::Unspecified, "Remote NDIS based Internet Sharing Device #2", false},
      {NdisMedium::Ieee8023, "Apple Mobile Device Ethernet", false},
      {NdisMedium::WirelessWan, "Generic Mobile Broadband Adapter", false},
      {NdisMedium::Native80211, "Intel(R) Wi-Fi 6 AX201 160MHz", false},
      {NdisMedium::Bluetooth, "Bluetooth Device (Personal Area Network)", false},
      {NdisMedium::WiMax, "WiMAX Adapter", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cablePortByMedium(static_cast<uint32_t>(c.medium), c.description), c.cable)
        << c.description;
}

}  // namespace
