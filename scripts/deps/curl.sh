#!/usr/bin/env bash
# Builds a static libcurl for 64-bit Windows (Schannel TLS, HTTP and HTTPS
# only) from Debian 12's curl source package, unpatched (the newest revision
# the machine's mirror serves), into build/windows-deps/curl (the Linux build
# uses Debian's libcurl). No CA bundle or folder is compiled in: the build
# machine's /etc/ssl paths would mean C:\etc\... on the laptop, a folder any
# user can create. Does nothing when that revision is built already.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps/common.bash windows

build_curl() {
  target_build curl "$1" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF \
    -DCURL_USE_WOLFSSL=OFF -DCURL_USE_BEARSSL=OFF -DCURL_USE_NSS=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
}
provide curl bookworm build_curl
