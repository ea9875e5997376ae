// tavrinctl PORT get SETTING...: settings read, one value a line.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "../commands.h"

namespace tavrinctl {

// Reads settings from the instrument in two steps. CheckGet turns the names into table entries in
// inv.settings, and RunGet, which looks only at those entries, reads them in order until one
// fails, prints what it has and reports the failure as the exit status.
const char kGetHelp[] =
    "Prints the bare value; of several settings, each value on a line of its own, in the order "
    "asked (read f p < <(tavrinctl PORT get frequency phase)). The first failure ends the "
    "reading: the values read before it are printed, and its status is the exit status.\n"
    "--json: {\"port\": ..., \"setting\": ..., \"value\": ...}; of several settings, "
    "{\"port\": ..., SETTING: value or null, ...}, with \"error\" on a failure.\n"
    "Exit status 7 when the reply reached the prompt but held no value.";

// Refuses unknown and write-only names before RunGet reads a setting, so a wrong last name costs
// no reading of the earlier ones.
int CheckGet(Invocation& inv) {
  for (const std::string& name : inv.args) {
    const Setting* s = FindSetting(name);
    if (!s) return UnknownSetting(name);
    if (!s->get) return UsageError(std::string(s->name) + " is write-only");
    inv.settings.push_back(s);
  }
  return kExitOk;
}

int RunGet(Invocation& inv) {
  // "-" marks a setting not read; no printed integer is a bare "-", so the plain output can skip
  // by it.
  std::vector<std::string> values(inv.settings.size(), "-");
  Failure f;
  for (size_t k = 0; k < inv.settings.size() && f.exit == kExitOk; ++k) {
    int32_t value = 0;
    f = ReadSetting(inv.index, *inv.settings[k], inv.port, inv.options.timeout, &value);
    if (f.exit == kExitOk) values[k] = std::to_string(value);
  }
  if (inv.options.json && inv.settings.size() == 1) {
    // A single setting that failed prints no JSON here; only Report tells of it.
    if (f.exit == kExitOk)
      PrintJson("{\"port\": " + JsonString(inv.port) + ", \"setting\": \"" + inv.settings[0]->name +
                "\", \"value\": " + values[0] + "}");
  } else if (inv.options.json) {
    PrintJson(JsonValues("\"port\": " + JsonString(inv.port), inv.settings, values, f));
  } else {
    for (const std::string& v : values)
      if (v != "-") std::printf("%s\n", v.c_str());
    std::fflush(stdout);  // the values, then what went wrong
  }
  return Report(f);
}

}  // namespace tavrinctl
