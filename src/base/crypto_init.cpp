#include "base/crypto_init.h"

#include <gcrypt.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
void quietLog(void*, int level, const char* format, va_list args) {
  if (level >= GCRY_LOG_ERROR) std::vfprintf(stderr, format, args);
}
}  // namespace

void cryptoInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libgcrypt's Windows entropy gatherer reports at info level on stderr
    // (a hint about disk statistics) that means nothing to the person here.
    gcry_set_log_handler(quietLog, nullptr);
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
