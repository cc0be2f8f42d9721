#!/usr/bin/env bash
# Builds the fuzz targets and runs each for FUZZ_SECONDS (default 300), up to FUZZ_JOBS
# (default: the processor count) at a time. Each target grows its working corpus in
# <build>/corpus/<target>, starting from the committed seeds in fuzz/corpus/<target>; a
# crashing input is written to <build>/artifacts/ and fails the run. Keep a crash input
# as a seed in fuzz/corpus/<target>/ once it is fixed.
# Usage: FUZZ_SECONDS=60 scripts/fuzz.sh [target ...]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD:-build-fuzz}
seconds=${FUZZ_SECONDS:-300}
jobs=${FUZZ_JOBS:-$(nproc)}

bash scripts/fuzz-build.sh "$build" || exit 1

targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

mkdir -p "$build/artifacts" "$build/logs"
run_one() {
  local t=$1
  mkdir -p "$build/corpus/$t"
  "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1
  local rc=$?
  local stats
  stats=$(grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$build/logs/$t.log" |
          sed 's/^stat:://' | tr '\n' ' ')
  if ((rc == 0)); then
    echo "fuzz $t: ok  $stats"
  else
    echo "fuzz $t: FAILED (exit $rc), see $build/logs/$t.log and $build/artifacts/"
    grep -m3 -E 'ERROR|SUMMARY|deadly' "$build/logs/$t.log" | sed 's/^/  /'
  fi
  return $rc
}

status=0
pids=()
for t in "${targets[@]}"; do
  if [ ! -x "$build/bin/fuzz_$t" ]; then
    echo "fuzz $t: no such target"
    status=1
    continue
  fi
  run_one "$t" &
  pids+=($!)
  if ((${#pids[@]} >= jobs)); then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
