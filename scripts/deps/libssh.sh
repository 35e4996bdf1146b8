#!/usr/bin/env bash
# Builds a static libssh (libgcrypt backend, zlib) for the target named by
# the first argument (windows, the default, or linux) from Debian's trixie
# source package, unpatched (the newest revision the machine's mirror serves,
# security fixes included), into build/<target>-deps/libssh. Does nothing
# when that revision is built already. Bookworm's 0.10 offers a forwarded
# channel a 32,000-byte window, so a relay 100 ms away could send at most
# 320 KB/s down one forward; 0.11 offers 2 MiB, as OpenSSH does. It tops
# the window up once half of it is used (ssh: once three packets are), so
# one forward from a relay 100 ms away takes about 10 MB/s where ssh -N -R
# takes 19 (tunnel_bench's wan mode): above the field's usual uplinks, and
# libssh has no public setting for it.
#
# libgcrypt is Debian 12's own (libgcrypt20-dev, libgcrypt-mingw-w64-dev).
# The server part stays in: the message callback, forwarded-channel
# accessors and keepalive that a client needs for remote forwarding live in
# its server.c.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps/common.bash "${1:-windows}"

build_libssh() {
  local options=()
  # The static archives, named outright: a search there finds the DLLs'
  # import libraries first.
  [ "$target" = linux ] || options=(
    -DGCRYPT_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include
    -DGCRYPT_LIBRARY=/usr/x86_64-w64-mingw32/lib/libgcrypt.a
    -DGCRYPT_ERROR_LIBRARY=/usr/x86_64-w64-mingw32/lib/libgpg-error.a
  )
  target_build libssh "$1" \
    -DWITH_GCRYPT=ON -DWITH_ZLIB=ON \
    -DWITH_SERVER=ON -DWITH_GSSAPI=OFF -DWITH_EXAMPLES=OFF \
    -DWITH_PCAP=OFF -DWITH_NACL=OFF -DWITH_SYMBOL_VERSIONING=OFF \
    -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF "${options[@]}"
}
provide libssh trixie build_libssh
