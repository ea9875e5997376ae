/* A user's program: built only against an installed or unpacked release, never the source tree.
 * Usage: consumer PORT [ID]. Exits 0 only when every answer is the expected one. */
#include <stdio.h>
#include <string.h>

#include "TavrinCommandLib.h"
#include "TavrinCommandLibTables.h"

static int Fail(const char* what, long got) {
  fprintf(stderr, "consumer: %s (got %ld)\n", what, got);
  return 1;
}

/* A typed command's result in words, from the shipped tables. */
static const char* TypedMessage(int32_t rc) {
#define TYPED_MESSAGE(name, value, family, message) \
  if (TAVRIN_FAMILY_##family == TAVRIN_FAMILY_TYPED && rc == (value)) return message;
  TAVRIN_RESULT_CODES(TYPED_MESSAGE)
#undef TYPED_MESSAGE
  return "not a typed command's result";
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

  /* Every readable setting, as the shipped settings table lists them. */
  int readable = 0;
#define READ_SETTING(name, word, Getter)                                         \
  if (!bad) {                                                                    \
    int32_t value = 0;                                                           \
    if ((rc = Getter(port, &value)) != TAVRIN_OK) {                              \
      fprintf(stderr, "consumer: %s (%s?): %s\n", name, word, TypedMessage(rc)); \
      bad = 1;                                                                   \
    }                                                                            \
    ++readable;                                                                  \
  }
#define READ_READ_WRITE(name, word, Getter, Setter) READ_SETTING(name, word, Getter)
  TAVRIN_READ_WRITE_SETTINGS(READ_READ_WRITE)
  TAVRIN_READ_ONLY_SETTINGS(READ_SETTING)
#undef READ_READ_WRITE
#undef READ_SETTING

  if ((rc = Close(port)) != 0 && !bad) bad = Fail("Close failed", rc);
  if (!bad)
    printf("consumer: ok: id \"%s\", frequency %ld, %d settings read\n", id, (long)frequency,
           readable);
  return bad;
}
