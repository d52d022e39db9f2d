# GoogleTest is built from Debian's sources with this build's flags (sanitizers, cross compiler).
if(NOT TARGET gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
include(GoogleTest)

find_package(OpenSSL QUIET)

# The test programs share one precompiled header of GoogleTest, GoogleMock and the standard headers
# they all use, and are compiled at -O1 in optimised builds: the library under test keeps the build's
# own optimisation, while the tests' matchers and fixtures would cost most of the build time at -O3.
add_library(torvi_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
target_link_libraries(torvi_test_pch PRIVATE gmock)
target_precompile_headers(torvi_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib>
    <cstring> <functional> <memory> <mutex> <optional> <string> <thread> <vector>)
function(torvi_test_options target)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()
torvi_test_options(torvi_test_pch)

# torvi_add_test(<name> SOURCES <files...> [LIBS <targets...>] [SIM] [INTERNAL] [NO_MAIN]
#                [PROPERTIES <test properties...>])
#   SIM:      the binary runs inside the simulated terminal (its main enters the namespaces first)
#   INTERNAL: link the library's objects statically to reach hidden entry points (white-box tests);
#             otherwise the test links the shipping shared library.
#   NO_MAIN:  the sources bring their own main().
#   PROPERTIES: more properties of every discovered test (fixtures, for example).
function(torvi_add_test name)
  cmake_parse_arguments(T "SIM;INTERNAL;NO_MAIN" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_INTERNAL)
    target_link_libraries(${name} PRIVATE torvi_internal)
  else()
    target_link_libraries(${name} PRIVATE TorviPeripheral)
  endif()
  target_link_libraries(${name} PRIVATE gmock torvi_test_support ${T_LIBS})
  if(T_SIM)
    target_link_libraries(${name} PRIVATE torvi_sim torvi_sim_main)
  elseif(NOT T_NO_MAIN)
    target_link_libraries(${name} PRIVATE gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}
      ${CMAKE_BINARY_DIR}/generated)
  target_compile_definitions(${name} PRIVATE TORVI_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TORVI_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  target_precompile_headers(${name} REUSE_FROM torvi_test_pch)
  torvi_test_options(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()
