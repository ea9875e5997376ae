// What a network port needs of the platform's sockets: one file per platform implements it
// (network_linux.cpp, network_win32.cpp). Every call that waits takes a deadline and also ends
// when the link is woken; no call waits unless it says so. Where processes fork, every socket
// is made and closed under the descriptor-change guard (platform.h) and recorded in its link
// meanwhile, so that a forked child's AbandonLink finds it; the guard is never held across a
// wait. CreateLink, DestroyLink and AbandonLink leave the guard to their caller.
#ifndef TAVRIN_NETWORK_LINK_H
#define TAVRIN_NETWORK_LINK_H

#include <cstdint>

#include "platform.h"

namespace tavrin::net {

// A resolved address, kept so that a reconnection does not resolve the name again.
struct Address {
  alignas(8) unsigned char bytes[128];  // a sockaddr of the platform
  int32_t length;
  int32_t family;  // the platform's address family, for telling families apart
};

constexpr int kMaxAddresses = 8;
struct Addresses {
  Address list[kMaxAddresses];
  int32_t count;
};

// The system's resolver takes no deadline: this waits as long as it does. numericHost: the host
// is an address literal and no name server is asked. Returns 0, or the resolver's own code
// (getaddrinfo's) when nothing resolves. The addresses come in the resolver's order.
int32_t Resolve(const char* host, uint16_t port, bool numericHost, Addresses* out);

// A wake-up object that lives as long as the port, and the socket of the current connection
// beside it (none until Connect, none again after Disconnect).
struct Link;

Link* CreateLink();  // null when the system has no resources for it
// Closes the socket and frees the link.
void DestroyLink(Link* link);
// Frees the link in a forked child: descriptors are closed, the connection is left to the
// parent.
void AbandonLink(Link* link);
// Ends every wait on the link, under way or later. Safe from any thread while the link lives.
void Wake(Link* link);

enum class Outcome { kDone, kRefused, kTimedOut, kWoken, kFailed };

// Connects a new socket to one of count addresses, as RFC 8305 does: the first attempt at
// once, each next one staggerMs after the one before, or at once when an attempt fails,
// without ending the attempts under way; the first that connects is the link's connection
// (*which: its index) and the others end. kRefused when every address refused, kFailed when
// every one failed and not all by refusal, kTimedOut at the deadline, kWoken; *error receives
// the system's code of the last failure (0 when none failed).
Outcome Connect(Link* link, const Address* addresses, int32_t count, int32_t staggerMs,
                platform::Deadline deadline, int32_t* which, int32_t* error);
void Disconnect(Link* link);

constexpr int32_t kEndOfStream = -2;

// Without waiting: the bytes sent (0 when the socket takes none now), -1 when the connection
// failed.
int32_t Send(Link* link, const char* data, int32_t count);
// Without waiting: the bytes received (0 when none has arrived), kEndOfStream when the far end
// closed the connection, -1 when it failed.
int32_t Receive(Link* link, char* buffer, int32_t count);
// Without waiting: the bytes that Receive would take now (0 also at the end of the stream), -1
// when the connection failed. Cheaper than a Receive that finds nothing on some platforms.
int32_t Queued(Link* link);

// Waits until the socket has something to receive (also the end of the stream or a failure,
// which Receive then reports), or until it can send: kDone, kTimedOut, kWoken or kFailed. A
// kDone may be spurious: the caller tries again.
Outcome WaitToReceive(Link* link, platform::Deadline deadline);
Outcome WaitToSend(Link* link, platform::Deadline deadline);
// Waits on the wake-up object alone: kTimedOut at the deadline, or kWoken.
Outcome Pause(Link* link, platform::Deadline deadline);

}  // namespace tavrin::net

#endif  // TAVRIN_NETWORK_LINK_H
