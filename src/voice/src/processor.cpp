/*
 * Asks the processor at run time for the four required x86-64 extensions; other architectures
 * always pass.
 */
#include "processor.h"

namespace velmora::voice::detail {

bool processor_runs_speech() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c") &&
           __builtin_cpu_supports("bmi2");
#else
    return true;
#endif
}

}  // namespace velmora::voice::detail
