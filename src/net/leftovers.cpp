#include "net/leftovers.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "log/output.h"
#include "net/net.h"
#include "platform/file.h"
#include "platform/signals.h"

namespace {

constexpr const char* kFileName = "tolvaris-rescue-changes.txt";

// What the person can do when the record cannot be written: on Windows it
// lives in ProgramData, not beside the program.
#ifdef _WIN32
constexpr const char* kRecordAdvice =
    "Restart the laptop and run the program again; if this happens again, tell support";
#else
constexpr const char* kRecordAdvice =
    "Copy the program to a folder this computer can write to, such as the Desktop, and run it "
    "from there";
#endif

std::mutex mu;  // guards the file and the path
std::string path;

std::filesystem::path fsPath(const std::string& p) {
  return std::filesystem::path(std::u8string(p.begin(), p.end()));
}

// One line per change: its kind, a tab, the interface name; for a static
// address another tab and the address.
std::string lineOf(Change change, const Iface& iface, const std::string& ip) {
  if (change == Change::Sharing) return "sharing\t" + iface.Name;
  return "static-address\t" + iface.Name + "\t" + ip;
}

// No folder for the record: nothing can have been recorded there.
std::vector<std::string> readLines() {
  std::vector<std::string> lines;
  Result<std::string> file = leftoversPath();
  if (!file) return lines;
  std::ifstream in(fsPath(*file), std::ios::binary);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string failedCall(const char* call, const std::filesystem::path& p, std::error_code ec) {
  auto u8 = p.u8string();
  return fmt::format("{} {}: {}", call, std::string(u8.begin(), u8.end()), ec.message());
}

// Rewrites the file whole, through a new file renamed over the old one, so
// that a cut never leaves half a line; no lines: no file.
Status writeLines(const std::vector<std::string>& lines) {
  std::error_code ec;
  Result<std::string> file = leftoversPath();
  if (!file) return fail(file.error());
  auto target = fsPath(*file);
  if (lines.empty()) {
    if (!std::filesystem::remove(target, ec) && ec) return fail(failedCall("remove", target, ec));
    return {};
  }
  auto fresh = target;
  fresh += ".new";
  {
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    for (const auto& l : lines) out << l << '\n';
    out.close();
    if (!out) {
      ec.assign(errno ? errno : EIO, std::generic_category());
      std::error_code ignored;
      std::filesystem::remove(fresh, ignored);
      return fail(failedCall("write", fresh, ec));
    }
  }
  std::filesystem::rename(fresh, target, ec);
  if (ec) return fail(failedCall("rename", fresh, ec));
  return {};
}

}  // namespace

Result<std::string> leftoversPath() {
  if (path.empty()) {
    Result<std::string> folder = machineStateFolder();
    if (!folder) return fail(folder.error());
    path = joinPath(*folder, kFileName);
  }
  return path;
}

void setLeftoversPath(const std::string& p) {
  std::lock_guard lock(mu);
  path = p;
}

Status noteChange(Change change, const Iface& iface, const std::string& ip) {
  std::lock_guard lock(mu);
  auto lines = readLines();
  lines.push_back(lineOf(change, iface, ip));
  if (Status written = writeLines(lines); !written)
    return fail(
        "the network settings were left unchanged, because the program cannot keep its record "
        "of them (" +
        written.error().message() + "). " + kRecordAdvice);
  holdSessionEnd(true);
  return {};
}

void forgetChange(Change change, const Iface& iface, const std::string& ip) {
  std::lock_guard lock(mu);
  auto lines = readLines();
  std::erase(lines, lineOf(change, iface, ip));
  // A record left behind only means the next start undoes it once more.
  (void)writeLines(lines);
  holdSessionEnd(!lines.empty());
}

void undoLeftovers() {
  std::lock_guard lock(mu);
  auto lines = readLines();
  if (lines.empty()) return;
  sayln("An earlier run ended without undoing its network changes. Undoing them now.");
  std::vector<std::string> kept;
  // The newest change first, as the undo steps of a run go.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto tab = it->find('\t');
    if (tab == std::string::npos) continue;
    std::string kind = it->substr(0, tab);
    std::string rest = it->substr(tab + 1), ip;
    if (auto tab2 = rest.find('\t'); tab2 != std::string::npos) {
      ip = rest.substr(tab2 + 1);
      rest.resize(tab2);
    }
    Iface iface{.Name = rest, .Service = ""};
    Status undone;
    if (kind == "sharing") {
      say("Stopping Internet sharing on %s...\n", iface.Name);
      undone = runSharing(iface, false);
      // Sharing left the cable on an address of its own.
      if (undone) undone = restore(iface);
    } else if (kind == "static-address") {
      say("Restoring the network settings of %s...\n", iface.Name);
      undone = restoreLeftover(iface, ip);
    } else {
      continue;
    }
    if (!undone) {
      sayln("ERROR: could not undo it:", undone.error());
      kept.insert(kept.begin(), *it);
    }
  }
  (void)writeLines(kept);
  holdSessionEnd(!kept.empty());
}
