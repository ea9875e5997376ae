/* libserialport 0.1.1 fails sp_open() on a pseudo-terminal: it reads the modem lines with
 * TIOCMGET, which ptys refuse with ENOTTY. This ioctl() takes the place of libc's in the
 * libserialport worker only, and answers the modem-line requests a pty refuses, so the port
 * opens; every other request goes to the kernel unchanged. The worker checks that no answer
 * was made up while it measured. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>

unsigned long tavrin_bench_made_up_modem_answers = 0;

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  /* The next ioctl() is libc's, or call_count.c's when that is preloaded. */
  static int (*real)(int, unsigned long, ...);
  if (real == NULL) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  if (real == NULL) abort();
  int result = real(fd, request, arg);
  if (result != -1 || errno != ENOTTY) return result;
  switch (request) {
    case TIOCMGET:
      *(int*)arg = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
      break;
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
      break;
    default:
      return -1;
  }
  ++tavrin_bench_made_up_modem_answers;
  return 0;
}
