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
file(READ "${HEADER}" text HEX)
if(text MATCHES "^(..)*(0d|0[0-8]|0b|0c|1[0-9a-f])")
  string(APPEND bad "  the header holds a control character other than a line end or a tab\n")
endif()
if(bad)
  message(FATAL_ERROR "${HEADER}:\n${bad}")
endif()
