// The keys file as tolvaris-support changes it: foreign bytes kept, lines
// of ours recognised, concurrent and interrupted changes, and the code
// shown once.
#include "support/keys_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/defer.h"
#include "support/cli.h"
#include "tunnel/rescuecode/code.h"

namespace fs = std::filesystem;

namespace {

const std::string kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKLm4ocdQkwMdu9GiQHkU+nsBcL5HPnAkIwmcJiv4FLC";
const SupportOptions kOptions{"rescue", "127.0.0.1"};

IssuedKey issued(int64_t machine, time_t expires, std::string note = "") {
  return {machine, 1'800'000'000, expires, kKey, std::move(note)};
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\/])"), R"(\$&)");
}

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "keys_file_test.XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Foreign text a keys file may hold, each kept byte for byte.
const std::vector<std::pair<const char*, std::string>> kForeign = {
    {"empty", ""},
    {"plain", "ssh-ed25519 AAAAforeign alice@desk\n"},
    {"crlf and comments", "# operators\r\nssh-rsa AAAAB3 bob\r\n\r\n# end\r\n"},
    {"no final newline", "ssh-ed25519 AAAAforeign alice@desk\n# last, unterminated"},
    {"only unterminated", "ssh-rsa AAAAB3 carol"},
    {"blank lines and spaces", "\n\n   \n\tcommand=\"x\" ssh-ed25519 AAAAz y\n"},
    // Looks like ours but was edited by hand: not ours, never removed.
    {"edited line of ours", "restrict,port-forwarding,expiry-time=\"20000101000000Z\" " + kKey +
                                " tolvaris-support machine=7 issued=yesterday\n"},
};

TEST(KeysText, ForeignBytesSurviveAddAndRemove) {
  for (const auto& [name, foreign] : kForeign) {
    SCOPED_TRACE(name);
    KeysText keys(foreign);
    keys.add(keyLine(issued(7, 1'900'000'000), "127.0.0.1"));
    keys.add(keyLine(issued(8, 1'900'000'000), "127.0.0.1"));
    const std::string added = keys.text();
    EXPECT_EQ(added.substr(0, foreign.size()), foreign);
    EXPECT_EQ(keys.issued().size(), 2u);
    // Remove in either order: the foreign text comes back exactly.
    for (int64_t first : {7, 8}) {
      KeysText again(added);
      EXPECT_EQ(again.remove([&](const IssuedKey& k) { return k.machine == first; }), 1u);
      EXPECT_EQ(again.remove([](const IssuedKey&) { return true; }), 1u);
      EXPECT_EQ(again.text(), foreign) << "removing " << first << " first";
    }
  }
}

TEST(KeysText, PruneDropsOnlyExpiredLinesOfOurs) {
  const std::string foreign = "ssh-rsa AAAAB3 bob\r\n";
  KeysText keys(foreign);
  keys.add(keyLine(issued(3, 1000), "127.0.0.1"));
  keys.add(keyLine(issued(4, 5000, "still good"), "127.0.0.1"));
  EXPECT_EQ(keys.pruneExpired(2000), 1u);
  ASSERT_EQ(keys.issued().size(), 1u);
  EXPECT_EQ(keys.issued()[0].machine, 4);
  EXPECT_EQ(keys.text().substr(0, foreign.size()), foreign);
}

TEST(KeyLine, ConfinesTheKeyAndParsesBack) {
  const IssuedKey k = issued(26, 1'900'000'123, "ticket 4711 – Müller");
  const std::string line = keyLine(k, "127.0.0.1");
  EXPECT_EQ(line.substr(0, line.find(' ')),
            "restrict,port-forwarding,permitlisten=\"127.0.0.1:20260\","
            "permitlisten=\"127.0.0.1:20261\",permitlisten=\"127.0.0.1:20262\","
            "permitlisten=\"127.0.0.1:20263\",expiry-time=\"20300317174843Z\"");
  auto back = parseKeyLine(line + "\r\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->machine, 26);
  EXPECT_EQ(back->expires, k.expires);
  EXPECT_EQ(back->issued, k.issued);
  EXPECT_EQ(back->key, kKey);
  EXPECT_EQ(back->note, k.note);
  EXPECT_EQ(fingerprint(kKey), "SHA256:FumGPT72I1KbyKm/6dLPqR9naF4vtqKqp1BmdgJ146M");
}

class KeysFileTest : public testing::Test {
 protected:
  void SetUp() override { writeFile(file_, foreign_); }

  int run(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {"--keys", file_.string(), "--audit", audit_.string()});
    std::ostringstream o, e;
    int rc = runSupport(args, kOptions, o, e);
    if (out) *out = o.str();
    return rc;
  }

  TempDir dir_, logDir_;
  fs::path file_ = dir_ / "authorized_keys";
  fs::path audit_ = logDir_ / "audit.log";
  const std::string foreign_ = "# keep me\r\nssh-rsa AAAAB3 bob\r\nno final newline";
};

TEST_F(KeysFileTest, BadInputChangesNothing) {
  const std::vector<std::vector<std::string>> bad = {
      {"issue", "0"},
      {"issue", "51"},
      {"issue", "-1"},
      {"issue", "7x"},
      {"issue", "+7"},
      {"issue", " 7"},
      {"issue", "07"},
      {"issue", "7.0"},
      {"issue", "99999999999999999999"},
      {"issue"},
      {"issue", "7", "--hours", "0"},
      {"issue", "7", "--hours", "73"},
      {"issue", "7", "--hours", "nan"},
      {"issue", "7", "--hours", "0x10"},
      {"issue", "7", "--hours", " 5"},
      {"issue", "7", "--hours", "4e1"},
      {"issue", "7", "--hours", "+5"},
      {"issue", "7", "--hours", "5."},
      {"issue", "7", "--hours", ".5"},
      {"issue", "7", "--note", "two\nlines"},
      {"issue", "7", "--bogus"},
      {"revoke", "99"},
      {"revoke", "nonsense"},
      {"frobnicate"},
      {},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(run(args), kExitUsage);
    EXPECT_EQ(readFile(file_), foreign_);
  }
  std::ostringstream o, e;
  EXPECT_EQ(runSupport({"--keys", (dir_ / "missing").string(), "issue", "7"}, kOptions, o, e),
            kExitUsage);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_EQ(o.str(), "");
}

// Every change to the codes is in the audit log with its operator, key
// and note, also once the code is long gone; never the code itself.
TEST_F(KeysFileTest, AuditLogRecordsIssueRevokeAndPrune) {
  ::setenv("SUDO_USER", "alice", 1);
  Defer unset([] { ::unsetenv("SUDO_USER"); });
  KeysText old(foreign_);
  old.add(keyLine(issued(5, std::time(nullptr) - 10, "old ticket"), "127.0.0.1"));
  writeFile(file_, old.text());
  std::string out;
  ASSERT_EQ(run({"issue", "7", "--note", "ticket 12"}, &out), 0);
  const std::string code = out.substr(0, out.find('\n'));
  const std::string key = fingerprint(KeysText(readFile(file_)).issued()[0].key);
  ASSERT_EQ(run({"revoke", "7"}), 0);

  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
  const std::string audit = readFile(audit_);
  EXPECT_TRUE(std::regex_match(
      audit, std::regex(stamp + " prune machine=5 operator=alice key=SHA256:\\S+ expires=" + stamp +
                        " note=old ticket\n" + stamp + " issue machine=7 operator=alice key=" +
                        literal(key) + " expires=" + stamp + " note=ticket 12\n" + stamp +
                        " revoke machine=7 operator=alice key=" + literal(key) +
                        " expires=" + stamp + " note=ticket 12\n")))
      << audit;
  std::string plain = code;
  std::erase(plain, '-');
  EXPECT_EQ(audit.find(plain.substr(0, 8)), std::string::npos) << "a code in the audit log";

  std::string history;
  ASSERT_EQ(run({"history", "7"}, &history), 0);
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 2) << history;
  EXPECT_EQ(history.find("machine=5"), std::string::npos);
}

// A change the audit log cannot take is not made.
TEST_F(KeysFileTest, NoChangeWithoutItsAuditLine) {
  std::vector<std::string> args = {"--audit", (logDir_ / "missing" / "audit.log").string(), "issue",
                                   "7"};
  EXPECT_EQ(run(args), kExitFailed);
  EXPECT_EQ(readFile(file_), foreign_);
}

TEST_F(KeysFileTest, PlainDecimalsAreTaken) {
  for (const char* hours : {"1", "0.5", "72", "1.25"}) {
    SCOPED_TRACE(hours);
    EXPECT_EQ(run({"issue", "50", "--hours", hours}), 0);
  }
  EXPECT_EQ(KeysText(readFile(file_)).issued().size(), 4u);
}

// A keys file that is a link: the target is rewritten and the link kept.
TEST_F(KeysFileTest, LinkedFileIsRewrittenThroughTheLink) {
  const fs::path target = dir_ / "real_keys";
  fs::rename(file_, target);
  fs::create_symlink(target.filename(), file_);
  ASSERT_EQ(run({"issue", "4"}), 0);
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(KeysText(readFile(target)).issued().size(), 1u);
  EXPECT_EQ(readFile(target).substr(0, foreign_.size()), foreign_);
}

// Copies left by a killed change go with the next change.
TEST_F(KeysFileTest, StaleTemporariesAreRemovedByTheNextChange) {
  const fs::path stale = dir_ / "authorized_keys.tmp-AbC123";
  const fs::path other = dir_ / "notes.tmp-AbC123";
  writeFile(stale, "half a change");
  writeFile(other, "not ours");
  ASSERT_EQ(run({"issue", "5"}), 0);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(other));
}

// Notes from a file edited by hand reach the terminal escaped.
TEST_F(KeysFileTest, ListEscapesControlCharactersInNotes) {
  KeysText keys(foreign_);
  keys.add(keyLine(issued(5, std::time(nullptr) + 3600, "ticket\x1b[2J"), "127.0.0.1"));
  writeFile(file_, keys.text());
  std::string listed;
  ASSERT_EQ(run({"list"}, &listed), 0);
  EXPECT_NE(listed.find("ticket\\x1b[2J"), std::string::npos) << listed;
  EXPECT_EQ(listed.find('\x1b'), std::string::npos);
}

TEST_F(KeysFileTest, CodeIsShownOnceAndEveryTypedFormDerivesTheInstalledKey) {
  std::string out;
  ASSERT_EQ(run({"issue", "7", "--note", "ticket 12"}, &out), 0);
  const std::string shown = out.substr(0, out.find('\n'));
  ASSERT_TRUE(std::regex_match(shown, std::regex("([2-9A-HJ-NP-Z]{4}-){4}[2-9A-HJ-NP-Z]{4}")))
      << shown;
  const std::string rest = out.substr(shown.size());
  auto installed = KeysText(readFile(file_)).issued();
  ASSERT_EQ(installed.size(), 1u);

  std::string plain = shown;
  std::erase(plain, '-');
  std::string lower = shown, spaced = shown;
  for (char& c : lower) c = char(std::tolower(c));
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  for (const std::string& typed : {shown, plain, lower, spaced, " " + lower + " "}) {
    auto key = rescuecode::deriveKey(typed);
    ASSERT_TRUE(key) << typed;
    EXPECT_EQ(rescuecode::publicKeyLine(*key), installed[0].key) << typed;
  }

  std::string listed;
  ASSERT_EQ(run({"list"}, &listed), 0);
  EXPECT_NE(listed.find("ticket 12"), std::string::npos);
  for (const std::string& where : {rest, readFile(file_), listed}) {
    for (const std::string& form : {shown, plain, lower, plain.substr(0, 8), plain.substr(12)})
      EXPECT_EQ(where.find(form), std::string::npos) << form << " in\n" << where;
  }
}

TEST_F(KeysFileTest, RevokeByMachineAndFingerprintKeepsForeignBytes) {
  ASSERT_EQ(run({"issue", "7"}), 0);
  ASSERT_EQ(run({"issue", "8"}), 0);
  ASSERT_EQ(run({"issue", "8"}), 0);
  auto keys = KeysText(readFile(file_)).issued();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(run({"revoke", fingerprint(keys[0].key)}), 0);
  EXPECT_EQ(run({"revoke", fingerprint(keys[0].key)}), kExitFailed);
  EXPECT_EQ(run({"revoke", "8"}), 0);
  EXPECT_EQ(run({"revoke", "8"}), kExitFailed);
  EXPECT_EQ(readFile(file_), foreign_);
}

TEST_F(KeysFileTest, IssuePrunesExpiredLinesOfOurs) {
  KeysText keys(foreign_);
  keys.add(keyLine(issued(5, std::time(nullptr) - 10), "127.0.0.1"));
  writeFile(file_, keys.text());
  ASSERT_EQ(run({"issue", "6"}), 0);
  auto left = KeysText(readFile(file_)).issued();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].machine, 6);
  EXPECT_EQ(readFile(file_).substr(0, foreign_.size()), foreign_);
}

TEST_F(KeysFileTest, OwnerAndModeAreKept) {
  ASSERT_EQ(::chown(file_.c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  ASSERT_EQ(run({"issue", "9"}), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(KeysText(readFile(file_)).issued().size(), 1u);
  // No copies left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), {}), 1);
}

TEST_F(KeysFileTest, ConcurrentIssuesKeepEveryLine) {
  ASSERT_EQ(run({"issue", "1"}), 0);
  const std::string before = readFile(file_);
  std::vector<std::thread> runs;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 20; ++i)
    runs.emplace_back([&, i] { ok += run({"issue", std::to_string(10 + i)}) == 0; });
  for (auto& t : runs) t.join();
  EXPECT_EQ(ok, 20);
  const std::string after = readFile(file_);
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(KeysText(after).issued().size(), 21u);
}

// A change killed at any moment leaves the old file or the new one.
TEST_F(KeysFileTest, KilledChangeLeavesOldOrNewFile) {
  std::string big = foreign_;
  for (int i = 0; i < 3000; ++i)
    big += "\n# padding line " + std::to_string(i) + " for a slower write";
  writeFile(file_, big);
  for (int round = 0; round < 20; ++round) {
    const std::string before = readFile(file_);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        std::ostringstream o, e;
        runSupport({"--keys", file_.string(), "issue", "3"}, kOptions, o, e);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 1500 * round));  // kill mid-way
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string after = readFile(file_);
    ASSERT_EQ(after.substr(0, big.size()), big);
    KeysText keys(after);
    EXPECT_EQ(keys.text(), after);
    // Whole lines of ours only after the foreign text.
    std::string tail = after.substr(big.size());
    size_t lines = std::count(tail.begin(), tail.end(), '\n');
    EXPECT_EQ(keys.issued().size(), lines);
    EXPECT_TRUE(tail.empty() || !tail.ends_with('\n')) << "ours joined to an unterminated file";
    // Leftover copies of a killed change do not count as the file.
    for (const auto& e : fs::directory_iterator(file_.parent_path()))
      if (e.path() != file_) fs::remove(e.path());
  }
}

}  // namespace
