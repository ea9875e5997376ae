#include "transaction.h"

#include <climits>
#include <cstring>
#include <type_traits>

#include "../port/device.h"
#include "../port/platform.h"
#include "../port/raw_io.h"
#include "../trace/trace.h"
#include "exchange_state.h"

namespace tavrin::command {
namespace {

static_assert(std::is_trivially_default_constructible<ReplyAccount>::value &&
                  sizeof(ReplyAccount) <= port::kExchangeStateSize,
              "the account lives in the zeroed room the port table keeps for it");

// Reads of what is queued before the write: a line that floods faster than it is read does
// not hold the exchange for ever; what is left is read after the write.
constexpr int kQueueReads = 64;

ReplyAccount* AccountOf(port::PortEntry* entry) {
  return static_cast<ReplyAccount*>(entry->exchangeState);
}

int32_t Outcome(const Turn& turn, int32_t otherwise) {
  return turn.notDefined ? TAVRIN_EXCHANGE_NOT_DEFINED : otherwise;
}

// Runs one exchange on a held port; *quietMs receives, on a time-out, how long the line had
// been silent at its end.
int32_t Collect(port::PortEntry* entry, ReplyAccount* account, const char* bytes, int32_t count,
                Turn* turn, int64_t* quietMs) {
  // A network port whose connection was lost connects again first, within the time-out.
  const device::Connection connection = device::Reconnect(entry->handle, port::TimeoutMsOf(entry));
  if (connection == device::Connection::kLost) return TAVRIN_EXCHANGE_READ_FAILED;
  // A connection made again is another line: nothing asked on the one before is owed.
  if (connection == device::Connection::kMadeAgain) account->Restart();
  account->Begin();
  if (account->outputUncertain()) {
    device::Purge(entry->handle, device::kDiscardOutput);
    account->OutputDiscarded();
  }
  // What arrived before the write is read and accounted, not discarded unseen: it may answer
  // lines still owed, and none of it is this command's reply.
  size_t used = 0;
  size_t kept = 0;
  const size_t keptStart = account->Kept(&kept);
  if (kept > 0) {
    account->DropKept();
    account->Feed(turn, entry->readBuffer + keptStart, kept, &used);
  }
  for (int reads = 0; reads < kQueueReads; ++reads) {
    int32_t got = 0;
    if (!device::Read(entry->handle, entry->readBuffer, kPollSize, &got)) {
      return TAVRIN_EXCHANGE_READ_FAILED;
    }
    if (got > 0) account->Feed(turn, entry->readBuffer, static_cast<size_t>(got), &used);
    if (got < kPollSize) break;
  }
  // A write that has not left within the time-out ends the exchange. A failed one shows as a
  // time-out: the line it failed on (gone, or lost) owes nothing of before, nor this command,
  // of which what left, if anything, is not known.
  const int32_t written = port::WriteHeld(entry, bytes, count, port::TimeoutMsOf(entry));
  if (written == TAVRIN_WRITE_FAILED) {
    account->Restart();
    account->Wrote(bytes, count, false);
  } else {
    account->Send(turn, bytes, count, written == count);
    if (written == TAVRIN_WRITE_SHORT) return TAVRIN_EXCHANGE_TIMEOUT;
  }
  const int64_t start = platform::NowMs();
  int64_t now = start;
  int64_t lastData = start;
  for (;;) {
    // While time remains, the system wakes us when input arrives (at once if some is
    // queued), up to just past the deadline; after it, one last look at what is queued. The
    // time-out is read at every poll, as SetTimeout may change it meanwhile.
    const int64_t end = start + port::TimeoutMsOf(entry) + 1;
    const int64_t left = end - now;
    int32_t got =
        left > 0 ? device::ReadWithin(entry->handle, entry->readBuffer, kPollSize,
                                      left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left))
                 : port::ReadHeld(entry, entry->readBuffer, kPollSize);
    // The answer is known once the marker is in, but the exchange still reads up to the
    // prompt: what it left behind would come out as the reply to the next command.
    if (got < 0) return Outcome(*turn, TAVRIN_EXCHANGE_READ_FAILED);
    if (got > 0 && account->Feed(turn, entry->readBuffer, static_cast<size_t>(got), &used)) {
      // What came after the prompt is the next exchange's, or the caller's Read's.
      account->Keep(used, static_cast<size_t>(got) - used);
      return Outcome(*turn, TAVRIN_EXCHANGE_OK);
    }
    now = platform::NowMs();
    if (got > 0) lastData = now;
    if (now >= end) {
      account->Expire(turn);
      *quietMs = now - lastData;
      return Outcome(*turn, TAVRIN_EXCHANGE_TIMEOUT);
    }
  }
}

// A C string: the zero bytes of the reply are left out. Fills result's reply length and where
// the answer begins, in the copy.
void CopyReply(const Turn& turn, char* reply, size_t replySize, Result* result) {
  size_t length = turn.replyLength;
  size_t limit = replySize - 1;
  const char* from = turn.reply;
  if (!turn.zeros) {
    size_t copy = length < limit ? length : limit;
    memcpy(reply, from, copy);
    reply[copy] = '\0';
    result->replyLength = copy;
    result->answerAt = turn.answerAt < copy ? turn.answerAt : copy;
    return;
  }
  size_t n = 0;
  size_t answerAt = 0;
  for (size_t i = 0; i < length && n < limit; ++i) {
    if (i == turn.answerAt) answerAt = n;
    if (from[i] != '\0') reply[n++] = from[i];
  }
  reply[n] = '\0';
  result->replyLength = n;
  result->answerAt = turn.answerAt >= length ? n : answerAt;
}

int32_t TakeKept(port::PortEntry* entry, char* buffer, int32_t count) {
  return AccountOf(entry)->TakeKept(entry->readBuffer, buffer, count);
}

void NoteWrite(port::PortEntry* entry, const char* bytes, int32_t count, int32_t result) {
  // Refused arguments reached nothing.
  if (count < 0 || (bytes == nullptr && count > 0)) return;
  // A line that failed (a lost connection) is not the one that comes back.
  if (result == TAVRIN_WRITE_FAILED) {
    AccountOf(entry)->Restart();
    AccountOf(entry)->Wrote(bytes, count, false);
    return;
  }
  AccountOf(entry)->Wrote(bytes, count, result == count);
}

void NoteRead(port::PortEntry* entry, int32_t result) {
  if (result > 0) AccountOf(entry)->ReadTaken();
  // A line that failed (a lost connection) is not the one that comes back.
  if (result == TAVRIN_READ_FAILED) AccountOf(entry)->Restart();
}

void NotePurge(port::PortEntry* entry, int32_t flags) {
  AccountOf(entry)->Purged(flags);
}

constexpr port::LineKeeper kKeeper = {TakeKept, NoteWrite, NoteRead, NotePurge};

}  // namespace

int32_t ExchangeHeld(port::PortEntry* entry, const char* bytes, int32_t count, Turn* turn) {
  ReplyAccount* account = AccountOf(entry);
  int64_t quietMs = 0;
  int32_t code = Collect(entry, account, bytes, count, turn, &quietMs);
  account->End(turn, code, quietMs, port::TimeoutMsOf(entry));
  return code;
}

void LineRestarted(port::PortEntry* entry) {
  AccountOf(entry)->Restart();
}

int32_t Exchange(int32_t index, const char* bytes, int32_t count, char* reply, size_t replySize,
                 int32_t settleMs, Result* result) {
  if (result != nullptr) *result = Result{0, 0, 0};
  trace::Record record;
  int32_t code = TAVRIN_EXCHANGE_READ_FAILED;
  {
    port::PortHold hold(index);
    if (hold.code() != 0) {
      record.Exchange(nullptr, bytes, count, "", 0, "", 0, 0, code, 0);
    } else {
      port::PortEntry* entry = hold.entry();
      const int64_t start = record.on() ? platform::NowMs() : 0;
      Turn turn(entry->replyBuffer);
      code = AwaitOwedSettle(entry) ? ExchangeHeld(entry, bytes, count, &turn)
                                    : TAVRIN_EXCHANGE_READ_FAILED;
      NoteOutcome(entry, code);
      Result found = {0, 0, turn.leftoverLength};
      if ((code == TAVRIN_EXCHANGE_OK || result != nullptr) && reply != nullptr && replySize > 0) {
        CopyReply(turn, reply, replySize, &found);
      }
      if (result != nullptr) *result = found;
      record.Exchange(entry->name, bytes, count, turn.reply, turn.replyLength, turn.leftover,
                      turn.leftoverLength < kLeftoverShown ? turn.leftoverLength : kLeftoverShown,
                      turn.leftoverLength, code, record.on() ? platform::NowMs() - start : 0);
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

int32_t Write(int32_t index, const char* bytes, int32_t count) {
  return port::Write(index, bytes, count, kKeeper);
}

int32_t Read(int32_t index, char* buffer, int32_t count) {
  return port::Read(index, buffer, count, kKeeper);
}

int32_t Purge(int32_t index, int32_t flags) {
  return port::Purge(index, flags, kKeeper);
}

}  // namespace tavrin::command
