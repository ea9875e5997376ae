/* Preloaded into a worker (LD_PRELOAD) to count the C library calls that enter the kernel on
 * an exchange, over a serial or a network port. At exit it writes "name count" lines to
 * $TAVRIN_BENCH_CALLS_OUT. Calls the C library makes to itself (tcflush's ioctl) are not seen, so
 * each wrapper counts once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

/* Stands in front of thirteen C library functions, adds one to a counter per call and passes the
   arguments and the result through unchanged. Each wrapper looks up the next definition of its own
   name on first use and keeps the pointer in a static local, so later calls cost a test, an
   increment and an indirect call. The counters live in one array shared by the wrappers and are
   written out when the library is torn down. The enumerators index both that array and the table
   of names, so a new call needs an entry at the same place in each. */
enum {
  kRead,
  kWrite,
  kPoll,
  kPpoll,
  kSelect,
  kPselect,
  kIoctl,
  kTcflush,
  kTcdrain,
  kSend,
  kRecv,
  kSendto,
  kRecvfrom,
  kCount
};
static const char* const kNames[kCount] = {"read",    "write",  "poll",    "ppoll",   "select",
                                           "pselect", "ioctl",  "tcflush", "tcdrain", "send",
                                           "recv",    "sendto", "recvfrom"};
static unsigned long counts[kCount];

/* RTLD_NEXT searches the libraries loaded after this one, which is what keeps a wrapper from
   finding itself and recursing. A name that is not found aborts the process at once rather than
   leaving a null pointer to be called. */
static void* Next(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == NULL) abort();
  return f;
}

/* The pattern the other wrappers repeat: resolve once, count, forward. The count goes up before
   the real call, so a call that fails or is interrupted is counted as well. */
ssize_t read(int fd, void* buf, size_t n) {
  static ssize_t (*real)(int, void*, size_t);
  if (real == NULL) real = (ssize_t(*)(int, void*, size_t))Next("read");
  ++counts[kRead];
  return real(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
  static ssize_t (*real)(int, const void*, size_t);
  if (real == NULL) real = (ssize_t(*)(int, const void*, size_t))Next("write");
  ++counts[kWrite];
  return real(fd, buf, n);
}

int poll(struct pollfd* fds, nfds_t n, int timeout) {
  static int (*real)(struct pollfd*, nfds_t, int);
  if (real == NULL) real = (int (*)(struct pollfd*, nfds_t, int))Next("poll");
  ++counts[kPoll];
  return real(fds, n, timeout);
}

int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* t, const sigset_t* mask) {
  static int (*real)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
  if (real == NULL) {
    real = (int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*))Next("ppoll");
  }
  ++counts[kPpoll];
  return real(fds, n, t, mask);
}

int select(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* t) {
  static int (*real)(int, fd_set*, fd_set*, fd_set*, struct timeval*);
  if (real == NULL) real = (int (*)(int, fd_set*, fd_set*, fd_set*, struct timeval*))Next("select");
  ++counts[kSelect];
  return real(n, r, w, e, t);
}

int pselect(int n, fd_set* r, fd_set* w, fd_set* e, const struct timespec* t, const sigset_t* m) {
  static int (*real)(int, fd_set*, fd_set*, fd_set*, const struct timespec*, const sigset_t*);
  if (real == NULL) {
    real = (int (*)(int, fd_set*, fd_set*, fd_set*, const struct timespec*, const sigset_t*))Next(
        "pselect");
  }
  ++counts[kPselect];
  return real(n, r, w, e, t, m);
}

/* A variable argument list cannot be forwarded as it stands, so the one optional argument is
   fetched as a pointer and handed on in the same place. */
int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, ...);
  if (real == NULL) real = (int (*)(int, unsigned long, ...))Next("ioctl");
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  ++counts[kIoctl];
  return real(fd, request, arg);
}

/* Counted under its own name; the ioctl row does not grow with it. */
int tcflush(int fd, int queue) {
  static int (*real)(int, int);
  if (real == NULL) real = (int (*)(int, int))Next("tcflush");
  ++counts[kTcflush];
  return real(fd, queue);
}

int tcdrain(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))Next("tcdrain");
  ++counts[kTcdrain];
  return real(fd);
}

ssize_t send(int fd, const void* buf, size_t n, int flags) {
  static ssize_t (*real)(int, const void*, size_t, int);
  if (real == NULL) real = (ssize_t(*)(int, const void*, size_t, int))Next("send");
  ++counts[kSend];
  return real(fd, buf, n, flags);
}

ssize_t recv(int fd, void* buf, size_t n, int flags) {
  static ssize_t (*real)(int, void*, size_t, int);
  if (real == NULL) real = (ssize_t(*)(int, void*, size_t, int))Next("recv");
  ++counts[kRecv];
  return real(fd, buf, n, flags);
}

ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* to,
               socklen_t length) {
  static ssize_t (*real)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
  if (real == NULL) {
    real = (ssize_t(*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t))Next(
        "sendto");
  }
  ++counts[kSendto];
  return real(fd, buf, n, flags, to, length);
}

ssize_t recvfrom(int fd, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* length) {
  static ssize_t (*real)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
  if (real == NULL) {
    real = (ssize_t(*)(int, void*, size_t, int, struct sockaddr*, socklen_t*))Next("recvfrom");
  }
  ++counts[kRecvfrom];
  return real(fd, buf, n, flags, from, length);
}

/* Runs as a destructor, so on a normal exit and not when the process is killed by a signal or
   leaves through _exit(). Without the variable, or when the file cannot be opened, it returns
   silently and the reader finds no counts. */
__attribute__((destructor)) static void Report(void) {
  const char* path = getenv("TAVRIN_BENCH_CALLS_OUT");
  if (path == NULL) return;
  FILE* f = fopen(path, "w");
  if (f == NULL) return;
  /* Names with a count of 0 are written too, so a complete file has thirteen lines, such as "read
     1400". */
  for (int i = 0; i < kCount; ++i) fprintf(f, "%s %lu\n", kNames[i], counts[i]);
  fclose(f);
}
