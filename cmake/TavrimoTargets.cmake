# Helpers shared by every folder of the tree.
include_guard(GLOBAL)

# Compile options for our own code (never for third-party headers, which come in as SYSTEM).
add_library(tav_warnings INTERFACE)
target_compile_options(tav_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
# Boost 1.74's Asio under C++20 with g++ 12 needs <utility> ahead of it.
target_compile_options(tav_warnings INTERFACE "SHELL:-include utility")

# The optimized build carries enough debug information for backtraces (functions and
# lines); full debug information makes it a third slower to compile.
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

if(TAV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Line tables are all that a sanitizer's report needs; full debug information would
    # double the time spent compiling and linking the checking tree.
    add_compile_options(-gline-tables-only)
  endif()
endif()

# lld links the many test executables several times faster than the default linker.
find_program(TAV_LLD ld.lld)
if(TAV_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Targets built by the optimized tree of a full test run (see scripts/test): the program,
# the benchmarks and the tests that mean something only in optimized code (pacing,
# latency, throughput). Collected here, made into the target "tav_optimized" at the end of
# the top-level CMakeLists.txt.
function(tav_optimized_target name)
  set_property(GLOBAL APPEND PROPERTY TAV_OPTIMIZED_TARGETS ${name})
endfunction()
if(TAV_TSAN)
  # Asio's fences draw g++'s -Wtsan warning, which says nothing about our code.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# tav_library(<name> [SOURCES ...] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One library per folder; its headers are reached as "<folder>/<File>.h" from the tree's root.
# A folder without sources yet becomes an interface target so that its place in the
# dependency order is fixed from the start.
function(tav_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${TAV_FUZZ_COVERAGE})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} tav_warnings)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
endfunction()

find_package(GTest REQUIRED)
include(GoogleTest)

# tav_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [RUN_SERIAL])
# A GoogleTest executable; each test case becomes a CTest test carrying the labels.
# Label "root" marks tests that need root-only facilities (network namespaces);
# a developer without root runs `ctest -LE root`.
function(tav_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} $<TARGET_OBJECTS:tav_test_support>)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main tav_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  # Label "optimized": the test measures real-time behaviour (pacing, latency,
  # throughput); a full test run runs it in the optimized tree too.
  if("optimized" IN_LIST ARG_LABELS)
    tav_optimized_target(${name})
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# Fuzzing: libFuzzer needs clang; the libraries (tav_library) and the fuzz targets get
# coverage instrumentation so that the fuzzer can steer by it. The tests, which no fuzzer
# runs, go without: it would cost a fifth of their compile time.
set(TAV_FUZZ_COVERAGE)
if(TAV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAV_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  set(TAV_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
endif()

# tav_fuzz(<name> SOURCES ... DEPS ... CORPUS <folder>...)
# A fuzz target whose SOURCES define LLVMFuzzerTestOneInput (and optionally
# LLVMFuzzerInitialize). With TAV_FUZZ it becomes the libFuzzer executable <name>;
# scripts/fuzz runs it, starting from the CORPUS folders. In every build the CTest test
# "<name>_corpus" feeds each file of those folders through the same entry point once,
# so the seeds are checked on every run of the suite.
function(tav_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;CORPUS" ${ARGN})
  set(sources ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/TestEnvironment.cpp)
  if(TAV_FUZZ)
    add_executable(${name} ${sources})
    target_compile_options(${name} PRIVATE ${TAV_FUZZ_COVERAGE})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY TAV_FUZZ_TARGETS ${name})
    set(runner ${name})
    set(runner_args -runs=0)
    string(REPLACE ";" "\n" corpus_lines "${ARG_CORPUS}")
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${corpus_lines}\n")
  else()
    add_executable(${name}_corpus ${sources} ${PROJECT_SOURCE_DIR}/tests/support/FuzzCorpusDriver.cpp)
    set(runner ${name}_corpus)
    set(runner_args)
  endif()
  target_link_libraries(${runner} PRIVATE ${ARG_DEPS} tav_warnings)
  target_include_directories(${runner} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${name}_corpus COMMAND ${runner} ${runner_args} ${ARG_CORPUS})
  set_tests_properties(${name}_corpus PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()
