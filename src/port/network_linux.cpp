// Network links through POSIX sockets, for Linux: each wait polls the sockets beside the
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
  int attempts[kMaxAddresses];  // sockets of a Connect under way, -1 for none
};

namespace {

constexpr int kWoken = -2;

// The one wait of this file: polls pfd[1 .. count) beside the wake-up descriptor (pfd[0],
// filled here) and the process-wide interrupt until the deadline, resuming with the time left
// after a signal. Returns the number of entries ready (0 at the deadline), -1 on failure,
// kWoken after Wake or the interrupt.
int PollFor(Link* link, struct pollfd* pfd, nfds_t count, platform::Deadline deadline) {
  pfd[0] = {link->wakeFd, POLLIN, 0};
  struct pollfd all[2 + kMaxAddresses];
  for (nfds_t k = 0; k < count; ++k) all[k] = pfd[k];
  all[count] = {static_cast<int>(platform::InterruptWaitable()), POLLIN, 0};
  for (;;) {
    int ready = poll(all, count + 1, deadline.WaitMs());
    for (nfds_t k = 0; k < count; ++k) pfd[k].revents = all[k].revents;
    if (ready > 0 && (all[0].revents != 0 || all[count].revents != 0)) return kWoken;
    if (ready >= 0) return ready;
    if (errno != EINTR) return -1;
  }
}

Outcome WaitFor(Link* link, short events, platform::Deadline deadline) {
  if (link->fd < 0) return Outcome::kFailed;
  struct pollfd pfd[2];
  pfd[1] = {link->fd, events, 0};
  int ready = PollFor(link, pfd, 2, deadline);
  if (ready == kWoken) return Outcome::kWoken;
  if (ready < 0) return Outcome::kFailed;
  return ready == 0 ? Outcome::kTimedOut : Outcome::kDone;
}

// Closes a recorded socket; the caller holds the descriptor-change guard where one is due.
void CloseRecord(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

void EndAttempt(int* fd) {
  platform::BeginDescriptorChange();
  CloseRecord(fd);
  platform::EndDescriptorChange();
}

void EndAttempts(Link* link) {
  for (int& fd : link->attempts) {
    if (fd >= 0) EndAttempt(&fd);
  }
}

// Starts connecting a new socket to address, recorded in *fd. Returns 0 while it connects
// (*connected when it already has), else the failure's errno.
int StartAttempt(int* fd, const Address& address, bool* connected) {
  const auto* sa = reinterpret_cast<const struct sockaddr*>(address.bytes);
  platform::BeginDescriptorChange();
  *fd = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  const int error = *fd < 0 ? errno : 0;
  platform::EndDescriptorChange();
  if (*fd < 0) return error != 0 ? error : EMFILE;
  // Commands are short lines: each must leave at once, not wait for the previous one's ACK.
  int one = 1;
  setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A connect cut short by a signal goes on by itself; its end is waited for like any other.
  *connected = connect(*fd, sa, static_cast<socklen_t>(address.length)) == 0;
  if (*connected || errno == EINPROGRESS || errno == EINTR) return 0;
  const int failed = errno;
  EndAttempt(fd);
  return failed;
}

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
  return out->count > 0 ? 0 : EAI_NONAME;
}

Link* CreateLink() {
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return nullptr;
  auto* link = new (std::nothrow) Link{-1, wakeFd, {}};
  if (link == nullptr) {
    close(wakeFd);
    return nullptr;
  }
  for (int& fd : link->attempts) fd = -1;
  return link;
}

void DestroyLink(Link* link) {
  CloseRecord(&link->fd);
  for (int& fd : link->attempts) CloseRecord(&fd);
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

Outcome Connect(Link* link, const Address* addresses, int32_t count, int32_t staggerMs,
                platform::Deadline deadline, int32_t* which, int32_t* error) {
  Disconnect(link);
  *error = 0;
  int32_t started = 0, failed = 0, refused = 0;
  int64_t nextAt = 0;
  auto fail = [&](int code) {
    *error = code;
    ++failed;
    if (code == ECONNREFUSED) ++refused;
    nextAt = 0;  // the next address need not wait
  };
  for (;;) {
    const bool live = started > failed;
    if (started < count && (!live || platform::NowMs() >= nextAt)) {
      bool connected = false;
      nextAt = platform::NowMs() + staggerMs;
      int code = StartAttempt(&link->attempts[started], addresses[started], &connected);
      if (code != 0) fail(code);
      if (connected) {
        *which = started;
        break;
      }
      ++started;
      continue;
    }
    if (!live) return refused == failed && failed > 0 ? Outcome::kRefused : Outcome::kFailed;
    struct pollfd pfd[1 + kMaxAddresses];
    int32_t index[1 + kMaxAddresses];
    nfds_t n = 1;
    for (int32_t i = 0; i < started; ++i) {
      if (link->attempts[i] < 0) continue;
      pfd[n] = {link->attempts[i], POLLOUT, 0};
      index[n++] = i;
    }
    // Until the next attempt is due, or the deadline if that comes first.
    platform::Deadline until = deadline;
    const platform::Deadline next = platform::Deadline::At(nextAt);
    if (started < count && (deadline.WaitMs() < 0 || next.WaitMs() < deadline.WaitMs())) {
      until = next;
    }
    int ready = PollFor(link, pfd, n, until);
    if (ready == kWoken || ready < 0 || (ready == 0 && deadline.Passed())) {
      EndAttempts(link);
      return ready == kWoken ? Outcome::kWoken : ready < 0 ? Outcome::kFailed : Outcome::kTimedOut;
    }
    *which = -1;
    for (nfds_t k = 1; k < n && *which < 0; ++k) {
      if (pfd[k].revents == 0) continue;
      int code = 0;
      socklen_t length = sizeof code;
      if (getsockopt(pfd[k].fd, SOL_SOCKET, SO_ERROR, &code, &length) != 0) code = errno;
      if (code == 0) {
        *which = index[k];
      } else {
        EndAttempt(&link->attempts[index[k]]);
        fail(code);
      }
    }
    if (*which >= 0) break;
  }
  // The winner becomes the connection; the rest end.
  platform::BeginDescriptorChange();
  link->fd = link->attempts[*which];
  link->attempts[*which] = -1;
  platform::EndDescriptorChange();
  EndAttempts(link);
  return Outcome::kDone;
}

void Disconnect(Link* link) {
  if (link->fd >= 0) EndAttempt(&link->fd);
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
  struct pollfd pfd[1];
  int ready = PollFor(link, pfd, 1, deadline);
  if (ready == kWoken) return Outcome::kWoken;
  return ready < 0 ? Outcome::kFailed : Outcome::kTimedOut;
}

}  // namespace tavrin::net
