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

struct AuditEvent {
  time_t when = 0;
  std::string what;  // issue, revoke, prune, end
  std::string operatorName;
  int64_t machine = 0;
  std::string key;     // fingerprint; empty for end
  time_t expires = 0;  // of the key; 0 for end
  std::string note;    // the key's note, control characters escaped
};

// "2026-12-18T13:05:09Z issue machine=7 operator=alice key=SHA256:...
// expires=2026-12-18T17:05:09Z note=ticket 12": the note last, as the
// rest of the line.
std::string auditLine(const AuditEvent& e);

// Appends the events as whole lines (one write, then fsync). The file is
// created group-readable for the support group.
Status appendAudit(const std::string& path, const std::vector<AuditEvent>& events);

// The lines of the file that concern `machine` (0: all), oldest first.
Result<std::vector<std::string>> auditHistory(const std::string& path, int64_t machine);

// Who runs the tool: the user who called sudo, else the login of this uid.
std::string operatorName();

// Control characters as \xNN, for a terminal or a one-line record.
std::string escapedText(std::string_view text);
