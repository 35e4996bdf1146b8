#pragma once
// The command a laptop sends on its session channel once it is logged in
// to the relay. It names the machine number typed on the page, which the
// relay cannot see otherwise: the relay's session hook records it beside
// the machine of the code that logged in, so support sees a code used for
// the wrong machine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "tolvaris-rescue machine 7".
std::string relayHello(int64_t machine);

// The machine number of a hello, or nullopt for anything that is not one
// (of machines 1 to kMaxMachineNumber, in plain decimal).
std::optional<int64_t> helloMachine(std::string_view command);
