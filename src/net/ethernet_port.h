#pragma once
// Which of Windows' Ethernet-type adapters with a hardware connector is a
// port a cable plugs into, from what the adapter says of itself. Pure, so
// that it is tested on every platform.
#include <cstdint>
#include <string_view>

// NDIS_PHYSICAL_MEDIUM values (ntddndis.h) that name a medium other than a
// cable: a radio, a modem line or a bus. Unspecified (0) is not among them:
// many real Ethernet ports report it.
enum class NdisMedium : uint32_t {
  Unspecified = 0,
  WirelessLan = 1,
  CableModem = 2,
  PhoneLine = 3,
  PowerLine = 4,
  Dsl = 5,
  FibreChannel = 6,
  Ieee1394 = 7,
  WirelessWan = 8,
  Native80211 = 9,
  Bluetooth = 10,
  Infiniband = 11,
  WiMax = 12,
  Uwb = 13,
  Ieee8023 = 14,
  Ieee8025 = 15,
  Irda = 16,
  WiredWan = 17,
  WiredCoWan = 18,
  Other = 19,
  Native802154 = 20,
};

// False for a phone's USB tethering (Android's Remote NDIS, Apple Mobile
// Device Ethernet), whatever medium it reports, and for an adapter whose
// physical medium is known to be no Ethernet cable (mobile broadband,
// Wi-Fi, Bluetooth PAN, ...). `description` is the driver's description
// (IP_ADAPTER_ADDRESSES::Description, UTF-8), the same in every language.
bool cablePortByMedium(uint32_t physicalMedium, std::string_view description);
