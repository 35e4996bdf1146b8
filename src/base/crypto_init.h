#pragma once
#include <cstddef>

// Initialises libgcrypt once per process; safe to call from any thread, any
// number of times. Call it before the first libgcrypt use. If something
// else (libssh) has finished the initialisation already, it is left alone.
void cryptoInit();

// Fills buf with n bytes from the system's cryptographic generator
// (BCryptGenRandom, getrandom), libgcrypt's only if that fails.
void randomBytes(void* buf, size_t n);
