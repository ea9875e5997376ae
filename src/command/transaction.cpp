#include "transaction.h"

#include <climits>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "../port/device.h"
#include "../port/platform.h"
#include "../port/raw_io.h"
#include "../trace/trace.h"
#include "exchange_state.h"
#include "typed_commands.h"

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

// Runs one exchange on a held port whose device is there (ReachHeld); *quietMs receives, on a
// time-out, how long the line had been silent at its end.
int32_t Collect(port::PortEntry* entry, ReplyAccount* account, const char* bytes, int32_t count,
                Turn* turn, int64_t* quietMs) {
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

// What the account kept, then (for a count of 0 or more) what the device has; a negative count
// does not wait when some was kept.
int32_t ReadKeptFirst(port::PortEntry* entry, char* buffer, int32_t count) {
  if (buffer == nullptr || count == 0) return port::ReadHeld(entry, buffer, count);
  int32_t want = count > 0 ? count : count == INT32_MIN ? INT32_MAX : -count;
  int32_t kept = TakeKept(entry, buffer, want);
  if (kept == 0) return port::ReadHeld(entry, buffer, count);
  if (count < 0 || kept == count) return kept;
  int32_t more = port::ReadHeld(entry, buffer + kept, count - kept);
  return more > 0 ? kept + more : kept;
}

constexpr char kIdCommand[] = "id?\r";
constexpr int32_t kIdCommandLength = sizeof kIdCommand - 1;
// Room for the echo, an identification and what follows it.
constexpr size_t kIdReplySize = 512;

bool IsIdCommand(const char* bytes, int32_t count) {
  return count == kIdCommandLength && memcmp(bytes, kIdCommand, kIdCommandLength) == 0;
}

// The identification a turn's reply to "id?\r" holds, into id (kIdMaxLength + 1 bytes).
bool ScanTurnId(const Turn& turn, char* id) {
  char reply[kIdReplySize];
  Result found = {0, 0, 0};
  CopyReply(turn, reply, sizeof reply, &found);
  return ScanId(reply, id);
}

// A loss in the check's own words.
device::Failure LostBecause(const char* words, const char* id) {
  device::Failure failure;
  failure.kind = device::FailureKind::kLost;
  size_t length = 0;
  for (const char* part : {words, id}) {
    for (; *part != '\0' && length + 1 < sizeof failure.detail; ++part) {
      failure.detail[length++] = *part;  // cut to the room there is
    }
  }
  return failure;
}

enum class Identity { kSame, kOther, kUnconfirmed };

Identity CheckIdentity(port::PortEntry* entry, ReachTrace* trace);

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

namespace {

// Asks the device reached again for its identification, against the one the port knows: an
// exchange on the account as any other. The reason of a check that fails is noted.
Identity CheckIdentity(port::PortEntry* entry, ReachTrace* trace) {
  const int64_t start = trace->check.on() ? platform::NowMs() : 0;
  Turn turn(entry->replyBuffer);
  const int32_t code = ExchangeHeld(entry, kIdCommand, kIdCommandLength, &turn);
  trace->check.Exchange(
      entry->name, kIdCommand, kIdCommandLength, turn.reply, turn.replyLength, turn.leftover,
      turn.leftoverLength < kLeftoverShown ? turn.leftoverLength : kLeftoverShown,
      turn.leftoverLength, code, trace->check.on() ? platform::NowMs() - start : 0);
  char id[kIdMaxLength + 1];
  if (code != TAVRIN_EXCHANGE_OK || !ScanTurnId(turn, id)) {
    trace->outcome.Identity(entry->name, "unconfirmed", nullptr, entry->identity);
    if (code == TAVRIN_EXCHANGE_OK || code == TAVRIN_EXCHANGE_NOT_DEFINED) {
      port::NoteFailure(entry,
                        LostBecause("the instrument reached again gave no identification", ""));
    } else {
      NoteOutcome(entry, code);
    }
    return Identity::kUnconfirmed;
  }
  if (strcmp(id, entry->identity) != 0) {
    trace->outcome.Identity(entry->name, "different", id, entry->identity);
    port::NoteFailure(entry, LostBecause("another instrument answers: ", id));
    return Identity::kOther;
  }
  return Identity::kSame;
}

}  // namespace

device::Connection ReachHeld(port::PortEntry* entry, int64_t boundMs, ReachTrace* trace) {
  const int64_t start = trace->outcome.on() ? platform::NowMs() : 0;
  device::Connection connection = device::Reconnect(entry->handle, boundMs);
  if (connection == device::Connection::kLost) {
    port::NoteLoss(entry);
    return connection;
  }
  if (connection == device::Connection::kMadeAgain) {
    // A line reopened or reconnected is another line: nothing asked on the one before is owed.
    LineRestarted(entry);
    if (entry->identity[0] != '\0') entry->identityOwed = true;
  }
  if (entry->identityOwed) {
    switch (CheckIdentity(entry, trace)) {
      case Identity::kOther:
        device::Disconnect(entry->handle);
        return device::Connection::kLost;
      case Identity::kUnconfirmed:
        return device::Connection::kLost;
      case Identity::kSame:
        entry->identityOwed = false;
        connection = device::Connection::kMadeAgain;
        break;
    }
  }
  if (connection == device::Connection::kMadeAgain) {
    port::NoteReconnection(entry);
    trace->outcome.Reconnected(entry->name, trace->outcome.on() ? platform::NowMs() - start : 0);
  }
  return connection;
}

int32_t Exchange(int32_t index, const char* bytes, int32_t count, char* reply, size_t replySize,
                 int32_t settleMs, Result* result) {
  if (result != nullptr) *result = Result{0, 0, 0};
  ReachTrace reach;
  trace::Record record, lost;
  int32_t code = TAVRIN_EXCHANGE_READ_FAILED;
  {
    port::PortHold hold(index);
    if (hold.code() != 0) {
      record.Exchange(nullptr, bytes, count, "", 0, "", 0, 0, code, 0);
    } else {
      port::PortEntry* entry = hold.entry();
      const int64_t start = record.on() ? platform::NowMs() : 0;
      const port::LossWatch watch(entry, record);
      const bool settled = AwaitOwedSettle(entry);
      // The device reached again (and checked) before the turn takes the reply buffer.
      const bool reached = settled && ReachHeld(entry, port::TimeoutMsOf(entry), &reach) !=
                                          device::Connection::kLost;
      Turn turn(entry->replyBuffer);
      if (reached) code = ExchangeHeld(entry, bytes, count, &turn);
      watch.Note(entry, "exchange", &lost);
      if (reached || !settled) NoteOutcome(entry, code);  // ReachHeld notes its own reason
      if (code == TAVRIN_EXCHANGE_OK && IsIdCommand(bytes, count)) {
        ScanTurnId(turn, entry->identity);  // what a reconnection checks from now on
      }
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
  reach.Emit();
  record.Emit();
  lost.Emit();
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
  ReachTrace reach;
  trace::Record record, lost;
  int32_t result;
  {
    port::PortHold hold(index);
    if (hold.code() != 0) {
      result = hold.code();
    } else if (count < 0 || (bytes == nullptr && count > 0)) {
      result = TAVRIN_WRITE_FAILED;  // before any reconnection: refused arguments reach nothing
    } else {
      port::PortEntry* entry = hold.entry();
      const port::LossWatch watch(entry, record);
      if (ReachHeld(entry, TAVRIN_WRITE_LIMIT_MS, &reach) == device::Connection::kLost) {
        result = TAVRIN_WRITE_FAILED;
      } else {
        result = port::WriteHeld(entry, bytes, count, TAVRIN_WRITE_LIMIT_MS);
        NoteWrite(entry, bytes, count, result);
      }
      watch.Note(entry, "write", &lost);
    }
    record.Raw(hold.name(), "write", bytes, count, result);
  }
  reach.Emit();
  record.Emit();
  lost.Emit();
  return result;
}

int32_t Read(int32_t index, char* buffer, int32_t count) {
  ReachTrace reach;
  trace::Record record, lost;
  int32_t result;
  {
    port::PortHold hold(index);
    if (hold.code() != 0) {
      result = hold.code();
    } else {
      port::PortEntry* entry = hold.entry();
      const port::LossWatch watch(entry, record);
      // Only a read that waits reaches a lost device again.
      if (count < 0 && buffer != nullptr &&
          ReachHeld(entry, port::TimeoutMsOf(entry), &reach) == device::Connection::kLost) {
        result = TAVRIN_READ_FAILED;
      } else {
        result = ReadKeptFirst(entry, buffer, count);
        NoteRead(entry, result);
      }
      watch.Note(entry, "read", &lost);
    }
    // A read that found nothing is left out: a polling loop would bury everything else.
    if (result != 0) record.Raw(hold.name(), "read", buffer, result, result);
  }
  reach.Emit();
  record.Emit();
  lost.Emit();
  return result;
}

int32_t Purge(int32_t index, int32_t flags) {
  trace::Record record;
  {
    port::PortHold hold(index);
    const int queues = flags & (device::kDiscardInput | device::kDiscardOutput);
    if (hold.code() == 0) {
      if (!device::Purge(hold.entry()->handle, queues | device::kPurgeAsked)) {
        record.Lost(hold.name(), "purge");
      }
      NotePurge(hold.entry(), queues);
    }
  }
  record.Emit();
  return 0;
}

}  // namespace tavrin::command
