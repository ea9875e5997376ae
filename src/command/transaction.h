// One exchange with the instrument: send a line, collect its own reply up to the prompt.
#ifndef TAVRIN_TRANSACTION_H
#define TAVRIN_TRANSACTION_H

#include <cstddef>
#include <cstdint>

#include "../port/port_table.h"
#include "../trace/trace.h"
#include "TavrinCommandLibTables.h"
#include "reply_account.h"

namespace tavrin::command {

constexpr int32_t kMaxCommandLength = TAVRIN_MAX_COMMAND_LENGTH;
constexpr int32_t kPollSize = 20480;

// What an exchange found, for the functions made on it: the reply as copied (zero bytes left
// out, cut to the buffer), where its answer begins in that copy (after this command's echo; 0
// without one), and how much came before it (left over).
struct Result {
  size_t replyLength;
  size_t answerAt;
  size_t leftoverLength;
};

// The one road of every exchange (Set, Get, the typed commands): holds the port, sends count
// bytes, collects the reply to them, waits settleMs with the port still held, then writes the
// trace line. On success (or whatever the outcome, when result is not null), copies this
// command's reply cut to replySize - 1 characters and a zero into reply, when reply is not
// null; result (when not null) receives what was found.
int32_t Exchange(int32_t index, const char* bytes, int32_t count, char* reply, size_t replySize,
                 int32_t settleMs, Result* result = nullptr);

// One exchange on a port the caller holds (port::PortHold), accounted as every other: for
// exchanges the library makes itself. No trace, no settle. Returns its code; turn receives
// this command's reply (turn->reply, turn->replyLength: what arrived of it, whatever the code,
// zero bytes included) and what came before it (turn->leftover, turn->leftoverLength), valid
// until the next call on the port. turn->reply must be the entry's reply buffer.
int32_t ExchangeHeld(port::PortEntry* entry, const char* bytes, int32_t count, Turn* turn);

// The line of a held port was reopened or reconnected: nothing of before is owed any more.
void LineRestarted(port::PortEntry* entry);

int32_t Set(int32_t index, const char* text);
int32_t Get(int32_t index, const char* text, char* reply, size_t replySize);

// The trace's lines of reaching a held port's device: the check's exchange, then what came of
// it (the reconnection, or why the device reached is not taken).
struct ReachTrace {
  trace::Record check;
  trace::Record outcome;
  void Emit() {
    check.Emit();
    outcome.Emit();
  }
};

// Before every call that may wait on a held port: a device that was lost (a network
// connection, a local device unplugged or hung up) is reached again within boundMs. Once the
// port knows its instrument's identification (an exchange of exactly "id?\r" gave it), the
// device reached again is asked "id?" once, within the port's time-out, before the call goes
// on: another identification is refused and the device let go (the next call reaches it and
// asks again); a check that cannot tell (no reply, CMD_NOT_DEFINED, no identification in it)
// fails the call and the next call asks again. A device reached again is a fresh line: the
// account owes nothing of before (those replies never come), and the check is an exchange on
// it as any other. kLost: the call fails with the codes of a loss, its reason noted.
device::Connection ReachHeld(port::PortEntry* entry, int64_t boundMs, ReachTrace* trace);

// The caller's raw calls, which the account of the port's line follows; Write and Read with a
// negative count go through ReachHeld first.
int32_t Write(int32_t index, const char* bytes, int32_t count);
int32_t Read(int32_t index, char* buffer, int32_t count);
int32_t Purge(int32_t index, int32_t flags);

}  // namespace tavrin::command

#endif  // TAVRIN_TRANSACTION_H
