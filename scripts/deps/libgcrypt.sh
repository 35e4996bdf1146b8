#!/usr/bin/env bash
# Builds static libgpg-error and libgcrypt for the target named by the first
# argument (windows, the default, or linux) from Debian's trixie source
# packages (the newest revision served, security fixes included) into
# build/<target>-deps/prefix. Does nothing when those revisions are built
# already.
#
# Why not bookworm's libgcrypt 1.10: on a CPU with VAES and VPCLMULQDQ (Intel
# since 2019, AMD since 2020), 1.11 computes GCM's GHASH on 256-bit registers
# too, not only the AES, and decrypts a 32 KB SSH packet about 1.6 times as
# fast; AES-GCM is what sshd offers first after chacha20-poly1305. 1.11 needs
# libgpg-error 1.49, which comes from trixie too.
#
# Debian's patches are applied but its autoreconf is not run: the tarballs'
# own configure scripts are used (libgpg-error's one patched configure check,
# for closefrom(), only concerns its process spawning, which nothing here
# uses).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps/common.bash "${1:-windows}"

stamp=$prefix/.libgcrypt-built
gpgerror=$(debian_source libgpg-error trixie)
gcrypt=$(debian_source libgcrypt20 trixie)
built="$(basename "$gpgerror") $(basename "$gcrypt")"
[ "$(cat "$stamp" 2>/dev/null)" = "$built" ] && exit 0
autotools_build libgpg-error "$gpgerror" --disable-nls --disable-languages \
  --disable-tests
autotools_build libgcrypt "$gcrypt" --with-libgpg-error-prefix="$prefix"
echo "$built" >"$stamp"
