#include "tunnel/rescuecode/code.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/crypto_init.h"
#include "base/unicode_case.h"
#include "base/utf8.h"

namespace rescuecode {
namespace {

// Byte-wise, so a separator inside a broken sequence goes too; what is left
// is then decoded, upper-cased and re-encoded character by character.
std::string upperWithoutSeparators(std::string_view typed) {
  std::string kept;
  for (char ch : typed)
    if (ch != '-' && ch != ' ') kept += ch;
  std::string upper;
  for (std::string_view rest = kept; !rest.empty();) {
    const Rune r = decodeRune(rest);
    appendRune(upper, simpleUpper(r.value));
    rest.remove_prefix(r.width);
  }
  return upper;
}

template <typename T, void (*Release)(T)>
struct Releaser {
  void operator()(T p) const { Release(p); }
};
using Sexp = std::unique_ptr<gcry_sexp, Releaser<gcry_sexp_t, gcry_sexp_release>>;
using Ctx = std::unique_ptr<gcry_context, Releaser<gcry_ctx_t, gcry_ctx_release>>;
using Mpi = std::unique_ptr<gcry_mpi, Releaser<gcry_mpi_t, gcry_mpi_release>>;

std::unexpected<Error> gcryptFail(gcry_error_t err) {
  return fail(std::string("Ed25519 key: ") + gcry_strerror(err));
}

}  // namespace

Result<std::string> Normalize(std::string_view typed) {
  std::string code = upperWithoutSeparators(typed);
  if (code.size() != kCodeLength) return fail("the access code should have 20 characters");
  if (code.find_first_not_of(kAlphabet) != std::string::npos)
    return fail("the access code contains an invalid character");
  return code;
}

Result<std::array<uint8_t, 32>> ed25519PublicKey(const std::array<uint8_t, 32>& seed) {
  cryptoInit();
  gcry_sexp_t raw = nullptr;
  gcry_error_t err =
      gcry_sexp_build(&raw, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                      static_cast<int>(seed.size()), seed.data());
  const Sexp priv(raw);
  if (err) return gcryptFail(err);
  gcry_ctx_t rawCtx = nullptr;
  err = gcry_mpi_ec_new(&rawCtx, priv.get(), nullptr);
  const Ctx ctx(rawCtx);
  if (err) return gcryptFail(err);
  // "q@eddsa" computes the point from the hashed seed and encodes it as in
  // RFC 8032: 32 bytes, little-endian y with the sign of x on top.
  const Mpi q(gcry_mpi_ec_get_mpi("q@eddsa", ctx.get(), 1));
  unsigned int bits = 0;
  const void* bytes = q ? gcry_mpi_get_opaque(q.get(), &bits) : nullptr;
  if (!bytes || bits != 256) return fail("Ed25519 key: no public point");
  std::array<uint8_t, 32> pub;
  std::memcpy(pub.data(), bytes, pub.size());
  return pub;
}

Result<Ed25519Key> deriveKey(std::string_view typed) {
  auto code = Normalize(typed);
  if (!code) return fail(code.error());
  cryptoInit();
  std::string input = std::string(kDerivationLabel) + *code;
  Ed25519Key key;
  gcry_md_hash_buffer(GCRY_MD_SHA256, key.seed.data(), input.data(), input.size());
  std::fill(input.begin(), input.end(), '\0');
  std::fill(code->begin(), code->end(), '\0');
  auto pub = ed25519PublicKey(key.seed);
  if (!pub) return fail(pub.error());
  key.publicKey = *pub;
  return key;
}

Result<Access> accessFor(std::string relay, std::string_view typed) {
  auto key = deriveKey(typed);
  if (!key) return fail(key.error());
  Access access{.Relay = std::move(relay), .Key = key->seed};
  std::fill(key->seed.begin(), key->seed.end(), 0);
  return access;
}

}  // namespace rescuecode
