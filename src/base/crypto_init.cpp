#include "base/crypto_init.h"

#include <gcrypt.h>

#ifdef _WIN32
#include <windows.h>
// clang-format off
#include <bcrypt.h>
// clang-format on
#else
#include <sys/random.h>

#include <cerrno>
#endif

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
void quietLog(void*, int level, const char* format, va_list args) {
  if (level >= GCRY_LOG_ERROR) std::vfprintf(stderr, format, args);
}

// libgcrypt's Windows entropy gatherer reports at info level on stderr (a
// hint about disk statistics) that means nothing to the person here. Newer
// libgcrypt deprecates the handler in favour of libgpg-error's log stream,
// but still honours it, and it filters libgcrypt's messages alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void quietenLog() { gcry_set_log_handler(quietLog, nullptr); }
#pragma GCC diagnostic pop

// libssh pads every packet with random bytes from libgcrypt. Its standard
// generator mixes its whole pool with SHA-1 on each draw (20 us for 16
// bytes here); the system source on Linux (getrandom) takes 1.4 us and the
// DRBG 2 us. On Windows the system source is the slow entropy gatherer on
// every draw, so the DRBG it is there. The choice only counts before
// libgcrypt is initialised, which libssh does in a library constructor:
// this runs before every constructor.
void chooseGenerator() {
#ifdef _WIN32
  gcry_control(GCRYCTL_SET_PREFERRED_RNG_TYPE, GCRY_RNG_TYPE_FIPS);
#else
  gcry_control(GCRYCTL_SET_PREFERRED_RNG_TYPE, GCRY_RNG_TYPE_SYSTEM);
#endif
}

#ifdef _WIN32
// libssh is linked in statically here: the highest priority runs first.
[[gnu::constructor(101)]] void chooseGeneratorFirst() { chooseGenerator(); }
#else
// Shared libraries' constructors run before the program's; pre-init
// functions of the program run before both.
[[gnu::section(".preinit_array"), gnu::used]] void (*const kChooseGenerator)() = chooseGenerator;
#endif
}  // namespace

void cryptoInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    quietenLog();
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

// The system's generator: it is seeded already, where libgcrypt's first draw
// on Windows gathers its own entropy, which reads the performance counters
// and takes seconds on some machines before the page can be served.
void randomBytes(void* buf, size_t n) {
#ifdef _WIN32
  if (BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0)
    return;
#else
  auto* out = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out += got;
    n -= static_cast<size_t>(got);
  }
  if (n == 0) return;
  buf = out;
#endif
  // The system generator failed: libgcrypt's own source still serves.
  cryptoInit();
  gcry_randomize(buf, n, GCRY_STRONG_RANDOM);
}
