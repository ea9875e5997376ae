// tavrinctl list: the machine's serial ports.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "../commands.h"

namespace tavrinctl {

// Fetches the pairs of port and device and prints them as a JSON array or as a table of two
// columns, without using inv.index.
const char kListHelp[] =
    "Prints a table (PORT, DEVICE), empty when there are none: on Linux the device path and "
    "the kernel driver, on Windows the COM name and the driver's object name. Linux lists no "
    "pseudo-terminals (a virtual instrument's): name them.\n"
    "--json: an array of {\"port\": ..., \"device\": ...}.\n"
    "Exit status 8 when the system's table of serial ports cannot be read.";

int RunList(Invocation& inv) {
  std::vector<std::pair<std::string, std::string>> ports;
  // A list that cannot be read ends here with kExitList; an empty one goes on and gives [] or the
  // header row alone.
  if (!ListedPorts(&ports)) return kExitList;
  if (inv.options.json) {
    std::string json = "[";
    for (size_t i = 0; i < ports.size(); ++i)
      json += std::string(i ? ", " : "") + "{\"port\": " + JsonString(ports[i].first) +
              ", \"device\": " + JsonString(ports[i].second) + "}";
    PrintJson(json + "]");
    return kExitOk;
  }
  // The first column as wide as its longest entry.
  size_t width = std::strlen("PORT");
  for (const auto& row : ports) width = std::max(width, row.first.size());
  std::printf("%-*s  %s\n", static_cast<int>(width), "PORT", "DEVICE");
  for (const auto& row : ports)
    std::printf("%-*s  %s\n", static_cast<int>(width), row.first.c_str(), row.second.c_str());
  return kExitOk;
}

}  // namespace tavrinctl
