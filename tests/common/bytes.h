// Test data for raw I/O: every byte value the line passes as it is.
#ifndef TAVRIN_TESTS_COMMON_BYTES_H
#define TAVRIN_TESTS_COMMON_BYTES_H

#include <cstddef>
#include <string>

namespace testkit {

// Every byte value but XON and XOFF: the library leaves flow control as the line has it.
inline std::string AllBytes(size_t length) {
  std::string bytes;
  for (size_t i = 0; bytes.size() < length; ++i) {
    char c = static_cast<char>(i % 256);
    if (c != '\x11' && c != '\x13') bytes += c;
  }
  return bytes;
}

}  // namespace testkit

#endif  // TAVRIN_TESTS_COMMON_BYTES_H
