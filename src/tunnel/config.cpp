// The relay configuration: the client key from the access code and the
// pinned host key from the build settings.
#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/crypto_init.h"
#include "base/split.h"
#include "platform/sockets.h"
#include "tunnel/rescuecode/code.h"
#include "tunnel/tunnel.h"

namespace {

// Takes ownership of `k`: ssh_key_free runs when its last holder lets go, so callers must not free
// it.
SshKey ownKey(ssh_key k) { return SshKey(k, ssh_key_free); }

// Splits an authorized-keys line into its fields; the options field may
// hold quoted text with spaces.
std::vector<std::string> keyLineFields(std::string_view line) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') quoted = !quoted;
    // Inside quotes a backslash keeps the next character as it is, so \" does not end the quoted
    // text. Quotes and backslashes stay in the field.
    if (c == '\\' && quoted && i + 1 < line.size()) {
      field += c;
      c = line[++i];
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (!field.empty()) fields.push_back(std::move(field));
      // A moved-from string has no guaranteed content, so it is emptied before the next field.
      field.clear();
      continue;
    }
    field += c;
  }
  if (!field.empty()) fields.push_back(std::move(field));
  return fields;
}

// An OpenSSH authorized-keys line: [options] type base64 [comment].
Result<SshKey> parseAuthorizedKey(std::string_view line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
    line.remove_suffix(1);
  auto fields = keyLineFields(line);
  // The type is the first field, or the second after options. A type with nothing behind it is not
  // tried, so "ssh-ed25519" alone ends in "no key found".
  for (size_t i = 0; i + 1 < fields.size() && i < 2; ++i) {
    ssh_keytypes_e type = ssh_key_type_from_name(fields[i].c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) continue;
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(fields[i + 1].c_str(), type, &key) != SSH_OK)
      return fail("invalid " + fields[i] + " key data");
    // The key data names its own type, which may differ from the one in the text. No SshKey owns
    // the key yet, so it is freed by hand.
    if (ssh_key_type(key) != type) {
      ssh_key_free(key);
      return fail("key data does not match the type " + fields[i]);
    }
    return ownKey(key);
  }
  return fail("no key found");
}

Result<SshKey> importSigner(const rescuecode::Ed25519Key& derived) {
  std::string pem = rescuecode::opensshPrivateKey(derived);
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &key);
  // The private key text is overwritten before rc is checked, so the failure path does it too.
  std::fill(pem.begin(), pem.end(), '\0');
  if (rc != SSH_OK) return fail("access key: ssh_pki_import_privkey_base64 failed");
  return ownKey(key);
}

}  // namespace

// Callers may come from several threads: call_once makes later ones wait until the first has
// finished.
void sshInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    cryptoInit();
    socketsInit();
    ssh_init();
  });
}

Result<RelayConfig> relayConfig(const Access& access, const Settings& settings) {
  sshInit();
  auto publicKey = rescuecode::ed25519PublicKey(access.Key);
  if (!publicKey) return fail(publicKey.error());
  rescuecode::Ed25519Key derived{access.Key, *publicKey};
  auto signer = importSigner(derived);
  // Clears this copy of the seed once the signer exists, before either return; access.Key keeps
  // its own.
  std::fill(derived.seed.begin(), derived.seed.end(), 0);
  if (!signer) return fail(signer.error());
  auto hostKey = parseAuthorizedKey(settings.relayHostKey);
  if (!hostKey) return fail(Error::wrap("relay host key: ", hostKey.error()));
  std::vector<std::string> addrs;
  // splitList yields views, so each address is copied into a string that the configuration owns.
  for (std::string_view addr : splitList(access.Relay)) addrs.emplace_back(addr);
  return RelayConfig{
      .Addrs = std::move(addrs),
      .User = settings.relayUser,
      .Signer = *signer,
      .HostKey = *hostKey,
      .Bind = settings.relayBind,
  };
}
