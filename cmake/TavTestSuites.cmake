# Run after a test executable is linked (cmake -P), with TAV_TEST_SUITES on: lists the
# executable's GoogleTest cases and writes a CTest file with one test per suite, which runs
# the suite's cases in one process (--gtest_filter=Suite.*). A process per case costs the
# sanitizers' start and exit each time; a suite in one process pays it once.
#   TEST_EXECUTABLE   the executable
#   CTEST_FILE        the file to write
#   WORKING_DIRECTORY where the tests run
#   CASE_TIMEOUT      seconds one case may take
#   LABELS            the labels, separated by commas
#   RUN_SERIAL        ON when the cases must not run beside other tests
#   SLOTS             tav_test()'s properties for CTest's slots and the run's "sessions"
#                     ("PROCESSORS 2 ..."); empty for a test of one slot
# It also keeps the listing in <executable>.cases.
foreach(variable TEST_EXECUTABLE CTEST_FILE WORKING_DIRECTORY CASE_TIMEOUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "TavTestSuites.cmake: ${variable} is not set")
  endif()
endforeach()

# Listing allocates next to nothing: the leak check at exit would only add to its start-up.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
    ${TEST_EXECUTABLE} --gtest_list_tests
  WORKING_DIRECTORY ${WORKING_DIRECTORY}
  TIMEOUT 60
  RESULT_VARIABLE result
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  file(REMOVE ${CTEST_FILE})
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}${errors}")
endif()

# The listing is kept beside the executable (<executable>.cases), for scripts/count-cases:
# it need not start the executable again to learn its cases.
file(WRITE ${TEST_EXECUTABLE}.cases "${listing}")

# The listing: "Suite." (a comment may follow) at the start of a line, then its cases, each
# indented by two spaces. Names starting with DISABLED_ do not run.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " +#.*$" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    set(count_${suite} 0)
    if(NOT suite MATCHES "(^|/)DISABLED_")
      list(APPEND suites "${suite}")
    endif()
  elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endif()
endforeach()

# A hang in one case holds up its whole suite; the limit grows with the number of cases
# but stays within a quarter of an hour unless one case alone may take longer.
set(content "# Generated after linking ${TEST_EXECUTABLE}: one test per suite.\n")
string(REPLACE "," ";" labels "${LABELS}")
foreach(suite IN LISTS suites)
  if(count_${suite} EQUAL 0)
    continue()
  endif()
  math(EXPR timeout "${CASE_TIMEOUT} * ${count_${suite}}")
  if(timeout GREATER 900)
    set(timeout 900)
  endif()
  if(timeout LESS CASE_TIMEOUT)
    set(timeout ${CASE_TIMEOUT})
  endif()
  string(APPEND content
    "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
    " TIMEOUT ${timeout}")
  if(labels)
    string(APPEND content " LABELS [==[${labels}]==]")
  endif()
  if(RUN_SERIAL)
    string(APPEND content " RUN_SERIAL TRUE")
  endif()
  if(SLOTS)
    string(APPEND content " ${SLOTS}")
  endif()
  string(APPEND content ")\n")
endforeach()
file(WRITE ${CTEST_FILE} "${content}")
