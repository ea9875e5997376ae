#include "transaction.h"

#include <climits>
#include <cstring>

#include "../port/device.h"
#include "../port/platform.h"
#include "../port/raw_io.h"
#include "../trace/trace.h"

namespace tavrin::command {
namespace {

constexpr char kNotDefined[] = "CMD_NOT_DEFINED";
constexpr size_t kMarkerLength = sizeof kNotDefined - 1;
// A marker split across polls needs this many bytes of the text before the new poll.
constexpr size_t kCarryLength = kMarkerLength - 1;

// Finds "CMD_NOT_DEFINED" in what is new, joined to the tail of what came before.
class MarkerScan {
 public:
  bool Feed(const char* text, size_t length) {
    char window[kCarryLength + kMarkerLength];
    size_t head = length < kMarkerLength ? length : kMarkerLength;
    memcpy(window, carry_, carryLength_);
    memcpy(window + carryLength_, text, head);
    bool found = Contains(window, carryLength_ + head) || Contains(text, length);
    KeepTail(window, carryLength_ + head, text, length);
    return found;
  }

 private:
  static bool Contains(const char* text, size_t length) {
    for (size_t i = 0; i + kMarkerLength <= length; ++i) {
      if (text[i] == 'C' && memcmp(text + i, kNotDefined, kMarkerLength) == 0) return true;
    }
    return false;
  }

  void KeepTail(const char* window, size_t windowLength, const char* text, size_t length) {
    if (length >= kCarryLength) {
      memcpy(carry_, text + length - kCarryLength, kCarryLength);
      carryLength_ = kCarryLength;
    } else {
      size_t keep = windowLength < kCarryLength ? windowLength : kCarryLength;
      memmove(carry_, window + windowLength - keep, keep);
      carryLength_ = keep;
    }
  }

  char carry_[kCarryLength] = {};
  size_t carryLength_ = 0;
};

bool HasPrompt(const char* text, size_t length) {
  return memchr(text, '>', length) != nullptr || memchr(text, '<', length) != nullptr;
}

int64_t TimeoutMs(const port::PortEntry* entry) {
  return static_cast<int64_t>(entry->timeoutSeconds.load()) * 1000;
}

}  // namespace

int32_t RunCommandHeld(port::PortEntry* entry, const char* bytes, int32_t count, char* reply,
                       size_t replySize) {
  // A network port whose connection was lost connects again first, within the time-out.
  if (!device::Reconnect(entry->handle, port::TimeoutMsOf(entry))) {
    return TAVRIN_EXCHANGE_READ_FAILED;
  }
  device::Purge(entry->handle, device::kDiscardInput | device::kDiscardOutput);
  entry->replyBuffer[0] = '\0';
  size_t replyLength = 0;
  // A failed write shows as a time-out.
  port::WriteHeld(entry, bytes, count);
  const int64_t start = platform::NowMs();
  MarkerScan scan;
  // The answer is known once the marker is in, but the exchange still reads up to the
  // prompt: what it left behind would come out as the reply to the next command.
  bool notDefined = false;

  for (;;) {
    // While time remains, the system wakes us when input arrives (at once if some is
    // queued), up to just past the deadline; after it, one last look at what is queued. The
    // time-out is read at every poll, as SetTimeout may change it meanwhile.
    const platform::Deadline limit = platform::Deadline::At(start + TimeoutMs(entry) + 1);
    const int32_t wait = limit.WaitMs();
    int32_t got = wait > 0 ? device::ReadWithin(entry->handle, entry->readBuffer, kPollSize, wait)
                           : port::ReadHeld(entry, entry->readBuffer, kPollSize);
    if (got < 0) return notDefined ? TAVRIN_EXCHANGE_NOT_DEFINED : TAVRIN_EXCHANGE_READ_FAILED;
    if (got > 0) {
      entry->readBuffer[got] = '\0';
      size_t length = strlen(entry->readBuffer);
      size_t room = kMaxReplyLength - replyLength;
      size_t keep = length < room ? length : room;
      memcpy(entry->replyBuffer + replyLength, entry->readBuffer, keep);
      replyLength += keep;
      entry->replyBuffer[replyLength] = '\0';
      if (!notDefined && scan.Feed(entry->readBuffer, length)) notDefined = true;
      if (HasPrompt(entry->readBuffer, length)) break;
    }
    if (platform::Deadline::At(start + TimeoutMs(entry) + 1).Passed()) {
      return notDefined ? TAVRIN_EXCHANGE_NOT_DEFINED : TAVRIN_EXCHANGE_TIMEOUT;
    }
  }
  if (notDefined) return TAVRIN_EXCHANGE_NOT_DEFINED;

  if (reply != nullptr && replySize > 0) {
    size_t copy = replyLength < replySize - 1 ? replyLength : replySize - 1;
    memcpy(reply, entry->replyBuffer, copy);
    reply[copy] = '\0';
  }
  return TAVRIN_EXCHANGE_OK;
}

int32_t RunCommand(int32_t index, const char* bytes, int32_t count, char* reply, size_t replySize) {
  port::PortHold hold(index);
  const bool traced = trace::Enabled();
  if (hold.code() != 0) {
    if (traced) trace::Exchange(nullptr, bytes, count, "", 0, TAVRIN_EXCHANGE_READ_FAILED, 0);
    return TAVRIN_EXCHANGE_READ_FAILED;
  }
  const int64_t start = traced ? platform::NowMs() : 0;
  int32_t code = RunCommandHeld(hold.entry(), bytes, count, reply, replySize);
  port::PortEntry* entry = hold.entry();
  if (traced)
    trace::Exchange(entry->name, bytes, count, entry->replyBuffer, strlen(entry->replyBuffer), code,
                    platform::NowMs() - start);
  return code;
}

int32_t Set(int32_t index, const char* text) {
  return Get(index, text, nullptr, 0);
}

int32_t Get(int32_t index, const char* text, char* reply, size_t replySize) {
  if (text == nullptr) return TAVRIN_EXCHANGE_BAD_ARGUMENT;
  size_t length = strnlen(text, kMaxCommandLength + 1);
  if (length > static_cast<size_t>(kMaxCommandLength)) return TAVRIN_EXCHANGE_BAD_ARGUMENT;
  return RunCommand(index, text, static_cast<int32_t>(length), reply, replySize);
}

}  // namespace tavrin::command
