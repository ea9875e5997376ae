// Network links through Winsock: each wait is one WaitForMultipleObjects on the port's wake-up
// event and the socket's event (WSAEventSelect), with the time left.
// Winsock's headers come before windows.h, which would bring in the old ones.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "interrupt.h"
#include "network_link.h"

namespace tavrin::net {

struct Link {
  bool started;  // WSAStartup succeeded: WSACleanup is owed
  HANDLE wakeEvent;
  // Auto-reset: the wait that sees it resets it, in the same call.
  HANDLE socketEvent;
  SOCKET socket;
  // The socket's event was reset by a wait that was not for received data: it may have been
  // FD_READ, which Winsock does not report again until the next recv.
  bool signalTaken;
  // Winsock reports FD_CLOSE once: when it came with the last data, the wait that took it
  // also took the data, and no later wait would end before its deadline. So after a wait has
  // taken the event (closeMayBeTaken), a wait that lasts asks Winsock (WSAEnumNetworkEvents,
  // a wineserver round trip under Wine: not on every wait) whether the end came meanwhile.
  bool closeSeen;
  bool closeMayBeTaken;
};

namespace {

constexpr long kEvents = FD_READ | FD_WRITE | FD_CLOSE | FD_CONNECT;

// Waits for the socket's event, Wake or the deadline; the caller tries its call again either
// way.
Outcome WaitForSocket(Link* link, platform::Deadline deadline) {
  HANDLE handles[3] = {link->wakeEvent, link->socketEvent,
                       reinterpret_cast<HANDLE>(platform::InterruptWaitable())};
  for (;;) {
    int32_t ms = deadline.WaitMs();
    DWORD waited = WaitForMultipleObjects(handles[2] != nullptr ? 3 : 2, handles, FALSE,
                                          ms < 0 ? INFINITE : ms);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_OBJECT_0 + 2) return Outcome::kWoken;
    if (waited == WAIT_OBJECT_0 + 1) return Outcome::kDone;
    if (waited != WAIT_TIMEOUT) return Outcome::kFailed;
    if (deadline.Passed()) return Outcome::kTimedOut;
    // Woken a little early by the clock's resolution: wait for the rest.
  }
}

// Winsock keeps what happened until asked, so this also finds a close whose event an earlier
// wait took.
void NoteClose(Link* link) {
  WSANETWORKEVENTS events;
  link->closeMayBeTaken = false;
  if (WSAEnumNetworkEvents(link->socket, nullptr, &events) == 0 &&
      (events.lNetworkEvents & FD_CLOSE)) {
    link->closeSeen = true;
  }
}

// How long a wait runs before it asks whether the end of the stream came unreported: a reply
// still on its way after this long is slow anyway.
constexpr int32_t kCloseCheckMs = 50;

}  // namespace

bool Resolve(const char* host, uint16_t port, bool numericHost, Addresses* out) {
  char service[8];
  snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (numericHost ? AI_NUMERICHOST : 0);
  struct addrinfo* found = nullptr;
  if (getaddrinfo(host, service, &hints, &found) != 0) return false;
  out->count = 0;
  for (struct addrinfo* a = found; a != nullptr && out->count < kMaxAddresses; a = a->ai_next) {
    if (a->ai_addrlen > sizeof out->list[0].bytes) continue;
    Address& address = out->list[out->count++];
    memcpy(address.bytes, a->ai_addr, a->ai_addrlen);
    address.length = static_cast<int32_t>(a->ai_addrlen);
  }
  freeaddrinfo(found);
  return out->count > 0;
}

Link* CreateLink() {
  auto* link =
      new (std::nothrow) Link{false, nullptr, nullptr, INVALID_SOCKET, false, false, false};
  if (link == nullptr) return nullptr;
  WSADATA data;
  link->started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  link->wakeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  link->socketEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!link->started || link->wakeEvent == nullptr || link->socketEvent == nullptr) {
    DestroyLink(link);
    return nullptr;
  }
  return link;
}

void DestroyLink(Link* link) {
  Disconnect(link);
  if (link->socketEvent != nullptr) CloseHandle(link->socketEvent);
  if (link->wakeEvent != nullptr) CloseHandle(link->wakeEvent);
  if (link->started) WSACleanup();
  delete link;
}

// There is no fork on Windows; nothing inherits a link.
void AbandonLink(Link* link) {
  DestroyLink(link);
}

void Wake(Link* link) {
  SetEvent(link->wakeEvent);
}

Outcome Connect(Link* link, const Address& address, platform::Deadline deadline) {
  Disconnect(link);
  const auto* sa = reinterpret_cast<const struct sockaddr*>(address.bytes);
  SOCKET s = socket(sa->sa_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Outcome::kFailed;
  link->socket = s;
  // The socket's events go to its event object, and the socket no longer blocks.
  if (WSAEventSelect(s, link->socketEvent, kEvents) != 0) {
    Disconnect(link);
    return Outcome::kFailed;
  }
  // Commands are short lines: each must leave at once, not wait for the previous one's ACK.
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (connect(s, sa, address.length) == 0) return Outcome::kDone;
  int error = WSAGetLastError();
  if (error == WSAECONNREFUSED) {
    Disconnect(link);
    return Outcome::kRefused;
  }
  if (error != WSAEWOULDBLOCK) {
    Disconnect(link);
    return Outcome::kFailed;
  }
  for (;;) {
    Outcome waited = WaitForSocket(link, deadline);
    if (waited != Outcome::kDone) {
      Disconnect(link);
      return waited;
    }
    WSANETWORKEVENTS events;
    if (WSAEnumNetworkEvents(s, link->socketEvent, &events) != 0) {
      Disconnect(link);
      return Outcome::kFailed;
    }
    // What came with the connection (a banner, a refusal) is not reported again.
    if (events.lNetworkEvents & (FD_READ | FD_CLOSE)) link->signalTaken = true;
    if (events.lNetworkEvents & FD_CLOSE) link->closeSeen = true;
    link->closeMayBeTaken = false;
    if (!(events.lNetworkEvents & FD_CONNECT)) continue;
    error = events.iErrorCode[FD_CONNECT_BIT];
    if (error == 0) return Outcome::kDone;
    Disconnect(link);
    return error == WSAECONNREFUSED ? Outcome::kRefused : Outcome::kFailed;
  }
}

void Disconnect(Link* link) {
  if (link->socket != INVALID_SOCKET) closesocket(link->socket);
  link->socket = INVALID_SOCKET;
  link->signalTaken = false;
  link->closeSeen = false;
  link->closeMayBeTaken = false;
  if (link->socketEvent != nullptr) ResetEvent(link->socketEvent);
}

int32_t Send(Link* link, const char* data, int32_t count) {
  if (link->socket == INVALID_SOCKET) return -1;
  int n = send(link->socket, data, count, 0);
  if (n >= 0) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

int32_t Receive(Link* link, char* buffer, int32_t count) {
  if (link->socket == INVALID_SOCKET) return -1;
  int n = recv(link->socket, buffer, count, 0);
  if (n > 0) return n;
  if (n == 0) return count > 0 ? kEndOfStream : 0;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
  return link->closeSeen && count > 0 ? kEndOfStream : 0;
}

int32_t Queued(Link* link) {
  u_long queued = 0;
  if (link->socket == INVALID_SOCKET || ioctlsocket(link->socket, FIONREAD, &queued) != 0) {
    return -1;
  }
  return queued > 0x7fffffffu ? 0x7fffffff : static_cast<int32_t>(queued);
}

Outcome WaitToReceive(Link* link, platform::Deadline deadline) {
  if (link->socket == INVALID_SOCKET) return Outcome::kFailed;
  if (link->signalTaken || link->closeSeen) {
    link->signalTaken = false;
    return Outcome::kDone;
  }
  if (link->closeMayBeTaken) {
    const int32_t left = deadline.WaitMs();  // below 0: no deadline
    const bool soon = left >= 0 && left <= kCloseCheckMs;
    Outcome waited =
        WaitForSocket(link, soon ? deadline : platform::Deadline::After(kCloseCheckMs));
    if (waited != Outcome::kTimedOut || deadline.Passed()) return waited;
    NoteClose(link);
    if (link->closeSeen) return Outcome::kDone;
  }
  Outcome waited = WaitForSocket(link, deadline);
  if (waited == Outcome::kDone) link->closeMayBeTaken = true;
  return waited;
}

Outcome WaitToSend(Link* link, platform::Deadline deadline) {
  if (link->socket == INVALID_SOCKET) return Outcome::kFailed;
  Outcome waited = WaitForSocket(link, deadline);
  if (waited == Outcome::kDone) {
    link->signalTaken = true;
    link->closeMayBeTaken = true;
  }
  return waited;
}

Outcome Pause(Link* link, platform::Deadline deadline) {
  int32_t ms = deadline.WaitMs();
  HANDLE handles[2] = {link->wakeEvent, reinterpret_cast<HANDLE>(platform::InterruptWaitable())};
  DWORD waited =
      WaitForMultipleObjects(handles[1] != nullptr ? 2 : 1, handles, FALSE, ms < 0 ? INFINITE : ms);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_OBJECT_0 + 1) return Outcome::kWoken;
  return waited == WAIT_TIMEOUT ? Outcome::kTimedOut : Outcome::kFailed;
}

}  // namespace tavrin::net
