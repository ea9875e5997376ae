// Network links through Winsock: each wait is one WaitForMultipleObjects on the port's wake-up
// event and the socket's event (WSAEventSelect), with the time left.
// Winsock's headers come before windows.h, which would bring in the old ones.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "network_link.h"

namespace tavrin::net {

struct Link {
  bool started;  // WSAStartup succeeded: WSACleanup is owed
  HANDLE wakeEvent;
  WSAEVENT socketEvent;
  SOCKET socket;
  // Network events that the socket's event reported and no wait has used yet: taking them
  // from the event resets it, and a wait for another event must not lose them.
  long seen;
};

namespace {

constexpr long kEvents = FD_READ | FD_WRITE | FD_CLOSE | FD_CONNECT;

// Waits until one of the events in want has been reported, Wake or the deadline. The events
// that came meanwhile are kept in seen; those in want are taken from it. *error receives the
// FD_CONNECT result.
Outcome WaitForEvents(Link* link, long want, platform::Deadline deadline, int* error = nullptr) {
  HANDLE handles[2] = {link->wakeEvent, link->socketEvent};
  for (;;) {
    if (link->seen & want) {
      link->seen &= ~want;
      return Outcome::kDone;
    }
    int32_t ms = deadline.WaitMs();
    DWORD waited = WaitForMultipleObjects(2, handles, FALSE, ms < 0 ? INFINITE : ms);
    if (waited == WAIT_OBJECT_0) return Outcome::kWoken;
    if (waited == WAIT_TIMEOUT) {
      if (deadline.Passed()) return Outcome::kTimedOut;
      continue;  // woken a little early by the clock's resolution
    }
    if (waited != WAIT_OBJECT_0 + 1) return Outcome::kFailed;
    WSANETWORKEVENTS events;
    if (WSAEnumNetworkEvents(link->socket, link->socketEvent, &events) != 0) {
      return Outcome::kFailed;
    }
    link->seen |= events.lNetworkEvents;
    if ((events.lNetworkEvents & FD_CONNECT) && error != nullptr) {
      *error = events.iErrorCode[FD_CONNECT_BIT];
    }
  }
}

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
  auto* link = new (std::nothrow) Link{false, nullptr, WSA_INVALID_EVENT, INVALID_SOCKET, 0};
  if (link == nullptr) return nullptr;
  WSADATA data;
  link->started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  link->wakeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  link->socketEvent = WSACreateEvent();
  if (!link->started || link->wakeEvent == nullptr || link->socketEvent == WSA_INVALID_EVENT) {
    DestroyLink(link);
    return nullptr;
  }
  return link;
}

void DestroyLink(Link* link) {
  Disconnect(link);
  if (link->socketEvent != WSA_INVALID_EVENT) WSACloseEvent(link->socketEvent);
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
  error = 0;
  Outcome waited = WaitForEvents(link, FD_CONNECT, deadline, &error);
  if (waited == Outcome::kDone && error == 0) return Outcome::kDone;
  Disconnect(link);
  if (waited != Outcome::kDone) return waited;
  return error == WSAECONNREFUSED ? Outcome::kRefused : Outcome::kFailed;
}

void Disconnect(Link* link) {
  if (link->socket != INVALID_SOCKET) closesocket(link->socket);
  link->socket = INVALID_SOCKET;
  link->seen = 0;
  if (link->socketEvent != WSA_INVALID_EVENT) WSAResetEvent(link->socketEvent);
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
  link->seen &= ~FD_READ;  // nothing to read: the next FD_READ will be a new one
  return 0;
}

Outcome WaitToReceive(Link* link, platform::Deadline deadline) {
  if (link->socket == INVALID_SOCKET) return Outcome::kFailed;
  return WaitForEvents(link, FD_READ | FD_CLOSE, deadline);
}

Outcome WaitToSend(Link* link, platform::Deadline deadline) {
  if (link->socket == INVALID_SOCKET) return Outcome::kFailed;
  return WaitForEvents(link, FD_WRITE | FD_CLOSE, deadline);
}

Outcome Pause(Link* link, platform::Deadline deadline) {
  int32_t ms = deadline.WaitMs();
  DWORD waited = WaitForSingleObject(link->wakeEvent, ms < 0 ? INFINITE : ms);
  if (waited == WAIT_OBJECT_0) return Outcome::kWoken;
  return waited == WAIT_TIMEOUT ? Outcome::kTimedOut : Outcome::kFailed;
}

}  // namespace tavrin::net
