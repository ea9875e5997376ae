#include "reply_account.h"

#include <cstring>

namespace tavrin::command {
namespace {

constexpr char kNotDefined[] = "CMD_NOT_DEFINED";
constexpr uint8_t kMarkerLength = sizeof kNotDefined - 1;

bool IsBlankOrZero(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == '\0';
}

constexpr char kPrompts[] = TAVRIN_PROMPT_CHARACTERS;
static_assert(sizeof kPrompts == 3, "a prompt is one of two characters");

bool IsPrompt(char c) {
  return c == kPrompts[0] || c == kPrompts[1];
}

// What the common case looks for in a reply, a byte at a time.
enum ByteKind : uint8_t { kPromptKind = 1, kMarkerKind = 2, kZeroKind = 4 };
struct ByteKinds {
  uint8_t kind[256] = {};
  constexpr ByteKinds() {
    kind[static_cast<unsigned char>(kPrompts[0])] = kPromptKind;
    kind[static_cast<unsigned char>(kPrompts[1])] = kPromptKind;
    kind[static_cast<unsigned char>(kNotDefined[0])] = kMarkerKind;
    kind[0] = kZeroKind;
  }
  constexpr uint8_t operator[](unsigned char c) const { return kind[c]; }
};
constexpr ByteKinds kKinds;

uint64_t HashOf(const char* text, size_t length) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < length; ++i) {
    hash = (hash ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
  }
  return hash;
}

}  // namespace

void ReplyAccount::Restart() {
  ClearLines();
  tailLength_ = 0;
  tailUnknown_ = false;
  outputUncertain_ = false;
  plainSinceEcho_ = 0;
  quietTurns_ = 0;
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
  for (int i = 0; i < count_; ++i)
    lines_[i].offset = static_cast<uint16_t>(lines_[i].offset - from);
}

void ReplyAccount::AddLine(const char* tail, size_t tailLength, const char* text, size_t length,
                           uint8_t flags) {
  const size_t total = tailLength + length;
  // The oldest go first: an instrument that is that far behind has lost them.
  while (count_ > 0 && (count_ == kMaxLines || poolUsed_ + total > kPoolSize)) DropFront(1);
  Line& line = lines_[count_++];
  line.offset = static_cast<uint16_t>(poolUsed_);
  line.length = static_cast<uint16_t>(total);
  line.flags = flags;
  memcpy(pool_ + poolUsed_, tail, tailLength);
  memcpy(pool_ + poolUsed_ + tailLength, text, length);
  poolUsed_ += static_cast<uint32_t>(total);
}

// Counted without echo, lines are kept as answered by count rather than dropped: should the
// instrument show an echo after all, a unit that echoes one of them is still its.
void ReplyAccount::CountAll() {
  CountOldest(static_cast<uint32_t>(count_));
}

// The units that came answered the oldest lines owed, in order.
void ReplyAccount::CountOldest(uint32_t units) {
  for (int i = 0; i < count_ && units > 0; ++i) {
    if (lines_[i].flags & kCounted) continue;
    lines_[i].flags = kCounted;
    --units;
  }
}

int ReplyAccount::FirstUncounted(int limit) const {
  int i = 0;
  while (i < limit && (lines_[i].flags & kCounted) != 0) ++i;
  return i < limit ? i : -1;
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
// is the new unterminated text. Returns how many lines the text completed.
uint32_t ReplyAccount::AddText(const char* bytes, int32_t count, uint8_t flags) {
  const char* p = bytes;
  const char* end = bytes + count;
  uint32_t lines = 0;
  for (const void* cr; (cr = memchr(p, '\r', static_cast<size_t>(end - p))) != nullptr;) {
    const char* lineEnd = static_cast<const char*>(cr);
    const size_t tail = lines == 0 && !tailUnknown_ ? tailLength_ : 0;
    // An empty line is answered by a prompt alone, which is passed over.
    AddLine(tail_, tail, p, static_cast<size_t>(lineEnd - p), flags);
    ++lines;
    p = lineEnd + 1;
  }
  if (lines == 0) {
    AppendTail(bytes, static_cast<size_t>(count));
    return 0;
  }
  tailLength_ = 0;
  tailUnknown_ = false;
  AppendTail(p, static_cast<size_t>(end - p));
  return lines;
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
  uint32_t n =
      keptLength_ < static_cast<uint32_t>(count) ? keptLength_ : static_cast<uint32_t>(count);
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
  return line.length == length && memcmp(pool_ + line.offset, text, length) == 0;
}

bool ReplyAccount::SameLine(const Line& a, const Line& b) const {
  return a.length == b.length && memcmp(pool_ + a.offset, pool_ + b.offset, a.length) == 0;
}

// The oldest line owed (before limit) with that echo; lines answered by count are no longer
// owed, and are looked at only when counted is true.
int ReplyAccount::FindEcho(const char* text, size_t length, int limit, bool counted) const {
  for (int i = 0; i < limit; ++i) {
    const Line& line = lines_[i];
    if (line.length > 0 && ((line.flags & kCounted) != 0) == counted &&
        EchoIs(line, text, length)) {
      return i;
    }
  }
  return -1;
}

// Whether the first line read so far, then c, may still become an echo: a prompt character
// inside a line written is part of its echo.
bool ReplyAccount::MayBeEcho(char c) const {
  for (int i = 0; i < count_; ++i) {
    const Line& line = lines_[i];
    if (line.length > firstLength_ && memcmp(pool_ + line.offset, first_, firstLength_) == 0 &&
        pool_[line.offset + firstLength_] == c) {
      return true;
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
  if (lineEnded) chosen = FindEcho(first_, firstLength_, limit, false);
  if (chosen >= 0) {
    echoes_ = true;
    byEcho_ = true;
    plainSinceEcho_ = 0;
    if (!unitBefore_) {
      // A run of identical lines that ends with the turn's own: a unit after its write is its
      // reply, whichever of the run it answered. In order it answers the run's oldest, which
      // stops being owed; the run's later lines, the turn's own too, stay owed for an echo that
      // may still come, but any of them may be the one answered: should the instrument stop
      // echoing, none of them takes a unit counted in order.
      int own = FirstTurnLine();
      while (own < count_ && lines_[own].length == 0) ++own;
      if (chosen < own && own < count_) {
        bool run = true;
        for (int k = chosen; k < own && run; ++k) {
          run = lines_[k].length == 0 || SameLine(lines_[k], lines_[own]);
        }
        if (run) {
          const uint8_t flags = lines_[own].flags;
          DropFront(chosen + 1);
          own -= chosen + 1;
          for (int k = 0; k < own; ++k) {
            if (lines_[k].length > 0) lines_[k].flags |= kMaybe;
          }
          lines_[own].flags = kMaybe;
          turn->started = true;
          owner_ = (flags & kLastLine) != 0 ? kReplyEnd : kReply;
          return;
        }
      }
    }
  } else if (!echoes_ && lineEnded && FindEcho(first_, firstLength_, count_, true) >= 0) {
    // The echo of a line answered by count: the instrument echoes after all, and that line's
    // unit came late.
    echoes_ = true;
    plainSinceEcho_ = 0;
  } else if (!echoes_) {
    chosen = FirstUncounted(limit);
    if (chosen >= 0) {
      const Line& line = lines_[chosen];
      if (!unitBefore_ && (line.flags & kTurnLine) == 0) ++turn->olderUnits;
      // Its own echo may still turn up inside it, after text that never prompted.
      counted_ = Seen{line.length, HashOf(pool_ + line.offset, line.length)};
      AnswerInPlace(turn, chosen);
      return;
    }
  } else if (firstLength_ == 0 && !lineEnded) {
    // A prompt alone: the answer to an empty line, if one is owed (in order: no line but an
    // empty one is answered so).
    int empty = 0;
    while (empty < limit && (lines_[empty].length > 0 || (lines_[empty].flags & kCounted))) {
      ++empty;
    }
    if (empty < limit) {
      AnswerInPlace(turn, empty);
      return;
    }
    // Otherwise a unit without echo: a setter's on an instrument that stopped echoing.
    ++plainSinceEcho_;
  } else {
    ++plainSinceEcho_;
  }
  if (chosen < 0) {
    owner_ = kNobody;
    return;
  }
  const Line line = lines_[chosen];
  DropFront(chosen + 1);
  Answers(turn, line);
}

// The line at index is answered by the unit being read, and kept as answered (counted); the
// lines before it stay as they are.
void ReplyAccount::AnswerInPlace(Turn* turn, int index) {
  const Line line = lines_[index];
  lines_[index].flags = kCounted;
  Answers(turn, line);
}

// The unit being read answers line: it is the turn's reply when the line is the turn's, except
// an empty line's before the reply has begun, unless that line is the turn's last.
void ReplyAccount::Answers(Turn* turn, const Line& line) {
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
    lines_[0] = Line{0, length, kTurnLine | kLastLine};
    memcpy(pool_, bytes, length);
    count_ = 1;
    poolUsed_ = length;
    return;
  }
  AddText(bytes, count, kTurnLine);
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
  if (last >= 0) lines_[last].flags |= kLastLine;
}

void ReplyAccount::FlushFirstLine(Turn* turn) {
  Take(turn, first_, firstLength_);
  if (owner_ != kNobody && byEcho_ && turn->answerAt == 0) turn->answerAt = turn->replyLength;
  // Counted without echo, the first line is already the answer.
  if (owner_ != kNobody && !byEcho_) ScanMarker(turn, first_, firstLength_);
}

// The common case in one step: nothing else owed, and the turn's whole unit (its echo, its
// answer, its prompt) at the start of these bytes. What the general path would do, in one loop.
bool ReplyAccount::TakeWholeReply(Turn* turn, const char* bytes, size_t length, size_t* used) {
  if (!turn->sent || turn->started || !echoes_ || count_ != 1 ||
      lines_[0].flags != (kTurnLine | kLastLine) || lines_[0].length == 0) {
    return false;
  }
  const size_t echo = lines_[0].length;
  if (length <= echo || (bytes[echo] != '\r' && bytes[echo] != '\n')) return false;
  const char* line = pool_ + lines_[0].offset;
  for (size_t k = 0; k < echo; ++k) {
    if (bytes[k] != line[k]) return false;
  }
  uint8_t seen = 0;
  size_t prompt = echo + 1;
  for (; prompt < length; ++prompt) {
    const uint8_t kind = kKinds[static_cast<unsigned char>(bytes[prompt])];
    if (kind & kPromptKind) break;
    seen |= kind;
  }
  if (prompt == length) return false;
  size_t end = prompt + 1;
  if (end < length && bytes[end] == ' ') ++end;
  if (seen & kMarkerKind) ScanMarker(turn, bytes + echo, prompt - echo);
  ClearLines();
  turn->started = true;
  turn->done = true;
  turn->zeros = (seen & kZeroKind) != 0;
  plainSinceEcho_ = 0;
  memcpy(turn->reply, bytes, end);
  turn->replyLength = end;
  turn->answerAt = echo;
  *used = end;
  return true;
}

// Inside a unit nobody owns, a line may be the echo of one still owed; inside one counted as a
// reply, its own echo.
bool ReplyAccount::WatchesLines() const {
  return owner_ == kNobody ? count_ > 0 : counted_.length > 0;
}

// The counted unit's own echo turned up inside it: what came before it was no part of its reply.
void ReplyAccount::Reframe(Turn* turn) {
  if (turn->leftoverLength < kLeftoverShown) {
    size_t room = kLeftoverShown - turn->leftoverLength;
    memcpy(turn->leftover + turn->leftoverLength, turn->reply,
           turn->replyLength < room ? turn->replyLength : room);
  }
  turn->leftoverLength += turn->replyLength;
  turn->replyLength = 0;
  turn->answerAt = 0;
  turn->zeros = false;
  turn->notDefined = false;
  turn->marker = 0;
  plainSinceEcho_ = 0;
  echoes_ = true;
  byEcho_ = true;
  counted_ = Seen{};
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
      leadLength_ = 0;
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
        // A line inside a unit may hold an echo after blanks, as a unit's first line may.
        if (inBody_ && firstLength_ == 0 && (c == ' ' || c == '\t') && leadLength_ < sizeof lead_) {
          lead_[leadLength_++] = c;
          continue;
        }
        if ((IsPrompt(c) && !MayBeEcho(c)) || firstLength_ == kMaxEcho) {
          stopped = true;
          break;
        }
        first_[firstLength_++] = c;
      }
      if (!lineEnded && !stopped) break;
      if (!inBody_ ||
          (owner_ == kNobody && lineEnded && FindEcho(first_, firstLength_, count_, false) >= 0)) {
        if (inBody_) {
          Take(turn, lead_, leadLength_);
          unitBefore_ = !turn->sent;
        }
        byEcho_ = false;
        counted_ = Seen{};
        Decide(turn, lineEnded);
        FlushFirstLine(turn);
      } else if (owner_ != kNobody) {
        if (lineEnded && counted_.length == firstLength_ &&
            counted_.hash == HashOf(first_, firstLength_)) {
          Reframe(turn);
        } else {
          Take(turn, lead_, leadLength_);
        }
        FlushFirstLine(turn);
      } else {
        Take(turn, lead_, leadLength_);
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
    if (i < length && !IsPrompt(bytes[i])) {
      // A line end, watched: what follows may be an echo.
      ++i;
      if (owner_ != kNobody) ScanMarker(turn, bytes + from, i - from);
      Take(turn, bytes + from, i - from);
      lineStart_ = true;
      continue;
    }
    if (owner_ != kNobody) ScanMarker(turn, bytes + from, i - from);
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
  const int oldest = FirstUncounted(count_);
  if (phase_ == kFirstLine && !inBody_ && !echoes_ && !unitBefore_ && oldest >= 0 &&
      (lines_[oldest].flags & kTurnLine) != 0) {
    ScanMarker(turn, first_, firstLength_);
  }
}

void ReplyAccount::End(Turn* turn, int32_t code, int64_t quietMs, int64_t timeoutMs) {
  // The rest of a unit of this turn's, still to come, is left over.
  owner_ = kNobody;
  for (int i = 0; i < count_; ++i) lines_[i].flags &= kCounted | kMaybe;
  if (code == TAVRIN_EXCHANGE_READ_FAILED) {
    Restart();
    return;
  }
  if (code != TAVRIN_EXCHANGE_TIMEOUT) {
    quietTurns_ = 0;
    return;
  }
  if (echoes_) {
    // An instrument that stopped echoing: a turn times out after two units without echo have
    // come since the last with one. They answered the oldest lines owed, in order.
    if (plainSinceEcho_ >= 2) {
      echoes_ = false;
      for (int i = 0; i < count_; ++i) {
        if (lines_[i].flags & kMaybe) lines_[i].flags = kCounted;
      }
      CountOldest(plainSinceEcho_);
      plainSinceEcho_ = 0;
    }
  } else if (turn->olderUnits > 0 && quietMs * 2 >= timeoutMs) {
    // Counted in order, earlier lines took the units that came, and the instrument then fell
    // silent, twice in a row: it answers each line at once, and a line of before was lost.
    if (++quietTurns_ >= 2) {
      quietTurns_ = 0;
      CountAll();
    }
  } else {
    quietTurns_ = 0;
  }
}

}  // namespace tavrin::command
