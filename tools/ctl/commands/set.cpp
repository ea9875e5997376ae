// tavrinctl PORT set SETTING VALUE: one setting written.
#include <cinttypes>
#include <cstdio>

#include "../commands.h"

namespace tavrinctl {

// Writes one setting in two steps. The check resolves the name and parses the value into the
// invocation while the port is still closed, so a bad command line never reaches the instrument;
// the run step relies on both being there. The value printed is the one parsed from the command
// line.
const char kSetHelp[] =
    "Prints \"name = value\". VALUE is a decimal 32-bit integer (-90 and +5 are fine). A "
    "setting's normal reply is its echo and the prompt: set makes the library's setting "
    "exchange, which waits its " TAVRINCTL_TEXT(TAVRIN_SETTLE_MS) " ms settle and takes any "
    "other text in the reply as the instrument's refusal (exit status 10, its words in the "
    "message); the library's typed setters return 0 for such a reply, which stays their "
    "contract.\n"
    "--json: {\"port\": ..., \"setting\": ..., \"value\": ...}.";

int CheckSet(Invocation& inv) {
  const Setting* s = FindSetting(inv.args[0]);
  if (!s) return UnknownSetting(inv.args[0]);
  // A null setter is what marks a setting as read-only.
  if (!s->set) return UsageError(std::string(s->name) + " is read-only");
  if (!ParseInt32(inv.args[1].c_str(), &inv.value))
    return UsageError("value '" + inv.args[1] + "' is not a 32-bit decimal integer");
  inv.settings = {s};
  return kExitOk;
}

int RunSet(Invocation& inv) {
  // The check stored exactly one setting, so index 0 is valid.
  const Setting& s = *inv.settings[0];
  int rc = Report(WriteSetting(inv.index, s, inv.value, inv.port, inv.options.timeout));
  if (rc != kExitOk) return rc;
  if (inv.options.json)
    PrintJson("{\"port\": " + JsonString(inv.port) + ", \"setting\": \"" + s.name +
              "\", \"value\": " + std::to_string(inv.value) + "}");
  else if (!inv.options.quiet)
    std::printf("%s = %" PRId32 "\n", s.name, inv.value);
  return kExitOk;
}

}  // namespace tavrinctl
