/* Built as MSVC builds a caller (clang for *-pc-windows-msvc, lld-link, the .lib, no C run
 * time), so it resolves exactly the decorated names an MSVC program asks the .lib for.
 * The port comes from TAVRIN_CONSUMER_PORT; the exit code says which step went wrong. */
#include "TavrinCommandLib.h"

#define WINAPI_IMPORT __declspec(dllimport)
WINAPI_IMPORT void __stdcall ExitProcess(unsigned int code);
WINAPI_IMPORT unsigned long __stdcall GetEnvironmentVariableA(const char* name, char* buffer,
                                                              unsigned long size);

static int Same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

static unsigned int Run(void) {
  char port[TAVRIN_MAX_NAME_LENGTH + 1];
  unsigned long n = GetEnvironmentVariableA("TAVRIN_CONSUMER_PORT", port, sizeof port);
  if (n == 0 || n >= sizeof port) return 10;
  int32_t index = Open(port, 115200, 2);
  if (index < 0) return 11;
  char id[TAVRIN_ID_BUFFER_SIZE];
  id[0] = '\0';
  unsigned int code = 0;
  int32_t frequency = -1;
  if (GetId(index, id) != TAVRIN_OK || !Same(id, "Tavrin Virtual Chopper 1.0"))
    code = 12;
  else if (SetFrequency(index, 4321) != TAVRIN_OK)
    code = 13;
  else if (GetFrequency(index, &frequency) != TAVRIN_OK || frequency != 4321)
    code = 14;
  if (Close(index) != 0 && code == 0) code = 15;
  return code;
}

void Start(void) {
  ExitProcess(Run());
}
