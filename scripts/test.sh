#!/usr/bin/env bash
# Runs every test: the formatting check, the C++ tests through ctest, then the page's
# end-to-end tests in headless Chromium against the real backend, the fuzz targets' smoke
# run, and alongside all of them the sanitizer build with its tests.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
status=0

# Formatting first: it takes seconds. An unformatted file fails the run, but the tests still
# run, and the verdict is repeated at the end where it is seen.
format_status=0
bash scripts/format.sh --check || format_status=1

# The local users the SSH tests log in as, made (or repaired) once before anything runs.
# ctest repeats this step through its fixture test_users, which costs nothing when all fits.
bash scripts/test-users.sh make || status=1

# No await in the form that g++ 12 compiles wrongly (the await rule in
# velmora/base/deadline.h); the check's own table of forms runs in ctest.
python3 scripts/check-awaits.py src || status=1

# The sanitizer build and its tests (scripts/sanitize.sh) run alongside the tests below:
# those spend most of their time waiting on servers, browsers and timers, and the sanitizer
# build takes the processors they leave (it runs at a lower priority). Its output comes
# at the end.
# In a process group of its own, so that an interrupted run stops all of it.
sanitize_log=$(mktemp)
sanitize_pid=
stop_sanitize() {
  [ -n "$sanitize_pid" ] && kill -0 "$sanitize_pid" 2>/dev/null && kill -- "-$sanitize_pid" 2>/dev/null
  rm -f "$sanitize_log"
}
trap stop_sanitize EXIT
trap 'exit 130' INT TERM
setsid bash scripts/sanitize.sh "${SANITIZE_BUILD:-build-asan}" >"$sanitize_log" 2>&1 &
sanitize_pid=$!

ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -LE window || status=1
# The window tests (one at a time, each on its own Xvfb) get one more try each: under load,
# WebKit's web process now and then fails to open a display that Xvfb has just opened, and
# the window never appears. A test that fails twice still fails the run.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L window --repeat until-pass:2 || status=1

if [ -d tests/e2e ] && ls tests/e2e/*.test.mjs >/dev/null 2>&1; then
  VELMORA_BIN="$PWD/$build/velmora" node --test --test-concurrency=4 tests/e2e/ || status=1
fi
bash scripts/fuzz-smoke.sh || status=1

sanitize_status=0
wait "$sanitize_pid" || sanitize_status=1
sanitize_pid=
cat "$sanitize_log"
((sanitize_status == 0)) || { echo "sanitizer run: FAILED"; status=1; }
((format_status == 0)) || {
  echo "formatting check: FAILED (run 'bash scripts/format.sh' or 'make format', then commit)"
  status=1
}
exit $status
