#include "crypto_init.h"

#include <gcrypt.h>

#include <mutex>

void cryptoInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    // Secure memory keeps key material out of swap where the system allows
    // locking; where it does not (Windows), stay quiet rather than warn.
    gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
    gcry_control(GCRYCTL_INIT_SECMEM, 32768, 0);
    // A fixed pool that runs dry aborts the process; let it grow instead.
    gcry_control(GCRYCTL_AUTO_EXPAND_SECMEM, 32768);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

void randomBytes(void* buf, size_t n) {
  cryptoInit();
  gcry_randomize(buf, n, GCRY_STRONG_RANDOM);
}
