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
#include "telnet.h"

namespace tavrin::device {
namespace {

constexpr int32_t kWriteLimitMs = 5000;
// How long a raw connection is watched for a refusal before it counts as made: the text and
// the end of the stream come within a millisecond or so; the rest is margin for a busy
// server or a slow network.
constexpr int32_t kOpenWindowMs = 50;
// A refusal because the port or its device is in use (or one without a word) is tried again
// for this long: ser2net refuses a client for some milliseconds after the previous one left.
constexpr int32_t kBusyRetryMs = 500;
constexpr int32_t kFirstPauseMs = 5;
constexpr int32_t kLongestPauseMs = 50;
// The bound of connecting when the port's time-out is 0 or less.
constexpr int32_t kDefaultConnectMs = TAVRIN_DEFAULT_TIMEOUT * 1000;
constexpr int32_t kPendingSize = 8192;
constexpr int32_t kScratchSize = 4096;
constexpr int32_t kControlSize = 512;

struct Device {
  net::Link* link;
  net::Addresses addresses;
  int32_t address;  // the one that connected, for reconnections
  bool telnet;
  bool connected;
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
};

Device* ToDevice(State* state) {
  return reinterpret_cast<Device*>(state);
}

int32_t BoundMs(int32_t timeoutMs) {
  return timeoutMs > 0 ? timeoutMs : kDefaultConnectMs;
}

void Lose(Device* dev) {
  net::Disconnect(dev->link);
  dev->connected = false;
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

enum class Attempt { kConnected, kRefused, kBusy, kNoServer, kFailed, kTimedOut, kWoken };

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
  return PendingCount(dev) == 0 || PendingHolds(dev, "already in use") ? Attempt::kBusy
                                                                       : Attempt::kRefused;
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

// One connection to one address, up to the point where the server has shown it serves it.
Attempt ConnectAndWatch(Device* dev, const net::Address& address, platform::Deadline deadline) {
  dev->pendingStart = dev->pendingEnd = 0;
  dev->controlLength = 0;
  Attempt connected = FromOutcome(net::Connect(dev->link, address, deadline));
  if (connected != Attempt::kConnected) return connected;
  dev->connected = true;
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
Attempt ConnectOnce(Device* dev, const net::Address& address, platform::Deadline deadline) {
  Attempt attempt = ConnectAndWatch(dev, address, deadline);
  if (attempt != Attempt::kConnected) dev->pendingStart = dev->pendingEnd = 0;
  return attempt;
}

// Connects to the address that served before, trying again after every failure until the
// deadline: a server or an instrument that restarts is back within a moment.
bool Reconnect(State* state, int32_t timeoutMs) {
  Device* dev = ToDevice(state);
  if (dev->connected) return true;
  const platform::Deadline deadline = platform::Deadline::After(BoundMs(timeoutMs));
  int32_t pauseMs = kFirstPauseMs;
  for (;;) {
    Attempt attempt = ConnectOnce(dev, dev->addresses.list[dev->address], deadline);
    if (attempt == Attempt::kConnected) return true;
    if (attempt == Attempt::kWoken || deadline.Passed()) return false;
    int32_t left = deadline.WaitMs();
    if (net::Pause(dev->link, platform::Deadline::After(left < pauseMs ? left : pauseMs)) ==
        net::Outcome::kWoken) {
      return false;
    }
    pauseMs = pauseMs * 2 > kLongestPauseMs ? kLongestPauseMs : pauseMs * 2;
  }
}

// Open's connection: each resolved address in turn until one connects; a refusal for a port
// or device in use is tried again for a short while.
bool ConnectFirst(Device* dev, platform::Deadline deadline) {
  const platform::Deadline busyUntil = platform::Deadline::After(kBusyRetryMs);
  int32_t pauseMs = kFirstPauseMs;
  for (int32_t i = 0; i < dev->addresses.count;) {
    Attempt attempt = ConnectOnce(dev, dev->addresses.list[i], deadline);
    if (attempt == Attempt::kConnected) {
      dev->address = i;
      return true;
    }
    if (attempt == Attempt::kBusy && !busyUntil.Passed() && !deadline.Passed()) {
      int32_t left = deadline.WaitMs();
      net::Pause(dev->link, platform::Deadline::After(left < pauseMs ? left : pauseMs));
      pauseMs = pauseMs * 2 > kLongestPauseMs ? kLongestPauseMs : pauseMs * 2;
      continue;
    }
    // A server that answered and refused speaks for every address of the name.
    if (attempt != Attempt::kNoServer && attempt != Attempt::kFailed) return false;
    ++i;
  }
  return false;
}

void ConfigureLine(State* state, int32_t baudRate) {
  Device* dev = ToDevice(state);
  dev->baudRate = baudRate > 0 ? baudRate : 0;
  dev->configured = true;
  // What the server sent since the connection was made (a banner, the instrument's output)
  // is the line's data and stays; there is nothing else to discard.
  if (!dev->telnet || !dev->connected) return;
  const Awaited awaited = QueueLineSettings(dev);
  Watch(dev, &awaited, platform::Deadline::After(BoundMs(dev->openTimeoutMs)));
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

bool Write(State* state, const char* data, int32_t count, int32_t* written) {
  Device* dev = ToDevice(state);
  *written = 0;
  if (!dev->connected) return false;
  const platform::Deadline deadline = platform::Deadline::After(kWriteLimitMs);
  SendResult control = SendControl(dev, deadline);
  if (control != SendResult::kAll) return control == SendResult::kTimedOut;
  if (!dev->telnet) {
    return SendAll(dev, data, count, deadline, written) != SendResult::kFailed;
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
    return result != SendResult::kFailed;
  }
  return true;
}

WaitResult WaitForRxChar(State* state) {
  Device* dev = ToDevice(state);
  if (PendingCount(dev) > 0) return WaitResult::kRxChar;
  // A lost connection ends the wait as Wake does: the caller reports a failed read, the code
  // of a hang-up.
  for (;;) {
    if (!dev->connected) return WaitResult::kWoken;
    FlushControl(dev);
    net::Outcome waited = net::WaitToReceive(dev->link, platform::Deadline::Never());
    if (waited == net::Outcome::kWoken) return WaitResult::kWoken;
    if (waited != net::Outcome::kDone) {
      Lose(dev);
      return WaitResult::kWoken;
    }
    if (ReceiveIntoPending(dev) > 0) return WaitResult::kRxChar;
  }
}

int32_t BytesWaiting(State* state) {
  Device* dev = ToDevice(state);
  if (PendingCount(dev) > 0) return PendingCount(dev);
  if (!dev->connected) return -1;
  return ReceiveIntoPending(dev) < 0 ? -1 : PendingCount(dev);
}

bool Read(State* state, char* buffer, int32_t count, int32_t* got) {
  Device* dev = ToDevice(state);
  *got = 0;
  if (PendingCount(dev) > 0) {
    *got = TakePending(dev, buffer, count);
    return true;
  }
  if (!dev->connected) return false;
  int32_t n = ReceiveData(dev, buffer, count);
  if (n < 0) return false;
  *got = n;
  return true;
}

int32_t ReadWithin(State* state, char* buffer, int32_t count, int32_t timeoutMs) {
  Device* dev = ToDevice(state);
  if (count <= 0) return 0;
  if (PendingCount(dev) > 0) return TakePending(dev, buffer, count);
  const platform::Deadline deadline = platform::Deadline::After(timeoutMs);
  for (;;) {
    if (!dev->connected || !FlushControl(dev)) return -1;
    net::Outcome waited = net::WaitToReceive(dev->link, deadline);
    if (waited == net::Outcome::kTimedOut) return 0;
    if (waited == net::Outcome::kWoken) return -1;
    if (waited == net::Outcome::kFailed) {
      Lose(dev);
      return -1;
    }
    int32_t n = ReceiveData(dev, buffer, count);
    if (n != 0) return n;
    if (deadline.Passed()) return 0;
  }
}

void Purge(State* state, int flags) {
  Device* dev = ToDevice(state);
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
}

constexpr Operations kNetworkOperations = {ConfigureLine, Close,         Abandon,      Wake,
                                           Write,         WaitForRxChar, BytesWaiting, Read,
                                           ReadWithin,    Purge,         Reconnect};

}  // namespace

Handle OpenNetwork(const NetworkName& name, int32_t timeoutMs, Failure* /*failure*/) {
  auto* dev = new (std::nothrow) Device{};
  if (dev == nullptr) return kNoHandle;
  dev->link = net::CreateLink();
  if (dev->link == nullptr) {
    delete dev;
    return kNoHandle;
  }
  dev->telnet = name.telnet;
  dev->openTimeoutMs = timeoutMs;
  const platform::Deadline deadline = platform::Deadline::After(BoundMs(timeoutMs));
  if (!net::Resolve(name.host, name.port, name.numericHost, &dev->addresses) ||
      !ConnectFirst(dev, deadline)) {
    Close(reinterpret_cast<State*>(dev));
    return kNoHandle;
  }
  return Handle{&kNetworkOperations, reinterpret_cast<State*>(dev)};
}

}  // namespace tavrin::device
