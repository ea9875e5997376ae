# cmake -DSTATUS=N -DEXPECTED_FILE=F [-DTRACE_FILE=T -DTRACE_REGEX=R] [-DCLEAR_SERIALCOMM=WINE]
#   [-DDELETE_SERIALCOMM=WINE] -P expect_output.cmake -- PROGRAM ARGS...
# Runs the program; fails unless it exits with N and prints exactly what F holds (carriage
# returns, which Wine's console adds, are dropped), and, with TRACE_FILE, unless the trace it
# wrote to T matches R. CLEAR_SERIALCOMM empties the registry's list of serial ports first (the
# list tests leave theirs in it); DELETE_SERIALCOMM deletes it, as on a PC without serial ports
# (the list tests make it again).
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
if(DEFINED TRACE_FILE)
  file(REMOVE ${TRACE_FILE})
endif()
if(DEFINED CLEAR_SERIALCOMM)
  execute_process(COMMAND ${CLEAR_SERIALCOMM} reg delete "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM" /va /f
                  OUTPUT_QUIET ERROR_QUIET)
endif()
if(DEFINED DELETE_SERIALCOMM)
  execute_process(COMMAND ${DELETE_SERIALCOMM} reg delete "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM" /f
                  OUTPUT_QUIET ERROR_QUIET)
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE output
                ERROR_VARIABLE errors)
string(REPLACE "\r" "" output "${output}")
file(READ ${EXPECTED_FILE} expected)
if(NOT status STREQUAL STATUS OR NOT output STREQUAL expected)
  message(FATAL_ERROR "${command}\nstatus ${status} (wanted ${STATUS}), output:\n${output}\n"
                      "wanted:\n${expected}\nstandard error:\n${errors}")
endif()
if(DEFINED TRACE_FILE)
  if(NOT EXISTS ${TRACE_FILE})
    message(FATAL_ERROR "no trace written to ${TRACE_FILE}")
  endif()
  file(READ ${TRACE_FILE} trace)
  if(NOT trace MATCHES "${TRACE_REGEX}")
    message(FATAL_ERROR "the trace does not match ${TRACE_REGEX}:\n${trace}")
  endif()
endif()
message(STATUS "status ${status}, output as expected")
