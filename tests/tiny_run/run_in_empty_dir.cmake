# cmake -DPROGRAM=... [-DARGS=opt;value...] -DDIR=... -DBASE=... -P run_in_empty_dir.cmake
#
# Runs PROGRAM with the options ARGS in the empty directory DIR with standard input from /dev/null
# and fails unless it exits with 0, writes its three output files (named
# after BASE) and leaves no sanitizer report on the console.
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
execute_process(COMMAND "${PROGRAM}" ${ARGS}
  WORKING_DIRECTORY "${DIR}"
  INPUT_FILE /dev/null
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} exited with ${status}\n${err}")
endif()
if("${out}${err}" MATCHES "Sanitizer|runtime error:|ERROR:")
  message(FATAL_ERROR "a sanitizer reported on ${PROGRAM}\n${err}")
endif()
file(GLOB written RELATIVE "${DIR}/output" "${DIR}/output/*")
list(SORT written)
set(expected ${BASE}.txt ${BASE}_epoch.txt ${BASE}_weight.txt)
if(NOT written STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM} wrote [${written}] into output/, not [${expected}]")
endif()
file(REMOVE_RECURSE "${DIR}")
