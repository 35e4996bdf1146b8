#pragma once
// Finding the one network cable plugged into the laptop.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/net_common.h"

// No wired interface has its link up. Recognised by identity.
extern const Error errNoCable;  // "no active network cable found"

// Looks one interface up by name; nothing when there is none by that name.
using FlagLookup = std::function<std::optional<IfaceFlags>(const std::string& name)>;

// The single candidate that is running and not loopback, each looked up
// afresh with `lookup`; errNoCable when none is, an error when several are.
Result<Iface> activeWired(const std::vector<Iface>& candidates, const FlagLookup& lookup);
// The same with the platform's look-up (net.h).
Result<Iface> activeWired(const std::vector<Iface>& candidates);

// The single active wired interface among `names` (in enumeration order)
// whose name passes looksWired.
Result<Iface> pickFrom(const std::vector<std::string>& names, const FlagLookup& lookup);
// The same among the interfaces the system enumerates.
Result<Iface> pickInterface();

using InterfacePicker = std::function<Result<Iface>()>;
using AdapterLister = std::function<std::vector<std::string>()>;

// The system's interfaces whose names pass looksWired: the adapters a cable
// could be plugged into.
std::vector<std::string> wiredAdapterNames();
// "A, B, C".
std::string joinNames(const std::vector<std::string>& names);

// Checks with `pick` at once and then every durations().cableCheck until it
// finds the cable, telling the person once to plug it in. Ends with "no
// network cable detected" and the adapters `seen` lists after `limit`, or
// with the context's error.
Result<Iface> waitForCable(const Context& ctx, std::chrono::milliseconds limit,
                           const InterfacePicker& pick = pickInterface,
                           const AdapterLister& seen = wiredAdapterNames);
