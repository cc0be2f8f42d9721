# The checking build: our libraries, the program and the non-window tests compiled with
# AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder of its own
# (scripts/sanitize.sh configures it in build-asan and runs it as part of `make test`).
#
#   cmake -S . -B build-asan -G Ninja -DVELMORA_SANITIZE=ON
#
# - Every finding stops the program (-fno-sanitize-recover), so a fault fails its test
#   instead of scrolling past in its output.
# - UndefinedBehaviorSanitizer without its dynamic-type check (vptr): the check reads the
#   object through a pipe, and in a process that has run out of descriptors (the loopback
#   host's descriptor test brings that about on purpose) it reports every type it has not
#   cached yet as invalid. A call on a destroyed object, the fault it finds most, is still
#   found by AddressSanitizer.
# - -Og with line tables only: optimised enough that the tests do not crawl, a quarter
#   cheaper to compile than -O1 (this tree is built in every `make test`), and reports
#   still name file and line.
# - The speech library (whisper.cpp with ggml) stays uninstrumented and keeps its own
#   optimisation: it is not our code, and instrumented it would make every recognition in
#   the voice tests several times slower (see velmora_add_whisper).
# - Asio's recycling of small blocks stays on: ASIO_DISABLE_SMALL_BLOCK_RECYCLING does not
#   compile with Debian 12's Asio 1.22, and the mismatch between allocation and release
#   that AddressSanitizer reported in Asio's recycled blocks was a disagreement between
#   files, which cmake/VelmoraDeps.cmake ends for both builds (ASIO_HAS_STD_ALIGNED_ALLOC).
# - The window tests, the window driver and the benchmarks are not built here
#   (VELMORA_WINDOW_TESTS, VELMORA_BENCH): the window tests run a web engine under Xvfb,
#   whose own threads and leaks are not ours to check, one at a time, which would double
#   the run's length.
# The run-time settings and the suppressions, each with its reason, are in
# scripts/sanitize/.
option(VELMORA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VELMORA_WINDOW_TESTS "Build the tests that need a window (Xvfb, WebKit)" ON)
option(VELMORA_BENCH "Build the benchmarks" ON)

if(VELMORA_SANITIZE)
  # Warnings are the normal build's business: GCC's flow-based warnings misfire on
  # instrumented code (-Wmaybe-uninitialized inside <regex>, for one), so they are not
  # errors here.
  list(REMOVE_ITEM VELMORA_WARNINGS -Werror)
  set(VELMORA_WINDOW_TESTS OFF CACHE BOOL "" FORCE)
  set(VELMORA_BENCH OFF CACHE BOOL "" FORCE)
  # What the speech library is built with instead (velmora_add_whisper): the flags this
  # configuration had before the sanitizers were added.
  set(VELMORA_PLAIN_C_FLAGS "${CMAKE_C_FLAGS}")
  set(VELMORA_PLAIN_CXX_FLAGS "${CMAKE_CXX_FLAGS}")
  set(VELMORA_PLAIN_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
  set(VELMORA_PLAIN_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")

  set(sanitize_flags "-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -fno-omit-frame-pointer")
  string(APPEND CMAKE_C_FLAGS " ${sanitize_flags}")
  string(APPEND CMAKE_CXX_FLAGS " ${sanitize_flags}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -fsanitize=address,undefined")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -fsanitize=address,undefined")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-Og -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-Og -g1 -DNDEBUG")
endif()
