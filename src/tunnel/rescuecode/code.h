#pragma once
// One-time access codes: their canonical form and the SSH key derived from
// them. A code is a secret: nothing here prints, logs or stores it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/actions.h"
#include "base/error.h"

namespace rescuecode {

// Prefix hashed in front of the normalised code. Where codes are issued the
// same label is used, so it must never change.
inline constexpr std::string_view kDerivationLabel = "tolvaris-rescue-v1:";
static_assert(kDerivationLabel.size() == 19);

inline constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr size_t kCodeLength = 20;

// The typed code without "-" and " ", upper-cased (Unicode simple mapping):
// 20 characters of `kAlphabet`, or an error for the person on site.
Result<std::string> Normalize(std::string_view typed);

struct Ed25519Key {
  std::array<uint8_t, 32> seed;  // the RFC 8032 private key
  std::array<uint8_t, 32> publicKey;
};

// The RFC 8032 public key of a 32-byte private key (seed).
Result<std::array<uint8_t, 32>> ed25519PublicKey(const std::array<uint8_t, 32>& seed);

// Normalises the code (its error comes back unchanged) and derives the key
// pair from seed = SHA-256(kDerivationLabel + normalised code).
Result<Ed25519Key> deriveKey(std::string_view typed);

// Support access through `relay` with the key of the typed code; the code's
// error (from Normalize) comes back unchanged.
Result<Access> accessFor(std::string relay, std::string_view typed);

// "ssh-ed25519 AAAA...": the public key as an authorized-keys line.
std::string publicKeyLine(const Ed25519Key& key);

// The unencrypted "openssh-key-v1" PEM text of the key pair, for
// ssh_pki_import_privkey_base64. Holds the secret: wipe it after use.
std::string opensshPrivateKey(const Ed25519Key& key);

}  // namespace rescuecode
