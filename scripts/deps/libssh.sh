#!/usr/bin/env bash
# Builds a static libssh for 64-bit Windows (libgcrypt backend, zlib) from
# Debian's own source package (the newest revision served, security fixes
# included) into build/windows-deps/prefix. Does nothing when that revision
# is built already. The server part stays in: the message
# callback, forwarded-channel accessors and keepalive that a client needs for
# remote forwarding live in its server.c.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/windows-deps/common.bash

# Rebuilt when Debian serves a newer revision than the one built.
stamp=$prefix/.libssh-built
src=$(debian_source libssh)
[ "$(cat "$stamp" 2>/dev/null)" = "$(basename "$src")" ] && exit 0
cross_build libssh "$src" \
  -DWITH_GCRYPT=ON -DWITH_ZLIB=ON \
  -DWITH_SERVER=ON -DWITH_GSSAPI=OFF -DWITH_EXAMPLES=OFF \
  -DWITH_PCAP=OFF -DWITH_NACL=OFF -DWITH_SYMBOL_VERSIONING=OFF \
  -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF \
  -DGCRYPT_ROOT_DIR=/usr/x86_64-w64-mingw32
basename "$src" >"$stamp"
