# Helpers that give every target of ours the same language mode and warnings.
# Third-party code built in the tree does not go through these and keeps its own flags.
option(VELMORA_BUILD_TESTS "Build the tests" ON)

set(VELMORA_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# velmora_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Creates the static library velmora_NAME with include/ as its public include folder.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(velmora_${name} STATIC ${ARG_SOURCES})
  target_include_directories(velmora_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                             PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(velmora_${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(velmora_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# velmora_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [FIXTURES name])
# A GoogleTest executable test_NAME whose cases ctest runs one by one. FIXTURES names a ctest
# fixture (e.g. test_users) whose set-up step runs before any of these cases, also under -R.
function(velmora_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;FIXTURES" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(test_${name} ${ARG_SOURCES})
  target_compile_options(test_${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The header-only helpers every test may use (scratch folders, whole-file reads).
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(test_${name} PRIVATE
    VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VELMORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(fixture_properties "")
  if(ARG_FIXTURES)
    set(fixture_properties FIXTURES_REQUIRED ${ARG_FIXTURES})
  endif()
  # Window tests run one at a time, each still on its own private X server: web processes of
  # several windows that start at the same moment sometimes fail to open their display.
  set(lock_properties "")
  if("window" IN_LIST ARG_LABELS)
    set(lock_properties RESOURCE_LOCK velmora_window)
  endif()
  gtest_discover_tests(test_${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" ${fixture_properties} ${lock_properties})
endfunction()
