#!/usr/bin/env bash
# Configures (once) and builds the libFuzzer targets with clang in their own build folder.
# Usage: scripts/fuzz-build.sh [build folder, default build-fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S fuzz -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" -j "$(nproc)" >/dev/null
