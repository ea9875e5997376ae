// Line settings that need the kernel's own termios interface, which cannot share a file with
// <termios.h>.
#ifndef TAVRIN_LINE_RATE_H
#define TAVRIN_LINE_RATE_H

#include <cstdint>

namespace tavrin::device {

// Sets both directions of the line to any rate; false when the device refuses it, which then
// leaves the line as it was.
bool SetAnyRate(int fd, int32_t baudRate);

}  // namespace tavrin::device

#endif  // TAVRIN_LINE_RATE_H
