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
    "send - sends each line of standard input in turn, as TEXT (escapes too; empty lines are "
    "passed over), printing each reply, and stops at the first that fails, with its status: "
    "printf 'freq=1000\\nfreq?\\n' | tavrinctl PORT send -. A TEXT of \"-\" itself is \\x2d.\n"
    "--json: {\"port\": ..., \"sent\": ..., \"reply\": ..., \"code\": ...} (the library's "
    "exchange code, also when it is not 0), with \"error\" on a failure; one a line for send -.";

namespace {

// The text as the instrument gets it: escapes made, a carriage return at its end; false with a
// message in *error.
bool Prepare(const std::string& given, std::string* text, std::string* error) {
  if (!Unescape(given, text, error)) return false;
  if (text->empty() || text->back() != '\r') *text += '\r';
  if (text->size() > TAVRIN_MAX_COMMAND_LENGTH) {
    *error = "the text is longer than 254 characters";
    return false;
  }
  return true;
}

// One exchange, its reply shown; the exit status.
int SendOne(const Invocation& inv, const std::string& text) {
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

}  // namespace

int CheckSend(Invocation& inv) {
  if (inv.args[0] == "-") return kExitOk;  // the lines come later, from standard input
  std::string error;
  if (!Prepare(inv.args[0], &inv.text, &error)) return UsageError("send: " + error);
  return kExitOk;
}

int RunSend(Invocation& inv) {
  if (inv.args[0] != "-") return SendOne(inv, inv.text);
  char line[4096];
  for (size_t number = 1; std::fgets(line, sizeof line, stdin) != nullptr; ++number) {
    std::string given = line;
    while (!given.empty() && (given.back() == '\n' || given.back() == '\r')) given.pop_back();
    if (given.empty()) continue;
    std::string text, error;
    if (!Prepare(given, &text, &error)) {
      Message("send: line " + std::to_string(number) + " of standard input: " + error);
      return kExitUsage;
    }
    if (int rc = SendOne(inv, text)) return rc;
    if (StopStatus() != 0) break;
  }
  return kExitOk;
}

}  // namespace tavrinctl
