# cmake -DSTATUS=N -DEXPECTED_FILE=F -P expect_output.cmake -- PROGRAM ARGS...
# Runs the program; fails unless it exits with N and prints exactly what F holds (carriage
# returns, which Wine's console adds, are dropped).
set(command)
set(after_separator FALSE)
foreach(i RANGE 1 ${CMAKE_ARGC})
  if(i EQUAL CMAKE_ARGC)
    break()
  endif()
  if(after_separator)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after_separator TRUE)
  endif()
endforeach()
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE output
                ERROR_VARIABLE errors)
string(REPLACE "\r" "" output "${output}")
file(READ ${EXPECTED_FILE} expected)
if(NOT status STREQUAL STATUS OR NOT output STREQUAL expected)
  message(FATAL_ERROR "${command}\nstatus ${status} (wanted ${STATUS}), output:\n${output}\n"
                      "wanted:\n${expected}\nstandard error:\n${errors}")
endif()
message(STATUS "status ${status}, output as expected")
