#pragma once
// The relay's audit trail: one line per change to the codes or the
// sessions, appended and never rewritten, so that afterwards support can
// say who let whom in, when and for which ticket, also for codes long
// pruned. It never holds a code: keys appear by fingerprint only.
#include <ctime>
#include <string>
#include <vector>

#include "base/error.h"

inline constexpr const char* kDefaultAuditFile = "/var/log/tolvaris-support/audit.log";

// Codes: issue, revoke, prune (expired), by an operator. Sessions:
// connect, disconnect (recorded by the relay's session hook; operator
// "laptop") and end (an operator ended it). `machine` is always the code's;
// `asked` the machine a laptop named when that differs: its code opens
// none of that machine's ports.
struct AuditEvent {
  time_t when = 0;
  std::string what;
  std::string operatorName;
  int64_t machine = 0;
  int64_t asked = 0;
  std::string from;    // the laptop's address and port
  std::string key;     // fingerprint
  time_t expires = 0;  // of the key
  std::string note;    // the key's note, control characters escaped
};

// "2026-12-18T13:05:09Z issue machine=7 operator=alice key=SHA256:...
// expires=2026-12-18T17:05:09Z note=ticket 12": fields left out when
// empty, the note last, as the rest of the line.
std::string auditLine(const AuditEvent& e);

// Appends the events as whole lines (one write, then fsync). The file is
// created group-readable for the support group.
Status appendAudit(const std::string& path, const std::vector<AuditEvent>& events);

// The lines of the file that concern `machine` (0: all), as the code's
// machine or the one asked for, oldest first. No file yet: no lines.
Result<std::vector<std::string>> auditHistory(const std::string& path, int64_t machine);

// `lines` with a line for each code that expired by `now` without being
// revoked first, at its expiry: codes expire without an event of their own
// (a later prune line says when the keys file dropped them).
std::vector<std::string> withExpiries(const std::vector<std::string>& lines, time_t now);

// The field `name` of an audit line ("" when absent); the note is the rest
// of the line.
std::string auditField(std::string_view line, std::string_view name);
// The time at the start of an audit line, or 0.
time_t auditTime(std::string_view line);

// "2026-12-18T13:05:09Z", as the log writes times.
std::string isoUtc(time_t t);

// Who runs the tool: the user who called sudo, else the login of this uid.
std::string operatorName();

// Control characters as \xNN, for a terminal or a one-line record.
std::string escapedText(std::string_view text);
