// Reading and writing the settings of the library's table.
#include <algorithm>

#include "cli.h"

namespace tavrinctl {

// Turns the name into lower case with hyphens, then compares it exactly with both spellings of
// each row, so "Some_Name" finds a row spelled "some-name". The first match wins, and null means
// no row has that name.
const Setting* FindSetting(const std::string& name) {
  std::string key = Lower(name);
  std::replace(key.begin(), key.end(), '_', '-');
  for (const Setting& s : kSettings)
    if (key == s.name || key == s.word) return &s;
  return nullptr;
}

int UnknownSetting(const std::string& name) {
  std::vector<std::string> names;
  for (const Setting& s : kSettings) {
    names.push_back(s.name);
    names.push_back(s.word);
  }
  return UsageError("unknown setting '" + name + "'" + Suggestion(name, names));
}

Failure ReadSetting(int32_t index, const Setting& s, const std::string& port, int32_t timeout,
                    int32_t* value) {
  return ExchangeResult(GetValue(index, s.word, value), s.name, port, timeout);
}

// A setting the instrument lacks is marked and the rest still read; a silent or broken line
// stops at once rather than waiting out every remaining time-out.
Failure ReadSettings(int32_t index, const std::vector<const Setting*>& settings,
                     const std::string& port, int32_t timeout, std::vector<std::string>* values,
                     size_t* asked) {
  Failure first;
  // "-" stays for a setting that failed or was never reached; JsonValues turns it into null.
  values->assign(settings.size(), "-");
  if (asked != nullptr) *asked = 0;
  for (size_t k = 0; k < settings.size(); ++k) {
    // Counted before the read, so a setting that times out is included: a time-out on the third of
    // five leaves 3.
    if (asked != nullptr) *asked = k + 1;
    int32_t v = 0;
    Failure one = ReadSetting(index, *settings[k], port, timeout, &v);
    // Only the first failure is kept. Later successes don't clear it, and a later time-out ends
    // the loop without replacing it.
    if (one.exit == kExitOk)
      (*values)[k] = std::to_string(v);
    else if (first.exit == kExitOk)
      first = one;
    if (one.exit == kExitTimeout || one.exit == kExitReadFailed) break;
  }
  return first;
}

// The prefix is ready-made JSON members without braces, or empty; a comma goes in only once
// something follows the "{". Values are inserted unquoted, as numbers, and there must be one for
// each setting.
std::string JsonValues(const std::string& prefix, const std::vector<const Setting*>& settings,
                       const std::vector<std::string>& values, const Failure& f) {
  std::string json = "{" + prefix;
  for (size_t k = 0; k < settings.size(); ++k) {
    if (json.size() > 1) json += ", ";
    json +=
        std::string("\"") + settings[k]->name + "\": " + (values[k] == "-" ? "null" : values[k]);
  }
  if (f.exit != kExitOk) json += ", \"error\": " + JsonString(f.message);
  return json + "}";
}

Failure WriteSetting(int32_t index, const Setting& s, int32_t value, const std::string& port,
                     int32_t timeout) {
  const std::string line = std::string(s.word) + "=" + std::to_string(value) + "\r";
  char refusal[TAVRIN_WORDS_BUFFER_SIZE] = "";
  int32_t code = Exchange(index, line.c_str(), nullptr, 0, refusal);
  // A refusal is handled here because its message needs the value sent and the instrument's own
  // words; every other code goes through ExchangeResult, as in ReadSetting.
  if (code == TAVRIN_EXCHANGE_REFUSED)
    return {kExitRefused, std::string(s.name) + ": the instrument refused " +
                              std::to_string(value) + ": " + refusal};
  return ExchangeResult(code, s.name, port, timeout);
}

}  // namespace tavrinctl
