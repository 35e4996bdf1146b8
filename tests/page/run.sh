#!/bin/sh
# Runs the page test inside a network namespace of its own with only
# loopback up, so Chromium and the test server reach nothing else.
# Usage: run.sh NODE SERVER SCREENSHOT_DIR. Exits 77 (skipped) where no
# namespace can be made (not root, or no unshare) or the npm packages are
# not installed (npm ci).
node=$1
shift
if ! unshare -n true 2>/dev/null; then
  echo "skipped: cannot make a network namespace (unshare -n needs root)"
  exit 77
fi
cd "$(dirname "$0")/../.." || exit 1
for package in playwright-core axe-core; do
  if [ ! -f "node_modules/$package/package.json" ]; then
    echo "skipped: the npm package $package is not installed (run npm ci in $PWD)"
    exit 77
  fi
done
exec unshare -n sh -c 'ip link set lo up && exec "$0" tests/page/page.test.mjs "$@"' "$node" "$@"
