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
