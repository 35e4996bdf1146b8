#include "tunnel/rescuecode/code.h"

#include <gtest/gtest.h>

#include <string>

namespace rescuecode {
namespace {

constexpr std::string_view kBadLength = "the access code should have 20 characters";
constexpr std::string_view kBadChar = "the access code contains an invalid character";

std::string hex(const std::array<uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) s += {kDigits[b >> 4], kDigits[b & 15]};
  return s;
}

struct NormalizeCase {
  std::string_view name;
  std::string typed;
  std::string_view want;  // the code, or the error text
  bool ok;
};

// 19 and 18 alphabet characters, to be completed by one character under test.
const std::string kC19 = "ABCDEFGHJKLMNPQRSTU";
const std::string kC18 = "ABCDEFGHJKLMNPQRST";

TEST(Normalize, TypedForms) {
  const NormalizeCase cases[] = {
      {"plain", "ABCDEFGHJKLMNPQRSTUV", "ABCDEFGHJKLMNPQRSTUV", true},
      {"lower case", "abcdefghjklmnpqrstuv", "ABCDEFGHJKLMNPQRSTUV", true},
      {"hyphen groups", "abcd-efgh-jklm-npqr-stuv", "ABCDEFGHJKLMNPQRSTUV", true},
      {"space groups", "ABCD EFGH JKLM NPQR STUV", "ABCDEFGHJKLMNPQRSTUV", true},
      {"many separators", " -ab cd--EF gh jklm - npqr stuv- ", "ABCDEFGHJKLMNPQRSTUV", true},
      {"whole alphabet", "23456789abcdefghjkmn", "23456789ABCDEFGHJKMN", true},
      // U+017F long s upper-cases to S: 21 bytes typed, 20 after.
      {"long s", kC19 + "\u017f", "ABCDEFGHJKLMNPQRSTUS", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Normalize(c.typed);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    const auto again = Normalize(*got);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *got) << "not idempotent";
  }
}

TEST(Normalize, Refusals) {
  const NormalizeCase cases[] = {
      {"empty", "", kBadLength, false},
      {"19 characters", kC19, kBadLength, false},
      {"21 characters", kC19 + "VW", kBadLength, false},
      {"tab groups", "ABCD\tEFGH\tJKLM\tNPQR\tSTUV", kBadLength, false},
      {"dot groups", "ABCD.EFGH.JKLM.NPQR.STUV", kBadLength, false},
      {"no-break space groups", "ABCD\u00a0EFGH\u00a0JKLM\u00a0NPQR\u00a0STUV", kBadLength, false},
      {"tab, 20 bytes", kC19 + "\t", kBadChar, false},
      {"dot, 20 bytes", kC19 + ".", kBadChar, false},
      {"no-break space, 20 bytes", kC18 + "\u00a0", kBadChar, false},
      {"accented E, 21 bytes", kC19 + "\u00c9", kBadLength, false},
      {"accented e, 20 bytes", kC18 + "\u00e9", kBadChar, false},
      {"zero", kC19 + "0", kBadChar, false},
      {"one", kC19 + "1", kBadChar, false},
      {"capital I", kC19 + "I", kBadChar, false},
      {"capital O", kC19 + "O", kBadChar, false},
      {"lower i", kC19 + "i", kBadChar, false},
      {"lower o", kC19 + "o", kBadChar, false},
      // Simple, not full, upper-casing: sharp s stays one letter, not "SS".
      {"sharp s", kC18 + "\u00df", kBadChar, false},
      // Dotless i upper-cases to the one-byte I, which is then refused.
      {"dotless i", kC19 + "\u0131", kBadChar, false},
      {"Kelvin sign", "ABCDEFGHJKLMNPQRS\u212a", kBadChar, false},
      {"fullwidth a", "ABCDEFGHJKLMNPQRS\uff41", kBadChar, false},
      // A broken byte becomes the three-byte U+FFFD before the length count.
      {"broken byte, 18 bytes typed", "ABCDEFGHJKLMNPQRS\xff", kBadChar, false},
      {"broken byte, 20 bytes typed", kC19 + "\xff", kBadLength, false},
      // Separators go byte by byte first, so C3 - A9 joins into one letter.
      {"hyphen inside a letter", kC18 + "\xc3-\xa9", kBadChar, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Normalize(c.typed);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// RFC 8032 section 7.1, tests 1 and 2.
TEST(Ed25519PublicKey, MatchesRfc8032) {
  const std::pair<std::array<uint8_t, 32>, std::string_view> vectors[] = {
      {{0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
        0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
        0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60},
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {{0x4c, 0xcd, 0x08, 0x9b, 0x28, 0xff, 0x96, 0xda, 0x9d, 0xb6, 0xc3,
        0x46, 0xec, 0x11, 0x4e, 0x0f, 0x5b, 0x8a, 0x31, 0x9f, 0x35, 0xab,
        0xa6, 0x24, 0xda, 0x8c, 0xf6, 0xed, 0x4f, 0xb8, 0xa6, 0xfb},
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
  };
  for (const auto& [seed, want] : vectors) {
    const auto got = ed25519PublicKey(seed);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(hex(*got), want);
  }
}

// Expected values computed with python3-nacl:
//   seed = hashlib.sha256(b"tolvaris-rescue-v1:" + code).digest()
//   SigningKey(seed).verify_key.encode().hex()
// The third code's seed starts with a zero byte, which a conversion through
// a big integer would lose.
TEST(DeriveKey, MatchesAnIndependentImplementation) {
  struct Case {
    std::string_view code, seed, publicKey;
  };
  const Case cases[] = {
      {"ABCDEFGHJKLMNPQRSTUV", "",
       "8715c197d7166a052204729216ed499e371a4f2f0fe199084473dc84dc122a70"},
      {"23456789ABCDEFGHJKLM", "",
       "d2008dc1796431aac94532c281759450af2e76f60ae2ee20c056676d21e0b299"},
      {"5T5G4ALUB9MD8ER865FZ", "00e80ce75b7e9e225de3f13569be1ac13d8a631eb6e8ad4ca1041007a1904f3f",
       "3de7ad2dc92351a3f2273fd94f39686d1012d1022465d328c1628907c920f166"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const auto key = deriveKey(c.code);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    if (!c.seed.empty()) {
      EXPECT_EQ(hex(key->seed), c.seed);
    }
    EXPECT_EQ(hex(key->publicKey), c.publicKey);
  }
}

TEST(DeriveKey, EveryTypedFormGivesTheSameKey) {
  const auto want = deriveKey("ABCDEFGHJKLMNPQRSTUV");
  ASSERT_TRUE(want.has_value());
  const std::string_view forms[] = {
      "abcdefghjklmnpqrstuv",          "ABCD-EFGH-JKLM-NPQR-STUV",      "abcd efgh jklm npqr stuv",
      " aBcD--EfGh jklm - NPQR stuv ", "abcd-efgh-jklm-npqr-\u017ftuv",
  };
  for (std::string_view typed : forms) {
    SCOPED_TRACE(typed);
    const auto key = deriveKey(typed);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(key->seed, want->seed);
    EXPECT_EQ(key->publicKey, want->publicKey);
  }
}

TEST(DeriveKey, ReturnsTheNormalizeErrorUnchanged) {
  for (std::string_view typed : {"", "ABCDEFGHJKLMNPQRSTU0", "ABCD-EFGH"}) {
    const auto key = deriveKey(typed);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), Normalize(typed).error().message());
  }
}

TEST(AccessFor, HoldsTheDerivedKeyOrTheCodeError) {
  const auto access = accessFor("relay.test:8443", "abcd-efgh-jklm-npqr-stuv");
  ASSERT_TRUE(access.has_value()) << access.error().message();
  EXPECT_EQ(access->Relay, "relay.test:8443");
  EXPECT_EQ(access->Key, deriveKey("ABCDEFGHJKLMNPQRSTUV")->seed);
  const auto refused = accessFor("relay.test:8443", "ABCD-EFGH");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kBadLength);
}

// The line of the key above, built with Python's struct and base64.
TEST(PublicKeyLine, IsTheOpenSshWireFormInBase64) {
  const auto key = deriveKey("5T5G4ALUB9MD8ER865FZ");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(publicKeyLine(*key),
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAID3nrS3JI1Gj8ic/2U85aG0QEtECJGXTKMFiiQfJIPFm");
}

}  // namespace
}  // namespace rescuecode
