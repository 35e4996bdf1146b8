#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs every test: native,
# under Wine, and with the sanitizers. Ends with ctest's summary of each run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
if [ -f package-lock.json ]; then
  npm ci --silent --no-audit --no-fund
fi

export WINEDEBUG=-all  # quiet Wine in every test below
scripts/wine-start.sh

# Windows builds of libraries that Debian ships only for Linux, compiled
# from Debian's own source packages into build/windows-deps.
for dep in scripts/windows-deps/*.sh; do
  [ -e "$dep" ] && "$dep"
done

status=0
echo "=== fuzz ==="
scripts/fuzz.sh "${FUZZ_SECONDS:-15}" || status=1
for preset in ${PRESETS:-linux windows linux-asan linux-tsan}; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" || status=1
done
exit $status
