// Lookups in the tables, and what the options with a value take.
#include "tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrinctl {
namespace {

// Writes *out only once the value has passed, so a refused one such as "0" or "-5" leaves the
// option's earlier value in place and returns UsageError's status.
int PositiveInteger(const std::string& name, const std::string& value, int32_t* out) {
  int32_t v = 0;
  if (!ParseInt32(value.c_str(), &v) || v <= 0)
    return UsageError(name + " wants a positive integer, not '" + value + "'");
  *out = v;
  return kExitOk;
}

}  // namespace

// The match is exact and case-sensitive; the pointer leads into the constant table, so callers
// never free it.
const Command* FindCommand(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (const Command& c : kCommands) names.push_back(c.name);
  return names;
}

const Option* FindOption(const std::string& name) {
  // The alias is tested first because most options have none, and comparing a std::string with
  // null is undefined.
  for (const Option& o : kOptions)
    if (name == o.name || (o.alias && name == o.alias)) return &o;
  return nullptr;
}

bool OptionIsFor(const Option& option, const Command& command) {
  if (option.commands == nullptr) return true;
  // Spaces around both the list and the name make find match whole words only: "watch" is found in
  // " watch ", but "wat" would not be.
  std::string list = std::string(" ") + option.commands + " ";
  return list.find(std::string(" ") + command.name + " ") != std::string::npos;
}

int TakeBaud(Options* opt, const std::string& name, const std::string& value) {
  return PositiveInteger(name, value, &opt->baud);
}

int TakeCount(Options* opt, const std::string& name, const std::string& value) {
  return PositiveInteger(name, value, &opt->count);
}

int TakeTimeout(Options* opt, const std::string& name, const std::string& value) {
  int32_t v = 0;
  double seconds = 0;
  // A value without a point must pass as a 32-bit integer; if ParseInt32 refuses it, it is an
  // error and ParseSeconds is not tried.
  if (ParseInt32(value.c_str(), &v) && v > 0) {
    opt->timeout = v;
  } else if (value.find('.') != std::string::npos && ParseSeconds(value, &seconds) && seconds > 0) {
    opt->timeout = static_cast<int32_t>(std::ceil(seconds));
    // Only a changed value is worth a note: 0.5 becomes 1 and is reported, 2.0 stays 2 silently.
    if (opt->timeout != seconds)
      Note(name + " " + value + " is rounded up to " + Seconds(opt->timeout) +
           " (the library counts whole seconds)");
  } else {
    return UsageError(name + " wants a positive number of seconds, not '" + value + "'");
  }
  return kExitOk;
}

int TakeInterval(Options* opt, const std::string& name, const std::string& value) {
  if (!ParseSeconds(value, &opt->interval))
    return UsageError(name + " wants seconds (e.g. 2 or 0.5), not '" + value + "'");
  // A shorter interval is raised without a note, so 0.05 becomes 0.1.
  opt->interval = std::max(opt->interval, 0.1);  // a spinning watch helps nobody
  return kExitOk;
}

}  // namespace tavrinctl
