#!/usr/bin/env bash
# Builds a static libssh (libgcrypt backend, zlib) for the target named by
# the first argument (windows, the default, or linux) from Debian's own
# source package (the newest revision served, security fixes included) into
# build/<target>-deps/prefix. Does nothing when that revision is built
# already. The server part stays in: the message callback, forwarded-channel
# accessors and keepalive that a client needs for remote forwarding live in
# its server.c.
#
# One change to how Debian builds it: libssh reads its socket 4 KB at a
# time, each read after a poll() of its own, so a busy tunnel made two
# system calls per 4 KB received. MAX_BUF_SIZE (only the read size and an
# option parser's scratch buffer) is raised to 256 KB, what OpenSSH's ssh
# reads per call.
#
# And three patches, applied to a copy of Debian's tree.
# libssh-channels.patch: libssh offers a forwarded channel a 32,000-byte
# window and tops it up to 1,280,000 bytes, where OpenSSH offers 2 MB (when
# the tunnel thread waits for a core, sshd stops sending once the window is
# used up): both become 2 MB, topped up once three packets' worth is used
# (libssh waited for half, so a relay 100 ms away sent at half the rate it
# sends to ssh), but at most once a millisecond until half is used: a near
# relay sends more than three packets in that time, and read a top-up for
# nearly every turn of the tunnel's loop, twice as many as ssh sends it.
# ssh_flush_windows() sends a top-up held back once the data pauses, so a
# distant relay is not kept from the end of its window for a round trip.
# A read of held channel data topped the window up without counting what
# libssh still held, so a relay faster than the target could fill
# libssh's buffer without end. And received channel data went from the
# decrypted packet through a string of its own (allocated and copied) into
# the channel's buffer (copied again) before the data callback saw it: the
# callback is now offered it from the packet, and only what it leaves is
# buffered (as all of it is behind data still buffered).
#
# libssh-handle-ready.patch: libssh polls its socket before each read,
# though a caller that polls it with its own sockets has just been told it
# is readable. ssh_handle_ready() hands that caller's events to libssh's own
# socket callback, as its poll would: one system call less per read.
#
# libssh-encrypt-in-place.patch: each packet sent was encrypted into a
# buffer of its own (allocated zeroed), copied back and the copy wiped:
# three passes over the packet beside the cipher's own, 6 % of the tunnel
# thread's time in a bulk download. libgcrypt encrypts in place.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps/common.bash "${1:-windows}"

# Rebuilt when Debian serves a newer revision than the one built.
stamp=$prefix/.libssh-built
src=$(debian_source libssh)
[ "$(cat "$stamp" 2>/dev/null)" = "$(basename "$src")" ] && exit 0
patched=$deps/libssh-$target-src
rm -rf "$patched" && cp -a "$src" "$patched"
for p in channels handle-ready encrypt-in-place; do
  patch -d "$patched" -p1 --quiet --forward <"scripts/deps/libssh-$p.patch"
done
scripts/deps/libgcrypt.sh "$target"
# The libgcrypt just built, named outright: the Windows toolchain searches
# only the MinGW root, where a hint to the prefix is not looked at.
target_build libssh "$patched" \
  -DWITH_GCRYPT=ON -DWITH_ZLIB=ON \
  -DWITH_SERVER=ON -DWITH_GSSAPI=OFF -DWITH_EXAMPLES=OFF \
  -DWITH_PCAP=OFF -DWITH_NACL=OFF -DWITH_SYMBOL_VERSIONING=OFF \
  -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF \
  -DCMAKE_C_FLAGS=-DMAX_BUF_SIZE=262144 \
  -DGCRYPT_INCLUDE_DIR="$prefix/include" -DGCRYPT_LIBRARY="$prefix/lib/libgcrypt.a" \
  -DGCRYPT_ERROR_LIBRARY="$prefix/lib/libgpg-error.a"
basename "$src" >"$stamp"
