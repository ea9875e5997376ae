// Write and Read, the byte-level calls that may wait: a lost device is reached again (and
// checked, ReachHeld) before they go on, which is why they live above the port layer's raw I/O.
#ifndef TAVRIN_RAW_CALLS_H
#define TAVRIN_RAW_CALLS_H

#include <cstdint>

namespace tavrin::command {

int32_t Write(int32_t index, const char* bytes, int32_t count);
int32_t Read(int32_t index, char* buffer, int32_t count);

}  // namespace tavrin::command

#endif  // TAVRIN_RAW_CALLS_H
