#include "extended.h"

#include <cstdio>
#include <cstring>

#include "../port/interrupt.h"
#include "../port/port_table.h"
#include "../port/reasons.h"
#include "TavrinCommandLibTables.h"
#include "transaction.h"
#include "typed_commands.h"

namespace tavrin::command {
namespace {

static_assert(TAVRIN_MAX_WORD_LENGTH + sizeof "?\r" <= kCommandSize,
              "the longest word and its \"?\\r\" no longer fit a typed command's line");

// A reply is exchanged into the caller's buffer when it is at least this large, else into one
// of this size: a refusal is looked for in this much of it.
constexpr size_t kScanSize = 1024;

bool IsBlank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsWord(const char* word) {
  if (word == nullptr) return false;
  size_t length = 0;
  while (length <= TAVRIN_MAX_WORD_LENGTH && IsWordChar(word[length])) ++length;
  return length > 0 && length <= TAVRIN_MAX_WORD_LENGTH && word[length] == '\0';
}

// A read that failed while the interrupt is set failed because of it.
int32_t UnlessInterrupted(int32_t code) {
  return code == TAVRIN_EXCHANGE_READ_FAILED && platform::Interrupted()
             ? TAVRIN_EXCHANGE_INTERRUPTED
             : code;
}

void Put(char* out, size_t size, const char* text) {
  if (out != nullptr) snprintf(out, size, "%s", text);
}

}  // namespace

bool IsSettingLine(const char* text, size_t length) {
  const void* cr = memchr(text, '\r', length);
  const size_t line =
      cr != nullptr ? static_cast<size_t>(static_cast<const char*>(cr) - text) : length;
  return memchr(text, '=', line) != nullptr && memchr(text, '?', line) == nullptr;
}

size_t ScanRefusal(const char* answer, char* out, size_t size) {
  const char* begin = answer;
  const char* end = begin + strcspn(begin, TAVRIN_PROMPT_CHARACTERS);
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  const size_t length = static_cast<size_t>(end - begin);
  if (out != nullptr && size > 0) {
    const size_t keep = length < size - 1 ? length : size - 1;
    memcpy(out, begin, keep);
    out[keep] = '\0';
  }
  return length;
}

int32_t ExchangeText(int32_t index, const char* text, char* reply, int32_t replySize,
                     char* refusal) {
  Put(refusal, TAVRIN_WORDS_BUFFER_SIZE, "");
  if (reply != nullptr && replySize < 1) return TAVRIN_EXCHANGE_BAD_ARGUMENT;
  Put(reply, static_cast<size_t>(replySize), "");
  if (text == nullptr) return TAVRIN_EXCHANGE_BAD_ARGUMENT;
  const size_t length = strnlen(text, kMaxCommandLength + 1);
  if (length > static_cast<size_t>(kMaxCommandLength)) return TAVRIN_EXCHANGE_BAD_ARGUMENT;
  if (platform::Interrupted()) return TAVRIN_EXCHANGE_INTERRUPTED;
  const bool setting = IsSettingLine(text, length);
  // A small (or no) buffer of the caller's gets what this one held: the scan needs the reply.
  char scan[kScanSize];
  scan[0] = '\0';  // what a call that held no port leaves
  const bool own = reply != nullptr && static_cast<size_t>(replySize) >= kScanSize;
  char* into = own ? reply : scan;
  const size_t intoSize = own ? static_cast<size_t>(replySize) : kScanSize;
  Result found;
  int32_t code = UnlessInterrupted(Exchange(index, text, static_cast<int32_t>(length), into,
                                            intoSize, setting ? kSettleMs : 0, &found));
  if (!own) Put(reply, static_cast<size_t>(replySize), scan);
  if (code == TAVRIN_EXCHANGE_OK && setting &&
      ScanRefusal(into + found.answerAt, refusal, TAVRIN_WORDS_BUFFER_SIZE) > 0) {
    code = TAVRIN_EXCHANGE_REFUSED;
  }
  return code;
}

int32_t QueryWord(int32_t index, const char* word, int32_t* value) {
  if (value == nullptr || !IsWord(word)) return TAVRIN_EXCHANGE_BAD_ARGUMENT;
  if (platform::Interrupted()) return TAVRIN_EXCHANGE_INTERRUPTED;
  char command[TAVRIN_MAX_WORD_LENGTH + 2];
  snprintf(command, sizeof command, "%s?", word);
  bool found = false;
  const int32_t typed = QueryValue(index, command, value, &found);
  const int32_t code = UnlessInterrupted(TAVRIN_EXCHANGE_FROM_TYPED(typed));
  return code == TAVRIN_EXCHANGE_OK && !found ? TAVRIN_EXCHANGE_NO_VALUE : code;
}

namespace {

// What a probe found: its code and words (prefix and the reason's words, when there is one).
int32_t Found(int32_t code, const char* prefix, const device::Failure* failure, char* words) {
  if (words == nullptr) return code;
  char why[TAVRIN_WORDS_BUFFER_SIZE] = "";
  if (failure != nullptr) port::DescribeFailure(*failure, why, sizeof why);
  snprintf(words, TAVRIN_WORDS_BUFFER_SIZE, "%s%s", prefix, why);
  return code;
}

int32_t Silent(int32_t timeoutMs, char* words) {
  const int32_t ms = timeoutMs == 0 ? TAVRIN_DEFAULT_TIMEOUT_MS : timeoutMs;
  char text[64];
  if (ms % 1000 == 0) {
    snprintf(text, sizeof text, "silent: no reply within %d s", static_cast<int>(ms / 1000));
  } else {
    snprintf(text, sizeof text, "silent: no reply within %d ms", static_cast<int>(ms));
  }
  return Found(TAVRIN_PROBE_SILENT, text, nullptr, words);
}

// What GetId on the probed port gave, as the probe's result.
int32_t Answer(int32_t code, int32_t port, int32_t timeoutMs, const char* id, char* words) {
  if (code == TAVRIN_OK && id[0] != '\0')
    return Found(TAVRIN_PROBE_ANSWERED, "answered", nullptr, words);
  if (code == TAVRIN_OK) {
    return Found(TAVRIN_PROBE_FAILED, "failed: the reply held no identification", nullptr, words);
  }
  if (code == TAVRIN_TIMEOUT) return Silent(timeoutMs, words);
  if (code == TAVRIN_NOT_DEFINED) {
    return Found(TAVRIN_PROBE_FAILED, "failed: id? answered CMD_NOT_DEFINED", nullptr, words);
  }
  device::Failure failure;
  port::LastFailure(port, &failure);
  if (failure.kind == device::FailureKind::kInterrupted) {
    return Found(TAVRIN_PROBE_INTERRUPTED, "", &failure, words);
  }
  return Found(TAVRIN_PROBE_FAILED, "failed: ", &failure, words);
}

}  // namespace

int32_t ProbePort(const char* name, int32_t baudRate, int32_t timeoutMs, int32_t* index, char* id,
                  char* words) {
  if (index != nullptr) *index = -1;
  Put(id, TAVRIN_ID_BUFFER_SIZE, "");
  device::Failure failure;
  // Whatever is written to a session's terminal is typed into that session.
  if (name != nullptr && device::IsSessionTerminal(name)) {
    failure.kind = device::FailureKind::kSessionTerminal;
    return Found(TAVRIN_PROBE_SKIPPED, "skipped: ", &failure, words);
  }
  // A port of this process may be in the middle of an exchange: it is not shared, and an Open
  // of the name waits until the probe is done with it.
  const int32_t port =
      port::OpenWithReason(name, baudRate, timeoutMs, &failure, port::Sharing::kProbe);
  if (port == TAVRIN_OPEN_INTERRUPTED) return Found(TAVRIN_PROBE_INTERRUPTED, "", &failure, words);
  if (port < 0) {
    const bool held = failure.kind == device::FailureKind::kInUse ||
                      failure.kind == device::FailureKind::kOpenHere;
    return held ? Found(TAVRIN_PROBE_SKIPPED, "skipped: ", &failure, words)
                : Found(TAVRIN_PROBE_OPEN_FAILED, "failed to open: ", &failure, words);
  }
  char ident[TAVRIN_ID_BUFFER_SIZE] = "";
  const int32_t result = Answer(GetId(port, ident), port, timeoutMs, ident, words);
  if (result == TAVRIN_PROBE_ANSWERED) Put(id, TAVRIN_ID_BUFFER_SIZE, ident);
  if (result == TAVRIN_PROBE_ANSWERED && index != nullptr) {
    port::EndProbe(port);
    *index = port;
  } else {
    port::CloseProbe(port);
  }
  return result;
}

}  // namespace tavrin::command
