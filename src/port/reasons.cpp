/*
 * Turns a recorded device failure into a reason number, a system code and readable words. The
 * words come from kReasons, a table indexed directly by the failure's kind; compile-time checks
 * keep the enum, the header's constants and the row order in step. TellFailure fills the caller's
 * outputs and leaves the wording to DescribeFailure, which adds the failure's detail and, for some
 * kinds, the system's text.
 */
#include "reasons.h"

#include <cstdio>

#include "TavrinCommandLibTables.h"
#include "platform.h"

namespace tavrin::port {
namespace {

// The seam's kinds are the header's reasons.
#define TAVRIN_SAME_KIND(kind, reason)                                                        \
  static_assert(static_cast<int32_t>(device::FailureKind::k##kind) == TAVRIN_REASON_##reason, \
                #kind);
// TellFailure casts a kind straight to the caller's reason number, so a mismatch here must stop
// the build.
TAVRIN_SAME_KIND(None, NONE)
TAVRIN_SAME_KIND(Other, OTHER)
TAVRIN_SAME_KIND(BadName, BAD_NAME)
TAVRIN_SAME_KIND(BadOption, BAD_OPTION)
TAVRIN_SAME_KIND(NoDevice, NO_DEVICE)
TAVRIN_SAME_KIND(Permission, PERMISSION)
TAVRIN_SAME_KIND(InUse, IN_USE)
TAVRIN_SAME_KIND(NotSerial, NOT_SERIAL)
TAVRIN_SAME_KIND(NoSuchHost, NO_SUCH_HOST)
TAVRIN_SAME_KIND(Refused, REFUSED)
TAVRIN_SAME_KIND(TimedOut, TIMED_OUT)
TAVRIN_SAME_KIND(ServerRefused, SERVER_REFUSED)
TAVRIN_SAME_KIND(NoMemory, NO_MEMORY)
TAVRIN_SAME_KIND(NoSlot, NO_SLOT)
TAVRIN_SAME_KIND(OpenHere, OPEN_HERE)
TAVRIN_SAME_KIND(SessionTerminal, SESSION_TERMINAL)
TAVRIN_SAME_KIND(Lost, LOST)
TAVRIN_SAME_KIND(ReplyTimedOut, REPLY_TIMED_OUT)
TAVRIN_SAME_KIND(Interrupted, INTERRUPTED)
#undef TAVRIN_SAME_KIND

struct Row {
  int32_t value;
  const char* words;
};
#define TAVRIN_REASON_ROW(name, value, words) {value, words},
constexpr Row kReasons[] = {TAVRIN_REASONS(TAVRIN_REASON_ROW)};
#undef TAVRIN_REASON_ROW

// Every kind of the seam has its row, in order, so a kind is its row's index.
constexpr bool KindsAreRows() {
  for (size_t i = 0; i < sizeof kReasons / sizeof kReasons[0]; ++i) {
    if (kReasons[i].value != static_cast<int32_t>(i)) return false;
  }
  // A table cut short would pass the loop, so its length is checked against the last kind. A kind
  // added after kInterrupted needs this bound moved.
  return sizeof kReasons / sizeof kReasons[0] ==
         static_cast<size_t>(device::FailureKind::kInterrupted) + 1;
}
static_assert(KindsAreRows(), "the reasons of the header and the kinds of device.h differ");

// The reasons whose words say little without the system's: the others name one code each
// (ENOENT, EACCES, ECONNREFUSED, ...) and its words would only repeat them.
bool SaysTheSystemsWords(device::FailureKind kind) {
  return kind == device::FailureKind::kOther || kind == device::FailureKind::kLost ||
         kind == device::FailureKind::kNoSuchHost;
}

}  // namespace

void DescribeFailure(const device::Failure& failure, char* words, size_t size) {
  if (size == 0) return;
  const size_t row = static_cast<size_t>(failure.kind);
  // A kind beyond the table gives empty words instead of a read past its end.
  const char* said = row < sizeof kReasons / sizeof kReasons[0] ? kReasons[row].words : "";
  char system[160] = "";
  if (failure.systemCode != 0 && SaysTheSystemsWords(failure.kind)) {
    platform::DescribeSystemCode(failure.systemCode, system, sizeof system);
  }
  // Words w, detail d and system text s give "w: d (s)"; an empty detail or system text takes its
  // punctuation with it. Text too long for size is cut and still terminated.
  snprintf(words, size, "%s%s%s%s%s%s", said, failure.detail[0] != '\0' ? ": " : "", failure.detail,
           system[0] != '\0' ? " (" : "", system, system[0] != '\0' ? ")" : "");
}

void TellFailure(const device::Failure& failure, int32_t* reason, int32_t* systemCode,
                 char* words) {
  if (reason != nullptr) *reason = static_cast<int32_t>(failure.kind);
  if (systemCode != nullptr) *systemCode = failure.systemCode;
  if (words == nullptr) return;
  if (failure.kind == device::FailureKind::kNone) {
    words[0] = '\0';
  } else {
    // No size is passed in, so words must have room for TAVRIN_WORDS_BUFFER_SIZE bytes.
    DescribeFailure(failure, words, TAVRIN_WORDS_BUFFER_SIZE);
  }
}

}  // namespace tavrin::port
