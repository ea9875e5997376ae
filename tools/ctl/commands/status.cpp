// tavrinctl PORT status: every readable setting in one table.
#include <cstdio>

#include "../commands.h"
#include "../system.h"

namespace tavrinctl {

const char kStatusHelp[] =
    "Prints a table (SETTING, COMMAND, VALUE) of every readable setting. A setting the "
    "instrument does not know shows - and the rest are still read; a time-out or a failed read "
    "stops the table there.\n"
    "--json: {\"port\": ..., SETTING: value or null, ...}, with \"error\" holding the first "
    "failure when there was one.";

int RunStatus(Invocation& inv) {
  std::vector<const Setting*> readable;
  for (const Setting& s : kSettings)
    if (s.get) readable.push_back(&s);
  std::vector<std::string> values;
  size_t asked = 0;
  Failure f = ReadSettings(inv.index, readable, inv.port, inv.options.timeout, &values, &asked);
  int rc = Report(f);
  if (StopStatus() != 0) return rc;  // a table the closed port cut short is not shown
  if (inv.options.json) {
    PrintJson(JsonValues("\"port\": " + JsonString(inv.port), readable, values, f));
    return rc;
  }
  // The rows asked for: a time-out leaves the rest out.
  std::printf("%-24s %-11s %s\n", "SETTING", "COMMAND", "VALUE");
  for (size_t k = 0; k < asked; ++k)
    std::printf("%-24s %-11s %s\n", readable[k]->name, readable[k]->word, values[k].c_str());
  return rc;
}

}  // namespace tavrinctl
