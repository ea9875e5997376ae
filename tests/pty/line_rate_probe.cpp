#include "line_rate_probe.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace ptytest {

bool ReadRates(int fd, uint32_t* inSpeed, uint32_t* outSpeed, bool* custom) {
  struct termios2 tio;
  if (ioctl(fd, TCGETS2, &tio) != 0) return false;
  *inSpeed = tio.c_ispeed;
  *outSpeed = tio.c_ospeed;
  *custom = (tio.c_cflag & CBAUD) == BOTHER;
  return true;
}

}  // namespace ptytest
