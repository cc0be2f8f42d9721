#!/usr/bin/env bash
# Part of `make test`: builds the fuzz targets and runs each over its committed seed corpus
# (every seed, the crash regressions among them) plus a fixed number of mutations from a
# fixed seed, on a scratch copy so the committed corpus is never changed.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD:-build-fuzz}
runs=${FUZZ_SMOKE_RUNS:-3000}

if ! command -v clang++-14 >/dev/null; then
  echo "fuzz smoke: clang++-14 is missing (make deps installs it)"
  exit 1
fi
bash scripts/fuzz-build.sh "$build" || { echo "fuzz smoke: build failed"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for dir in fuzz/corpus/*/; do
  t=$(basename "$dir")
  cp -r "$dir" "$scratch/$t"
  if "$build/bin/fuzz_$t" -runs="$runs" -seed=1 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$scratch/$t-" "$scratch/$t" >"$scratch/$t.log" 2>&1; then
    echo "fuzz smoke $t: ok"
  else
    echo "fuzz smoke $t: FAILED"
    grep -E 'ERROR|SUMMARY|deadly|Test unit written' "$scratch/$t.log" | head -5 | sed 's/^/  /'
    status=1
  fi
done
exit $status
