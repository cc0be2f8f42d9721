#!/usr/bin/env bash
# Runs every test: the C++ tests through ctest, then the page's end-to-end tests in
# headless Chromium against the real backend.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
status=0

# The local users the SSH tests log in as, made (or repaired) once before anything runs.
# ctest repeats this step through its fixture test_users, which costs nothing when all fits.
bash scripts/test-users.sh make || status=1

ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -LE window || status=1
# The window tests (one at a time, each on its own Xvfb) get one more try each: under load,
# WebKit's web process now and then fails to open a display that Xvfb has just opened, and
# the window never appears. A test that fails twice still fails the run.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L window --repeat until-pass:2 || status=1

if [ -d tests/e2e ] && ls tests/e2e/*.test.mjs >/dev/null 2>&1; then
  VELMORA_BIN="$PWD/$build/velmora" node --test --test-concurrency=4 tests/e2e/ || status=1
fi
bash scripts/fuzz-smoke.sh || status=1
exit $status
