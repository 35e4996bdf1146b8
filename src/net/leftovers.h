#pragma once
// The network changes of a run, kept in a small file in the machine's state
// folder from just before each change until its undo. The undo runs on every
// way out the program controls; after a kill or a power cut the next start
// finds the file and undoes what it names.
#include <string>

#include "net/net_common.h"

enum class Change { StaticAddress, Sharing };

// Before making the change; after undoing it. `ip` is the static address.
// A change whose record cannot be written must not be made: noteChange's
// error says so as a sentence for the person.
[[nodiscard]] Status noteChange(Change change, const Iface& iface, const std::string& ip = "");
void forgetChange(Change change, const Iface& iface, const std::string& ip = "");

// At start: undoes each change the file names, saying so in the output log,
// and keeps only those whose undo failed.
void undoLeftovers();

// The file: in machineStateFolder() unless set (tests); the folder's
// error when it cannot be had.
Result<std::string> leftoversPath();
void setLeftoversPath(const std::string& path);
