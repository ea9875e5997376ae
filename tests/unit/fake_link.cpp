/*
 * Stands in for the network in memory, so code written against network_link.h runs without
 * sockets. Reset installs a script in one process-wide World; Connect then counts the attempt,
 * refuses it or appends a Connection, and Send and Receive move bytes through that record's sent
 * and toClient strings, running the script's callbacks inside the call. A Link holds just an index
 * and a wake flag, so Send, Receive and Queued return -1 until Connect has succeeded.
 */
#include "fake_link.h"

#include <cstring>
#include <new>

#include "port/network_link.h"

namespace fakenet {
namespace {

struct World {
  Script script;
  int attempts = 0;
  std::vector<Connection> connections;
};

World& W() {
  static World world;
  return world;
}

}  // namespace

// Attempts and connections restart from zero. A Link connected before this keeps an index into the
// old list, so it has to Connect again before further use.
void Reset(Script script) {
  W() = World();
  W().script = std::move(script);
}

Script& CurrentScript() {
  return W().script;
}

int ConnectAttempts() {
  return W().attempts;
}

std::vector<Connection>& Connections() {
  return W().connections;
}

}  // namespace fakenet

namespace tavrin::net {

struct Link {
  bool woken = false;
  int connection = -1;  // index into the connections, -1 when none
};

namespace {

// Looked up anew in each call, because a later Connect can grow the vector and move its elements.
fakenet::Connection* Current(Link* link) {
  if (link->connection < 0) return nullptr;
  return &fakenet::W().connections[static_cast<size_t>(link->connection)];
}

// Time passes only in small steps, so that real deadlines still end the waits.
Outcome Idle(platform::Deadline deadline) {
  // A remaining time of 500 sleeps 2 ms, and 1 sleeps 1 ms; a negative one also sleeps 2.
  int32_t ms = deadline.WaitMs();
  platform::SleepMs(ms < 0 || ms > 2 ? 2 : ms);
  return deadline.Passed() ? Outcome::kTimedOut : Outcome::kDone;
}

}  // namespace

int32_t Resolve(const char* host, uint16_t, bool, Addresses* out) {
  if (strcmp(host, "unresolvable") == 0) return fakenet::kUnresolvable;
  out->count = 1;
  out->list[0].length = 16;
  out->list[0].family = 0;
  memset(out->list[0].bytes, 0, sizeof out->list[0].bytes);
  return 0;
}

Link* CreateLink() {
  return fakenet::W().script.noResources ? nullptr : new (std::nothrow) Link;
}

void DestroyLink(Link* link) {
  delete link;
}

void AbandonLink(Link* link) {
  delete link;
}

void Wake(Link* link) {
  // Nothing clears the flag, so later waits on this Link return kWoken too.
  link->woken = true;
}

Outcome Connect(Link* link, const Address*, int32_t, int32_t, platform::Deadline deadline,
                int32_t* which, int32_t* error) {
  link->connection = -1;
  *which = 0;
  *error = 0;
  fakenet::World& w = fakenet::W();
  ++w.attempts;
  if (w.script.connectHangs) {
    while (Idle(deadline) != Outcome::kTimedOut) {
      if (link->woken) return Outcome::kWoken;
    }
    return Outcome::kTimedOut;
  }
  // The count already includes this call: with noServer 2, attempts 1 and 2 are refused and the
  // third is accepted.
  if (w.attempts <= w.script.noServer) {
    *error = fakenet::kRefusedCode;
    return Outcome::kRefused;
  }
  w.connections.emplace_back();
  fakenet::Connection& c = w.connections.back();
  c.number = static_cast<int>(w.connections.size());
  link->connection = c.number - 1;
  if (w.script.onConnect) w.script.onConnect(c);
  return Outcome::kDone;
}

void Disconnect(Link* link) {
  link->connection = -1;
}

int32_t Send(Link* link, const char* data, int32_t count) {
  fakenet::Connection* c = Current(link);
  if (c == nullptr) return -1;
  // A closed connection still takes data while unread bytes remain in toClient.
  if (c->closed && c->toClient.empty()) return -1;
  const fakenet::Script& s = fakenet::W().script;
  if (s.sendStuck) return 0;
  // With sendLimit 4, a count of 10 takes 4 bytes and returns 4, leaving the caller to send the
  // rest.
  size_t n = static_cast<size_t>(count) < s.sendLimit ? static_cast<size_t>(count) : s.sendLimit;
  std::string piece(data, n);
  c->sent += piece;
  if (s.onSend) s.onSend(*c, piece);
  return static_cast<int32_t>(n);
}

int32_t Receive(Link* link, char* buffer, int32_t count) {
  fakenet::Connection* c = Current(link);
  if (c == nullptr) return -1;
  // Queued bytes are delivered before the end of the stream shows; a count of 0 gets 0 even then.
  if (c->toClient.empty()) return c->closed && count > 0 ? kEndOfStream : 0;
  size_t n = static_cast<size_t>(count) < c->toClient.size() ? static_cast<size_t>(count)
                                                             : c->toClient.size();
  memcpy(buffer, c->toClient.data(), n);
  c->toClient.erase(0, n);
  return static_cast<int32_t>(n);
}

int32_t Queued(Link* link) {
  fakenet::Connection* c = Current(link);
  if (c == nullptr) return -1;
  return static_cast<int32_t>(c->toClient.size());
}

Outcome WaitToReceive(Link* link, platform::Deadline deadline) {
  if (link->woken) return Outcome::kWoken;
  fakenet::Connection* c = Current(link);
  if (c == nullptr) return Outcome::kFailed;
  if (!c->toClient.empty() || c->closed) return Outcome::kDone;
  // kDone here may mean only that one short step passed, so the caller has to check for data
  // again.
  return Idle(deadline);
}

Outcome WaitToSend(Link* link, platform::Deadline deadline) {
  if (link->woken) return Outcome::kWoken;
  if (Current(link) == nullptr) return Outcome::kFailed;
  (void)deadline;
  // A stuck server is as good as one whose deadline has passed: the write ends short at once.
  return fakenet::W().script.sendStuck ? Outcome::kTimedOut : Outcome::kDone;
}

Outcome Pause(Link* link, platform::Deadline deadline) {
  if (link->woken) return Outcome::kWoken;
  while (Idle(deadline) != Outcome::kTimedOut) {
  }
  return Outcome::kTimedOut;
}

}  // namespace tavrin::net
