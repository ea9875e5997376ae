/* A user's program: built only against an installed or unpacked release, never the source tree.
 * Usage: consumer PORT [ID]. Exits 0 only when every answer is the expected one. */
#include <stdio.h>
#include <string.h>

#include "TavrinCommandLib.h"

static int Fail(const char* what, long got) {
  fprintf(stderr, "consumer: %s (got %ld)\n", what, got);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: consumer PORT [ID]\n");
    return 2;
  }
  const char* wantId = argc == 3 ? argv[2] : "Tavrin Virtual Chopper 1.0";
  printf("consumer: built against TavrinCommandLib %s\n", TAVRIN_VERSION_STRING);

  int32_t port = Open(argv[1], 115200, 2);
  if (port < 0) return Fail("Open failed", port);

  char id[TAVRIN_ID_BUFFER_SIZE] = "";
  int32_t rc = GetId(port, id);
  int bad = 0;
  if (rc != TAVRIN_OK) {
    bad = Fail("GetId failed", rc);
  } else if (strcmp(id, wantId) != 0) {
    fprintf(stderr, "consumer: id is \"%s\", expected \"%s\"\n", id, wantId);
    bad = 1;
  }

  /* Neither the simulator's start value (100) nor a value the getter could leave by chance. */
  const int32_t wanted = 1234;
  int32_t frequency = -1;
  if (!bad && (rc = SetFrequency(port, wanted)) != TAVRIN_OK) bad = Fail("SetFrequency failed", rc);
  if (!bad && (rc = GetFrequency(port, &frequency)) != TAVRIN_OK)
    bad = Fail("GetFrequency failed", rc);
  if (!bad && frequency != wanted) bad = Fail("frequency read back is not the one set", frequency);

  if ((rc = Close(port)) != 0 && !bad) bad = Fail("Close failed", rc);
  if (!bad) printf("consumer: ok: id \"%s\", frequency %ld\n", id, (long)frequency);
  return bad;
}
