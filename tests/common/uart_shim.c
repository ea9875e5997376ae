/*
 * Interposes fstat and ioctl: calls go on to the next definitions found by dlsym, and a descriptor
 * whose device number matches the one stored by uart_shim_dress gets altered answers. Matching
 * goes by device number, so descriptors opened before or after dressing are treated alike. The
 * state shared by setters and hooks is atomic value by value, not as a group.
 */
#define _GNU_SOURCE
#include "uart_shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

/* What the dressed terminal claims to be: a 16550A port, ttyS20 (major 4, minor 84). */
#define UART_MAJOR 4
#define UART_MINOR 84

static atomic_ulong dressed; /* st_rdev of the dressed pty, 0 for none */
static atomic_int serialFlags = ASYNC_SKIP_TEST | ASYNC_BOOT_AUTOCONF;
static atomic_int serialRefused;
static atomic_int setCount;
static atomic_int lastSetFlags;

static int (*realFstat)(int, struct stat*);
static int (*realIoctl)(int, unsigned long, ...);

/* RTLD_NEXT skips this object's own fstat and ioctl, which would otherwise call themselves without
   end. */
static void* Next(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == NULL) abort();
  return f;
}

/* Looked up before main: a look-up under way in another thread when the program forks would
 * leave the loader's lock held in the child. */
__attribute__((constructor)) static void FindTheRealOnes(void) {
  realFstat = (int (*)(int, struct stat*))Next("fstat");
  realIoctl = (int (*)(int, unsigned long, ...))Next("ioctl");
}

static int RealFstat(int fd, struct stat* st) {
  /* Another constructor may call fstat before FindTheRealOnes has run. */
  if (realFstat == NULL) FindTheRealOnes();
  return realFstat(fd, st);
}

/* Asks the real fstat: the one below would report 4:84 and hide the pty's own number. */
static int IsDressed(int fd) {
  unsigned long want = atomic_load(&dressed);
  struct stat st;
  return want != 0 && RealFstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == want;
}

/* The counters are cleared even if the path is then rejected. The serial flags and the refusal
   setting carry over between dressings. */
int uart_shim_dress(const char* path) {
  atomic_store(&setCount, 0);
  atomic_store(&lastSetFlags, 0);
  if (path == NULL) {
    atomic_store(&dressed, 0);
    return 0;
  }
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
  atomic_store(&dressed, (unsigned long)st.st_rdev);
  return 0;
}

void uart_shim_serial_flags(int flags, int refused) {
  atomic_store(&serialFlags, flags);
  atomic_store(&serialRefused, refused);
}

int uart_shim_set_count(void) {
  return atomic_load(&setCount);
}

int uart_shim_last_set_flags(void) {
  return atomic_load(&lastSetFlags);
}

int fstat(int fd, struct stat* st) {
  int result = RealFstat(fd, st);
  if (result == 0 && atomic_load(&dressed) != 0 && S_ISCHR(st->st_mode) &&
      st->st_rdev == atomic_load(&dressed)) {
    st->st_rdev = makedev(UART_MAJOR, UART_MINOR);
  }
  return result;
}

int ioctl(int fd, unsigned long request, ...) {
  if (realIoctl == NULL) FindTheRealOnes();
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if ((request == TIOCGSERIAL || request == TIOCSSERIAL) && IsDressed(fd)) {
    /* A refused TIOCSSERIAL is not counted and changes no flags. */
    if (atomic_load(&serialRefused)) {
      errno = ENOTTY;
      return -1;
    }
    struct serial_struct* serial = (struct serial_struct*)arg;
    if (request == TIOCGSERIAL) {
      memset(serial, 0, sizeof *serial);
      serial->type = PORT_16550A;
      /* 84 - 64 = 20, the number in ttyS20, as ttyS minors start at 64. */
      serial->line = UART_MINOR - 64;
      serial->baud_base = 115200;
      serial->flags = atomic_load(&serialFlags);
    } else {
      /* Stored before the count rises, so a thread that sees the new count also sees flags at
         least as recent. */
      atomic_store(&lastSetFlags, serial->flags);
      atomic_fetch_add(&setCount, 1);
      atomic_store(&serialFlags, serial->flags);
    }
    return 0;
  }
  return realIoctl(fd, request, arg);
}
