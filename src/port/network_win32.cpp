// Network links through Winsock: each wait is one WaitForMultipleObjects on the port's wake-up
// event and the sockets' events (WSAEventSelect), with the time left.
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
  // A Connect's attempts, each with an event of its own (made when first needed); the one
  // that connects trades its event for socketEvent.
  SOCKET attempts[kMaxAddresses];
  HANDLE attemptEvents[kMaxAddresses];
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

// The one wait of this file: for Wake or the process-wide interrupt, one of count events, or
// the deadline. kDone with *which the index of the event that was set.
Outcome WaitForEvents(Link* link, const HANDLE* events, DWORD count, platform::Deadline deadline,
                      DWORD* which) {
  HANDLE handles[2 + kMaxAddresses] = {link->wakeEvent};
  for (DWORD i = 0; i < count; ++i) handles[1 + i] = events[i];
  handles[1 + count] = reinterpret_cast<HANDLE>(platform::InterruptWaitable());
  const DWORD all = handles[1 + count] != nullptr ? 2 + count : 1 + count;
  for (;;) {
    int32_t ms = deadline.WaitMs();
    DWORD waited = WaitForMultipleObjects(all, handles, FALSE, ms < 0 ? INFINITE : ms);
    if (waited == WAIT_OBJECT_0 || (all > 1 + count && waited == WAIT_OBJECT_0 + 1 + count)) {
      return Outcome::kWoken;
    }
    if (waited > WAIT_OBJECT_0 && waited <= WAIT_OBJECT_0 + count) {
      *which = waited - WAIT_OBJECT_0 - 1;
      return Outcome::kDone;
    }
    if (waited != WAIT_TIMEOUT) return Outcome::kFailed;
    if (deadline.Passed()) return Outcome::kTimedOut;
    // Woken a little early by the clock's resolution: wait for the rest.
  }
}

// Waits for the socket's event, Wake or the deadline; the caller tries its call again either
// way.
Outcome WaitForSocket(Link* link, platform::Deadline deadline) {
  DWORD which = 0;
  return WaitForEvents(link, &link->socketEvent, 1, deadline, &which);
}

void EndAttempt(Link* link, int32_t i) {
  if (link->attempts[i] == INVALID_SOCKET) return;
  closesocket(link->attempts[i]);
  link->attempts[i] = INVALID_SOCKET;
  ResetEvent(link->attemptEvents[i]);
}

// Starts connecting a new socket to address as attempt i. Returns 0 while it connects
// (*connected when it already has), else the failure's Winsock code.
int StartAttempt(Link* link, int32_t i, const Address& address, bool* connected) {
  if (link->attemptEvents[i] == nullptr) {
    link->attemptEvents[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (link->attemptEvents[i] == nullptr) return static_cast<int>(GetLastError());
  }
  const auto* sa = reinterpret_cast<const struct sockaddr*>(address.bytes);
  // Not inherited: a child process that the host starts must not keep the connection after
  // Close, which a server that serves one client would then refuse to the next Open.
  SOCKET s = WSASocketW(sa->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  link->attempts[i] = s;
  // The socket's events go to its event object, and the socket no longer blocks.
  if (WSAEventSelect(s, link->attemptEvents[i], kEvents) != 0) {
    int error = WSAGetLastError();
    EndAttempt(link, i);
    return error;
  }
  // Commands are short lines: each must leave at once, not wait for the previous one's ACK.
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  *connected = connect(s, sa, address.length) == 0;
  if (*connected) return 0;
  int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return 0;
  EndAttempt(link, i);
  return error;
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

int32_t Resolve(const char* host, uint16_t port, bool numericHost, Addresses* out) {
  char service[8];
  snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (numericHost ? AI_NUMERICHOST : 0);
  struct addrinfo* found = nullptr;
  int error = getaddrinfo(host, service, &hints, &found);
  if (error != 0) return error;
  out->count = 0;
  for (struct addrinfo* a = found; a != nullptr && out->count < kMaxAddresses; a = a->ai_next) {
    if (a->ai_addrlen > sizeof out->list[0].bytes) continue;
    Address& address = out->list[out->count++];
    memcpy(address.bytes, a->ai_addr, a->ai_addrlen);
    address.length = static_cast<int32_t>(a->ai_addrlen);
    address.family = a->ai_family;
  }
  freeaddrinfo(found);
  return out->count > 0 ? 0 : WSAHOST_NOT_FOUND;
}

Link* CreateLink() {
  auto* link = new (std::nothrow) Link{};
  if (link == nullptr) return nullptr;
  link->socket = INVALID_SOCKET;
  for (SOCKET& s : link->attempts) s = INVALID_SOCKET;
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
  for (int32_t i = 0; i < kMaxAddresses; ++i) {
    EndAttempt(link, i);
    if (link->attemptEvents[i] != nullptr) CloseHandle(link->attemptEvents[i]);
  }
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

Outcome Connect(Link* link, const Address* addresses, int32_t count, int32_t staggerMs,
                platform::Deadline deadline, int32_t* which, int32_t* error) {
  Disconnect(link);
  *error = 0;
  int32_t started = 0, failed = 0, refused = 0;
  int64_t nextAt = 0;
  // What came with each connection (a banner, a refusal) is not reported again.
  long taken[kMaxAddresses] = {};
  auto fail = [&](int code) {
    *error = code;
    ++failed;
    if (code == WSAECONNREFUSED) ++refused;
    nextAt = 0;  // the next address need not wait
  };
  for (*which = -1; *which < 0;) {
    const bool live = started > failed;
    if (started < count && (!live || platform::NowMs() >= nextAt)) {
      bool connected = false;
      nextAt = platform::NowMs() + staggerMs;
      int code = StartAttempt(link, started, addresses[started], &connected);
      if (code != 0) fail(code);
      if (connected) *which = started;
      ++started;
      continue;
    }
    if (!live) return refused == failed && failed > 0 ? Outcome::kRefused : Outcome::kFailed;
    HANDLE events[kMaxAddresses];
    int32_t index[kMaxAddresses];
    DWORD n = 0;
    for (int32_t i = 0; i < started; ++i) {
      if (link->attempts[i] == INVALID_SOCKET) continue;
      events[n] = link->attemptEvents[i];
      index[n++] = i;
    }
    // Until the next attempt is due, or the deadline if that comes first.
    platform::Deadline until = deadline;
    const platform::Deadline next = platform::Deadline::At(nextAt);
    if (started < count && (deadline.WaitMs() < 0 || next.WaitMs() < deadline.WaitMs())) {
      until = next;
    }
    DWORD set = 0;
    Outcome waited = WaitForEvents(link, events, n, until, &set);
    if (waited == Outcome::kTimedOut && !deadline.Passed()) continue;
    if (waited != Outcome::kDone) {
      for (int32_t i = 0; i < kMaxAddresses; ++i) EndAttempt(link, i);
      return waited;
    }
    const int32_t i = index[set];
    WSANETWORKEVENTS happened;
    int code = 0;
    if (WSAEnumNetworkEvents(link->attempts[i], link->attemptEvents[i], &happened) != 0) {
      code = WSAGetLastError();
    } else {
      taken[i] |= happened.lNetworkEvents;
      if (!(happened.lNetworkEvents & FD_CONNECT)) continue;
      code = happened.iErrorCode[FD_CONNECT_BIT];
    }
    if (code == 0) {
      *which = i;
    } else {
      EndAttempt(link, i);
      fail(code);
    }
  }
  // The winner becomes the connection, with its event; the rest end.
  link->socket = link->attempts[*which];
  link->attempts[*which] = INVALID_SOCKET;
  HANDLE event = link->socketEvent;
  link->socketEvent = link->attemptEvents[*which];
  link->attemptEvents[*which] = event;
  ResetEvent(event);
  link->signalTaken = (taken[*which] & (FD_READ | FD_CLOSE)) != 0;
  link->closeSeen = (taken[*which] & FD_CLOSE) != 0;
  link->closeMayBeTaken = false;
  for (int32_t i = 0; i < kMaxAddresses; ++i) EndAttempt(link, i);
  return Outcome::kDone;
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
  DWORD which = 0;
  return WaitForEvents(link, nullptr, 0, deadline, &which);
}

}  // namespace tavrin::net
