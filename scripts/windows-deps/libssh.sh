#!/usr/bin/env bash
# Builds a static libssh for Windows (x86-64, libgcrypt backend, zlib) from
# Debian's own source package into build/windows-deps/prefix. Does nothing
# when that build is already there. The server part stays in: the message
# callback, forwarded-channel accessors and keepalive that a client needs for
# remote forwarding live in its server.c.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
deps=$repo/build/windows-deps
prefix=$deps/prefix
[ -f "$prefix/lib/libssh.a" ] && [ -f "$prefix/include/libssh/libssh.h" ] && exit 0

# A private package list with the main suite's sources, so that the system's
# own lists and sources stay untouched.
apt_dir=$(mktemp -d)
trap 'rm -rf "$apt_dir"' EXIT
mkdir -p "$apt_dir/lists/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
  "http://deb.debian.org/debian bookworm main" >"$apt_dir/sources.list"
apt_opts=(
  -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
  -o "Dir::Etc::sourceparts=-"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "APT::Sandbox::User=root"
)
apt-get "${apt_opts[@]}" update -qq

mkdir -p "$deps/src"
cd "$deps/src"
rm -rf libssh-*/
apt-get "${apt_opts[@]}" source -qq libssh >/dev/null
source_dir=$(find "$deps/src" -maxdepth 1 -type d -name 'libssh-*' | head -n1)

build=$deps/build-libssh
rm -rf "$build"
cmake -S "$source_dir" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-posix.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF \
  -DWITH_GCRYPT=ON -DWITH_ZLIB=ON \
  -DWITH_SERVER=ON -DWITH_GSSAPI=OFF -DWITH_EXAMPLES=OFF \
  -DWITH_PCAP=OFF -DWITH_NACL=OFF -DWITH_SYMBOL_VERSIONING=OFF \
  -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF \
  -DGCRYPT_ROOT_DIR=/usr/x86_64-w64-mingw32 >/dev/null
cmake --build "$build" -j2 >/dev/null
cmake --install "$build" >/dev/null
