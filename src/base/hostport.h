#pragma once
// Host-and-port text as used throughout the program: "host:port", with a
// host that contains a colon (IPv6) enclosed in square brackets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, int64_t port);

struct HostPort {
  std::string_view host;  // without the square brackets
  std::string_view port;  // not validated: may be empty or not a number
};

// The usual split: the port follows the last colon; a host with a colon must
// be bracketed, and brackets appear nowhere else. Nothing when the text does
// not have that shape.
std::optional<HostPort> splitHostPort(std::string_view s);
