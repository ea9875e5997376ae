#include "reply_account.h"

#include <cstring>

namespace tavrin::command {
namespace {

constexpr char kNotDefined[] = "CMD_NOT_DEFINED";
constexpr uint8_t kMarkerLength = sizeof kNotDefined - 1;

bool IsBlankOrZero(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == '\0';
}

bool IsPrompt(char c) {
  return c == '>' || c == '<';
}

}  // namespace

void ReplyAccount::Restart() {
  ClearLines();
  tailLength_ = 0;
  tailUnknown_ = false;
  outputUncertain_ = false;
  plainTurns_ = 0;
  phase_ = kBetween;
  owner_ = kNobody;
  keptLength_ = 0;
}

void ReplyAccount::ClearLines() {
  count_ = 0;
  poolUsed_ = 0;
}

void ReplyAccount::DropFront(int count) {
  if (count >= count_) {
    ClearLines();
    return;
  }
  const uint32_t from = lines_[count].offset;
  memmove(pool_, pool_ + from, poolUsed_ - from);
  poolUsed_ -= from;
  count_ -= count;
  memmove(lines_, lines_ + count, static_cast<size_t>(count_) * sizeof(Line));
  for (int i = 0; i < count_; ++i) lines_[i].offset = static_cast<uint16_t>(lines_[i].offset - from);
}

void ReplyAccount::AddLine(const char* tail, size_t tailLength, const char* text, size_t length,
                           uint8_t flags) {
  const size_t total = tailLength + length;
  // The oldest go first: an instrument that is that far behind has lost them.
  while (count_ > 0 && (count_ == kMaxLines || poolUsed_ + total > kPoolSize)) DropFront(1);
  Line& line = lines_[count_++];
  line.offset = static_cast<uint16_t>(poolUsed_);
  line.length = static_cast<uint16_t>(total);
  line.tail = static_cast<uint16_t>(tailLength);
  line.flags = flags;
  memcpy(pool_ + poolUsed_, tail, tailLength);
  memcpy(pool_ + poolUsed_ + tailLength, text, length);
  poolUsed_ += static_cast<uint32_t>(total);
}

void ReplyAccount::AppendTail(const char* bytes, size_t length) {
  if (tailUnknown_) return;
  if (tailLength_ + length > sizeof tail_) {
    tailUnknown_ = true;
    tailLength_ = 0;
    return;
  }
  memcpy(tail_ + tailLength_, bytes, length);
  tailLength_ += static_cast<uint32_t>(length);
}

// Each line of the text (up to a carriage return) is a line the instrument will answer; the
// unterminated text written before belongs to the first. What follows the last carriage return
// is the new unterminated text. Returns whether the text held a carriage return.
bool ReplyAccount::AddText(const char* bytes, int32_t count, uint8_t flags) {
  const char* p = bytes;
  const char* end = bytes + count;
  bool first = true;
  for (const void* cr; (cr = memchr(p, '\r', static_cast<size_t>(end - p))) != nullptr;) {
    const char* lineEnd = static_cast<const char*>(cr);
    const size_t tail = first && !tailUnknown_ ? tailLength_ : 0;
    const size_t length = static_cast<size_t>(lineEnd - p);
    // An empty line asks an instrument that echoes for nothing but a prompt; counted in order,
    // its unit still has to be passed over.
    if (tail + length > 0 || !echoes_) AddLine(tail_, tail, p, length, flags);
    first = false;
    p = lineEnd + 1;
  }
  if (first) {
    AppendTail(bytes, static_cast<size_t>(count));
    return false;
  }
  tailLength_ = 0;
  tailUnknown_ = false;
  AppendTail(p, static_cast<size_t>(end - p));
  return true;
}

void ReplyAccount::Wrote(const char* bytes, int32_t count, bool whole) {
  if (!whole) {
    // What reached the line, and what the driver still holds, is not known.
    ClearLines();
    tailLength_ = 0;
    tailUnknown_ = true;
    outputUncertain_ = true;
    return;
  }
  if (count > 0) AddText(bytes, count, 0);
}

void ReplyAccount::ReadTaken() {
  ClearLines();
  phase_ = kBetween;
  owner_ = kNobody;
}

void ReplyAccount::Purged(int32_t flags) {
  if (flags == 0) return;
  ClearLines();
  if (flags & TAVRIN_PURGE_INPUT) {
    keptLength_ = 0;
    phase_ = kBetween;
    owner_ = kNobody;
  }
  if (flags & TAVRIN_PURGE_OUTPUT) {
    tailLength_ = 0;
    tailUnknown_ = true;
    outputUncertain_ = false;
  }
}

int32_t ReplyAccount::TakeKept(const char* readBuffer, char* out, int32_t count) {
  uint32_t n = keptLength_ < static_cast<uint32_t>(count) ? keptLength_ : static_cast<uint32_t>(count);
  memcpy(out, readBuffer + keptStart_, n);
  keptStart_ += n;
  keptLength_ -= n;
  return static_cast<int32_t>(n);
}

int ReplyAccount::FirstTurnLine() const {
  int i = 0;
  while (i < count_ && (lines_[i].flags & kTurnLine) == 0) ++i;
  return i;
}

bool ReplyAccount::EchoIs(const Line& line, const char* text, size_t length) const {
  const char* echo = pool_ + line.offset;
  if (line.length == length && memcmp(echo, text, length) == 0) return true;
  // The instrument may not have had the unterminated text (a Purge, a line it dropped).
  return line.tail > 0 && static_cast<size_t>(line.length - line.tail) == length &&
         memcmp(echo + line.tail, text, length) == 0;
}

bool ReplyAccount::SameLine(const Line& a, const Line& b) const {
  return a.length == b.length && a.tail == b.tail &&
         memcmp(pool_ + a.offset, pool_ + b.offset, a.length) == 0;
}

int ReplyAccount::FindEcho(const char* text, size_t length, int limit) const {
  for (int i = 0; i < limit; ++i) {
    if (lines_[i].length > 0 && EchoIs(lines_[i], text, length)) return i;
  }
  return -1;
}

// Whether the first line read so far, then c, may still become an echo: a prompt character
// inside a line written is part of its echo.
bool ReplyAccount::MayBeEcho(char c) const {
  for (int i = 0; i < count_; ++i) {
    const Line& line = lines_[i];
    const char* echo = pool_ + line.offset;
    // The echo with the unterminated text written before the line, and without it.
    for (size_t skip = 0;; skip = line.tail) {
      if (line.length - skip > firstLength_ && memcmp(echo + skip, first_, firstLength_) == 0 &&
          echo[skip + firstLength_] == c) {
        return true;
      }
      if (skip == line.tail) break;
    }
  }
  return false;
}

// Whose the unit is, now that its first line is in (lineEnded), or a prompt or its length ended
// that line before any line end (then it is no echo).
void ReplyAccount::Decide(Turn* turn, bool lineEnded) {
  // A unit that began before the turn's write is never the turn's.
  const int limit = unitBefore_ ? FirstTurnLine() : count_;
  int chosen = -1;
  if (lineEnded) chosen = FindEcho(first_, firstLength_, limit);
  if (chosen >= 0) {
    echoes_ = true;
    byEcho_ = true;
    if (!unitBefore_) {
      ++turn->echoUnits;
      // A run of identical lines that ends with the turn's own: a unit after its write is its
      // reply, whichever of the run it may have answered.
      int own = FirstTurnLine();
      while (own < count_ && lines_[own].length == 0) ++own;
      if (chosen < own && own < count_) {
        bool run = true;
        for (int k = chosen; k < own && run; ++k) {
          run = lines_[k].length == 0 || SameLine(lines_[k], lines_[own]);
        }
        if (run) chosen = own;
      }
    }
  } else if (!echoes_) {
    if (limit > 0) {
      chosen = 0;
      if (!unitBefore_ && (lines_[0].flags & kTurnLine) == 0) ++turn->olderUnits;
    }
  } else if (!unitBefore_) {
    if (firstLength_ > 0 || lineEnded) {
      ++turn->plainUnits;
    } else if (turn->waitsForPrompt) {
      // A prompt alone answers a text of line ends only.
      owner_ = kReplyEnd;
      turn->started = true;
      return;
    }
  }
  if (chosen < 0) {
    owner_ = kNobody;
    return;
  }
  const Line line = lines_[chosen];
  DropFront(chosen + 1);
  if ((line.flags & kTurnLine) == 0 ||
      (!turn->started && line.length == 0 && (line.flags & kLastLine) == 0)) {
    owner_ = kNobody;
    return;
  }
  turn->started = true;
  owner_ = (line.flags & kLastLine) != 0 ? kReplyEnd : kReply;
}

void ReplyAccount::Take(Turn* turn, const char* bytes, size_t length) {
  if (length == 0) return;
  if (turn->started) {
    size_t room = kMaxReplyLength - turn->replyLength;
    size_t keep = length < room ? length : room;
    if (!turn->zeros && memchr(bytes, '\0', keep) != nullptr) turn->zeros = true;
    memcpy(turn->reply + turn->replyLength, bytes, keep);
    turn->replyLength += keep;
    return;
  }
  if (turn->leftoverLength < kLeftoverShown) {
    size_t room = kLeftoverShown - turn->leftoverLength;
    memcpy(turn->leftover + turn->leftoverLength, bytes, length < room ? length : room);
  }
  turn->leftoverLength += length;
}

void ReplyAccount::ScanMarker(Turn* turn, const char* bytes, size_t length) {
  uint8_t matched = turn->marker;
  for (size_t i = 0; i < length; ++i) {
    const char c = bytes[i];
    if (c == '\0') continue;
    if (c == kNotDefined[matched]) {
      if (++matched == kMarkerLength) {
        turn->notDefined = true;
        matched = 0;
      }
    } else {
      matched = c == 'C' ? 1 : 0;
    }
  }
  turn->marker = matched;
}

void ReplyAccount::Send(Turn* turn, const char* bytes, int32_t count, bool whole) {
  turn->sent = true;
  // The common case in one step: one line, nothing owed, nothing unterminated before it.
  if (count_ == 0 && tailLength_ == 0 && !tailUnknown_ && whole && count > 1 &&
      bytes[count - 1] == '\r' && memchr(bytes, '\r', static_cast<size_t>(count) - 1) == nullptr) {
    const uint16_t length = static_cast<uint16_t>(count - 1);
    lines_[0] = Line{0, length, 0, kTurnLine | kLastLine};
    memcpy(pool_, bytes, length);
    count_ = 1;
    poolUsed_ = length;
    return;
  }
  const bool lineEnded = AddText(bytes, count, kTurnLine);
  if (!whole) {
    // Not known to have left: the line after it cannot be told by the text before it.
    outputUncertain_ = true;
    tailUnknown_ = true;
  }
  // The turn ends with the unit of its last line that asks something, or (counted in order)
  // of its last line.
  int last = -1;
  int lastAsking = -1;
  for (int i = FirstTurnLine(); i < count_; ++i) {
    last = i;
    if (lines_[i].length > 0) lastAsking = i;
  }
  if (lastAsking >= 0) last = lastAsking;
  if (last >= 0) {
    lines_[last].flags |= kLastLine;
  } else {
    turn->waitsForPrompt = lineEnded;
  }
}

void ReplyAccount::FlushFirstLine(Turn* turn) {
  Take(turn, first_, firstLength_);
  // Counted without echo, the first line is already the answer.
  if (owner_ != kNobody && !byEcho_) ScanMarker(turn, first_, firstLength_);
}

// The common case in one step: nothing else owed, and the turn's whole unit (its echo, its
// answer, its prompt) at the start of these bytes. What the general path would do, in one loop.
bool ReplyAccount::TakeWholeReply(Turn* turn, const char* bytes, size_t length, size_t* used) {
  if (!turn->sent || !echoes_ || count_ != 1 || lines_[0].flags != (kTurnLine | kLastLine) ||
      lines_[0].tail != 0) {
    return false;
  }
  const size_t echo = lines_[0].length;
  if (length <= echo || memcmp(bytes, pool_ + lines_[0].offset, echo) != 0 ||
      (bytes[echo] != '\r' && bytes[echo] != '\n')) {
    return false;
  }
  bool marker = false;
  bool zeros = false;
  size_t prompt = echo + 1;
  for (; prompt < length; ++prompt) {
    const char c = bytes[prompt];
    if (IsPrompt(c)) break;
    marker |= c == 'C';
    zeros |= c == '\0';
  }
  if (prompt == length) return false;
  size_t end = prompt + 1;
  if (end < length && bytes[end] == ' ') ++end;
  if (marker) ScanMarker(turn, bytes + echo, prompt - echo);
  ++turn->echoUnits;
  ClearLines();
  turn->started = true;
  turn->done = true;
  turn->zeros = zeros;
  memcpy(turn->reply, bytes, end);
  turn->replyLength = end;
  *used = end;
  return true;
}

bool ReplyAccount::WatchesLines() const {
  return owner_ == kNobody && count_ > 0;
}

bool ReplyAccount::FeedUnits(Turn* turn, const char* bytes, size_t length, size_t* used) {
  size_t i = 0;
  while (i < length) {
    if (phase_ == kBetween) {
      // Blanks between units: the tail of a prompt, line ends, zero bytes.
      const size_t from = i;
      while (i < length && IsBlankOrZero(bytes[i])) ++i;
      Take(turn, bytes + from, i - from);
      if (i == length) break;
      phase_ = kFirstLine;
      inBody_ = false;
      owner_ = kNobody;
      unitBefore_ = !turn->sent;
      byEcho_ = false;
      firstLength_ = 0;
    } else if (phase_ == kBody && lineStart_ && WatchesLines()) {
      // In a unit that no line written owns, a line that is the echo of one still owed begins
      // that line's unit: the unit before it lost its prompt (a banner, a cut reply).
      phase_ = kFirstLine;
      inBody_ = true;
      firstLength_ = 0;
    }
    if (phase_ == kFirstLine) {
      bool lineEnded = false;
      bool stopped = false;  // a prompt, or longer than any echo
      for (; i < length; ++i) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n') {
          lineEnded = true;
          break;
        }
        if (c == '\0') continue;
        if ((IsPrompt(c) && !MayBeEcho(c)) || firstLength_ == kMaxEcho) {
          stopped = true;
          break;
        }
        first_[firstLength_++] = c;
      }
      if (!lineEnded && !stopped) break;
      if (!inBody_ || (lineEnded && FindEcho(first_, firstLength_, count_) >= 0)) {
        if (inBody_) unitBefore_ = !turn->sent;
        byEcho_ = false;
        Decide(turn, lineEnded);
        FlushFirstLine(turn);
      } else {
        Take(turn, first_, firstLength_);
      }
      inBody_ = false;
      phase_ = kBody;
      lineStart_ = false;
    }
    // The rest of the unit, up to its prompt and the blank after it.
    const size_t from = i;
    const bool watch = WatchesLines();
    while (i < length && !IsPrompt(bytes[i]) &&
           !(watch && (bytes[i] == '\r' || bytes[i] == '\n'))) {
      ++i;
    }
    if (owner_ != kNobody) ScanMarker(turn, bytes + from, i - from);
    if (i < length && !IsPrompt(bytes[i])) {
      // A line end in a unit nobody owns: what follows may be an echo.
      Take(turn, bytes + from, ++i - from);
      lineStart_ = true;
      continue;
    }
    if (i == length) {
      Take(turn, bytes + from, i - from);
      if (i > from) lineStart_ = bytes[i - 1] == '\r' || bytes[i - 1] == '\n';
      break;
    }
    ++i;
    if (i < length && bytes[i] == ' ') ++i;
    Take(turn, bytes + from, i - from);
    phase_ = kBetween;
    if (owner_ == kReplyEnd) {
      owner_ = kNobody;
      turn->done = true;
      *used = i;
      return true;
    }
    owner_ = kNobody;
  }
  return false;
}

void ReplyAccount::Expire(Turn* turn) {
  // Counted without echo, a first line still coming is this turn's answer, marker and all.
  if (phase_ == kFirstLine && !inBody_ && !echoes_ && !unitBefore_ && count_ > 0 &&
      (lines_[0].flags & kTurnLine) != 0) {
    ScanMarker(turn, first_, firstLength_);
  }
}

void ReplyAccount::End(Turn* turn, int32_t code, int64_t quietMs, int64_t timeoutMs) {
  // The rest of a unit of this turn's, still to come, is left over.
  owner_ = kNobody;
  for (int i = 0; i < count_; ++i) lines_[i].flags = 0;
  if (code == TAVRIN_EXCHANGE_READ_FAILED) {
    Restart();
    return;
  }
  if (code != TAVRIN_EXCHANGE_TIMEOUT) {
    plainTurns_ = 0;
    return;
  }
  if (echoes_) {
    // An instrument that stopped echoing: two turns in a row met only units without echo.
    if (turn->echoUnits > 0) {
      plainTurns_ = 0;
    } else if (turn->plainUnits > 0 && ++plainTurns_ >= 2) {
      echoes_ = false;
      plainTurns_ = 0;
      ClearLines();
    }
  } else if (turn->olderUnits > 0 && quietMs * 2 >= timeoutMs) {
    // Counted in order, earlier lines took this turn's units and the instrument then fell
    // silent: it has answered all it will, and a line of before was lost.
    ClearLines();
  }
}

}  // namespace tavrin::command
