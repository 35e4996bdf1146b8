#!/usr/bin/env bash
# Installs the Debian packages a plain Debian 12 needs:
#
#   scripts/install-deps.sh demo   building the Linux program and running the
#                                  simulated site (scripts/demo.sh, run.sh)
#   scripts/install-deps.sh test   all of that, plus what every test needs:
#                                  the Windows build and Wine, clang for the
#                                  fuzz targets, Chromium and Node.js
#
# Quiet and idempotent: packages already present are not fetched again.
set -euo pipefail

demo=(
  build-essential cmake ninja-build pkg-config ca-certificates xz-utils
  libboost1.81-dev libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev zlib1g-dev
  libgcrypt20-dev libgtest-dev libgmock-dev
  openssh-server openssh-client python3 procps
  iproute2 dnsmasq-base nftables busybox curl socat openssl
)
test=(
  "${demo[@]}"
  ccache git clang-format clang-16 libclang-rt-16-dev unicode-data googletest
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev libgcrypt-mingw-w64-dev wine wine64 osslsigncode
  python3-nacl python3-paramiko chromium sudo file
)
case ${1:-test} in
demo) packages=("${demo[@]}") ;;
test) packages=("${test[@]}") ;;
*) echo "usage: $0 [demo | test]" >&2 && exit 2 ;;
esac
# Node.js may come from elsewhere, newer than Debian's: it is kept.
[ "${1:-test}" = demo ] || command -v npm >/dev/null || packages+=(nodejs npm)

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
