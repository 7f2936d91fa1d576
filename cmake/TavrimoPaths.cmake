# Paths compiled into programs and tests. An absolute path differs from one checkout of the
# tree to the next, and a compile definition holding one makes the compiler cache miss in
# every other checkout; so the build compiles in relative paths, and the program resolves
# them at run time (platform/ProgramLocation.h). The build trees lie inside the checkout,
# so "../../tests/..." reads the same everywhere.

# tav_path_definitions(<target> <NAME> <path> [<NAME> <path>...])
# Defines each NAME for <target>'s sources as a string: <path> (a file or folder, or a
# generator expression such as $<TARGET_FILE:other>) relative to the folder of <target>'s
# executable, for platform::ProgramLocation::besideExecutable().
function(tav_path_definitions target)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name path)
    target_compile_definitions(${target} PRIVATE
      ${name}="$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>")
  endwhile()
endfunction()

# tav_build_tree_path(<variable> <path>)
# Sets <variable> to <path> relative to the build tree's root, for code compiled once and
# linked into executables in many folders (a library), which resolves it with
# platform::ProgramLocation::inBuildTree().
function(tav_build_tree_path variable path)
  file(RELATIVE_PATH relative ${CMAKE_BINARY_DIR} ${path})
  set(${variable} ${relative} PARENT_SCOPE)
endfunction()

# tav_relative_qt_test_paths()
# Qt's test library gives every target linking it its source and build folders as absolute
# paths (QT_TESTCASE_SOURCEDIR and QT_TESTCASE_BUILDDIR, for QFINDTESTDATA); here they become
# relative to the target's build folder, where its executable lies and CTest runs it.
function(tav_relative_qt_test_paths)
  get_target_property(definitions Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
  list(FILTER definitions EXCLUDE REGEX "^QT_TESTCASE_(BUILD|SOURCE)DIR=")
  list(APPEND definitions
    [[QT_TESTCASE_BUILDDIR="."]]
    [[QT_TESTCASE_SOURCEDIR="$<PATH:RELATIVE_PATH,$<TARGET_PROPERTY:SOURCE_DIR>,$<TARGET_PROPERTY:BINARY_DIR>>"]])
  set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${definitions}")
endfunction()
