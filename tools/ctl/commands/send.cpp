// tavrinctl PORT send TEXT: a raw exchange, its whole reply shown.
#include <chrono>
#include <cstdio>

#include "../commands.h"
#include "../system.h"

namespace tavrinctl {
namespace {

// Get's exchange made of raw calls, with Get's rules (both queues discarded, the text sent,
// the reply read up to a prompt, '>' or '<', or the time-out), because Get hands over no reply
// on CMD_NOT_DEFINED or a time-out, and those are the replies a user of send wants to see.
int32_t SendText(int32_t index, const std::string& text, int32_t timeoutSeconds,
                 std::string* reply) {
  Purge(index, TAVRIN_PURGE_INPUT | TAVRIN_PURGE_OUTPUT);
  Write(index, text.data(), static_cast<int32_t>(text.size()));  // a failure shows as a time-out
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char chunk[4096];
  bool last = false;
  for (;;) {
    // One more look after the deadline, for what came just before it.
    last = std::chrono::steady_clock::now() > deadline;
    int32_t got = Read(index, chunk, static_cast<int32_t>(sizeof chunk));
    if (got < 0) return TAVRIN_EXCHANGE_READ_FAILED;
    reply->append(chunk, static_cast<size_t>(got));
    bool notDefined = reply->find("CMD_NOT_DEFINED") != std::string::npos;
    if (std::string(chunk, static_cast<size_t>(got)).find_first_of("><") != std::string::npos)
      return notDefined ? TAVRIN_EXCHANGE_NOT_DEFINED : TAVRIN_EXCHANGE_OK;
    if (last) return notDefined ? TAVRIN_EXCHANGE_NOT_DEFINED : TAVRIN_EXCHANGE_TIMEOUT;
    if (got == 0) SleepMs(2);
  }
}

}  // namespace

const char kSendHelp[] =
    "Sends TEXT as is and prints the whole reply, whatever the result (also after "
    "CMD_NOT_DEFINED or a time-out, as far as it came); a carriage return is appended unless "
    "TEXT ends with one. Escapes in TEXT: \\r \\n \\t \\\\ \\xHH. In the reply, CR, LF, tab and "
    "backslash show as \\r \\n \\t \\\\, other bytes outside printable ASCII as \\xHH. It "
    "follows Get's rules (both queues discarded, then the text, then the reply up to the "
    "prompt) with the library's raw calls, because Get hands over no reply on CMD_NOT_DEFINED. "
    "For a TEXT of the form NAME=VALUE, text between the echo and the prompt is a refusal (exit "
    "status 10). A TEXT that starts with '-' follows \"--\": send -- -x.\n"
    "--json: {\"port\": ..., \"sent\": ..., \"reply\": ..., \"code\": ...} (the library's "
    "exchange code, also when it is not 0), with \"error\" on a failure.";

int CheckSend(Invocation& inv) {
  std::string error;
  if (!Unescape(inv.args[0], &inv.text, &error)) return UsageError("send: " + error);
  if (inv.text.empty() || inv.text.back() != '\r') inv.text += '\r';
  if (inv.text.size() > TAVRIN_MAX_COMMAND_LENGTH)
    return UsageError("send: the text is longer than 254 characters");
  return kExitOk;
}

int RunSend(Invocation& inv) {
  const std::string& text = inv.text;
  std::string reply;
  int32_t code = SendText(inv.index, text, inv.options.timeout, &reply);
  Failure f = ExchangeResult(code, "send", inv.port, inv.options.timeout);
  // A setting's reply is its echo and the prompt; anything else is a refusal.
  bool assignment = text.find('=') != std::string::npos && text.find('?') == std::string::npos;
  if (f.exit == kExitOk && assignment) {
    std::string refused = Refusal(text, reply);
    if (!refused.empty()) f = {kExitRefused, "send: the instrument refused it: " + refused};
  }
  if (StopStatus() != 0) {
    // nothing more to say
  } else if (inv.options.json) {
    // What came back is shown whatever the result: it is what the user needs to see.
    PrintJson("{\"port\": " + JsonString(inv.port) + ", \"sent\": " + JsonString(text) +
              ", \"reply\": " + JsonString(reply) + ", \"code\": " + std::to_string(code) +
              (f.exit == kExitOk ? "" : ", \"error\": " + JsonString(f.message)) + "}");
  } else if (f.exit == kExitOk || !reply.empty()) {
    std::printf("%s\n", Visible(reply).c_str());
  }
  std::fflush(stdout);  // the reply, then what went wrong with it
  return Report(f);
}

}  // namespace tavrinctl
