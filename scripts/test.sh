#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs every test: fuzz
# targets, native, under Wine, and with the sanitizers. Ends with ctest's
# summary of each run and a table of how long each phase took.
set -euo pipefail
cd "$(dirname "$0")/.."

# A compiler cache outside the clone: free on a fresh machine, and a
# machine that built before rebuilds only what changed. CCACHE_BASEDIR
# makes paths relative, so clones in other folders share it.
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR=$PWD CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
# The unit tests' precompiled header is cacheable only with these.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

export WINEDEBUG=-all # quiet Wine in every test below

status=0
phases=()
# phase NAME COMMAND...: runs the command, records its time and outcome.
phase() {
  local name=$1 start=$SECONDS outcome=ok
  shift
  echo "=== $name ==="
  "$@" || { outcome=FAILED; status=1; }
  phases+=("$(printf '%-26s %5d s  %s' "$name" $((SECONDS - start)) "$outcome")")
}

libraries() {
  # libssh for both targets and libcurl for Windows, compiled from Debian's
  # own source packages (cached outside the clone; a newer Debian revision
  # is built afresh).
  scripts/deps/libssh.sh linux && scripts/deps/libssh.sh windows && scripts/deps/curl.sh windows
}
build() {
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1"
}
# Most tests wait on peers (sshd, the site's namespaces, Chromium) rather
# than compute, and each runs in a process of its own with its own ports,
# folders and namespaces: three at once keep two cores busy.
tests() {
  ctest --preset "$1" --parallel "${TEST_JOBS:-3}"
}
windows_tests() {
  # The persistent Wine server and its services exist for these tests
  # alone: once they are done, pass or fail, they go, so that they do not
  # spin beside the sanitizer builds.
  scripts/wine-start.sh
  local rc=0
  # A failed test runs once more: Wine has been seen to fail a process's
  # start now and then (no output at all, 0.02 s). The log shows both
  # attempts; a test that fails twice fails the phase.
  ctest --preset windows --repeat until-pass:2 || rc=1
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  return $rc
}

setup() {
  scripts/install-deps.sh test && npm ci --silent --no-audit --no-fund
}

phase "set-up" setup
[ $status -eq 0 ] || exit 1
phase "libraries" libraries
phase "fuzz" scripts/fuzz.sh "${FUZZ_SECONDS:-15}"
for preset in ${PRESETS:-linux windows linux-asan linux-tsan}; do
  if [ "$preset" = windows ]; then
    phase "windows: build" build windows
    phase "windows: tests" windows_tests
  else
    phase "$preset: build" build "$preset"
    phase "$preset: tests" tests "$preset"
  fi
done

echo "=== time per phase ==="
printf '%s\n' "${phases[@]}"
printf '%-26s %5d s\n' "all" "$SECONDS"
exit $status
