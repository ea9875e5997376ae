// Network links through POSIX sockets, for Linux: each wait polls the socket beside the
// eventfd that Wake makes readable for good.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "interrupt.h"
#include "network_link.h"

namespace tavrin::net {

struct Link {
  int fd;
  int wakeFd;
};

namespace {

constexpr int kWoken = -2;

// Polls fd (when it is not -1) for events, the wake-up descriptor and the process-wide
// interrupt until the deadline, resuming with the time left after a signal. Returns fd's
// revents, 0 on time-out, -1 on failure, kWoken after Wake or the interrupt.
int PollFor(Link* link, int fd, short events, platform::Deadline deadline) {
  struct pollfd pfd[3] = {{link->wakeFd, POLLIN, 0},
                          {static_cast<int>(platform::InterruptWaitable()), POLLIN, 0},
                          {fd, events, 0}};
  for (;;) {
    int ready = poll(pfd, 3, deadline.WaitMs());
    if (ready > 0 && (pfd[0].revents != 0 || pfd[1].revents != 0)) return kWoken;
    if (ready >= 0) return ready == 0 ? 0 : pfd[2].revents;
    if (errno != EINTR) return -1;
  }
}

Outcome WaitFor(Link* link, short events, platform::Deadline deadline) {
  if (link->fd < 0) return Outcome::kFailed;
  int revents = PollFor(link, link->fd, events, deadline);
  if (revents == kWoken) return Outcome::kWoken;
  if (revents < 0) return Outcome::kFailed;
  return revents == 0 ? Outcome::kTimedOut : Outcome::kDone;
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
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return nullptr;
  auto* link = new (std::nothrow) Link{-1, wakeFd};
  if (link == nullptr) close(wakeFd);
  return link;
}

void DestroyLink(Link* link) {
  Disconnect(link);
  close(link->wakeFd);
  delete link;
}

// A close in the child leaves the parent's descriptors, and so its connection, as they are.
void AbandonLink(Link* link) {
  DestroyLink(link);
}

void Wake(Link* link) {
  uint64_t one = 1;
  ssize_t ignored = write(link->wakeFd, &one, sizeof one);
  (void)ignored;
}

Outcome Connect(Link* link, const Address& address, platform::Deadline deadline) {
  Disconnect(link);
  const auto* sa = reinterpret_cast<const struct sockaddr*>(address.bytes);
  int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Outcome::kFailed;
  // Commands are short lines: each must leave at once, not wait for the previous one's ACK.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  link->fd = fd;
  // A connect cut short by a signal goes on by itself; its end is waited for like any other.
  int rc = connect(fd, sa, static_cast<socklen_t>(address.length));
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    Outcome outcome = errno == ECONNREFUSED ? Outcome::kRefused : Outcome::kFailed;
    Disconnect(link);
    return outcome;
  }
  if (rc != 0) {
    Outcome waited = WaitFor(link, POLLOUT, deadline);
    int error = 0;
    socklen_t length = sizeof error;
    if (waited == Outcome::kDone && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    }
    if (waited != Outcome::kDone || error != 0) {
      Disconnect(link);
      if (waited != Outcome::kDone) return waited;
      return error == ECONNREFUSED ? Outcome::kRefused : Outcome::kFailed;
    }
  }
  return Outcome::kDone;
}

void Disconnect(Link* link) {
  if (link->fd >= 0) close(link->fd);
  link->fd = -1;
}

int32_t Send(Link* link, const char* data, int32_t count) {
  if (link->fd < 0) return -1;
  for (;;) {
    // No SIGPIPE in the host when the far end has gone: the failure is reported instead.
    ssize_t n = send(link->fd, data, static_cast<size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

int32_t Receive(Link* link, char* buffer, int32_t count) {
  if (link->fd < 0) return -1;
  for (;;) {
    ssize_t n = recv(link->fd, buffer, static_cast<size_t>(count), MSG_DONTWAIT);
    if (n > 0) return static_cast<int32_t>(n);
    if (n == 0) return count > 0 ? kEndOfStream : 0;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

int32_t Queued(Link* link) {
  int queued = 0;
  if (link->fd < 0 || ioctl(link->fd, FIONREAD, &queued) != 0) return -1;
  return queued;
}

Outcome WaitToReceive(Link* link, platform::Deadline deadline) {
  return WaitFor(link, POLLIN, deadline);
}

Outcome WaitToSend(Link* link, platform::Deadline deadline) {
  return WaitFor(link, POLLOUT, deadline);
}

Outcome Pause(Link* link, platform::Deadline deadline) {
  int revents = PollFor(link, -1, 0, deadline);
  if (revents == kWoken) return Outcome::kWoken;
  return revents < 0 ? Outcome::kFailed : Outcome::kTimedOut;
}

}  // namespace tavrin::net
