# Run after a test program is built (cmake -P): lists its test cases and writes the
# ctest file that registers them in groups, one process per group of up to
# GROUP_SIZE cases of one suite. A sanitized process costs about a third of a CPU
# second to start (thousands of sanitized relocations and globals in every library
# it loads), which over thousands of cases was most of the tests' time. A suite's
# cases share their fixture, so they are what gtest itself runs together; the
# failing case is named in the program's output ("[  FAILED  ] Suite.Case"), which
# ctest --output-on-failure shows. GROUP_SIZE 1 registers one test per case.
#
# A group is named after its suite and its program ("Decode (swarmkeep_bencode_test_decode)"):
# suites of the same name in two programs stay two tests, and the name says which
# program to run by hand.
#
# Inputs: TEST_EXECUTABLE, TEST_TARGET, TEST_WORKING_DIR, TEST_PREFIX, TEST_LIST (the variable
# that receives the registered names), CTEST_FILE, DISCOVERY_TIMEOUT, GROUP_SIZE,
# CASE_TIMEOUT (seconds a single case may take), GROUP_TIMEOUT (the most a group
# may take), TEST_PROPERTIES (further NAME VALUE pairs for every test).

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE output
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${output}")
endif()

# A bracket argument that no name can end early.
function(fw_bracket text out)
  set(eq "=")
  while(text MATCHES "]${eq}]")
    string(APPEND eq "=")
  endwhile()
  set(${out} "[${eq}[${text}]${eq}]" PARENT_SCOPE)
endfunction()

set(script "")
set(names "")
set(group_cases "")
set(group_count 0)
set(group_index 0)
set(suite "")
set(suite_cases "")

# Writes the test of the cases gathered so far for one suite.
macro(fw_flush_group parts)
  if(group_count GREATER 0)
    math(EXPR group_index "${group_index} + 1")
    if(GROUP_SIZE EQUAL 1)
      set(name "${TEST_PREFIX}${suite}.${group_names}")
    elseif(${parts} GREATER 1)
      set(name "${TEST_PREFIX}${suite} (${TEST_TARGET} ${group_index}/${parts})")
    else()
      set(name "${TEST_PREFIX}${suite} (${TEST_TARGET})")
    endif()
    list(JOIN group_cases ":" filter)
    math(EXPR timeout "${CASE_TIMEOUT} * ${group_count}")
    if(GROUP_SIZE GREATER 1 AND timeout GREATER GROUP_TIMEOUT)
      set(timeout ${GROUP_TIMEOUT})
    endif()
    fw_bracket("${name}" quoted)
    fw_bracket("--gtest_filter=${filter}" quoted_filter)
    string(APPEND script "add_test(${quoted} [==[${TEST_EXECUTABLE}]==] ${quoted_filter})\n")
    string(APPEND script "set_tests_properties(${quoted} PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
                         " TIMEOUT ${timeout}")
    if(GROUP_SIZE EQUAL 1)
      # Only a lone case can be called skipped: in a group, a skip beside a failure
      # would hide the failure.
      string(APPEND script " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
    endif()
    foreach(p ${TEST_PROPERTIES})
      fw_bracket("${p}" quoted_p)
      string(APPEND script " ${quoted_p}")
    endforeach()
    string(APPEND script ")\n")
    string(REPLACE ";" "\\;" listed "${name}")
    list(APPEND names "${listed}")
    set(group_cases "")
    set(group_count 0)
  endif()
endmacro()

# Splits one suite's cases into groups of at most GROUP_SIZE, as even as they go.
macro(fw_flush_suite)
  list(LENGTH suite_cases n)
  if(n GREATER 0)
    math(EXPR parts "(${n} + ${GROUP_SIZE} - 1) / ${GROUP_SIZE}")
    math(EXPR per_part "(${n} + ${parts} - 1) / ${parts}")
    set(group_index 0)
    foreach(c ${suite_cases})
      list(APPEND group_cases "${suite}.${c}")
      set(group_names "${c}")
      math(EXPR group_count "${group_count} + 1")
      if(group_count EQUAL per_part)
        fw_flush_group(${parts})
      endif()
    endforeach()
    fw_flush_group(${parts})
  endif()
  set(suite_cases "")
endmacro()

string(REPLACE ";" "\\;" output "${output}")
string(REPLACE "\n" ";" output "${output}")
foreach(line ${output})
  if(line MATCHES "^  ")
    # "  Case  # GetParam() = ..." names the case "Case".
    string(STRIP "${line}" test)
    string(REGEX REPLACE " +#.*" "" test "${test}")
    list(APPEND suite_cases "${test}")
  elseif(line MATCHES "^([^ ].*)\\.( *#.*)?$")
    fw_flush_suite()
    set(suite "${CMAKE_MATCH_1}")
  endif()
endforeach()
fw_flush_suite()

string(APPEND script "set(${TEST_LIST} [==[${names}]==])\n")
file(WRITE "${CTEST_FILE}" "${script}")
