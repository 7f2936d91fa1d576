# Helpers shared by every folder of the tree.
include_guard(GLOBAL)

# Compile options for our own code (never for third-party headers, which come in as SYSTEM).
add_library(tav_warnings INTERFACE)
target_compile_options(tav_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
# Boost 1.74's Asio under C++20 with g++ 12 needs <utility> ahead of it.
target_compile_options(tav_warnings INTERFACE "SHELL:-include utility")
# g++ 12 at -O3 (the benchmarks' release tree) warns of faults that cannot happen inside
# the standard library: an overlap in std::string's operator+ (GCC bug 105329), writes or
# reads past the end in vector::insert of a short list (GCC bug 107852), a std::optional
# read before it is set (GCC bug 80635). -O2, which the optimized tree checks with, and
# clang do not; they keep these warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tav_warnings INTERFACE
    "$<$<CONFIG:Release>:-Wno-restrict;-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-array-bounds;-Wno-maybe-uninitialized>")
endif()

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

# Targets built by the optimized tree of a full test run before its tests (see scripts/test):
# the program and the tests that mean something only in optimized code (pacing, latency,
# throughput). Collected here, made into the target "tav_optimized" at the end of the
# top-level CMakeLists.txt. (The benchmarks are the target "tav_benchmarks".)
function(tav_optimized_target name)
  set_property(GLOBAL APPEND PROPERTY TAV_OPTIMIZED_TARGETS ${name})
endfunction()
if(TAV_TSAN)
  # Asio's fences draw g++'s -Wtsan warning, which says nothing about our code.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# Batched compilation: with TAV_UNITY on, the sources of each library and of each test
# executable are compiled TAV_UNITY_BATCH at a time, each batch one translation unit that
# includes them. A target's sources share most of their headers (Asio and Beast above all)
# and instantiate the same templates, so a full build takes about half the time;
# scripts/test builds this way. Sixteen to a batch rather than eight: each batch compiles
# the templates its sources share once. On two processors that takes the optimized tree
# (g++ -O2) an eighth less processor time than eight to a batch; the checking tree, whose
# headers are precompiled, builds in the same time either way.
# The batch files name their sources relative to the tree's root, so that the compiler
# cache serves one checkout's batches to another. A source with properties of its own
# (definitions, options), a generated one, or one marked SKIP_UNITY_BUILD_INCLUSION is
# compiled alone.
option(TAV_UNITY "Compile each library's sources in batches (shorter full builds)" OFF)
set(TAV_UNITY_BATCH 16 CACHE STRING "Sources per batch when TAV_UNITY is on")

function(tav_unity_write name index content out)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch_${index}.cpp)
  file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
  set(${out} ${file} PARENT_SCOPE)
endfunction()

# Runs once the library's folder has been read, so that properties set on its sources
# after tav_library() are seen.
function(tav_unity_batches name)
  get_target_property(sources ${name} SOURCES)
  list(REMOVE_DUPLICATES sources)
  get_target_property(source_dir ${name} SOURCE_DIR)
  get_target_property(moc ${name} AUTOMOC)
  set(alone)
  set(batches)
  set(pending)
  set(index 0)
  foreach(source IN LISTS sources)
    get_filename_component(extension ${source} LAST_EXT)
    get_source_file_property(definitions ${source} COMPILE_DEFINITIONS)
    get_source_file_property(options ${source} COMPILE_OPTIONS)
    get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated ${source} GENERATED)
    if(NOT extension STREQUAL ".cpp" OR definitions OR options OR skip OR generated)
      list(APPEND alone ${source})
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
    # Qt's code generator (AUTOMOC) reads a target's sources, and the headers beside them,
    # one by one: a source that declares a Qt object itself (and includes its moc file)
    # stays alone; the header of a batched source is listed, so that it is still read.
    if(moc)
      file(STRINGS ${path} marks REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE|QML_ELEMENT|#include \"(moc_.*|.*\\.moc)\"")
      if(marks)
        list(APPEND alone ${source})
        continue()
      endif()
      string(REGEX REPLACE "\\.cpp$" ".h" header ${path})
      if(EXISTS ${header})
        list(APPEND alone ${header})
      endif()
    endif()
    list(APPEND pending ${path})
    list(LENGTH pending count)
    if(count EQUAL TAV_UNITY_BATCH)
      tav_unity_flush(${name} ${index} "${pending}" batch)
      list(APPEND batches ${batch})
      math(EXPR index "${index} + 1")
      set(pending)
    endif()
  endforeach()
  if(pending)
    tav_unity_flush(${name} ${index} "${pending}" batch)
    list(APPEND batches ${batch})
  endif()
  set_property(TARGET ${name} PROPERTY SOURCES ${alone} ${batches})
endfunction()

function(tav_unity_flush name index paths out)
  list(LENGTH paths count)
  if(count EQUAL 1)
    set(${out} ${paths} PARENT_SCOPE)
    return()
  endif()
  # g++ takes the included sources for headers and warns of their classes deriving from
  # file-local ones (-Wsubobject-linkage), which is right for a source.
  set(content "// Generated by the build: one batch of ${name}'s sources.\n")
  string(APPEND content "#if defined(__GNUC__) && !defined(__clang__)\n"
    "#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"\n#endif\n")
  foreach(path IN LISTS paths)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${path})
    string(APPEND content "#include \"${relative}\"\n")
  endforeach()
  tav_unity_write(${name} ${index} "${content}" file)
  set(${out} ${file} PARENT_SCOPE)
endfunction()

# The checking tree links its project libraries as shared libraries: each of its test
# programs, statically linked, carried a whole instrumented copy of the program (about 440 MB
# each, 20 GB for the tree); shared, the tree's libraries exist once and its programs link
# in seconds.
option(TAV_SHARED_LIBRARIES "Build the project's libraries as shared libraries" OFF)
if(TAV_SHARED_LIBRARIES)
  set(TAV_LIBRARY_KIND SHARED)
else()
  set(TAV_LIBRARY_KIND STATIC)
endif()

# tav_library(<name> [SOURCES ...] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One library per folder; its headers are reached as "<folder>/<File>.h" from the tree's root.
# A folder without sources yet becomes an interface target so that its place in the
# dependency order is fixed from the start.
function(tav_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} ${TAV_LIBRARY_KIND} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES TAV_LIBRARY ON)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} tav_warnings)
    if(TAV_SHARED_LIBRARIES)
      # What links a library links its private dependencies too, as it does a static
      # library's: headers of ours pull in header-only code (Asio's TLS) whose symbols live
      # in those libraries.
      foreach(dep IN LISTS ARG_PRIVATE_DEPS)
        target_link_libraries(${name} INTERFACE $<LINK_ONLY:${dep}>)
      endforeach()
    endif()
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    if(TAV_UNITY)
      cmake_language(EVAL CODE "cmake_language(DEFER CALL tav_unity_batches ${name})")
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
endfunction()

find_package(GTest REQUIRED)
include(GoogleTest)

# tav_test_library(<source> [DEPS ...])
# Test support that several test executables list (a rig, a fake): compiled once into its own
# static library "tav_test_<file name>", which every tav_test listing the source links instead
# of compiling it again. One library per source, so that a tree building a few tests compiles
# only what they use. DEPS name what its headers need, other such libraries included.
function(tav_test_library source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  get_filename_component(stem ${source} NAME_WE)
  set(name tav_test_${stem})
  add_library(${name} STATIC ${source})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} GTest::gtest tav_warnings)
  get_filename_component(path ${source} ABSOLUTE)
  set_property(GLOBAL APPEND PROPERTY TAV_SHARED_TEST_SOURCES ${path})
  set_property(GLOBAL APPEND PROPERTY TAV_SHARED_TEST_LIBRARIES ${name})
endfunction()

# With TAV_TEST_PROGRAMS on, each test executable is one CTest test instead, whose cases all
# run in one process (scripts/test's sanitizer run). Under the sanitizers a process's start
# (the loader relocating the instrumented libraries) and exit (the leak check) cost about
# half a second of processor time, and listing an executable's cases to make tests of them
# cost as much again.
option(TAV_TEST_PROGRAMS "One CTest test per test executable rather than per case" OFF)

# tav_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [RUN_SERIAL] [PROCESSORS n] [ISOLATED])
# RUN_SERIAL: nothing else runs beside it. PROCESSORS n: it counts as n of CTest's parallel
# slots; such a test runs a session in real time on a display. It also takes one of the
# run's "sessions" (a CTest resource: scripts/test gives one per three processors), and
# CTest starts it before the others (COST): so the sessions run from the start, each with
# one-slot tests beside it, and not two at a time on processors otherwise idle at the end.
# A GoogleTest executable; each test case becomes a CTest test carrying the labels (with
# TAV_TEST_PROGRAMS on, the executable becomes one, unless it is ISOLATED).
# ISOLATED: each case needs a process of its own in every tree, as tests of what the program
# makes once per process do (drivers registered by a switch's setting, finders, caches);
# tests on the network rig (tests/rig/NetnsRig.cpp) are isolated without being marked.
# Label "root" marks tests that need root-only facilities (network namespaces);
# a developer without root runs `ctest -LE root`.
# A source listed by a test that tav_test_library() compiled already is not compiled again:
# the test links that library instead.
function(tav_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL;ISOLATED" "TIMEOUT;PROCESSORS" "SOURCES;DEPS;LABELS" ${ARGN})
  get_property(shared_sources GLOBAL PROPERTY TAV_SHARED_TEST_SOURCES)
  get_property(shared_libraries GLOBAL PROPERTY TAV_SHARED_TEST_LIBRARIES)
  set(sources)
  set(shared)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(path ${source} ABSOLUTE)
    list(FIND shared_sources "${path}" at)
    if(at EQUAL -1)
      list(APPEND sources ${source})
    else()
      list(GET shared_libraries ${at} library)
      list(APPEND shared ${library})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES shared)
  # A test on the network rig moves its thread into a network namespace of its own, while
  # threads that outlive a case (the program's finders and pools) stay in the namespace
  # they started in: each of its cases runs in a process of its own.
  foreach(library IN LISTS shared)
    get_target_property(library_deps ${library} INTERFACE_LINK_LIBRARIES)
    if(library STREQUAL "tav_test_NetnsRig" OR "tav_test_NetnsRig" IN_LIST library_deps)
      set(ARG_ISOLATED TRUE)
    endif()
  endforeach()
  add_executable(${name} ${sources} $<TARGET_OBJECTS:tav_test_support>)
  target_link_libraries(${name} PRIVATE ${shared} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
    tav_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # Test sources share even more of their headers (GoogleTest, Asio, Qt) than a library's;
  # batched like the libraries' (after the folder has been read: AUTOMOC is set there).
  if(TAV_UNITY)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tav_unity_batches ${name})")
  endif()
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
  set(slots)
  if(ARG_PROCESSORS)
    set(slots PROCESSORS ${ARG_PROCESSORS} RESOURCE_GROUPS sessions:1 COST 60)
    list(APPEND props ${slots})
  endif()
  if(TAV_TEST_PROGRAMS AND NOT ARG_ISOLATED)
    # A hang in one case holds up the whole executable: its limit is a quarter of an hour,
    # or one case's when that is longer. scripts/count-cases counts its cases from its output.
    set(timeout 900)
    if(ARG_TIMEOUT GREATER timeout)
      set(timeout ${ARG_TIMEOUT})
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS "${ARG_LABELS}"
      RUN_SERIAL ${ARG_RUN_SERIAL} ${slots})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()

# Fuzzing: libFuzzer needs clang; the fuzz targets and the libraries they link get coverage
# instrumentation so that the fuzzer can steer by it (tav_fuzz_coverage). The tests, which
# no fuzzer runs, go without: it would cost a fifth of their compile time.
set(TAV_FUZZ_COVERAGE)
if(TAV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAV_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  set(TAV_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
endif()

# tav_fuzz_coverage(<fuzz target>...): gives the coverage instrumentation to the libraries
# the fuzz targets link, directly or through others (or to those a target names with
# COVERAGE), and to no other: the fuzzer steers only by what it can reach, and the
# instrumentation costs a fifth of a library's compile time.
# Called once every target is defined (the end of the top-level CMakeLists.txt).
function(tav_fuzz_coverage)
  set(pending)
  set(seen)
  set(instrumented)
  foreach(fuzzer IN LISTS ARGN)
    get_target_property(only ${fuzzer} TAV_FUZZ_COVERAGE_ONLY)
    if(only)
      # The target names the libraries it steers by: those alone, none they link.
      foreach(library IN LISTS only)
        get_target_property(ours ${library} TAV_LIBRARY)
        if(ours AND NOT library IN_LIST instrumented)
          list(APPEND instrumented ${library})
          target_compile_options(${library} PRIVATE ${TAV_FUZZ_COVERAGE})
        endif()
      endforeach()
    else()
      list(APPEND pending ${fuzzer})
    endif()
  endforeach()
  while(pending)
    list(POP_FRONT pending target)
    if(target IN_LIST seen OR NOT TARGET ${target})
      continue()
    endif()
    list(APPEND seen ${target})
    get_target_property(type ${target} TYPE)
    set(links)
    foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      if(type STREQUAL "INTERFACE_LIBRARY" AND property STREQUAL "LINK_LIBRARIES")
        continue()
      endif()
      get_target_property(items ${target} ${property})
      if(items)
        list(APPEND links ${items})
      endif()
    endforeach()
    foreach(item IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      list(APPEND pending ${item})
    endforeach()
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(ours ${target} TAV_LIBRARY)
      if(ours AND NOT target IN_LIST instrumented)
        list(APPEND instrumented ${target})
        target_compile_options(${target} PRIVATE ${TAV_FUZZ_COVERAGE})
      endif()
    endif()
  endwhile()
endfunction()

# tav_fuzz(<name> SOURCES ... DEPS ... CORPUS <folder>... [PATHS <NAME> <path>...]
#          [COVERAGE <library>...])
# A fuzz target whose SOURCES define LLVMFuzzerTestOneInput (and optionally
# LLVMFuzzerInitialize). With TAV_FUZZ it becomes the libFuzzer executable <name>;
# scripts/fuzz runs it, starting from the CORPUS folders. In every build the CTest test
# "<name>_corpus" feeds each file of those folders through the same entry point once,
# so the seeds are checked on every run of the suite. PATHS are given to the sources as
# tav_path_definitions() gives them (fixtures the target reads besides its input).
# COVERAGE names the only libraries that get the coverage instrumentation for this target
# (by default every library of ours it links, directly or through others): a target over
# one parser of the application need not have the whole program instrumented.
function(tav_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;CORPUS;PATHS;COVERAGE" ${ARGN})
  set(sources ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/TestEnvironment.cpp)
  if(TAV_FUZZ)
    add_executable(${name} ${sources})
    target_compile_options(${name} PRIVATE ${TAV_FUZZ_COVERAGE})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    if(ARG_COVERAGE)
      set_target_properties(${name} PROPERTIES TAV_FUZZ_COVERAGE_ONLY "${ARG_COVERAGE}")
    endif()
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
  if(ARG_PATHS)
    tav_path_definitions(${runner} ${ARG_PATHS})
  endif()
  add_test(NAME ${name}_corpus COMMAND ${runner} ${runner_args} ${ARG_CORPUS})
  set_tests_properties(${name}_corpus PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()
