// What a port's instrument still owes, and how the text it sends is cut into its replies: the
// exchange layer's state of a port from one call to the next.
//
// The instrument answers the lines it receives in order, each with a unit: the line's echo (on
// an instrument that echoes), its answer lines, a prompt (">" or "<"). The account keeps the
// lines written whose units have not come (from exchanges that timed out, or from the caller's
// own Write) and gives each unit that arrives to the line it answers:
//   - by its echo: the unit's first line (after blanks) must be exactly the line written (with
//     the unterminated text written just before it, if any); it goes to the oldest line
//     still owed with that echo, and lines older than that one stop being owed (an instrument
//     that answers in order has lost them). In a run of identical lines that ends with an
//     exchange's own, a unit that began after its write is its reply; in order it answered
//     the run's oldest line, which stops being owed, and the run's later lines (the
//     exchange's own too) stay owed, marked as maybe answered;
//   - without echo, until an instrument has shown one (or once it stops echoing): in order,
//     one unit a line, past the lines marked as maybe answered.
// A unit that began arriving before an exchange's write is never its reply.
#ifndef TAVRIN_REPLY_ACCOUNT_H
#define TAVRIN_REPLY_ACCOUNT_H

#include <cstddef>
#include <cstdint>

#include "TavrinCommandLib.h"
#include "TavrinCommandLibTables.h"

namespace tavrin::command {

// The reply keeps this many characters; with its zero it fills a 1 MiB buffer.
constexpr size_t kMaxReplyLength = TAVRIN_MAX_REPLY_LENGTH;
// An exchange shows at most this much of the text that came before its reply.
constexpr size_t kLeftoverShown = 4096;

// One exchange's part: its reply as it arrives, from the start of its first unit to the prompt
// that ends its last, and what it read besides.
struct Turn {
  explicit Turn(char* replyBuffer) : reply(replyBuffer) {}

  char* reply;
  size_t replyLength = 0;  // the bytes kept, at most kMaxReplyLength
  size_t answerAt = 0;     // where its answer begins in reply: after its echo (0 without one)
  bool started = false;
  bool done = false;        // the prompt of its last line's unit is in
  bool notDefined = false;  // one of its units holds "CMD_NOT_DEFINED"
  bool zeros = false;       // its reply holds zero bytes
  bool sent = false;        // its text has been written: what begins now may be its reply
  uint8_t marker = 0;       // characters of "CMD_NOT_DEFINED" matched so far
  // Units that began after its write, counted without echo, given to lines before its own.
  uint32_t olderUnits = 0;
  size_t leftoverLength = 0;  // all of it; the first kLeftoverShown bytes are in leftover
  char leftover[kLeftoverShown];
};

// Zero bytes mean a fresh account: it lives in the room the port table keeps for this layer.
class ReplyAccount {
 public:
  // Nothing of before is owed and what was read ahead is dropped: the line was reopened or
  // reconnected, or a read failed. What the instrument has shown of itself stays.
  void Restart();

  // The caller's raw calls: a Write (whole or not), a Read that took bytes, a Purge.
  void Wrote(const char* bytes, int32_t count, bool whole);
  void ReadTaken();
  void Purged(int32_t flags);
  // The bytes read ahead and kept (they lie in the port's read buffer), handed out.
  int32_t TakeKept(const char* readBuffer, char* out, int32_t count);
  // Where the kept bytes begin in the read buffer, for the next exchange; *length of them.
  size_t Kept(size_t* length) const {
    *length = keptLength_;
    return keptStart_;
  }
  void Keep(size_t offset, size_t length) {
    keptStart_ = static_cast<uint32_t>(offset);
    keptLength_ = static_cast<uint32_t>(length);
  }
  void DropKept() { keptLength_ = 0; }

  // One exchange: Begin, Feed what came before the write, Send its text, Feed what came after,
  // End. Feed returns true once the turn's reply has ended; *used is then how much of the
  // bytes it took (the rest stays for later).
  // A unit under way began before this turn's write.
  void Begin() { unitBefore_ = true; }
  bool Feed(Turn* turn, const char* bytes, size_t length, size_t* used) {
    return (phase_ == kBetween && TakeWholeReply(turn, bytes, length, used)) ||
           FeedUnits(turn, bytes, length, used);
  }
  void Send(Turn* turn, const char* bytes, int32_t count, bool whole);
  // The turn's time-out has passed: what is still coming of a unit cannot end it.
  void Expire(Turn* turn);
  // quietMs: how long the line had been silent when a turn timed out.
  void End(Turn* turn, int32_t code, int64_t quietMs, int64_t timeoutMs);

  bool echoes() const { return echoes_; }
  // A write did not leave whole: the next exchange discards what the driver still holds.
  bool outputUncertain() const { return outputUncertain_; }
  void OutputDiscarded() { outputUncertain_ = false; }

 private:
  static constexpr int kMaxLines = 16;
  static constexpr size_t kPoolSize = 4096;
  static constexpr size_t kMaxEcho = 2 * TAVRIN_MAX_COMMAND_LENGTH;

  enum Phase : uint8_t { kBetween, kFirstLine, kBody };
  enum Owner : uint8_t { kNobody, kReply, kReplyEnd };
  // kCounted: answered by count, without echo; kept in case the instrument does echo.
  // kMaybe: a run's line whose unit may have been the one its exchange took.
  enum LineFlags : uint8_t { kTurnLine = 1, kLastLine = 2, kCounted = 4, kMaybe = 8 };

  // A line's echo: the unterminated text written before it, if any, then the line itself.
  struct Line {
    uint16_t offset;  // in pool_
    uint16_t length;
    uint8_t flags;
  };

  // A line by its length and a hash of its text.
  struct Seen {
    uint32_t length;
    uint64_t hash;
  };

  void AddLine(const char* tail, size_t tailLength, const char* text, size_t length, uint8_t flags);
  void CountAll();
  void CountOldest(uint32_t units);
  void AnswerInPlace(Turn* turn, int index);
  void Answers(Turn* turn, const Line& line);
  int FirstUncounted(int limit) const;
  void Reframe(Turn* turn);
  void DropFront(int count);
  void ClearLines();
  int FirstTurnLine() const;
  bool EchoIs(const Line& line, const char* text, size_t length) const;
  bool SameLine(const Line& a, const Line& b) const;
  int FindEcho(const char* text, size_t length, int limit, bool counted) const;
  bool MayBeEcho(char c) const;
  bool WatchesLines() const;
  bool TakeWholeReply(Turn* turn, const char* bytes, size_t length, size_t* used);
  bool FeedUnits(Turn* turn, const char* bytes, size_t length, size_t* used);
  void Decide(Turn* turn, bool lineEnded);
  void Answer(Turn* turn, int index);
  void FlushFirstLine(Turn* turn);
  void Take(Turn* turn, const char* bytes, size_t length);
  void ScanMarker(Turn* turn, const char* bytes, size_t length);
  void AppendTail(const char* bytes, size_t length);
  uint32_t AddText(const char* bytes, int32_t count, uint8_t flags);

  // The lines still owed, oldest first; their text in pool_.
  Line lines_[kMaxLines];
  int32_t count_;
  uint32_t poolUsed_;
  char pool_[kPoolSize];
  // The unterminated text last written, when it is known.
  char tail_[TAVRIN_MAX_COMMAND_LENGTH];
  uint32_t tailLength_;
  bool tailUnknown_;

  bool echoes_;  // the instrument has shown an echo, and has not stopped since
  bool outputUncertain_;
  uint32_t plainSinceEcho_;  // units without echo since the last with one, while echoing
  uint8_t quietTurns_;       // counted: turns in a row whose one unit went to a line before theirs

  // The unit being read.
  Phase phase_;
  Owner owner_;
  bool unitBefore_;  // began before the write of the turn under way
  bool byEcho_;      // its first line was an echo
  bool inBody_;      // the line being read is inside the unit, after its first
  bool lineStart_;   // the last byte of the unit read so far ended a line
  Seen counted_;     // counted as a reply without echo: the line it was counted for
  uint32_t firstLength_;
  char first_[kMaxEcho];  // its first line, without zero bytes
  uint32_t leadLength_;
  char lead_[16];  // blanks before a line inside the unit

  // Bytes after a reply's prompt, left in the read buffer for the next exchange or Read.
  uint32_t keptStart_;
  uint32_t keptLength_;
};

}  // namespace tavrin::command

#endif  // TAVRIN_REPLY_ACCOUNT_H
