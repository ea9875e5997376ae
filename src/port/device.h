// The device seam: what the port table, raw I/O and the exchange need of a device. Each kind
// of device on each platform (serial_linux.cpp, serial_win32.cpp, network_device.cpp over
// network_linux.cpp or network_win32.cpp) fills one Operations table,
// and every handle carries its table, so the rest of the library never knows which kind or
// platform it holds. Open picks the kind from the name; tests link a fake device layer.
//
// A handle may be used from two threads at once only as the port table allows: one thread
// inside a call on it, and another calling Wake before the handle is closed.
#ifndef TAVRIN_DEVICE_H
#define TAVRIN_DEVICE_H

#include <climits>
#include <cstdint>

namespace tavrin::device {

enum PurgeFlags : int {
  kDiscardInput = 1,
  kDiscardOutput = 2,
  // The caller's own Purge, not the one at the start of an exchange: a device with a far end
  // may pass it on.
  kPurgeAsked = 4,
};

// kWoken also when the device fails during the wait.
enum class WaitResult { kRxChar, kOtherEvent, kWoken };

// A backend's own state; only its Operations know what it is.
struct State;

struct Failure;  // below

// What Reconnect found.
enum class Connection {
  kKept,       // connected as before: the call goes on
  kMadeAgain,  // the device had been lost (a network connection, a local device unplugged or
               // hung up) and is reached again: what answers now may be another device than
               // before, which the caller may check before it goes on
  kLost,       // not reached: the call fails with the codes of a loss. Either an earlier call
               // met the loss and could not report it (Purge): this call reports it without
               // reconnecting, and the next one reconnects; or the device was not reached
               // within the time-out, or Wake was called.
};

struct Operations {
  // Raw line at baudRate with 8 data bits, reads that return at once, both queues discarded.
  // Parity, stop bits and flow control stay, and so does the rate when the device refuses it
  // (the rest is applied). A serial device ignores failures, as the line may still work, and
  // returns true. A network device
  // sends the settings to its server (RFC 2217) and keeps what the server sent since the
  // connection was made: that is the line's data; it returns false, with the reason in
  // *failure (when not null), when the server does not answer the settings within the open's
  // time-out or ends the connection at them: the device cannot serve, and the open fails.
  bool (*configureLine)(State* state, int32_t baudRate, Failure* failure);
  // Releases the device and frees the state. A device lost meanwhile has nothing left to
  // release but the state.
  void (*close)(State* state);
  // Frees the state in a process that inherited it (a forked child): descriptors are dropped
  // without touching the device, its locks or anything the parent shares.
  void (*abandon)(State* state);
  // Ends, within 100 ms, every wait on the handle that is under way or that starts later
  // (a reconnection's too); those waits then report the device as gone. Safe to call while another
  // thread uses the handle, and cheap enough to call under the table lock.
  void (*wake)(State* state);
  // Writes within limitMs (0 or less: what leaves at once). Returns false when the write
  // fails; written receives the number of bytes that left, fewer than count when the limit
  // passed first.
  bool (*write)(State* state, const char* data, int32_t count, int32_t* written, int32_t limitMs);
  // Blocks, without limit, until a character arrives (or the platform reports another event),
  // or until Wake.
  WaitResult (*waitForRxChar)(State* state);
  // Bytes waiting in the input queue; 0 when none or unknown, -1 when the device is gone.
  int32_t (*bytesWaiting)(State* state);
  // Reads up to count bytes that are waiting, without waiting. Returns false when the read
  // fails.
  bool (*read)(State* state, char* buffer, int32_t count, int32_t* got);
  // Waits up to timeoutMs for input, then reads what has arrived (at most count bytes).
  // Returns the number read, 0 when nothing came, -1 when the read fails, the device is gone
  // or Wake was called.
  int32_t (*readWithin)(State* state, char* buffer, int32_t count, int32_t timeoutMs);
  // PurgeFlags. Never waits. False when the purge met the loss of the device (or of its
  // connection), which it cannot report itself: the next Reconnect reports it (kLost).
  bool (*purge)(State* state, int flags);
  // A device that was lost is reached again within timeoutMs (0 or less: the default
  // time-out), with the line settings it had: a network device connects to the address that
  // served before, a local device opens its name again (a pty's far end or a USB adapter that
  // came back). A device that went never comes back by itself: only this brings it back, and
  // only the calls that may wait call it. Costs no system call while the device is there.
  Connection (*reconnect)(State* state, int32_t timeoutMs);
  // How many times the device was lost since it was opened; no system call.
  uint32_t (*losses)(State* state);
  // Lets the device go on purpose (the instrument that answers is not the one the port had):
  // the connection is closed, or the local device, and no loss is owed; the next Reconnect
  // reaches it again (kMadeAgain).
  void (*disconnect)(State* state);
  // Why the last call that failed on the handle failed (its own state's: no system call), into
  // *failure; null for a device that keeps no such record (the caller then knows it as gone).
  void (*lastFailure)(State* state, Failure* failure) = nullptr;
};

struct Handle {
  const Operations* ops = nullptr;
  State* state = nullptr;

  bool IsOpen() const { return ops != nullptr; }
  bool operator==(const Handle& other) const { return ops == other.ops && state == other.state; }
  bool operator!=(const Handle& other) const { return !(*this == other); }
};

constexpr Handle kNoHandle{};

// Why a device could not be opened (or, later, was lost): a kind of the library's own, for the
// caller's words, and the system's own code (errno, GetLastError, a resolver's code; 0 when
// there is none). The kinds are the public TAVRIN_REASON_* codes, in their order.
enum class FailureKind : int32_t {
  kNone = 0,
  kOther,          // none of the below: the system's code says what
  kBadName,        // the name is malformed, too long, or of no kind the library knows
  kBadOption,      // a network name's option the library does not take
  kNoDevice,       // no device of that name
  kPermission,     // the device exists, but this user may not open it
  kInUse,          // another program (or a server's other client) holds it
  kNotSerial,      // the name is a file, a directory or a device that is no serial port
  kNoSuchHost,     // a network name that does not resolve
  kRefused,        // the connection was refused (no server listens there)
  kTimedOut,       // no connection, or no answer to the line settings, within the time-out
  kServerRefused,  // a server accepted the connection, then sent its refusal and closed
  kNoMemory,
  // Beyond a device's own: what the layers above it find.
  kNoSlot,           // every port of the table is open
  kOpenHere,         // this process has the device open under another name
  kSessionTerminal,  // the terminal of a session (a shell's, a login's): never probed
  kLost,             // the device or its connection went away, or a read or write failed
  kReplyTimedOut,    // no complete reply within the port's time-out
  kInterrupted,      // the process-wide interrupt ended the wait
};

// detail: words of the one who failed beyond the kind's own (a server's refusal, the other
// name that holds the device), or "".
struct Failure {
  FailureKind kind = FailureKind::kNone;
  int32_t systemCode = 0;
  char detail[96] = {};
};

// Opens the device exclusively: while it is open, no other open of it succeeds (a network
// server refuses a second client itself). Refuses anything that is not a device of a kind the
// library knows. timeoutMs bounds what the open may wait for once a network name is resolved
// (a device at the far end of a connection; 0 or less: the default time-out); resolving the
// name is not bounded. Returns kNoHandle when it cannot be opened, and then says why in
// *failure (when not null).
// Forks: each descriptor is made, and recorded where a forked child finds it, under the
// descriptor-change guard (platform.h), which is never held across a wait. *opening (when not
// null) is that record until Open returns: it holds the handle from the moment the device has
// a descriptor, and kNoHandle again if the open then fails; it is written under the guard
// only, and the caller reads it under the guard only.
Handle Open(const char* name, int32_t timeoutMs, Failure* failure, Handle* opening);

// Whether the two names open one device (another spelling: "ttyUSB0" and "/dev/ttyUSB0", a
// link). False when either is not a local device or cannot be looked at.
bool SameDevice(const char* a, const char* b);

// Whether the name is a local terminal that is some process's controlling terminal (a shell's,
// a login's): whatever is written to it is typed into that session.
bool IsSessionTerminal(const char* name);

inline bool ConfigureLine(Handle h, int32_t baudRate, Failure* failure) {
  return h.ops->configureLine(h.state, baudRate, failure);
}
inline void Close(Handle h) {
  h.ops->close(h.state);
}
inline void Abandon(Handle h) {
  h.ops->abandon(h.state);
}
inline void Wake(Handle h) {
  h.ops->wake(h.state);
}
// A time-out kept in 64 bits as a device's wait takes it.
inline int32_t WaitMsOf(int64_t ms) {
  return ms > INT32_MAX ? INT32_MAX : ms < 0 ? 0 : static_cast<int32_t>(ms);
}

inline bool Write(Handle h, const char* data, int32_t count, int32_t* written, int64_t limitMs) {
  return h.ops->write(h.state, data, count, written, WaitMsOf(limitMs));
}
inline WaitResult WaitForRxChar(Handle h) {
  return h.ops->waitForRxChar(h.state);
}
inline int32_t BytesWaiting(Handle h) {
  return h.ops->bytesWaiting(h.state);
}
inline bool Read(Handle h, char* buffer, int32_t count, int32_t* got) {
  return h.ops->read(h.state, buffer, count, got);
}
inline int32_t ReadWithin(Handle h, char* buffer, int32_t count, int32_t timeoutMs) {
  return h.ops->readWithin(h.state, buffer, count, timeoutMs);
}
inline bool Purge(Handle h, int flags) {
  return h.ops->purge(h.state, flags);
}
inline Connection Reconnect(Handle h, int64_t timeoutMs) {
  return h.ops->reconnect(h.state, WaitMsOf(timeoutMs));
}
inline uint32_t Losses(Handle h) {
  return h.ops->losses(h.state);
}
inline void Disconnect(Handle h) {
  h.ops->disconnect(h.state);
}
inline Failure LastFailure(Handle h) {
  Failure failure;
  failure.kind = FailureKind::kLost;
  if (h.ops->lastFailure != nullptr) h.ops->lastFailure(h.state, &failure);
  return failure;
}

}  // namespace tavrin::device

#endif  // TAVRIN_DEVICE_H
