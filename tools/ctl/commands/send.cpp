// tavrinctl PORT send TEXT: a raw exchange, its whole reply shown.
#include <cstdio>
#include <vector>

#include "../commands.h"
#include "../system.h"

namespace tavrinctl {

const char kSendHelp[] =
    "Sends TEXT as is and prints the whole reply, whatever the result (also after "
    "CMD_NOT_DEFINED or a time-out, as far as it came); a carriage return is appended unless "
    "TEXT ends with one. Escapes in TEXT: \\r \\n \\t \\\\ \\xHH. In the reply, CR, LF, tab and "
    "backslash show as \\r \\n \\t \\\\, other bytes outside printable ASCII as \\xHH. It is "
    "the library's Exchange: Get's exchange, which hands over what came whatever the code. "
    "A TEXT of the form NAME=VALUE is a setting: the library's settle follows it, and text "
    "between its echo and the prompt is the instrument's refusal (exit status 10). A TEXT that "
    "starts with '-' follows \"--\": send -- -x.\n"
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
  std::vector<char> buffer(TAVRIN_REPLY_BUFFER_SIZE);
  char refusal[TAVRIN_WORDS_BUFFER_SIZE] = "";
  int32_t code =
      Exchange(inv.index, text.c_str(), buffer.data(), TAVRIN_REPLY_BUFFER_SIZE, refusal);
  const std::string reply = buffer.data();
  Failure f =
      code == TAVRIN_EXCHANGE_REFUSED
          ? Failure{kExitRefused, std::string("send: the instrument refused it: ") + refusal}
          : ExchangeResult(code, "send", inv.port, inv.options.timeout);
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
