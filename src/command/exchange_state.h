// What an exchange leaves on its port beside the reply: the rest of a settle that the
// process-wide interrupt cut short, and why the exchange failed. Each is called with the port
// held.
#ifndef TAVRIN_EXCHANGE_STATE_H
#define TAVRIN_EXCHANGE_STATE_H

#include <cstdint>

#include "../port/port_table.h"

namespace tavrin::command {

// Waits for what an interrupted settle still owes the instrument; false when the interrupt cut
// that short too (the command is then not sent).
bool AwaitOwedSettle(port::PortEntry* entry);
// A setter's settle of ms (none for 0). An interrupt ends it early and the rest is owed to the
// port's next exchange. entry is null when the call held no port: it settles all the same.
void Settle(port::PortEntry* entry, int32_t ms);
// Keeps why the exchange failed, when it did (a time-out, a failed read): the instrument's own
// answers are no failures of the port.
void NoteOutcome(port::PortEntry* entry, int32_t code);

}  // namespace tavrin::command

#endif  // TAVRIN_EXCHANGE_STATE_H
