#include "net/ethernet_port.h"

#include <array>

#include "base/unicode_case.h"

namespace {

// Drivers of phones' USB tethering, as their descriptions name them.
constexpr std::array<std::string_view, 3> kTethering = {
    "remote ndis",                   // Android: "Remote NDIS based Internet Sharing Device"
    "apple mobile device ethernet",  // iPhone's Personal Hotspot over USB
    "rndis",
};

}  // namespace

bool cablePortByMedium(uint32_t physicalMedium, std::string_view description) {
  const std::string lower = toLower(description);
  for (std::string_view word : kTethering)
    if (lower.find(word) != std::string::npos) return false;
  switch (static_cast<NdisMedium>(physicalMedium)) {
    case NdisMedium::Unspecified:
    case NdisMedium::Ieee8023:
    case NdisMedium::Other:
      return true;
    default:
      return false;
  }
}
