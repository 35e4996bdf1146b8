#!/usr/bin/env bash
# Builds a static libcurl for 64-bit Windows (Schannel TLS, HTTP and HTTPS
# only) from Debian's own curl source package, into build/windows-deps/prefix.
# Does nothing when that build is already there.
set -euo pipefail
cd "$(dirname "$0")/../.."

deps=$PWD/build/windows-deps
prefix=$deps/prefix
stamp=$prefix/.curl-built
[ -f "$stamp" ] && exit 0

# Debian's bookworm sources through a private sources list and list folder,
# so the system's apt configuration and lists stay untouched. The security
# suite serves no sources; the main suite's curl is the one we take.
apt_dir=$deps/apt-curl
mkdir -p "$apt_dir/lists/partial" "$deps/src"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
  "http://deb.debian.org/debian bookworm main" >"$apt_dir/sources.list"
apt_opts=(
  -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
  -o "Dir::Etc::sourceparts=-"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache::pkgcache="
  -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=root"
)

src=$(find "$deps/src" -maxdepth 1 -type d -name 'curl-*' | head -n1)
if [ -z "$src" ]; then
  apt-get -qq "${apt_opts[@]}" update
  (cd "$deps/src" && apt-get -qq "${apt_opts[@]}" source curl >/dev/null)
  src=$(find "$deps/src" -maxdepth 1 -type d -name 'curl-*' | head -n1)
fi
[ -n "$src" ] || { echo "curl.sh: no curl source in $deps/src" >&2; exit 1; }

build=$deps/build-curl
rm -rf "$build"
cmake -S "$src" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-posix.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF \
  -DBUILD_CURL_EXE=OFF \
  -DBUILD_TESTING=OFF \
  -DENABLE_MANUAL=OFF \
  -DHTTP_ONLY=ON \
  -DCURL_USE_SCHANNEL=ON \
  -DCURL_USE_OPENSSL=OFF \
  -DCURL_USE_MBEDTLS=OFF \
  -DCURL_USE_WOLFSSL=OFF \
  -DCURL_USE_BEARSSL=OFF \
  -DCURL_USE_NSS=OFF \
  -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_GSSAPI=OFF \
  -DCURL_USE_LIBPSL=OFF \
  -DUSE_LIBIDN2=OFF \
  -DUSE_WIN32_IDN=OFF \
  -DUSE_NGHTTP2=OFF \
  -DCURL_BROTLI=OFF \
  -DCURL_ZSTD=OFF \
  -DCURL_ZLIB=OFF \
  -DCURL_DISABLE_LDAP=ON \
  -DCURL_DISABLE_LDAPS=ON \
  -DENABLE_UNIX_SOCKETS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON \
  >"$build.log" 2>&1 || { cat "$build.log" >&2; exit 1; }
cmake --build "$build" -j2 >>"$build.log" 2>&1 || { tail -n 50 "$build.log" >&2; exit 1; }
cmake --install "$build" >>"$build.log" 2>&1 || { tail -n 50 "$build.log" >&2; exit 1; }
basename "$src" >"$stamp"
