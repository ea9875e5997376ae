#include "transaction.h"

#include <climits>
#include <cstring>

#include "../port/device.h"
#include "../port/platform.h"
#include "../port/raw_io.h"
#include "../trace/trace.h"
#include "exchange_state.h"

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

constexpr char kPrompts[] = TAVRIN_PROMPT_CHARACTERS;
static_assert(sizeof kPrompts == 3, "a prompt is one of two characters");

bool IsPrompt(char c) {
  return c == kPrompts[0] || c == kPrompts[1];
}

bool HasPrompt(const char* text, size_t length) {
  return memchr(text, kPrompts[0], length) != nullptr ||
         memchr(text, kPrompts[1], length) != nullptr;
}

bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Where the text of one exchange may hold its command's echo: at the start, or where a line,
// a prompt or a run of blanks has just ended. "freq?" inside a late "refoutfreq?" is no echo.
bool MayStartEcho(const char* text, size_t at) {
  if (at == 0) return true;
  char before = text[at - 1];
  return IsSpace(before) || IsPrompt(before);
}

// Finds needle in text[from, length) at a place where an echo may start.
bool FindEcho(const char* text, size_t length, size_t from, const char* echo, size_t echoLength,
              size_t* at) {
  for (size_t i = from; i + echoLength <= length; ++i) {
    if (text[i] == echo[0] && memcmp(text + i, echo, echoLength) == 0 && MayStartEcho(text, i)) {
      *at = i;
      return true;
    }
  }
  return false;
}

// The echo of a command is its bytes up to its first carriage return.
size_t EchoLength(const char* bytes, int32_t count) {
  const void* cr = memchr(bytes, '\r', static_cast<size_t>(count));
  return cr != nullptr ? static_cast<size_t>(static_cast<const char*>(cr) - bytes)
                       : static_cast<size_t>(count);
}

// Collects the instrument's text in the port's reply buffer and tells where the reply to this
// command begins and ends. On a port that echoes, whatever comes before the command's own echo
// is left over from an earlier exchange (a late reply, its tail, the blank after a prompt): it
// is kept apart, and no prompt or marker in it counts.
class ReplyFrame {
 public:
  ReplyFrame(char* buffer, const char* echo, size_t echoLength, bool framed)
      : buffer_(buffer),
        echo_(echo),
        echoLength_(echoLength),
        started_(!framed || echoLength == 0) {
    buffer_[0] = '\0';
  }

  // Takes one poll's text; true once the reply's prompt is in.
  bool Feed(const char* text, size_t length) {
    if (!started_) MakeRoomBeforeEcho(length);
    size_t old = length_;
    size_t room = kMaxReplyLength - length_;
    size_t keep = length < room ? length : room;
    memcpy(buffer_ + length_, text, keep);
    length_ += keep;
    buffer_[length_] = '\0';
    if (!started_) {
      size_t from = old >= echoLength_ - 1 ? old - (echoLength_ - 1) : 0;
      size_t at = 0;
      if (!FindEcho(buffer_, length_, from, echo_, echoLength_, &at)) return false;
      start_ = at;
      started_ = true;
      // The echo ends in this poll: only what follows it can end the reply.
      size_t skip = at + echoLength_ - old;
      text += skip;
      length -= skip;
    }
    // Past the buffer's bound the text is no longer kept, but it still ends the reply.
    if (!notDefined_ && scan_.Feed(text, length)) notDefined_ = true;
    return HasPrompt(text, length);
  }

  bool notDefined() const { return notDefined_; }
  const char* reply() const { return buffer_ + (started_ ? start_ : length_); }
  size_t replyLength() const { return started_ ? length_ - start_ : 0; }
  const char* leftover() const { return buffer_; }
  size_t leftoverLength() const { return started_ ? start_ : length_; }
  // The text began with the command's echo (after blanks): the instrument echoes.
  bool BeganWithEcho() const {
    if (echoLength_ == 0) return false;
    size_t i = 0;
    while (i < length_ && IsSpace(buffer_[i])) ++i;
    return length_ - i >= echoLength_ && memcmp(buffer_ + i, echo_, echoLength_) == 0;
  }

 private:
  // Left-over text is worth nothing once it cannot hold the start of the echo: a flood before
  // the echo must not crowd out the reply.
  void MakeRoomBeforeEcho(size_t incoming) {
    if (length_ + incoming <= kMaxReplyLength) return;
    size_t keep = echoLength_ - 1 < length_ ? echoLength_ - 1 : length_;
    memmove(buffer_, buffer_ + length_ - keep, keep);
    length_ = keep;
    buffer_[length_] = '\0';
  }

  char* buffer_;
  const char* echo_;
  size_t echoLength_;
  size_t length_ = 0;
  bool started_;
  size_t start_ = 0;  // where the reply begins: its echo
  MarkerScan scan_;   // over what follows the echo
  bool notDefined_ = false;
};

// Runs one exchange on a held port; the frame holds what arrived.
int32_t Collect(port::PortEntry* entry, const char* bytes, int32_t count, ReplyFrame* frame) {
  // A network port whose connection was lost connects again first, within the time-out.
  if (device::Reconnect(entry->handle, port::TimeoutMsOf(entry)) == device::Connection::kLost) {
    return TAVRIN_EXCHANGE_READ_FAILED;
  }
  device::Purge(entry->handle, device::kDiscardInput | device::kDiscardOutput);
  // A write that has not left within the time-out ends the exchange; a failed one shows as a
  // time-out.
  if (port::WriteHeld(entry, bytes, count, port::TimeoutMsOf(entry)) == TAVRIN_WRITE_SHORT) {
    return TAVRIN_EXCHANGE_TIMEOUT;
  }
  const int64_t start = platform::NowMs();
  for (;;) {
    // While time remains, the system wakes us when input arrives (at once if some is
    // queued), up to just past the deadline; after it, one last look at what is queued. The
    // time-out is read at every poll, as SetTimeout may change it meanwhile.
    const platform::Deadline limit = platform::Deadline::At(start + port::TimeoutMsOf(entry) + 1);
    const int32_t wait = limit.WaitMs();
    int32_t got = wait > 0 ? device::ReadWithin(entry->handle, entry->readBuffer, kPollSize, wait)
                           : port::ReadHeld(entry, entry->readBuffer, kPollSize);
    // The answer is known once the marker is in, but the exchange still reads up to the
    // prompt: what it left behind would come out as the reply to the next command.
    if (got < 0)
      return frame->notDefined() ? TAVRIN_EXCHANGE_NOT_DEFINED : TAVRIN_EXCHANGE_READ_FAILED;
    if (got > 0) {
      entry->readBuffer[got] = '\0';
      if (frame->Feed(entry->readBuffer, strlen(entry->readBuffer))) break;
    }
    if (limit.Passed()) {
      return frame->notDefined() ? TAVRIN_EXCHANGE_NOT_DEFINED : TAVRIN_EXCHANGE_TIMEOUT;
    }
  }
  return frame->notDefined() ? TAVRIN_EXCHANGE_NOT_DEFINED : TAVRIN_EXCHANGE_OK;
}

}  // namespace

int32_t Exchange(int32_t index, const char* bytes, int32_t count, char* reply, size_t replySize,
                 int32_t settleMs, bool handOverAlways) {
  trace::Record record;
  int32_t code = TAVRIN_EXCHANGE_READ_FAILED;
  {
    port::PortHold hold(index);
    if (hold.code() != 0) {
      record.Exchange(nullptr, bytes, count, "", 0, "", 0, code, 0);
    } else {
      port::PortEntry* entry = hold.entry();
      const int64_t start = record.on() ? platform::NowMs() : 0;
      size_t echoLength = EchoLength(bytes, count);
      ReplyFrame frame(entry->replyBuffer, bytes, echoLength, entry->echoes);
      code = AwaitOwedSettle(entry) ? Collect(entry, bytes, count, &frame)
                                    : TAVRIN_EXCHANGE_READ_FAILED;
      NoteOutcome(entry, code);
      if (!entry->echoes && frame.BeganWithEcho()) entry->echoes = true;
      if ((code == TAVRIN_EXCHANGE_OK || handOverAlways) && reply != nullptr && replySize > 0) {
        size_t length = frame.replyLength();
        size_t copy = length < replySize - 1 ? length : replySize - 1;
        memcpy(reply, frame.reply(), copy);
        reply[copy] = '\0';
      }
      record.Exchange(entry->name, bytes, count, frame.reply(), frame.replyLength(),
                      frame.leftover(), frame.leftoverLength(), code,
                      record.on() ? platform::NowMs() - start : 0);
    }
    // The port stays held through the settle, so that no other command reaches the
    // instrument before it has taken a setting.
    Settle(hold.code() == 0 ? hold.entry() : nullptr, settleMs);
  }
  // Written with no port held and no lock taken: a slow trace holds up nothing else.
  record.Emit();
  return code;
}

int32_t Set(int32_t index, const char* text) {
  return Get(index, text, nullptr, 0);
}

int32_t Get(int32_t index, const char* text, char* reply, size_t replySize) {
  if (text == nullptr) return TAVRIN_EXCHANGE_BAD_ARGUMENT;
  size_t length = strnlen(text, kMaxCommandLength + 1);
  if (length > static_cast<size_t>(kMaxCommandLength)) return TAVRIN_EXCHANGE_BAD_ARGUMENT;
  return Exchange(index, text, static_cast<int32_t>(length), reply, replySize, 0);
}

}  // namespace tavrin::command
