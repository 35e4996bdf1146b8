#include "net/net_common.h"

#include "net/leftovers.h"

// g++ 12 warns inside libstdc++'s regex compiler under the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include "base/unicode_case.h"
#include "base/utf8.h"
#include "log/output.h"
#include "net/net.h"
#include "platform/subprocess.h"

bool looksWired(std::string_view name) {
  const std::string lower = toLower(name);
  for (std::string_view word : notWired)
    if (lower.find(word) != std::string::npos) return false;
  return true;
}

namespace {

// One line of `arp -a` for an address on 192.168.137.0/24: group 1 is the
// last octet, group 2 the hardware address as six hyphen-joined pairs.
const std::regex& arpEntry() {
  // std::regex has no inline (?m); the multiline flag gives the same caret.
  static const std::regex re(R"(^\s*192\.168\.137\.(\d+)\s+([0-9a-fA-F]{2}(?:-[0-9a-fA-F]{2}){5}))",
                             std::regex::ECMAScript | std::regex::multiline);
  return re;
}

bool isBroadcastMAC(const std::string& mac) { return toLower(mac) == "ff-ff-ff-ff-ff-ff"; }

}  // namespace

std::string shareClientInArp(std::string_view out) {
  using It = std::regex_iterator<std::string_view::const_iterator>;
  for (It m(out.begin(), out.end(), arpEntry()), end; m != end; ++m) {
    const std::string octet = (*m)[1].str();
    if (octet == "1" || octet == "255" || isBroadcastMAC((*m)[2].str())) continue;
    return "192.168.137." + octet;
  }
  return "";
}

std::string_view subnetPrefix(std::string_view router) {
  const size_t dot = router.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : router.substr(0, dot + 1);
}

std::string neighbourLines(std::string_view arp, std::string_view router) {
  const std::string_view prefix = subnetPrefix(router);
  std::string out;
  while (true) {
    const size_t nl = arp.find('\n');
    const std::string_view line = arp.substr(0, nl);
    if (line.find(prefix) != std::string_view::npos) {
      if (!out.empty()) out += '\n';
      out += "  ";
      out += trimSpace(line);
    }
    if (nl == std::string_view::npos) break;
    arp.remove_prefix(nl + 1);
  }
  return out.empty() ? "  none" : out;
}

Status runCmd(const std::string& name, const std::vector<std::string>& args) {
  return commandResult(name, runProcess(name, args, Collect::Combined));
}

Status commandResult(const std::string& name, const Result<Finished>& run) {
  if (run && run->ok()) return {};
  const std::string why = run ? run->status() : run.error().message();
  const std::string_view out = run ? trimSpace(run->Output) : std::string_view{};
  return fail(fmt::format("{}: {}: {}", name, why, out));
}

const Error errNothingChanged("");

namespace {

// Sharing off everywhere, then the cable back on DHCP: Windows gave it an
// address of its own for sharing (192.168.137.1), which switching off
// leaves in place. Says what failed; true when both are done.
bool stopSharing(const Iface& i) {
  if (Status off = runSharing(i, false); !off) {
    sayln("ERROR: could not stop Internet sharing:", off.error());
    return false;
  }
  if (Status dhcp = restore(i); !dhcp) {
    sayln("ERROR: could not restore the network settings:", dhcp.error());
    return false;
  }
  return true;
}

}  // namespace

// Noted before it is switched on, forgotten once it is off again: a run
// that is killed meanwhile leaves the note for the next start, and so does
// an undo that fails.
Result<Undo> shareInternet(const Iface& i) {
  if (Status noted = noteChange(Change::Sharing, i); !noted) return fail(noted.error());
  if (Status on = runSharing(i, true); !on) {
    // A failure part-way (the public side shared, the script ended at its
    // limit) leaves sharing half on.
    if (on.error().is(errNothingChanged) || stopSharing(i)) forgetChange(Change::Sharing, i);
    return fail(on.error());
  }
  return Undo([i] {
    if (stopSharing(i)) forgetChange(Change::Sharing, i);
  });
}

std::string shareClient() { return shareClientInArp(arpTable()); }
