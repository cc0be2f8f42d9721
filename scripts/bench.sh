#!/usr/bin/env bash
# Runs every benchmark against its reference tool and prints the figures; a benchmark
# never fails the run for being slow, only for not running at all.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
status=0
for bench in ssh tunnel load memory; do
  binary="$build/bench/bench_$bench"
  if [ ! -x "$binary" ]; then
    echo "bench_$bench was not built" >&2
    status=1
    continue
  fi
  echo "== bench_$bench"
  "$binary" || status=1
done
exit $status
