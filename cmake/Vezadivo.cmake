# Shared helpers for the project's targets: warnings, libraries, tests.

# Our own code builds with warnings as errors; third-party headers come in as SYSTEM.
# In a unity build g++ takes each source for a header included by the combined one, and warns of every
# anonymous-namespace type that a template instantiation holds; the separate build still checks that.
function(vezadivo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Third-party and standard headers that most translation units parse. Each build parses them once into a
# precompiled header that every test program (vezadivo-test-pch) and, with clang, every library
# (vezadivo-lib-pch) reuses. A header shared that way must see the same compile definitions, so each user
# links what its owner links (fmt::fmt brings FMT_SHARED, GTest brings GTEST_HAS_PTHREAD).
# g++ 12 reports out-of-bounds copies in std::string code (-Warray-bounds) in some translation units built
# with a PCH that it does not report without one: there only the tests share one, without asio.
set(VEZADIVO_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <expected> <functional> <memory>
  <mutex> <optional> <shared_mutex> <span> <string> <string_view> <utility> <variant> <vector>
  <fmt/format.h>)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND VEZADIVO_PCH_HEADERS
    <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/ip/tcp.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
endif()

function(_vezadivo_pch_owner owner)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${owner}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Builds the shared precompiled header.\n")
  add_library(${owner} OBJECT ${source})
  target_link_libraries(${owner} PRIVATE ${ARG_DEPS})
  target_precompile_headers(${owner} PRIVATE ${ARG_HEADERS})
  # ccache reuses results built with a clang PCH only if the PCH carries no timestamp.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${owner} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  vezadivo_warnings(${owner})
endfunction()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  _vezadivo_pch_owner(vezadivo-lib-pch
    HEADERS ${VEZADIVO_PCH_HEADERS}
    DEPS fmt::fmt Boost::headers)
endif()
if(VEZADIVO_TESTS)
  _vezadivo_pch_owner(vezadivo-test-pch
    HEADERS <gtest/gtest.h> <gmock/gmock.h> ${VEZADIVO_PCH_HEADERS}
    DEPS GTest::gtest GTest::gmock fmt::fmt Boost::headers)
endif()

# vezadivo_library(NAME SOURCES ... DEPS ...): a static library with its public include/ folder.
function(vezadivo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(TARGET vezadivo-lib-pch)
    target_link_libraries(${name} PRIVATE fmt::fmt)
    target_precompile_headers(${name} REUSE_FROM vezadivo-lib-pch)
  endif()
  vezadivo_warnings(${name})
endfunction()

# vezadivo_test(NAME SOURCES ... DEPS ... [LABEL unit]): a GoogleTest program; each case is one CTest test.
# Labels: unit, unit-async (also run under the tsan preset), interop, ui, e2e. The target tests-<label>
# builds every program of a label, so a preset builds only the programs whose tests it runs.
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
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main fmt::fmt)
  # Helpers that tests of several packages share.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_precompile_headers(${name} REUSE_FROM vezadivo-test-pch)
  vezadivo_warnings(${name})
  if(NOT TARGET tests-${ARG_LABEL})
    add_custom_target(tests-${ARG_LABEL})
  endif()
  add_dependencies(tests-${ARG_LABEL} ${name})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# vezadivo_fuzz(NAME SOURCE DEPS ...): a libFuzzer target (preset "fuzz" only); the target fuzz-targets
# builds them all and only the libraries they need.
function(vezadivo_fuzz name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  vezadivo_warnings(${name})
  if(NOT TARGET fuzz-targets)
    add_custom_target(fuzz-targets)
  endif()
  add_dependencies(fuzz-targets ${name})
endfunction()
