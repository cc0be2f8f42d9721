#!/usr/bin/env bash
# Runs every benchmark against its reference tool and prints the figures; a benchmark
# never fails the run for being slow, only for not running at all.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
status=0
# The benchmarks log in as the tests' local user.
bash scripts/test-users.sh make || status=1
# The transcription benchmark and its reference program are not part of the normal build.
cmake --build "$build" --target bench_voice >/dev/null || status=1
for bench in ssh sftp sftp_limits tunnel load voice memory; do
  binary="$build/bench/bench_$bench"
  if [ ! -x "$binary" ]; then
    echo "bench_$bench was not built" >&2
    status=1
    continue
  fi
  echo "== bench_$bench"
  "$binary" || status=1
done
# The page with a folder of 100,000 entries, in headless Chromium against the program.
echo "== page_bench"
VELMORA_BIN="$PWD/$build/velmora" node bench/page_bench.mjs || status=1
exit $status
