// Checks the key encodings against OpenSSH's own ssh-keygen.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tunnel/rescuecode/code.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace rescuecode {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
class SshKeygen : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "ssh-keygen not installed";
    std::string tmpl = (fs::temp_directory_path() / "rescuecode-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Writes the key where ssh-keygen accepts it: owner-only permissions.
  std::string writeKey(const Ed25519Key& key) {
    const std::string path = (dir_ / "id_ed25519").string();
    std::ofstream(path) << opensshPrivateKey(key);
    chmod(path.c_str(), 0600);
    return path;
  }

  // Runs a shell command in the folder; its standard output and exit status.
  std::pair<std::string, int> run(const std::string& command) {
    FILE* p = popen(("cd '" + dir_.string() + "' && " + command + " 2>/dev/null").c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = p ? pclose(p) : -1;
    return {out, status};
  }

  fs::path dir_;
};

TEST_F(SshKeygen, ReadsThePublicKeyFromThePrivateKeyFile) {
  const auto key = deriveKey("5T5G4ALUB9MD8ER865FZ");
  ASSERT_TRUE(key.has_value());
  const auto [out, status] = run("ssh-keygen -y -f " + writeKey(*key));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, publicKeyLine(*key) + "\n");
}

// A signature made with the file verifies only when the seed and the public
// half belong together; the second case proves the check can fail.
TEST_F(SshKeygen, SignaturesVerifyOnlyForAMatchingPair) {
  const auto good = deriveKey("ABCDEFGHJKLMNPQRSTUV");
  ASSERT_TRUE(good.has_value());
  Ed25519Key mismatched = *good;
  mismatched.seed[0] ^= 1;
  for (const auto& [key, valid] : {std::pair{*good, true}, std::pair{mismatched, false}}) {
    SCOPED_TRACE(valid);
    const std::string path = writeKey(key);
    std::ofstream(dir_ / "data") << "some data\n";
    fs::remove(dir_ / "data.sig");
    ASSERT_EQ(run("ssh-keygen -Y sign -n rescue-test -f " + path + " data").second, 0);
    const auto check = run("ssh-keygen -Y check-novalidate -n rescue-test -s data.sig < data");
    EXPECT_EQ(check.second == 0, valid) << check.first;
  }
}
#endif

TEST(OpensshPrivateKey, IsWrappedPemText) {
  const auto key = deriveKey("ABCDEFGHJKLMNPQRSTUV");
  ASSERT_TRUE(key.has_value());
  const std::string pem = opensshPrivateKey(*key);
  EXPECT_TRUE(pem.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA"));
  EXPECT_TRUE(pem.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  size_t longest = 0;
  for (size_t i = 0, j; i < pem.size(); i = j + 1) {
    j = pem.find('\n', i);
    longest = std::max(longest, j - i);
  }
  EXPECT_EQ(longest, 70u);
}

}  // namespace
}  // namespace rescuecode
