# Fails when the public header's text is broken: a line that starts with a quote is a string
# whose escape (such as \r) became a real line break, and a control character other than a
# line end has no place in a header that users read.
# Usage: cmake -DHEADER=path -P check_header_text.cmake
file(STRINGS "${HEADER}" lines)
set(number 0)
set(bad "")
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line MATCHES "^[ \t]*\"")
    string(APPEND bad "  line ${number} starts with a quote: ${line}\n")
  endif()
endforeach()
# Byte by byte: one pattern over the whole text exhausts CMake's regex engine on a header of
# this size.
file(READ "${HEADER}" text HEX)
string(REGEX MATCHALL ".." bytes "${text}")
foreach(control 01 02 03 04 05 06 07 08 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c
                1d 1e 1f)
  list(FIND bytes ${control} at)
  if(NOT at EQUAL -1)
    string(APPEND bad "  the header holds a control character other than a line end or a tab\n")
    break()
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "${HEADER}:\n${bad}")
endif()
