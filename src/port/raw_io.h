// Byte-level access to an open port.
#ifndef TAVRIN_RAW_IO_H
#define TAVRIN_RAW_IO_H

#include <cstdint>

namespace tavrin::port {

int32_t Write(int32_t index, const char* bytes, int32_t count);
int32_t Read(int32_t index, char* buffer, int32_t count);
int32_t Purge(int32_t index, int32_t flags);

}  // namespace tavrin::port

#endif  // TAVRIN_RAW_IO_H
