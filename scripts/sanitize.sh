#!/usr/bin/env bash
# Part of `make test`: builds the sanitizer tree (cmake/VelmoraSanitize.cmake; our libraries,
# the program and the non-window tests with AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs its tests. Every finding stops the process that made it; each report is written
# to a file of its own below the build folder, and any report fails the run, also one from a
# child process (the program under a served test, the scripted SFTP peer) whose test did
# not notice. The run-time settings and every suppression are in scripts/sanitize/, each
# with its reason.
#
# Tests that measure resident memory or time still run here for their behaviour but leave
# the figure unchecked and report themselves skipped (tests/support/sanitizer.h).
#
# Usage: scripts/sanitize.sh [build folder, default build-asan]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
jobs=${JOBS:-$(nproc)}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DVELMORA_SANITIZE=ON >/dev/null || { echo "sanitizer: configure failed"; exit 1; }
fi
start=$SECONDS
# At a lower priority: in `make test` the other tests run at the same time, and their
# timing matters more than this build's.
if ! nice -n 10 cmake --build "$build" -j "$jobs" >"$build/sanitize-build.log" 2>&1; then
  echo "sanitizer: build failed"
  grep -E -A20 '^FAILED' "$build/sanitize-build.log" | head -60
  exit 1
fi
echo "sanitizer: built in $((SECONDS - start)) s"

reports="$PWD/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
settings="$PWD/scripts/sanitize"
# shellcheck source=sanitize/options.sh
source "$settings/options.sh"
export ASAN_OPTIONS="$velmora_asan_options:log_path=$reports/asan:log_exe_name=1"
export UBSAN_OPTIONS="$velmora_ubsan_options:log_path=$reports/ubsan:log_exe_name=1:suppressions=$settings/ubsan.supp"
export LSAN_OPTIONS="suppressions=$settings/lsan.supp"

start=$SECONDS
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE window || status=1
echo "sanitizer: tests ran in $((SECONDS - start)) s"

if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer: reports (each stopped its process):"
  for f in "$reports"/*; do
    echo "---- $(basename "$f")"
    head -60 "$f"
  done
  status=1
fi
exit $status
