// What a library result means to a user of tavrinctl: an exit status and a message.
#include <cstddef>

#include "cli.h"

namespace tavrinctl {
namespace {

struct Result {
  int32_t code;
  int family;
  const char* message;
};

#define TAVRINCTL_RESULT(name, value, family, message) {name, TAVRIN_FAMILY_##family, message},
constexpr Result kResults[] = {TAVRIN_RESULT_CODES(TAVRINCTL_RESULT)};
#undef TAVRINCTL_RESULT

// What tavrinctl makes of each exchange code: its exit status, and its own words where it
// says more than the library's message ({port} and {timeout} are filled in).
struct Outcome {
  int32_t code;
  Exit exit;
  const char* says;  // null: the library's message
};
constexpr Outcome kOutcomes[] = {
    {TAVRIN_EXCHANGE_NOT_DEFINED, kExitNotDefined, nullptr},
    {TAVRIN_EXCHANGE_TIMEOUT, kExitTimeout,
     "no reply from {port} within the time-out of {timeout}"},
    {TAVRIN_EXCHANGE_READ_FAILED, kExitReadFailed, "reading from {port} failed"},
    {TAVRIN_EXCHANGE_BAD_ARGUMENT, kExitUsage, "the library refused the text"},
    {TAVRIN_EXCHANGE_REFUSED, kExitRefused, nullptr},
    {TAVRIN_EXCHANGE_NO_VALUE, kExitNoValue, nullptr},
    {TAVRIN_EXCHANGE_INTERRUPTED, kExitFailure, nullptr},
};

// A new exchange code in the library's table needs its exit status here.
constexpr bool EveryExchangeCodeHasAnOutcome() {
  for (const Result& r : kResults) {
    if (r.family != TAVRIN_FAMILY_EXCHANGE || r.code == TAVRIN_EXCHANGE_OK) continue;
    bool found = false;
    for (const Outcome& o : kOutcomes) found = found || o.code == r.code;
    if (!found) return false;
  }
  return true;
}
static_assert(EveryExchangeCodeHasAnOutcome(),
              "an exchange code of TavrinCommandLibTables.h has no exit status in kOutcomes");

std::string Fill(std::string text, const std::string& key, const std::string& value) {
  size_t at = text.find(key);
  return at == std::string::npos ? text : text.replace(at, key.size(), value);
}

}  // namespace

const char* ResultMessage(int family, int32_t code) {
  for (const Result& r : kResults)
    if (r.family == family && r.code == code) return r.message;
  return "";
}

Failure ExchangeResult(int32_t code, const std::string& what, const std::string& port,
                       int32_t timeout) {
  if (code == TAVRIN_EXCHANGE_OK) return {};
  for (const Outcome& o : kOutcomes) {
    if (o.code != code) continue;
    std::string says = o.says ? o.says : ResultMessage(TAVRIN_FAMILY_EXCHANGE, code);
    return {o.exit, what + ": " + Fill(Fill(says, "{port}", port), "{timeout}", Seconds(timeout))};
  }
  return {kExitFailure, what + ": unexpected library result " + std::to_string(code)};
}

Failure TypedResult(int32_t code, const char* what, const std::string& port, int32_t timeout) {
  return ExchangeResult(TAVRIN_EXCHANGE_FROM_TYPED(code), what, port, timeout);
}

int Report(const Failure& f) {
  if (f.exit != kExitOk) Message(f.message);
  return f.exit;
}

}  // namespace tavrinctl
