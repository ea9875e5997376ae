/*
 * Asks the kernel for a descriptor's line settings, then either reports its rates or changes only
 * the rate fields and writes everything back.
 */
#include "line_rate_probe.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace testkit {

bool ReadRates(int fd, uint32_t* inSpeed, uint32_t* outSpeed, bool* custom) {
  struct termios2 tio;
  if (ioctl(fd, TCGETS2, &tio) != 0) return false;
  *inSpeed = tio.c_ispeed;
  *outSpeed = tio.c_ospeed;
  *custom = (tio.c_cflag & CBAUD) == BOTHER;
  return true;
}

bool SetSplitRates(int fd) {
  struct termios2 tio;
  if (ioctl(fd, TCGETS2, &tio) != 0) return false;
  // Both rate codes are cleared first, since OR-ing onto old bits would mix codes; an input code
  // left at zero would make input follow output.
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= B115200 | (B9600 << IBSHIFT);
  tio.c_ispeed = 9600;
  tio.c_ospeed = 115200;
  return ioctl(fd, TCSETS2, &tio) == 0;
}

}  // namespace testkit
