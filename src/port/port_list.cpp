/*
 * Builds the listing by measuring each entry before copying it; a refusal is not remembered, so
 * the caller must stop at the first false.
 */
#include "port_list.h"

#include <cstring>

namespace tavrin::port {

ListWriter::ListWriter(char* buffer, size_t size) : buffer_(buffer), size_(size) {
  for (size_t i = 0; i < size && i < 2; ++i) buffer[i] = '\0';
}

bool ListWriter::Add(const char* prefix, const char* port, const char* device) {
  const char* pieces[] = {prefix, port, ",", device, ","};
  size_t need = 0;
  for (const char* piece : pieces) need += std::strlen(piece);
  // An empty prefix, "COM3" and "X" need 7 + 1 bytes.
  if (used_ + need + 1 > size_) return false;  // + 1: the terminator
  for (const char* piece : pieces) {
    size_t length = std::strlen(piece);
    std::memcpy(buffer_ + used_, piece, length);
    used_ += length;
  }
  buffer_[used_] = '\0';
  ++count_;
  return true;
}

}  // namespace tavrin::port
