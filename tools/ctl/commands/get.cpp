// tavrinctl PORT get SETTING: one setting read.
#include <cinttypes>
#include <cstdio>

#include "../commands.h"

namespace tavrinctl {

// Reads one setting and prints its value. CheckGet resolves the name to a table entry before the
// port is opened, and RunGet relies on finding that entry in inv.settings[0].
const char kGetHelp[] =
    "Prints the bare value.\n"
    "--json: {\"port\": ..., \"setting\": ..., \"value\": ...}.\n"
    "Exit status 7 when the reply reached the prompt but held no value.";

int CheckGet(Invocation& inv) {
  const Setting* s = FindSetting(inv.args[0]);
  if (!s) return UnknownSetting(inv.args[0]);
  if (!s->get) return UsageError(std::string(s->name) + " is write-only");
  inv.settings = {s};
  return kExitOk;
}

int RunGet(Invocation& inv) {
  const Setting& s = *inv.settings[0];
  int32_t value = 0;
  // Nothing is printed until Report has returned kExitOk, so the initial 0 is not shown as a
  // reading when the exchange fails.
  int rc = Report(ReadSetting(inv.index, s, inv.port, inv.options.timeout, &value));
  if (rc != kExitOk) return rc;
  if (inv.options.json)
    PrintJson("{\"port\": " + JsonString(inv.port) + ", \"setting\": \"" + s.name +
              "\", \"value\": " + std::to_string(value) + "}");
  else
    std::printf("%" PRId32 "\n", value);
  return kExitOk;
}

}  // namespace tavrinctl
