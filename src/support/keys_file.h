#pragma once
// The relay user's authorized-keys file as this tool edits it: the lines it
// wrote (one per access code) are recognised by their comment; every other
// byte of the file is carried through unchanged.
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/site.h"

// What the relay holds of one issued code: never the code itself.
struct IssuedKey {
  int64_t machine = 0;
  time_t issued = 0;
  time_t expires = 0;
  std::string key;  // "ssh-ed25519 AAAA..."
  std::string note;
};

// The authorized-keys line confining `key` to its machine's relay ports,
// bound to `bind`, until `expires`.
std::string keyLine(const IssuedKey& k, const std::string& bind);

// One line of ours parsed back, or nullopt for any other line.
std::optional<IssuedKey> parseKeyLine(std::string_view line);

// "SHA256:..." as ssh-keygen -l prints it; empty when the key does not parse.
std::string fingerprint(const std::string& key);

// The file's text cut into lines, each with its own line end (the last one
// possibly without).
class KeysText {
 public:
  explicit KeysText(std::string_view text);
  std::string text() const;

  std::vector<IssuedKey> issued() const;
  void add(const std::string& line);
  // Drops the lines of ours for which `match` holds; returns how many.
  size_t remove(const std::function<bool(const IssuedKey&)>& match);
  size_t pruneExpired(time_t now) {
    return remove([now](const IssuedKey& k) { return k.expires <= now; });
  }

 private:
  std::vector<std::string> lines_;
};

// Marks errors the operator must fix before anything changes (exit status
// 2); its own text is empty.
extern const Error badKeysFile;

// Runs `change` on the file's text under an exclusive lock and puts the
// result in place atomically: a new file beside it, same owner and mode,
// flushed, renamed over. Nothing is written when `change` fails or leaves
// the text as it was.
Status updateKeysFile(const std::string& path, const std::function<Status(KeysText&)>& change);
// The file's text as it is now.
Result<KeysText> readKeysFile(const std::string& path);
