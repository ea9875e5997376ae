// Instruments behind a network server (ser2net, a serial device server): raw TCP, or Telnet
// with the COM-PORT-OPTION of RFC 2217, behind the device seam like a serial port. The
// platform's sockets are behind network_link.h.
//
// What the servers do, and what this file is shaped by: a server that cannot serve a client
// still accepts its connection, then sends a line of text and ends the stream; raw TCP has no
// other confirmation. A server opens its device anew for each connection, so a connection
// that was lost is made again by the next call that may wait.
#include <cstring>
#include <new>

#include "device_kinds.h"
#include "network_link.h"
#include "platform.h"
#include "retry.h"
#include "telnet.h"

namespace tavrin::device {
namespace {

// How long a raw connection is watched for a refusal before it counts as made: the text and
// the end of the stream come within a millisecond or so; the rest is margin for a busy
// server or a slow network.
constexpr int32_t kOpenWindowMs = 50;
// A refusal because the port or its device is in use (or one without a word) is tried again
// for this long: ser2net refuses a client for some milliseconds after the previous one left.
constexpr int32_t kBusyRetryMs = 500;
// RFC 8305's Connection Attempt Delay: the next address is tried after this long.
constexpr int32_t kAttemptDelayMs = 250;
constexpr int32_t kPendingSize = 8192;
constexpr int32_t kScratchSize = 4096;
constexpr int32_t kControlSize = 512;

struct Device {
  net::Link* link;
  net::Addresses addresses;
  int32_t address;  // the one that connected, for reconnections
  bool telnet;
  bool connected;
  // The connection was lost and no call has reported it yet: the next Reconnect does.
  bool lossOwed;
  bool serving;  // the connection was handed to the caller: losing it counts
  uint32_t losses;
  bool configured;   // ConfigureLine has run: a reconnection applies its settings again
  int32_t baudRate;  // 0: the rate the server's device has
  int32_t openTimeoutMs;
  telnet::Session session;
  // Telnet bytes for the server (answers, PURGE-DATA, the second half of an escaped 0xFF) not
  // yet sent; they leave before any data.
  char control[kControlSize];
  int32_t controlLength;
  // Line data received while looking for something else (a refusal, an answer), handed over
  // before anything newer.
  char pending[kPendingSize];
  int32_t pendingStart;
  int32_t pendingEnd;
  // Why the last reconnection failed, until LastFailure hands it out; else a loss.
  Failure unreachable;
};

Device* ToDevice(State* state) {
  return reinterpret_cast<Device*>(state);
}

void Lose(Device* dev) {
  net::Disconnect(dev->link);
  dev->connected = false;
  dev->lossOwed = true;
  if (dev->serving) ++dev->losses;
  dev->serving = false;
}

// For a call that fails: its caller hears of the loss, if there was one. Returns false.
bool Reported(Device* dev) {
  dev->lossOwed = false;
  return false;
}

int32_t PendingCount(const Device* dev) {
  return dev->pendingEnd - dev->pendingStart;
}

int32_t TakePending(Device* dev, char* buffer, int32_t count) {
  int32_t n = PendingCount(dev) < count ? PendingCount(dev) : count;
  memcpy(buffer, dev->pending + dev->pendingStart, static_cast<size_t>(n));
  dev->pendingStart += n;
  if (dev->pendingStart == dev->pendingEnd) dev->pendingStart = dev->pendingEnd = 0;
  return n;
}

bool PendingHolds(const Device* dev, const char* text) {
  const size_t length = strlen(text);
  const char* begin = dev->pending + dev->pendingStart;
  const size_t count = static_cast<size_t>(PendingCount(dev));
  for (size_t i = 0; i + length <= count; ++i) {
    if (memcmp(begin + i, text, length) == 0) return true;
  }
  return false;
}

void QueueControl(Device* dev, const char* bytes, size_t count) {
  // Only a server that floods option requests could fill it; its further answers are dropped.
  if (dev->controlLength + static_cast<int32_t>(count) > kControlSize) return;
  memcpy(dev->control + dev->controlLength, bytes, count);
  dev->controlLength += static_cast<int32_t>(count);
}

// Sends what the socket takes now of the control bytes. False when the connection failed.
bool FlushControl(Device* dev) {
  if (dev->controlLength == 0 || !dev->connected) return dev->connected;
  int32_t sent = net::Send(dev->link, dev->control, dev->controlLength);
  if (sent < 0) {
    Lose(dev);
    return false;
  }
  memmove(dev->control, dev->control + sent, static_cast<size_t>(dev->controlLength - sent));
  dev->controlLength -= sent;
  return true;
}

// Takes the Telnet commands out of what arrived and answers them; returns the data left.
int32_t Decode(Device* dev, char* buffer, int32_t count) {
  if (!dev->telnet || count <= 0) return count;
  int32_t data = static_cast<int32_t>(dev->session.Decode(buffer, static_cast<size_t>(count)));
  if (dev->session.OutgoingLength() > 0) {
    QueueControl(dev, dev->session.Outgoing(), dev->session.OutgoingLength());
    dev->session.TakeOutgoing(dev->session.OutgoingLength());
    FlushControl(dev);
  }
  return data;
}

// Receives into the caller's buffer without waiting: the data count, or -1 when the
// connection ended or failed.
int32_t ReceiveData(Device* dev, char* buffer, int32_t count) {
  int32_t n = net::Receive(dev->link, buffer, count);
  if (n < 0) {
    Lose(dev);
    return -1;
  }
  return Decode(dev, buffer, n);
}

// Receives into the pending data without waiting: the data added, or -1 when the connection
// ended or failed.
int32_t ReceiveIntoPending(Device* dev) {
  if (dev->pendingStart > 0) {
    memmove(dev->pending, dev->pending + dev->pendingStart, static_cast<size_t>(PendingCount(dev)));
    dev->pendingEnd -= dev->pendingStart;
    dev->pendingStart = 0;
  }
  if (dev->pendingEnd == kPendingSize) {
    // Full: only a server talking at length while it is not being read gets here; its
    // commands are still acted on, and the line data that does not fit is dropped.
    char scratch[kScratchSize];
    return ReceiveData(dev, scratch, kScratchSize) < 0 ? -1 : 0;
  }
  int32_t n = ReceiveData(dev, dev->pending + dev->pendingEnd, kPendingSize - dev->pendingEnd);
  if (n > 0) dev->pendingEnd += n;
  return n;
}

enum class SendResult { kAll, kTimedOut, kFailed };

// Sends count bytes, waiting for room until the deadline; *sent receives what left.
SendResult SendAll(Device* dev, const char* data, int32_t count, platform::Deadline deadline,
                   int32_t* sent) {
  *sent = 0;
  while (*sent < count) {
    int32_t n = net::Send(dev->link, data + *sent, count - *sent);
    if (n < 0) {
      Lose(dev);
      return SendResult::kFailed;
    }
    *sent += n;
    if (*sent == count) break;
    net::Outcome waited = net::WaitToSend(dev->link, deadline);
    if (waited == net::Outcome::kTimedOut) return SendResult::kTimedOut;
    if (waited == net::Outcome::kWoken) return SendResult::kFailed;
    if (waited == net::Outcome::kFailed) {
      Lose(dev);
      return SendResult::kFailed;
    }
  }
  return SendResult::kAll;
}

SendResult SendControl(Device* dev, platform::Deadline deadline) {
  int32_t sent = 0;
  SendResult result = SendAll(dev, dev->control, dev->controlLength, deadline, &sent);
  memmove(dev->control, dev->control + sent, static_cast<size_t>(dev->controlLength - sent));
  dev->controlLength -= sent;
  return result;
}

// The answers a connection waits for.
struct Awaited {
  bool baudRate;
  uint32_t baudRateBefore;
  bool dataSize;
  uint32_t dataSizeBefore;
};

// Queues the line settings: the baud rate (before ConfigureLine, a request for the rate the
// device has, whose answer shows that the server opened it) and, once configured, 8 data
// bits.
Awaited QueueLineSettings(Device* dev) {
  const telnet::Session& s = dev->session;
  Awaited awaited = {!dev->configured || dev->baudRate > 0, s.Answers(telnet::kSetBaudRate),
                     dev->configured, s.Answers(telnet::kSetDataSize)};
  char message[telnet::kMaxMessageLength];
  if (awaited.baudRate) {
    QueueControl(dev, message, telnet::SetBaudRate(static_cast<uint32_t>(dev->baudRate), message));
  }
  if (awaited.dataSize) QueueControl(dev, message, telnet::SetDataSize(8, message));
  return awaited;
}

bool Answered(const Device* dev, const Awaited& awaited) {
  const telnet::Session& s = dev->session;
  return (!awaited.baudRate || s.Answers(telnet::kSetBaudRate) > awaited.baudRateBefore) &&
         (!awaited.dataSize || s.Answers(telnet::kSetDataSize) > awaited.dataSizeBefore);
}

enum class Attempt {
  kConnected,
  kRefused,  // the server's words, or a refusal of the Telnet option
  kInUse,    // the server's words: the port or its device is in use
  kSilent,   // the connection ended without a word
  kNoServer,
  kFailed,
  kTimedOut,
  kWoken,
};

Attempt FromOutcome(net::Outcome outcome) {
  switch (outcome) {
    case net::Outcome::kDone:
      return Attempt::kConnected;
    case net::Outcome::kRefused:
      return Attempt::kNoServer;
    case net::Outcome::kTimedOut:
      return Attempt::kTimedOut;
    case net::Outcome::kWoken:
      return Attempt::kWoken;
    case net::Outcome::kFailed:
      break;
  }
  return Attempt::kFailed;
}

// Whatever the wording, a connection that ends while it is watched was refused by the server.
// ser2net's refusals for a port or device in use pass, and so may one that came without a
// word: a reset (our first bytes still unread when the server closed) can take its text.
Attempt Refusal(const Device* dev) {
  if (PendingCount(dev) == 0) return Attempt::kSilent;
  return PendingHolds(dev, "already in use") ? Attempt::kInUse : Attempt::kRefused;
}

// Why an open failed, from its last attempt.
Failure Describe(Attempt attempt, int32_t systemCode) {
  switch (attempt) {
    case Attempt::kInUse:
      return {FailureKind::kInUse, 0};
    case Attempt::kRefused:
    case Attempt::kSilent:
      return {FailureKind::kServerRefused, 0};
    case Attempt::kNoServer:
      return {FailureKind::kRefused, systemCode};
    case Attempt::kTimedOut:
      return {FailureKind::kTimedOut, 0};
    case Attempt::kConnected:
    case Attempt::kFailed:
    case Attempt::kWoken:
      break;
  }
  return {FailureKind::kOther, systemCode};
}

// Reads into the pending data until the deadline (raw: the connection counts as made then)
// or, over Telnet, until the server has answered the line settings: those in *awaited, or,
// when it is null, those sent once the server takes COM-PORT-OPTION. A connection that ends
// meanwhile (also while sending to it) is the server's refusal.
Attempt Watch(Device* dev, const Awaited* awaited, platform::Deadline deadline) {
  Awaited sent = {};
  if (awaited != nullptr) sent = *awaited;
  bool settingsSent = awaited != nullptr;
  for (;;) {
    if (dev->telnet) {
      if (dev->session.ComPortRefused()) {
        Lose(dev);
        return Attempt::kRefused;
      }
      if (!settingsSent && dev->session.ComPortAccepted()) {
        sent = QueueLineSettings(dev);
        settingsSent = true;
      }
      if (settingsSent && Answered(dev, sent)) return Attempt::kConnected;
      FlushControl(dev);
    } else if (dev->pendingEnd == kPendingSize) {
      return Attempt::kConnected;  // the server talks at length: no refusal
    }
    if (!dev->connected) return Refusal(dev);
    net::Outcome waited = net::WaitToReceive(dev->link, deadline);
    if (waited == net::Outcome::kTimedOut) {
      if (!dev->telnet) return Attempt::kConnected;
      Lose(dev);
      return Attempt::kTimedOut;
    }
    if (waited != net::Outcome::kDone) {
      Lose(dev);
      return FromOutcome(waited);
    }
    if (ReceiveIntoPending(dev) < 0) return Refusal(dev);
  }
}

// One connection to one of count addresses, the first that connects (*which), up to the point
// where the server has shown it serves it. *systemCode: the system's code of a failed
// connect.
Attempt ConnectAndWatch(Device* dev, const net::Address* addresses, int32_t count,
                        platform::Deadline deadline, int32_t* which, int32_t* systemCode) {
  dev->pendingStart = dev->pendingEnd = 0;
  dev->controlLength = 0;
  Attempt connected = FromOutcome(
      net::Connect(dev->link, addresses, count, kAttemptDelayMs, deadline, which, systemCode));
  if (connected != Attempt::kConnected) return connected;
  dev->connected = true;
  dev->lossOwed = false;
  if (!dev->telnet) {
    // The whole window even when the call's time is nearly up: cut short, a refusal on its
    // way would pass for a connection and its text for the instrument's.
    return Watch(dev, nullptr, platform::Deadline::After(kOpenWindowMs));
  }
  dev->session.Start();
  QueueControl(dev, dev->session.Outgoing(), dev->session.OutgoingLength());
  dev->session.TakeOutgoing(dev->session.OutgoingLength());
  return Watch(dev, nullptr, deadline);
}

// A refusal's text is the server's, not the line's: it is never handed over as data.
Attempt ConnectOnce(Device* dev, const net::Address* addresses, int32_t count,
                    platform::Deadline deadline, int32_t* which, int32_t* systemCode) {
  Attempt attempt = ConnectAndWatch(dev, addresses, count, deadline, which, systemCode);
  if (attempt != Attempt::kConnected) dev->pendingStart = dev->pendingEnd = 0;
  return attempt;
}

// The pause before the next try; false when Wake ended it.
bool PauseUnlessWoken(Device* dev, int32_t pauseMs) {
  return net::Pause(dev->link, platform::Deadline::After(pauseMs)) != net::Outcome::kWoken;
}

// Connects to the address that served before, trying again after every failure until the
// deadline: a server or an instrument that restarts is back within a moment. A loss that no
// call has reported yet is reported first, by this call.
Connection Reconnect(State* state, int32_t timeoutMs) {
  Device* dev = ToDevice(state);
  if (dev->connected) return Connection::kKept;
  if (dev->lossOwed) {
    Reported(dev);
    return Connection::kLost;
  }
  Retry retry(platform::Deadline::After(BoundMs(timeoutMs)));
  for (;;) {
    int32_t which = 0, systemCode = 0;
    Attempt attempt = ConnectOnce(dev, &dev->addresses.list[dev->address], 1, retry.deadline(),
                                  &which, &systemCode);
    if (attempt == Attempt::kConnected) {
      dev->serving = true;
      return Connection::kMadeAgain;
    }
    const int32_t pauseMs = retry.NextPauseMs();
    if (attempt == Attempt::kWoken || pauseMs == 0 || !PauseUnlessWoken(dev, pauseMs)) {
      if (attempt != Attempt::kWoken) dev->unreachable = Describe(attempt, systemCode);
      Reported(dev);
      return Connection::kLost;
    }
  }
}

// RFC 8305's order of the addresses: the resolver's first, then one of each family in turn,
// each family in the resolver's order.
void Interleave(net::Addresses* addresses) {
  net::Addresses sorted;
  sorted.count = addresses->count;
  bool taken[net::kMaxAddresses] = {};
  for (int32_t n = 0; n < addresses->count; ++n) {
    int32_t first = -1, other = -1;
    for (int32_t i = 0; i < addresses->count; ++i) {
      if (taken[i]) continue;
      if (first < 0) first = i;
      if (n > 0 && other < 0 && addresses->list[i].family != sorted.list[n - 1].family) other = i;
    }
    const int32_t pick = other >= 0 ? other : first;
    taken[pick] = true;
    sorted.list[n] = addresses->list[pick];
  }
  *addresses = sorted;
}

// Open's connection: the addresses as RFC 8305 tries them, until one connects; a refusal for
// a port or device in use (or without a word) is tried again for a short while, at the address
// whose server gave it. A server that answered and refused speaks for every address.
bool ConnectFirst(Device* dev, platform::Deadline deadline, Failure* failure) {
  const platform::Deadline busyUntil = platform::Deadline::After(kBusyRetryMs);
  Retry retry(deadline);
  int32_t first = 0, count = dev->addresses.count;
  for (;;) {
    int32_t which = 0, systemCode = 0;
    Attempt attempt =
        ConnectOnce(dev, &dev->addresses.list[first], count, deadline, &which, &systemCode);
    if (attempt == Attempt::kConnected) {
      dev->address = first + which;
      return true;
    }
    const bool busy = attempt == Attempt::kInUse || attempt == Attempt::kSilent;
    if (!busy || busyUntil.Passed() || deadline.Passed()) {
      *failure = Describe(attempt, systemCode);
      return false;
    }
    first += which;
    count = 1;
    PauseUnlessWoken(dev, retry.NextPauseMs());
  }
}

bool ConfigureLine(State* state, int32_t baudRate, Failure* failure) {
  Device* dev = ToDevice(state);
  dev->baudRate = baudRate > 0 ? baudRate : 0;
  dev->configured = true;
  // What the server sent since the connection was made (a banner, the instrument's output)
  // is the line's data and stays; there is nothing else to discard.
  if (!dev->telnet) return true;
  Attempt attempt = Attempt::kSilent;
  if (dev->connected) {
    const Awaited awaited = QueueLineSettings(dev);
    attempt = Watch(dev, &awaited, platform::Deadline::After(BoundMs(dev->openTimeoutMs)));
  }
  if (attempt == Attempt::kConnected) return true;
  if (failure != nullptr) *failure = Describe(attempt, 0);
  return false;
}

void Close(State* state) {
  Device* dev = ToDevice(state);
  net::DestroyLink(dev->link);
  delete dev;
}

void Abandon(State* state) {
  Device* dev = ToDevice(state);
  net::AbandonLink(dev->link);
  delete dev;
}

void Wake(State* state) {
  net::Wake(ToDevice(state)->link);
}

bool Write(State* state, const char* data, int32_t count, int32_t* written, int32_t limitMs) {
  Device* dev = ToDevice(state);
  *written = 0;
  if (!dev->connected) return Reported(dev);
  const platform::Deadline deadline = platform::Deadline::After(limitMs);
  SendResult control = SendControl(dev, deadline);
  if (control == SendResult::kFailed) return Reported(dev);
  if (control == SendResult::kTimedOut) return true;
  if (!dev->telnet) {
    if (SendAll(dev, data, count, deadline, written) == SendResult::kFailed) return Reported(dev);
    return true;
  }
  char out[2048];
  while (*written < count) {
    size_t consumed = 0;
    size_t length = telnet::Escape(data + *written, static_cast<size_t>(count - *written), out,
                                   sizeof out, &consumed);
    int32_t sent = 0;
    SendResult result = SendAll(dev, out, static_cast<int32_t>(length), deadline, &sent);
    if (result == SendResult::kAll) {
      *written += static_cast<int32_t>(consumed);
      continue;
    }
    // Count the data bytes that left whole; a 0xFF of which one half left is owed its second
    // half, so that the stream stays whole for what comes next.
    for (int32_t i = 0; i < sent; ++i, ++*written) {
      if (static_cast<uint8_t>(out[i]) != telnet::kIac) continue;
      if (i + 1 == sent) {
        const char iac = static_cast<char>(telnet::kIac);
        QueueControl(dev, &iac, 1);
      }
      ++i;
    }
    if (result == SendResult::kFailed) return Reported(dev);
    return true;
  }
  return true;
}

WaitResult WaitForRxChar(State* state) {
  Device* dev = ToDevice(state);
  if (PendingCount(dev) > 0) return WaitResult::kRxChar;
  // A lost connection ends the wait as Wake does: the caller reports a failed read, the code
  // of a hang-up.
  for (;;) {
    if (!dev->connected) break;
    FlushControl(dev);
    net::Outcome waited = net::WaitToReceive(dev->link, platform::Deadline::Never());
    if (waited == net::Outcome::kWoken) break;
    if (waited != net::Outcome::kDone) {
      Lose(dev);
      break;
    }
    if (ReceiveIntoPending(dev) > 0) return WaitResult::kRxChar;
  }
  Reported(dev);
  return WaitResult::kWoken;
}

int32_t BytesWaiting(State* state) {
  Device* dev = ToDevice(state);
  if (PendingCount(dev) > 0) return PendingCount(dev);
  if (!dev->connected || ReceiveIntoPending(dev) < 0) {
    Reported(dev);
    return -1;
  }
  return PendingCount(dev);
}

bool Read(State* state, char* buffer, int32_t count, int32_t* got) {
  Device* dev = ToDevice(state);
  *got = 0;
  if (PendingCount(dev) > 0) {
    *got = TakePending(dev, buffer, count);
    return true;
  }
  int32_t n = dev->connected ? ReceiveData(dev, buffer, count) : -1;
  if (n < 0) return Reported(dev);
  *got = n;
  return true;
}

int32_t ReadWithin(State* state, char* buffer, int32_t count, int32_t timeoutMs) {
  Device* dev = ToDevice(state);
  if (count <= 0) return 0;
  if (PendingCount(dev) > 0) return TakePending(dev, buffer, count);
  const platform::Deadline deadline = platform::Deadline::After(timeoutMs);
  for (;;) {
    if (!dev->connected || !FlushControl(dev)) break;
    net::Outcome waited = net::WaitToReceive(dev->link, deadline);
    if (waited == net::Outcome::kTimedOut) return 0;
    if (waited == net::Outcome::kWoken) break;
    if (waited == net::Outcome::kFailed) {
      Lose(dev);
      break;
    }
    int32_t n = ReceiveData(dev, buffer, count);
    if (n < 0) break;
    if (n > 0) return n;
    if (deadline.Passed()) return 0;
  }
  Reported(dev);
  return -1;
}

bool Purge(State* state, int flags) {
  Device* dev = ToDevice(state);
  const bool wasConnected = dev->connected;
  if (flags & kDiscardInput) {
    dev->pendingStart = dev->pendingEnd = 0;
    // What the socket holds now; what is still on its way is not known to have been sent yet.
    // Asking how much is there is the cheaper call when nothing is (under Wine, by half).
    char scratch[kScratchSize];
    int32_t queued = dev->connected ? net::Queued(dev->link) : 0;
    if (queued < 0) Lose(dev);
    int32_t n = queued > 0 ? kScratchSize : 0;
    while (dev->connected && n == kScratchSize) {
      n = net::Receive(dev->link, scratch, kScratchSize);
      if (n < 0) {
        Lose(dev);
      } else {
        Decode(dev, scratch, n);
      }
    }
  }
  // The server has queues of its own: the caller's Purge reaches them. The one at the start of
  // each exchange does not, as it would cost a round trip; its answer is never waited for.
  const int which = flags & (kDiscardInput | kDiscardOutput);
  if ((flags & kPurgeAsked) && dev->telnet && dev->connected && which != 0) {
    char message[telnet::kMaxMessageLength];
    uint8_t value = which == kDiscardInput    ? telnet::kPurgeReceived
                    : which == kDiscardOutput ? telnet::kPurgeToSend
                                              : telnet::kPurgeBoth;
    QueueControl(dev, message, telnet::PurgeData(value, message));
    FlushControl(dev);
  }
  return dev->connected || !wasConnected;
}

uint32_t Losses(State* state) {
  return ToDevice(state)->losses;
}

void Disconnect(State* state) {
  Device* dev = ToDevice(state);
  if (!dev->connected) return;
  net::Disconnect(dev->link);
  dev->connected = false;
  dev->lossOwed = false;
  dev->serving = false;
  dev->pendingStart = dev->pendingEnd = 0;
}

void LastFailure(State* state, Failure* failure) {
  Device* dev = ToDevice(state);
  if (dev->unreachable.kind != FailureKind::kNone) *failure = dev->unreachable;
  dev->unreachable = Failure{};
}

constexpr Operations kNetworkOperations = {
    ConfigureLine, Close,      Abandon, Wake,      Write,  WaitForRxChar, BytesWaiting,
    Read,          ReadWithin, Purge,   Reconnect, Losses, Disconnect,    LastFailure};

}  // namespace

Handle OpenNetwork(const NetworkName& name, int32_t timeoutMs, Failure* failure, Handle* opening) {
  platform::BeginDescriptorChange();
  auto* dev = new (std::nothrow) Device{};
  if (dev != nullptr) dev->link = net::CreateLink();
  const Handle handle{&kNetworkOperations, reinterpret_cast<State*>(dev)};
  if (dev != nullptr && dev->link != nullptr && opening != nullptr) *opening = handle;
  platform::EndDescriptorChange();
  if (dev == nullptr || dev->link == nullptr) {
    delete dev;
    failure->kind = FailureKind::kNoMemory;
    return kNoHandle;
  }
  dev->telnet = name.telnet;
  dev->openTimeoutMs = timeoutMs;
  // The time-out starts once the name is resolved: a slow name server is the resolver's to
  // bound, and takes nothing from the connection.
  const int32_t unresolved = net::Resolve(name.host, name.port, name.numericHost, &dev->addresses);
  if (unresolved != 0) {
    *failure = {FailureKind::kNoSuchHost, unresolved};
  } else {
    Interleave(&dev->addresses);
    if (ConnectFirst(dev, platform::Deadline::After(BoundMs(timeoutMs)), failure)) {
      dev->serving = true;
      return handle;
    }
  }
  platform::BeginDescriptorChange();
  if (opening != nullptr) *opening = kNoHandle;
  Close(handle.state);
  platform::EndDescriptorChange();
  return kNoHandle;
}

}  // namespace tavrin::device
