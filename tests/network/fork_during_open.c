/* A fork while another thread's Open waits, for a name server or for a silent RFC 2217 server:
 * the fork, and another port's Close and Open, do not wait for that Open, and the child holds
 * no socket of the library (neither the open port's nor the one still connecting). Prints
 * what it measured.
 *   fork_during_open --lab-file=PATH --slow-host=HOST
 * The slow Open is rfc2217://HOST:PORT of a netlab peer that never answers: with 127.0.0.1 it
 * waits out its 3 s time-out; with a name that resolves slowly it waits for the resolver. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "TavrinCommandLib.h"

static int lab = -1; /* the connection to netlab */

static double NowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

static int ConnectToLab(const char* portFile) {
  FILE* f = fopen(portFile, "r");
  int port = 0;
  if (f == NULL || fscanf(f, "%d", &port) != 1) {
    if (f != NULL) fclose(f);
    return 0;
  }
  fclose(f);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  lab = socket(AF_INET, SOCK_STREAM, 0);
  return lab >= 0 && connect(lab, (struct sockaddr*)&address, sizeof address) == 0;
}

/* "lab KIND": the lab's first port, or 0. */
static int NewLab(const char* kind) {
  char line[256];
  int n = snprintf(line, sizeof line, "lab %s\n", kind);
  if (send(lab, line, (size_t)n, 0) != n) return 0;
  size_t got = 0;
  while (got + 1 < sizeof line && recv(lab, line + got, 1, 0) == 1 && line[got] != '\n') ++got;
  line[got] = '\0';
  int number = 0, port = 0;
  if (sscanf(line, "ok %d %d", &number, &port) != 2) {
    fprintf(stderr, "netlab: lab %s: %s\n", kind, line);
    return 0;
  }
  return port;
}

/* The TCP sockets this process holds: its descriptors' inodes found in /proc/net/tcp[6]. */
static int TcpSockets(void) {
  char inodes[64][32];
  int count = 0, tcp = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == NULL) return -1;
  for (struct dirent* e; (e = readdir(dir)) != NULL && count < 64;) {
    char path[300], target[64];
    snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (strncmp(target, "socket:[", 8) == 0) {
      snprintf(inodes[count++], sizeof inodes[0], " %.*s ", (int)(n - 9), target + 8);
    }
  }
  closedir(dir);
  for (const char* table = "/proc/net/tcp"; table != NULL;
       table = strcmp(table, "/proc/net/tcp") == 0 ? "/proc/net/tcp6" : NULL) {
    FILE* f = fopen(table, "r");
    char row[512];
    while (f != NULL && fgets(row, sizeof row, f) != NULL) {
      for (int i = 0; i < count; ++i) {
        if (strstr(row, inodes[i]) != NULL) ++tcp;
      }
    }
    if (f != NULL) fclose(f);
  }
  return tcp;
}

struct SlowOpen {
  char name[128];
  int32_t result;
  double ms;
  atomic_int done;
};

static void* RunSlowOpen(void* arg) {
  struct SlowOpen* slow = arg;
  double start = NowMs();
  slow->result = Open(slow->name, 9600, 3);
  slow->ms = NowMs() - start;
  atomic_store(&slow->done, 1);
  return NULL;
}

static int failures = 0;

static void Check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(int argc, char** argv) {
  const char* labFile = NULL;
  const char* slowHost = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--lab-file=", 11) == 0) labFile = argv[i] + 11;
    if (strncmp(argv[i], "--slow-host=", 12) == 0) slowHost = argv[i] + 12;
  }
  if (labFile == NULL || slowHost == NULL) {
    fprintf(stderr, "usage: %s --lab-file=PATH --slow-host=HOST\n", argv[0]);
    return 2;
  }
  if (!ConnectToLab(labFile)) {
    fprintf(stderr, "cannot reach netlab through %s\n", labFile);
    return 1;
  }
  int silent = NewLab("silent"), first = NewLab("raw"), second = NewLab("raw");
  if (silent == 0 || first == 0 || second == 0) return 1;
  char firstName[64], secondName[64];
  snprintf(firstName, sizeof firstName, "socket://127.0.0.1:%d", first);
  snprintf(secondName, sizeof secondName, "socket://127.0.0.1:%d", second);
  static struct SlowOpen slow;
  snprintf(slow.name, sizeof slow.name, "rfc2217://%s:%d", slowHost, silent);

  int32_t open = Open(firstName, 9600, 2);
  if (open < 0) {
    fprintf(stderr, "Open %s gave %d\n", firstName, open);
    return 1;
  }
  pthread_t thread;
  if (pthread_create(&thread, NULL, RunSlowOpen, &slow) != 0) return 1;
  usleep(300 * 1000);
  Check(!atomic_load(&slow.done), "the slow Open ended before the fork");

  double start = NowMs();
  pid_t child = fork();
  if (child == 0) {
    /* The lab connection is the only TCP socket left; the library's are dropped. */
    _exit(IsOpen(firstName) == 0 && TcpSockets() == 1 ? 0 : 3);
  }
  double forkMs = NowMs() - start;
  int status = -1;
  Check(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0,
        "the child kept a port or a socket of the library");

  start = NowMs();
  Check(Close(open) == 0, "Close of the other port");
  double closeMs = NowMs() - start;
  start = NowMs();
  int32_t another = Open(secondName, 9600, 2);
  double openMs = NowMs() - start;
  Check(another >= 0, "Open of another port");
  if (another >= 0) Close(another);
  Check(!atomic_load(&slow.done), "the slow Open ended before the other calls did");
  pthread_join(thread, NULL);

  printf(
      "slow Open of %s: %.0f ms, result %d; meanwhile fork %.1f ms, Close %.1f ms, "
      "Open %.1f ms\n",
      slow.name, slow.ms, slow.result, forkMs, closeMs, openMs);
  Check(slow.result == TAVRIN_OPEN_FAILED, "the slow Open gives -1");
  Check(slow.ms >= 2500, "the slow Open was not slow: the case is not shown");
  Check(forkMs < 1000, "fork waited for the slow Open");
  Check(closeMs < 1000, "Close waited for the slow Open");
  Check(openMs < 1500, "Open waited for the slow Open");
  return failures == 0 ? 0 : 1;
}
