/*
 * Formats port listings into a caller's fixed buffer, allocating nothing. Both writers measure an
 * entry in full before copying it, so a partial entry is never left behind. A PortDetails is
 * filled through Set, then handed to DetailsWriter::Add, which goes on measuring once the buffer
 * is full.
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
  // With an empty prefix, "COM3" and "USB" need 4 + 1 + 3 + 1 = 9 bytes, so 10 must be free.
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

void PortDetails::Set(Detail field, const char* text, ptrdiff_t length) {
  size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  if (n >= kValueSize) {
    // A 600-byte text is cut to 511, which makes text[511] the first byte dropped.
    n = kValueSize - 1;
    // Back to the first byte of the character cut: continuation bytes are 10xxxxxx.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(value[field], text, n);
  value[field][n] = '\0';
}

DetailsWriter::DetailsWriter(char* buffer, size_t size) : buffer_(buffer), size_(size) {
  if (size > 0) buffer[0] = '\0';
}

void DetailsWriter::Add(const PortDetails& details) {
  size_t length = 0;
  for (int i = 0; i < kDetailCount; ++i) {
    // key "=" value, then a tab or the line's end
    length += std::strlen(kDetailKeys[i]) + 1 + std::strlen(details.value[i]) + 1;
  }
  // Counted before the fit test, so needed() includes the lines left out.
  needed_ += length;
  if (full_ || needed_ + 1 > size_) {
    full_ = true;
    return;
  }
  char* out = buffer_ + needed_ - length;
  for (int i = 0; i < kDetailCount; ++i) {
    for (const char* k = kDetailKeys[i]; *k != '\0'; ++k) *out++ = *k;
    *out++ = '=';
    for (const char* v = details.value[i]; *v != '\0'; ++v) {
      // Control bytes become spaces one for one: a tab or newline in a value cannot split the
      // line, and the measured length still holds.
      const unsigned char c = static_cast<unsigned char>(*v);
      *out++ = c < 0x20 || c == 0x7F ? ' ' : *v;
    }
    *out++ = i + 1 < kDetailCount ? '\t' : '\n';
  }
  *out = '\0';
  ++count_;
}

}  // namespace tavrin::port
