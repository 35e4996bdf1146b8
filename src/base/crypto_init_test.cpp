#include "base/crypto_init.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

namespace {

// Chosen before libgcrypt starts; its standard pool here would mean that
// libssh's padding of every packet mixes the pool with SHA-1 again.
TEST(CryptoInit, LibgcryptDrawsFromTheFastGenerator) {
  cryptoInit();
  unsigned char bytes[16];
  gcry_randomize(bytes, sizeof bytes, GCRY_STRONG_RANDOM);
  int type = 0;
  gcry_control(GCRYCTL_GET_CURRENT_RNG_TYPE, &type);
#ifdef _WIN32
  EXPECT_EQ(type, GCRY_RNG_TYPE_FIPS);
#else
  EXPECT_EQ(type, GCRY_RNG_TYPE_SYSTEM);
#endif
}

}  // namespace
