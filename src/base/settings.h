#pragma once
#include <string>

// Values fixed when the program is built (CMake cache variables
// RESCUE_RELAY_*, RESCUE_INTERNET_PROBE). Code takes them as a value, so tests
// can run the same paths with and without a relay.
struct Settings {
  std::string version = {};
  std::string relayAddrs = {};    // pre-filled in the page's support-server field
  std::string relayHostKey = {};  // authorized-keys line; empty: no relay at all
  std::string relayUser = {};
  std::string relayBind = {};
  std::string internetProbe = {};  // comma-separated host:port list

  bool hasRelay() const { return !relayHostKey.empty(); }
};

const Settings& buildSettings();
