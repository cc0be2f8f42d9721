#pragma once

namespace velmora::voice::detail {

// Whether this processor can run the speech library as it is built here. The library is
// compiled for x86-64 processors with AVX2, FMA, F16C and BMI2 (a static build cannot choose
// per processor), and on an older one its first such instruction would end the whole
// program; so recognition is refused before the library is reached.
bool processor_runs_speech();

}  // namespace velmora::voice::detail
