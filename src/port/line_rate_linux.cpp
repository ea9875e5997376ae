/*
 * Sets a line rate given as a plain number: reads the line's settings, changes the rate fields
 * alone and writes them back.
 */
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "line_rate.h"

namespace tavrin::device {

bool SetAnyRate(int fd, int32_t baudRate) {
  if (baudRate <= 0) return false;
  struct termios2 tio;
  if (ioctl(fd, TCGETS2, &tio) != 0) return false;
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  // BOTHER makes the kernel take the rate from c_ospeed, and its copy shifted by IBSHIFT does so
  // for c_ispeed.
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = static_cast<speed_t>(baudRate);
  tio.c_ospeed = static_cast<speed_t>(baudRate);
  if (ioctl(fd, TCSETS2, &tio) != 0) return false;
  // A driver may round or ignore the rate without failing.
  struct termios2 now;
  return ioctl(fd, TCGETS2, &now) == 0 && (now.c_cflag & CBAUD) == BOTHER;
}

}  // namespace tavrin::device
