#!/bin/sh
# The relay's package builds from this source alone (Debian's libfmt and
# libgcrypt, nothing of the laptop's), holds the tool and depends on sshd.
# Usage: support_package_test.sh SOURCE_DIR WORK_DIR
set -eu
src=$1 work=$2
rm -rf "$work"
cmake -S "$src" -B "$work" -G Ninja -DRESCUE_SUPPORT_ONLY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRESCUE_WERROR=ON >/dev/null
cmake --build "$work" --target package >/dev/null
deb=$(ls "$work"/tolvaris-support_*_amd64.deb)
fields=$(dpkg-deb --field "$deb" Package Depends)
contents=$(dpkg-deb --contents "$deb")
fail() { echo "support package: $*" >&2; exit 1; }
echo "$fields" | grep -q '^Package: tolvaris-support$' || fail "wrong name: $fields"
echo "$fields" | grep -q 'openssh-server' || fail "no dependency on openssh-server: $fields"
echo "$fields" | grep -q 'libgcrypt20' || fail "no dependency on libgcrypt20: $fields"
echo "$fields" | grep -qE 'libssh|libboost|libcurl' && fail "laptop libraries: $fields"
echo "$contents" | grep -q ' ./usr/bin/tolvaris-support$' || fail "no /usr/bin/tolvaris-support"
echo "ok: $(basename "$deb"), $(du -k "$deb" | cut -f1) KB"
