// tavrinctl PORT restore: the instrument's default settings.
#include <cstdio>

#include "../commands.h"

namespace tavrinctl {

// Makes one library restore call on the open port and turns its result into an exit status. A
// failure is reported and returned before the success line or the JSON is reached.
const char kRestoreHelp[] =
    "Sends restore and prints \"default settings restored\".\n"
    "--json: {\"port\": ..., \"restored\": true}.";

int RunRestore(Invocation& inv) {
  int rc = Report(TypedResult(Restore(inv.index), "restore", inv.port, inv.options.timeout));
  if (rc != kExitOk) return rc;
  if (inv.options.json)
    PrintJson("{\"port\": " + JsonString(inv.port) + ", \"restored\": true}");
  else if (!inv.options.quiet)
    std::printf("default settings restored\n");
  return kExitOk;
}

}  // namespace tavrinctl
