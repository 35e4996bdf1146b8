#!/usr/bin/env bash
# Builds a static libssh for 64-bit Windows (libgcrypt backend, zlib) from
# Debian's own source package into build/windows-deps/prefix. Does nothing
# when that build is already there. The server part stays in: the message
# callback, forwarded-channel accessors and keepalive that a client needs for
# remote forwarding live in its server.c.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/windows-deps/common.bash

stamp=$prefix/.libssh-built
[ -f "$stamp" ] && exit 0
src=$(debian_source libssh)
cross_build libssh "$src" \
  -DWITH_GCRYPT=ON -DWITH_ZLIB=ON \
  -DWITH_SERVER=ON -DWITH_GSSAPI=OFF -DWITH_EXAMPLES=OFF \
  -DWITH_PCAP=OFF -DWITH_NACL=OFF -DWITH_SYMBOL_VERSIONING=OFF \
  -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF \
  -DGCRYPT_ROOT_DIR=/usr/x86_64-w64-mingw32
basename "$src" >"$stamp"
