// Reading and writing the settings of the library's table.
#include <algorithm>
#include <climits>

#include "cli.h"
#include "system.h"

namespace tavrinctl {
namespace {

// The library's setters wait this long after their exchange, so that the instrument has taken
// the value before the next command; the setting exchange made here keeps that rule.
constexpr int kSettleMs = 150;

}  // namespace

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

// A getter leaves *value alone when the reply holds none, so a second exchange with another
// marker tells "no value" from a real INT32_MIN.
Failure ReadSetting(int32_t index, const Setting& s, const std::string& port, int32_t timeout,
                    int32_t* value) {
  *value = INT32_MIN;
  Failure f = TypedResult(s.get(index, value), s.name, port, timeout);
  if (f.exit != kExitOk || *value != INT32_MIN) return f;
  *value = INT32_MAX;
  f = TypedResult(s.get(index, value), s.name, port, timeout);
  if (f.exit != kExitOk || *value != INT32_MAX) return f;
  return {kExitNoValue, std::string(s.name) + ": the reply held no value"};
}

// A setting the instrument lacks is marked and the rest still read; a silent or broken line
// stops at once rather than waiting out every remaining time-out.
Failure ReadSettings(int32_t index, const std::vector<const Setting*>& settings,
                     const std::string& port, int32_t timeout, std::vector<std::string>* values,
                     size_t* asked) {
  Failure first;
  values->assign(settings.size(), "-");
  if (asked != nullptr) *asked = 0;
  for (size_t k = 0; k < settings.size(); ++k) {
    if (asked != nullptr) *asked = k + 1;
    int32_t v = 0;
    Failure one = ReadSetting(index, *settings[k], port, timeout, &v);
    if (one.exit == kExitOk)
      (*values)[k] = std::to_string(v);
    else if (first.exit == kExitOk)
      first = one;
    if (one.exit == kExitTimeout || one.exit == kExitReadFailed) break;
  }
  return first;
}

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

// A setter's normal reply holds nothing else, so any text there is the instrument's refusal.
std::string Refusal(const std::string& sent, const std::string& reply) {
  std::string echo = sent;
  while (!echo.empty() && (echo.back() == '\r' || echo.back() == '\n')) echo.pop_back();
  size_t at = reply.find(echo);
  size_t from = at == std::string::npos ? 0 : at + echo.size();
  size_t prompt = reply.find_first_of("><", from);
  std::string said = reply.substr(from, prompt == std::string::npos ? prompt : prompt - from);
  const char* space = " \t\r\n";
  size_t first = said.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return said.substr(first, said.find_last_not_of(space) - first + 1);
}

// The library's setters report success for any reply that reaches the prompt, a refusal too.
Failure WriteSetting(int32_t index, const Setting& s, int32_t value, const std::string& port,
                     int32_t timeout) {
  const std::string line = std::string(s.word) + "=" + std::to_string(value) + "\r";
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
  int32_t code = Get(index, line.c_str(), reply.data());
  Failure f = ExchangeResult(code, s.name, port, timeout);
  if (f.exit == kExitOk) {
    std::string refused = Refusal(line, reply.data());
    if (!refused.empty())
      f = {kExitRefused, std::string(s.name) + ": the instrument refused " + std::to_string(value) +
                             ": " + refused};
  }
  if (StopStatus() == 0) SleepMs(kSettleMs);  // closed: nothing to wait for
  return f;
}

}  // namespace tavrinctl
