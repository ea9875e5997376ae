// tavrinctl list: the machine's serial ports, and what is behind each.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../commands.h"

namespace tavrinctl {
namespace {

// Prints the machine's serial ports as a table or as JSON, both from one DetailedPorts call. The
// table goes through kColumns, where each entry pairs a title with a function that draws the cell
// from a port, so a new column needs only a new entry. The JSON goes through kDetailKeys instead,
// and so carries fields the table does not show.
struct Column {
  const char* title;
  std::string (*of)(PortDetails& port);
};

// What the table shows of a port; a column no port has a value for is left out.
const Column kColumns[] = {
    {"PORT", [](PortDetails& p) { return p["port"]; }},
    {"DRIVER", [](PortDetails& p) { return p["driver"]; }},
    {"USB ID", [](PortDetails& p) { return p["vid"].empty() ? "" : p["vid"] + ":" + p["pid"]; }},
    {"SERIAL", [](PortDetails& p) { return p["serial_number"]; }},
    {"DESCRIPTION", [](PortDetails& p) { return p["description"]; }},
    {"BY-ID", [](PortDetails& p) { return p["by_id"]; }},
};

// Keeps the key of each entry in the library's list and drops its description, so the array
// follows that list in content and order.
#define TAVRINCTL_DETAIL_KEY(key, what) key,
const char* const kDetailKeys[] = {TAVRIN_PORT_DETAILS(TAVRINCTL_DETAIL_KEY)};
#undef TAVRINCTL_DETAIL_KEY

}  // namespace

const char kListHelp[] =
    "Prints a table of the machine's serial ports: PORT (the name to open: the device path on "
    "Linux, the COM name on Windows), DRIVER (the kernel driver, or the driver's object name), "
    "and what is behind each when the system says: USB ID (vendor:product, as udev's rules "
    "write them), SERIAL, DESCRIPTION and, on Linux, BY-ID: the name under /dev/serial/by-id, "
    "which stays the same whichever ttyUSB number the adapter gets: the name to put in scripts "
    "(docs/ports.md). A column no port has is left out; the table is empty when there are no "
    "ports. Linux lists no pseudo-terminals (a virtual instrument's): name them.\n"
    "--json: an array with an object per port: \"port\", \"device\" (the driver, as before) "
    "and every field of the library's ListPortDetails (\"driver\", \"description\", \"by_id\", "
    "\"by_path\", \"vid\", \"pid\", \"serial_number\", \"manufacturer\", \"product\", "
    "\"interface\", \"location\", \"hardware_id\"), null where the port has none.\n"
    "Exit status 8 when the system's table of serial ports cannot be read.";

int RunList(Invocation& inv) {
  std::vector<PortDetails> ports;
  // Fails before anything is printed, so a list that cannot be read never looks like an empty one.
  if (!DetailedPorts(&ports)) return kExitList;
  if (inv.options.json) {
    std::string json = "[";
    for (size_t i = 0; i < ports.size(); ++i) {
      PortDetails& p = ports[i];
      json += std::string(i ? ", " : "") + "{\"port\": " + JsonString(p["port"]) +
              ", \"device\": " + JsonString(p["driver"]);
      // The library's fields in its order; "port" is first already.
      for (const char* key : kDetailKeys) {
        if (std::string(key) == "port") continue;
        const std::string& value = p[key];
        // An empty string stands for a value the port does not have and becomes null.
        json += std::string(", \"") + key + "\": " + (value.empty() ? "null" : JsonString(value));
      }
      json += "}";
    }
    PrintJson(json + "]");
    return kExitOk;
  }
  // Row 0 holds the titles and port i has row i + 1. Without ports the titles PORT and DRIVER are
  // still printed.
  std::vector<std::vector<std::string>> rows(ports.size() + 1);
  for (const Column& c : kColumns) {
    std::vector<std::string> cells;
    for (PortDetails& p : ports) cells.push_back(c.of(p));
    const bool any = std::any_of(cells.begin(), cells.end(), [](auto& s) { return !s.empty(); });
    // PORT and DRIVER always, as the table had them.
    if (!any && &c != &kColumns[0] && &c != &kColumns[1]) continue;
    rows[0].push_back(c.title);
    for (size_t i = 0; i < cells.size(); ++i) rows[i + 1].push_back(cells[i]);
  }
  // Measured only when all the rows are filled, titles included, so no cell is wider than its
  // column and the subtraction below cannot wrap around.
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows)
    for (size_t k = 0; k < row.size(); ++k) widths[k] = std::max(widths[k], row[k].size());
  for (const auto& row : rows) {
    std::string line;
    for (size_t k = 0; k < row.size(); ++k) {
      line += row[k];
      // Pads to the column's width plus two: "COM3" in a column 12 wide gets 10 spaces. The last
      // cell gets none, and an empty one leaves the padding before it to be trimmed.
      if (k + 1 < row.size()) line += std::string(widths[k] - row[k].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  }
  return kExitOk;
}

}  // namespace tavrinctl
