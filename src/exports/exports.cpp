// The exported functions: validate at the edge, forward to one function of the layer.
#include "TavrinCommandLib.h"
#include "TavrinCommandLibTables.h"

#include "../command/extended.h"
#include "../command/transaction.h"
#include "../command/typed_commands.h"
#include "../port/interrupt.h"
#include "../port/network_name.h"
#include "../port/port_list.h"
#include "../port/port_table.h"
#include "../port/reasons.h"

namespace cmd = tavrin::command;
namespace port = tavrin::port;

// The tables header restates the numbers of the main header: a row that differs stops the build.
#define TAVRIN_SAME_CODE(name, value, family, message) \
  static_assert(name == (value), #name " differs between the two headers");
#define TAVRIN_SAME_CONSTANT(name, value) \
  static_assert(name == (value), #name " differs between the two headers");
#define TAVRIN_SAME_REASON(name, value, words) \
  static_assert(name == (value), #name " differs between the two headers");
// The checks run at compile time and add no code. In the last one, 1000 turns the main header's
// seconds into milliseconds, and the reply length is one less than the buffer because the closing
// zero takes a byte.
TAVRIN_RESULT_CODES(TAVRIN_SAME_CODE)
TAVRIN_CONSTANTS(TAVRIN_SAME_CONSTANT)
TAVRIN_REASONS(TAVRIN_SAME_REASON)
static_assert(TAVRIN_DEFAULT_TIMEOUT_MS == TAVRIN_DEFAULT_TIMEOUT * 1000 &&
                  TAVRIN_MAX_REPLY_LENGTH == TAVRIN_REPLY_BUFFER_SIZE - 1,
              "a number of the tables header no longer follows the main header");

extern "C" {

// The time-out here and in SetTimeout is in seconds; OpenPort and SetTimeoutMs take milliseconds.
int32_t TAVRIN_CALL Open(const char* name, int32_t baudRate, int32_t timeoutSeconds) {
  return port::Open(name, baudRate, timeoutSeconds);
}
int32_t TAVRIN_CALL IsOpen(const char* name) {
  return port::IsOpen(name);
}
int32_t TAVRIN_CALL Close(int32_t index) {
  return port::Close(index);
}
int32_t TAVRIN_CALL SetTimeout(int32_t index, int32_t timeoutSeconds) {
  return port::SetTimeout(index, timeoutSeconds);
}

int32_t TAVRIN_CALL Write(int32_t index, const char* bytes, int32_t count) {
  return cmd::Write(index, bytes, count);
}
int32_t TAVRIN_CALL Read(int32_t index, char* buffer, int32_t count) {
  return cmd::Read(index, buffer, count);
}
int32_t TAVRIN_CALL Purge(int32_t index, int32_t flags) {
  return cmd::Purge(index, flags);
}

// No size is passed, so the caller's buffer must hold TAVRIN_LIST_BUFFER_SIZE bytes. The result is
// the number of ports listed, or one of the TAVRIN_LIST_ codes.
int32_t TAVRIN_CALL List(char* buffer) {
  return port::EnumeratePorts(buffer, TAVRIN_LIST_BUFFER_SIZE);
}

int32_t TAVRIN_CALL Set(int32_t index, const char* text) {
  return cmd::Set(index, text);
}
// The reply buffer must hold TAVRIN_REPLY_BUFFER_SIZE bytes, since the caller has no way to state
// a smaller one; Exchange takes the size instead.
int32_t TAVRIN_CALL Get(int32_t index, const char* text, char* reply) {
  if (reply == nullptr) return TAVRIN_EXCHANGE_BAD_ARGUMENT;
  return cmd::Get(index, text, reply, TAVRIN_REPLY_BUFFER_SIZE);
}

// The word must be a string literal, as the compiler joins it to the "?": a row with "X" sends
// "X?" and "\r". A reply without a value leaves *value as it was, and found is not asked for, so a
// caller who must notice that sets *value beforehand.
#define TAVRIN_QUERY(Getter, word)                            \
  int32_t TAVRIN_CALL Getter(int32_t index, int32_t* value) { \
    return cmd::QueryValue(index, word "?", value);           \
  }
// With "X" and 5 the line is "X=5" and "\r". Of the 32 bytes of kCommandSize, "=", a value of up
// to 11 characters (-2147483648), "\r" and the zero leave 18 for the word. A setter returns only
// after the settle time, even when it fails.
#define TAVRIN_APPLY(Setter, word)                           \
  int32_t TAVRIN_CALL Setter(int32_t index, int32_t value) { \
    return cmd::ApplyValue(index, word "=", value);          \
  }
#define TAVRIN_READ_WRITE(name, word, Getter, Setter) \
  TAVRIN_QUERY(Getter, word)                          \
  TAVRIN_APPLY(Setter, word)
#define TAVRIN_READ_ONLY(name, word, Getter) TAVRIN_QUERY(Getter, word)
#define TAVRIN_WRITE_ONLY(name, word, Setter) TAVRIN_APPLY(Setter, word)

// Each row becomes an exported function, so the lists must be expanded inside the extern "C" block
// to keep the names unmangled.
TAVRIN_READ_WRITE_SETTINGS(TAVRIN_READ_WRITE)
TAVRIN_READ_ONLY_SETTINGS(TAVRIN_READ_ONLY)
TAVRIN_WRITE_ONLY_SETTINGS(TAVRIN_WRITE_ONLY)

int32_t TAVRIN_CALL GetId(int32_t index, char* text) {
  return cmd::GetId(index, text);
}
int32_t TAVRIN_CALL Restore(int32_t index) {
  return cmd::Restore(index);
}

// ---- Extended interface ----

int32_t TAVRIN_CALL OpenPort(const char* name, int32_t baudRate, int32_t timeoutMs, int32_t* reason,
                             int32_t* systemCode, char* words) {
  // Starts as kNone with code 0 and no detail, and is passed on after a success too.
  tavrin::device::Failure failure;
  int32_t result = port::OpenWithReason(name, baudRate, timeoutMs, &failure);
  port::TellFailure(failure, reason, systemCode, words);
  return result;
}
int32_t TAVRIN_CALL GetReason(int32_t index, int32_t* reason, int32_t* systemCode, char* words) {
  tavrin::device::Failure failure;
  int32_t result = port::LastFailure(index, &failure);
  // For a failed look-up the record would still read kNone, as if the port had no failure, so the
  // outputs are left alone.
  if (result == 0) port::TellFailure(failure, reason, systemCode, words);
  return result;
}
int32_t TAVRIN_CALL SetTimeoutMs(int32_t index, int32_t timeoutMs) {
  return port::SetTimeoutMs(index, timeoutMs);
}
int32_t TAVRIN_CALL Exchange(int32_t index, const char* text, char* reply, int32_t replySize,
                             char* refusal) {
  return cmd::ExchangeText(index, text, reply, replySize, refusal);
}
int32_t TAVRIN_CALL GetValue(int32_t index, const char* word, int32_t* value) {
  return cmd::QueryWord(index, word, value);
}
int32_t TAVRIN_CALL ProbePort(const char* name, int32_t baudRate, int32_t timeoutMs, int32_t* index,
                              char* id, char* words) {
  return cmd::ProbePort(name, baudRate, timeoutMs, index, id, words);
}
int32_t TAVRIN_CALL IsNetworkName(const char* name) {
  tavrin::device::NetworkName ignored;
  return name != nullptr &&
         tavrin::device::ClassifyName(name, &ignored) != tavrin::device::NameKind::kSerial;
}
// Does not prepare the object: an interrupt that comes first is kept in a flag. It stays set,
// ending later waits at once, until ClearInterrupt.
int32_t TAVRIN_CALL InterruptWaits(void) {
  tavrin::platform::Interrupt();
  return 0;
}
int32_t TAVRIN_CALL ClearInterrupt(void) {
  tavrin::platform::PrepareInterrupt();
  return tavrin::platform::ClearInterrupt() ? 1 : 0;
}
int32_t TAVRIN_CALL GetInterruptDescriptor(void) {
  // The descriptor is -1 until the pipe exists, hence the preparation first; on Windows it stays
  // -1.
  tavrin::platform::PrepareInterrupt();
  return tavrin::platform::InterruptDescriptor();
}
int32_t TAVRIN_CALL ListPortDetails(char* buffer, int32_t size, int32_t* needed) {
  size_t need = 0;
  // A negative size is refused before the cast, which would turn -1 into a huge size_t. Null with
  // size 0 is allowed: it only asks for the size needed.
  int32_t result = size < 0 || (buffer == nullptr && size > 0)
                       ? TAVRIN_LIST_NULL_BUFFER
                       : port::DescribePorts(buffer, static_cast<size_t>(size), &need);
  // Written on failure too, as 0 when the arguments were refused; a need beyond INT32_MAX is
  // reported as INT32_MAX.
  if (needed != nullptr) *needed = need > INT32_MAX ? INT32_MAX : static_cast<int32_t>(need);
  return result;
}
int32_t TAVRIN_CALL GetReconnections(int32_t index, int32_t* count) {
  return port::Reconnections(index, count);
}

}  // extern "C"
