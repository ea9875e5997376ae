// Reads a terminal's rates through the kernel's termios2, which <termios.h> cannot show for
// rates outside its table (its header cannot be included beside <termios.h>).
#ifndef TAVRIN_TESTS_LINE_RATE_PROBE_H
#define TAVRIN_TESTS_LINE_RATE_PROBE_H

#include <cstdint>

namespace testkit {

// False when the terminal cannot be asked; otherwise both speeds in bits per second, and
// custom is true when the line runs at a rate given by number rather than from the table.
bool ReadRates(int fd, uint32_t* inSpeed, uint32_t* outSpeed, bool* custom);
// Gives the line's input a rate of its own, 9600 from the table, and its output 115200;
// false when the terminal refuses.
bool SetSplitRates(int fd);

}  // namespace testkit

#endif  // TAVRIN_TESTS_LINE_RATE_PROBE_H
