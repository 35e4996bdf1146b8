// The OpenSSH encodings of the derived key: the public key's wire form and
// the "openssh-key-v1" private key container.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "tunnel/rescuecode/code.h"

namespace rescuecode {
namespace {

constexpr std::string_view kKeyType = "ssh-ed25519";

std::string base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = 0;
    const size_t n = std::min<size_t>(3, in.size() - i);
    for (size_t j = 0; j < 3; ++j) v = (v << 8) | (j < n ? static_cast<uint8_t>(in[i + j]) : 0);
    for (size_t j = 0; j < 4; ++j) out += j <= n ? kDigits[(v >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

// SSH wire encoding (RFC 4251): big-endian uint32, and strings prefixed by
// their length.
void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

std::string_view bytes(const std::array<uint8_t, 32>& a) {
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}

std::string publicBlob(const Ed25519Key& key) {
  std::string blob;
  putString(blob, kKeyType);
  putString(blob, bytes(key.publicKey));
  return blob;
}

// The part that a passphrase would encrypt; with cipher "none" it is padded
// to the 8-byte block size with the bytes 1, 2, 3, ...
std::string privateSection(const Ed25519Key& key) {
  // The two equal check words only let a reader detect a wrong passphrase;
  // taking them from the public key keeps the output a function of the key.
  uint32_t check = 0;
  for (int i = 0; i < 4; ++i) check = (check << 8) | key.publicKey[i];
  std::string s;
  putU32(s, check);
  putU32(s, check);
  putString(s, kKeyType);
  putString(s, bytes(key.publicKey));
  putString(s, std::string(bytes(key.seed)) + std::string(bytes(key.publicKey)));
  putString(s, "");  // comment
  for (char pad = 1; s.size() % 8 != 0; ++pad) s += pad;
  return s;
}

}  // namespace

std::string publicKeyLine(const Ed25519Key& key) {
  return std::string(kKeyType) + " " + base64(publicBlob(key));
}

std::string opensshPrivateKey(const Ed25519Key& key) {
  std::string blob("openssh-key-v1", 15);  // with its terminating zero byte
  putString(blob, "none");                 // cipher
  putString(blob, "none");                 // key derivation
  putString(blob, "");                     // key derivation options
  putU32(blob, 1);                         // number of keys
  putString(blob, publicBlob(key));
  putString(blob, privateSection(key));
  const std::string text = base64(blob);
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < text.size(); i += 70) pem += text.substr(i, 70) + "\n";
  return pem + "-----END OPENSSH PRIVATE KEY-----\n";
}

}  // namespace rescuecode
