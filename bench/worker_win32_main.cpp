// tavrin-bench's worker for a Windows build: the floor and ours, run under Wine by tavrin-bench.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>

#include "workers.h"

int main(int argc, char** argv) {
  // "\n" stays "\n" on the pipe to tavrin-bench.
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc > 1 && std::strcmp(argv[1], "--worker") == 0)
    return tavrin::bench::WorkerMain(argc, argv);
  std::fprintf(stderr, "usage: %s --worker floor|ours exchange|silent [options] COMn\n", argv[0]);
  return 2;
}
