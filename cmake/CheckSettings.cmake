# The configure-time checks of the experiment's default settings, for
# ffnn_add_experiment; tests/check_settings_test.cmake runs them alone.
#
# ffnn_check_settings(): stops the configuration with a message naming the
# first FFNN_<SETTING> variable in scope that a run would refuse (the same
# rules as the program's own checks of its options), so that a bad value is
# not found by the compiler. Numbers are written as C literals: no leading
# zeros (an octal integer), no hexadecimal.
function(ffnn_check_settings)
  set(integer "^[1-9][0-9]*$")
  set(real "^[+-]?((0|[1-9][0-9]*)(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?$")
  foreach(name DELTA_ITERATIONS BATCH_SIZE MEAN_N)
    set(value "${FFNN_${name}}")
    set(high 2147483647)
    if(name STREQUAL "DELTA_ITERATIONS")
      set(high 21474836)  # 100 stages of epochs still count in an int
    endif()
    string(LENGTH "${value}" digits)
    if(NOT value MATCHES "${integer}" OR digits GREATER 10 OR value GREATER high)
      message(FATAL_ERROR "FFNN_${name} must be an integer from 1 to ${high}, not '${value}'")
    endif()
  endforeach()
  if(NOT FFNN_TYPE_OF_LEARNING MATCHES "^[0-3]$")
    message(FATAL_ERROR "FFNN_TYPE_OF_LEARNING must be 0, 1, 2 or 3, not '${FFNN_TYPE_OF_LEARNING}'")
  endif()
  foreach(name ETA MU RHO LAMBDA WEIGHT_FACTOR BIAS_FACTOR X_MIN X_MAX)
    set(value "${FFNN_${name}}")
    if(NOT value MATCHES "${real}" OR value GREATER 1.7976931348623157e308 OR value LESS -1.7976931348623157e308)
      message(FATAL_ERROR "FFNN_${name} must be a finite decimal number, not '${value}'")
    endif()
  endforeach()
  foreach(name ETA LAMBDA WEIGHT_FACTOR BIAS_FACTOR)
    if(FFNN_${name} LESS 0)
      message(FATAL_ERROR "FFNN_${name} must be a finite number >= 0, not '${FFNN_${name}}'")
    endif()
  endforeach()
  foreach(name MU RHO)
    if(FFNN_${name} LESS 0 OR NOT FFNN_${name} LESS 1)
      message(FATAL_ERROR "FFNN_${name} must be a number >= 0 and < 1, not '${FFNN_${name}}'")
    endif()
  endforeach()
  if(NOT FFNN_X_MIN LESS FFNN_X_MAX)
    message(FATAL_ERROR "FFNN_X_MIN must be below FFNN_X_MAX, not '${FFNN_X_MIN}' with FFNN_X_MAX '${FFNN_X_MAX}'")
  endif()
  if(NOT FFNN_STRUCTURE MATCHES "^1(-[1-9][0-9]*)+-1$")
    message(FATAL_ERROR "FFNN_STRUCTURE must be 1, then hidden layers of at least 1 unit, then 1, joined by '-' "
                        "(as 1-10-1), not '${FFNN_STRUCTURE}'")
  endif()
  if(FFNN_POST_FILENAME MATCHES "[/\\\"]")
    message(FATAL_ERROR "FFNN_POST_FILENAME must not contain '/', '\\' or '\"', not '${FFNN_POST_FILENAME}'")
  endif()
endfunction()
