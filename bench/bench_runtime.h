#pragma once
// The runtime the benchmarks' connects run on (one per benchmark process).
#include <velmora/base/runtime.h>

inline velmora::Runtime& bench_runtime() {
    static velmora::Runtime runtime(4, 4);
    return runtime;
}
