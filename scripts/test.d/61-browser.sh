#!/usr/bin/env bash
# End-to-end: the real program driven from Debian's Chromium through the loopback browser
# transport (tests/e2e, playwright-core; no browser download). Under Xvfb, since the program
# opens its window too.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export TOVRAX_BUILD_DIR="${TOVRAX_BUILD_DIR:-$root/build}"
cd "$root/tests/e2e"
if [ ! -d node_modules/playwright-core ]; then
  echo "browser: tests/e2e/node_modules is missing; run scripts/setup.sh"; exit 1
fi
xvfb-run -a -s "-screen 0 1280x800x24" node --test --test-concurrency=1 .
