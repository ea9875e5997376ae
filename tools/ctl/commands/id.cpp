// tavrinctl PORT id: the instrument's identification.
#include <cstdio>

#include "../commands.h"

namespace tavrinctl {

// Asks the instrument for its identification and prints it. A failed exchange and an empty reply
// both end in the same Report call, and output follows only when that returns kExitOk.
const char kIdHelp[] =
    "Prints what the instrument answers to id? (letters, digits, spaces and full stops).\n"
    "--json: {\"port\": ..., \"id\": ...}.\n"
    "Exit status 7 when the reply held no identification.";

int RunId(Invocation& inv) {
  char id[TAVRIN_ID_BUFFER_SIZE] = {};
  Failure f = TypedResult(GetId(inv.index, id), "id", inv.port, inv.options.timeout);
  // The exchange can succeed and still leave the zeroed buffer empty, so success alone does not
  // prove there is an id to print.
  if (f.exit == kExitOk && id[0] == '\0')
    f = {kExitNoValue, "id: the reply held no identification"};
  int rc = Report(f);
  if (rc != kExitOk) return rc;
  if (inv.options.json)
    PrintJson("{\"port\": " + JsonString(inv.port) + ", \"id\": " + JsonString(id) + "}");
  else
    std::printf("%s\n", id);
  return kExitOk;
}

}  // namespace tavrinctl
