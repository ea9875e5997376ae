/*
 * Builds command lines ended by a carriage return, runs each as one exchange on the port, and
 * scans a number or an identification out of the reply. Queries copy the reply into a local
 * buffer, step past the echoed word, then read what follows it. Exchange codes are mapped to the
 * typed family before they are returned. A successful exchange whose reply cannot be scanned still
 * gives TAVRIN_OK, with the caller's output left as it was.
 */
#include "typed_commands.h"

#include <cstdio>
#include <cstring>

#include "../port/platform.h"
#include "TavrinCommandLibTables.h"
#include "transaction.h"

namespace tavrin::command {
namespace {

constexpr size_t kLocalReplySize = 255;
// Room for the echo, a run of kIdMaxLength characters and what follows it.
constexpr size_t kIdReplySize = 512;

// 234 .. 237 map in order onto TAVRIN_NOT_DEFINED .. TAVRIN_BAD_ARGUMENT.
static_assert(TAVRIN_TYPED_FROM_EXCHANGE(TAVRIN_EXCHANGE_BAD_ARGUMENT) == TAVRIN_BAD_ARGUMENT &&
                  TAVRIN_TYPED_FROM_EXCHANGE(TAVRIN_EXCHANGE_TIMEOUT) == TAVRIN_TIMEOUT &&
                  TAVRIN_TYPED_FROM_EXCHANGE(TAVRIN_EXCHANGE_READ_FAILED) == TAVRIN_READ_ERROR &&
                  TAVRIN_TYPED_FROM_EXCHANGE(TAVRIN_EXCHANGE_OK) == TAVRIN_OK,
              "the two code families no longer line up");

int32_t TypedResult(int32_t code) {
  return TAVRIN_TYPED_FROM_EXCHANGE(code);
}

bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsIdChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' ||
         c == '.';
}

// The echoed word, then any run of white space (none included). White space before the echo
// is the tail of the previous prompt ("> ") that a slow line delivered after that exchange.
const char* SkipEcho(const char* reply, const char* word) {
  while (IsSpace(*reply)) ++reply;
  size_t length = strlen(word);
  if (strncmp(reply, word, length) != 0) return nullptr;
  const char* p = reply + length;
  while (IsSpace(*p)) ++p;
  return p;
}

}  // namespace

// The number must follow the echo, its sign directly before the digits, and reading stops at the
// first other character: with word "phase?", the reply "phase?\r-12.5" gives -12. *value is
// written only on success.
bool ScanValue(const char* reply, const char* word, int32_t* value) {
  const char* p = SkipEcho(reply, word);
  if (p == nullptr) return false;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p < '0' || *p > '9') return false;
  // A value outside 32 bits is no value: better left unchanged than stored wrong.
  int64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    // Tested after each digit, so a digit run of any length cannot overflow the 64-bit sum.
    // 2147483648 passes here because its negative is a valid int32_t; without a minus sign it is
    // refused below.
    if (magnitude > static_cast<int64_t>(INT32_MAX) + 1) return false;
  }
  int64_t result = negative ? -magnitude : magnitude;
  if (result > INT32_MAX) return false;
  *value = static_cast<int32_t>(result);
  return true;
}

// text needs room for kIdMaxLength + 1 bytes and is untouched on failure. A longer run is cut;
// blanks inside or after it are kept, while a carriage return ends it.
bool ScanId(const char* reply, char* text) {
  const char* p = SkipEcho(reply, "id?");
  if (p == nullptr || !IsIdChar(*p)) return false;
  size_t length = 0;
  while (length < kIdMaxLength && IsIdChar(p[length])) ++length;
  memcpy(text, p, length);
  text[length] = '\0';
  return true;
}

// found, when given, tells a stored value from a reply without one; it is not written when the
// exchange fails.
int32_t QueryValue(int32_t index, const char* word, int32_t* destination, bool* found) {
  if (destination == nullptr) return TypedResult(TAVRIN_EXCHANGE_BAD_ARGUMENT);
  char command[kCommandSize] = {};
  char reply[kLocalReplySize] = {};
  snprintf(command, sizeof command, "%s\r", word);
  int32_t code = Get(index, command, reply, sizeof reply);
  if (code != TAVRIN_EXCHANGE_OK) return TypedResult(code);
  const bool scanned = ScanValue(reply, word, destination);
  if (found != nullptr) *found = scanned;
  return TAVRIN_OK;
}

// The value follows word with no separator, so word must bring its own: "phase=" and 90 send
// "phase=90\r". The port stays held for kSettleMs afterwards.
int32_t ApplyValue(int32_t index, const char* word, int32_t value) {
  char command[kCommandSize] = {};
  int length = snprintf(command, sizeof command, "%s%d\r", word, static_cast<int>(value));
  return TypedResult(Exchange(index, command, length, nullptr, 0, kSettleMs));
}

int32_t GetId(int32_t index, char* text) {
  if (text == nullptr) return TypedResult(TAVRIN_EXCHANGE_BAD_ARGUMENT);
  char reply[kIdReplySize] = {};
  int32_t code = Get(index, "id?\r", reply, sizeof reply);
  if (code != TAVRIN_EXCHANGE_OK) return TypedResult(code);
  ScanId(reply, text);
  return TAVRIN_OK;
}

int32_t Restore(int32_t index) {
  return TypedResult(Set(index, "restore\r"));
}

}  // namespace tavrin::command
