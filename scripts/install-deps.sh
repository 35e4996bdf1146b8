#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Quiet and idempotent: packages already present are not fetched again.
set -euo pipefail

packages=(
  build-essential patch bzip2 cmake ninja-build ccache git pkg-config clang-format
  clang-16 libclang-rt-16-dev unicode-data
  libboost1.81-dev libfmt-dev nlohmann-json3-dev
  libcurl4-openssl-dev zlib1g-dev googletest
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev wine wine64
  openssh-server openssh-client python3 python3-nacl
  iproute2 dnsmasq-base nftables busybox curl
  socat openssl osslsigncode
  chromium
)
# Node.js with npm may come from elsewhere (its own nodejs package ships npm).
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
