# Shared helpers for the project's targets: warnings, libraries, tests.

# Our own code builds with warnings as errors; third-party headers come in as SYSTEM.
function(vezadivo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# vezadivo_library(NAME SOURCES ... DEPS ...): a static library with its public include/ folder.
function(vezadivo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  vezadivo_warnings(${name})
endfunction()

# vezadivo_test(NAME SOURCES ... DEPS ... [LABEL unit]): a GoogleTest program; each case is one CTest test.
# Labels: unit, unit-async (also run under the tsan preset), interop, ui, e2e.
# Test programs share one precompiled header, built once by the first of them.
function(vezadivo_test name)
  if(NOT VEZADIVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  vezadivo_warnings(${name})
  get_property(pch_owner GLOBAL PROPERTY VEZADIVO_TEST_PCH_OWNER)
  if(pch_owner)
    target_precompile_headers(${name} REUSE_FROM ${pch_owner})
  else()
    target_precompile_headers(${name} PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <string> <string_view> <vector> <expected> <span> <cstdint>)
    set_property(GLOBAL PROPERTY VEZADIVO_TEST_PCH_OWNER ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# vezadivo_fuzz(NAME SOURCE DEPS ...): a libFuzzer target (preset "fuzz" only).
function(vezadivo_fuzz name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  vezadivo_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY VEZADIVO_FUZZ_TARGETS ${name})
endfunction()
