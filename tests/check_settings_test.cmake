# cmake -DSOURCE=<project dir> -DWORK=<scratch dir> -P check_settings_test.cmake
#
# The configure-time checks of the default settings (cmake/CheckSettings.cmake)
# on a table of values: each case sets one FFNN_<SETTING> over the built-in
# values and runs the checks in a cmake of its own, so that a refusal ends
# only that case. A refused value must stop it with a message naming the
# variable; an accepted one must pass.
set(built_in DELTA_ITERATIONS=1000 BATCH_SIZE=100 ETA=0.01 MU=0.5 RHO=0.7 LAMBDA=0.0 TYPE_OF_LEARNING=0
    WEIGHT_FACTOR=1.0 BIAS_FACTOR=1.0 STRUCTURE=1-10-1 MEAN_N=1000 X_MIN=0.0 X_MAX=1.0 POST_FILENAME=_xx)
set(accepted "ETA=1e-3" "ETA=.5" "ETA=0" "MU=0" "RHO=0.99" "X_MIN=-1" "X_MAX=+2.5" "STRUCTURE=1-4-3-1"
    "STRUCTURE=1-1-1" "DELTA_ITERATIONS=21474836" "BATCH_SIZE=2147483647" "TYPE_OF_LEARNING=3" "POST_FILENAME=")
set(refused "ETA=abc" "ETA=-0.1" "ETA=1e999" "ETA=0x10" "LAMBDA=-1" "WEIGHT_FACTOR=" "BIAS_FACTOR=010"
    "MU=1" "RHO=-0.5" "TYPE_OF_LEARNING=7" "TYPE_OF_LEARNING=-1" "BATCH_SIZE=0" "BATCH_SIZE=2147483648"
    "DELTA_ITERATIONS=21474837" "MEAN_N=01" "MEAN_N=1.5" "STRUCTURE=2-10-1" "STRUCTURE=1-10-2" "STRUCTURE=1-1"
    "STRUCTURE=1-0-1" "STRUCTURE=1-010-1" "X_MIN=1" "X_MAX=-1" "POST_FILENAME=a/b" "POST_FILENAME=a\"b")

file(MAKE_DIRECTORY "${WORK}")
set(script "${WORK}/check_one.cmake")
file(WRITE "${script}" "include(\"${SOURCE}/cmake/CheckSettings.cmake\")\nffnn_check_settings()\n")

# check(CASE EXPECTED): EXPECTED is "pass" or "refuse".
function(check case expected)
  set(args)
  foreach(setting IN LISTS built_in)
    list(APPEND args "-DFFNN_${setting}")
  endforeach()
  list(APPEND args "-DFFNN_${case}")
  string(REGEX MATCH "^[A-Z_]+" name "${case}")
  execute_process(COMMAND "${CMAKE_COMMAND}" ${args} -P "${script}" RESULT_VARIABLE status ERROR_VARIABLE err)
  if(expected STREQUAL "pass" AND NOT status EQUAL 0)
    message(SEND_ERROR "FFNN_${case} was refused:\n${err}")
  elseif(expected STREQUAL "refuse" AND status EQUAL 0)
    message(SEND_ERROR "FFNN_${case} was accepted")
  elseif(expected STREQUAL "refuse" AND NOT err MATCHES "FFNN_${name}[ ']")
    message(SEND_ERROR "FFNN_${case}: the message does not name FFNN_${name}:\n${err}")
  endif()
endfunction()

check("ETA=0.01" pass)
foreach(case IN LISTS accepted)
  check("${case}" pass)
endforeach()
foreach(case IN LISTS refused)
  check("${case}" refuse)
endforeach()
