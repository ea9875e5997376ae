#define _GNU_SOURCE
#include "hang_up_shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

static atomic_ulong watched; /* st_rdev of the watched terminal, 0 for none */

static int (*realPoll)(struct pollfd*, nfds_t, int);
static int (*realIoctl)(int, unsigned long, ...);

static void* Next(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == NULL) abort();
  return f;
}

/* Looked up before main: a look-up under way in another thread when the program forks would
 * leave the loader's lock held in the child. */
__attribute__((constructor)) static void FindTheRealOnes(void) {
  realPoll = (int (*)(struct pollfd*, nfds_t, int))Next("poll");
  realIoctl = (int (*)(int, unsigned long, ...))Next("ioctl");
}

/* fstat still answers for a descriptor whose line has hung up. */
static int IsWatched(int fd) {
  unsigned long want = atomic_load(&watched);
  struct stat st;
  return want != 0 && fd >= 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == want;
}

int hang_up_shim_watch(const char* path) {
  if (path == NULL) {
    atomic_store(&watched, 0);
    return 0;
  }
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
  atomic_store(&watched, (unsigned long)st.st_rdev);
  return 0;
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
  if (realPoll == NULL) FindTheRealOnes();
  int ready = realPoll(fds, count, timeout);
  int error = errno;
  for (nfds_t i = 0; ready > 0 && i < count; ++i) {
    if ((fds[i].revents & POLLHUP) && IsWatched(fds[i].fd)) {
      fds[i].revents &= (short)~(POLLIN | POLLRDNORM);
    }
  }
  errno = error;
  return ready;
}

int ioctl(int fd, unsigned long request, ...) {
  if (realIoctl == NULL) FindTheRealOnes();
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  int result = realIoctl(fd, request, arg);
  if (result != 0 && errno == EIO && request == FIONREAD && IsWatched(fd)) {
    *(int*)arg = 0;
    return 0;
  }
  return result;
}
