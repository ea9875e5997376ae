/*
 * Replaces the serial device and platform layers with one scripted Device and a clock that no real
 * time moves. Writes are recorded and passed to onWrite, which may queue the answer as events;
 * reads then drain that queue, data as bytes and gaps as time. The clock moves in two places only:
 * ReadWithin, as it waits through gaps or silence, and Pass, which SleepMs calls. ResetScript
 * comes before loading a script, since it also drops the onWrite handler.
 */
#include "fake_device.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "port/device.h"
#include "port/platform.h"

namespace fake {

Device& Get() {
  static Device device;
  return device;
}

void ResetScript() {
  Device& d = Get();
  d.queued.clear();
  d.events.clear();
  d.written.clear();
  d.wrote = false;
  d.failWrite = false;
  d.onWrite = nullptr;
  d.refusePrefix = 0;
}

// With gaps of 30 and 50 ms and data between them, Pass(40) uses up the first gap and leaves 40 ms
// of the second. A gap brought down to 0 stays queued until ReadWithin removes it.
void Pass(int64_t ms) {
  Device& d = Get();
  d.clockMs += ms;
  // The time goes by for what is still to come, behind what has come and is not read yet.
  for (Event& e : d.events) {
    if (e.kind != Event::kGap) continue;
    int64_t take = e.ms < ms ? e.ms : ms;
    e.ms -= take;
    ms -= take;
    if (ms == 0) break;
  }
}

int64_t QueueEndMs() {
  int64_t end = Get().clockMs;
  for (const Event& e : Get().events) {
    if (e.kind == Event::kGap) end += e.ms;
  }
  return end;
}

namespace {

// Bytes that can be read without time passing: the count stops at the first gap or failure. A
// failure shows as -1 only once it is at the front and nothing older is unread.
int32_t Waiting(const Device& d) {
  size_t total = d.queued.size();
  if (d.wrote) {
    if (total == 0 && !d.events.empty() && d.events.front().kind == Event::kFail) return -1;
    for (const Event& e : d.events) {
      if (e.kind != Event::kData) break;
      total += e.bytes.size() - e.taken;
    }
  }
  return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

// Consecutive data events arrive as one stream, as they would in a driver's queue.
int32_t Deliver(Device& d, char* buffer, int32_t count) {
  int32_t got = 0;
  if (!d.queued.empty()) {
    size_t take =
        d.queued.size() < static_cast<size_t>(count) ? d.queued.size() : static_cast<size_t>(count);
    memcpy(buffer, d.queued.data(), take);
    d.queued.erase(0, take);
    got = static_cast<int32_t>(take);
  }
  while (d.wrote && got < count && !d.events.empty() && d.events.front().kind == Event::kData) {
    Event& e = d.events.front();
    size_t left = e.bytes.size() - e.taken;
    size_t take = left < static_cast<size_t>(count - got) ? left : static_cast<size_t>(count - got);
    memcpy(buffer + got, e.bytes.data() + e.taken, take);
    got += static_cast<int32_t>(take);
    e.taken += take;
    if (e.taken == e.bytes.size()) d.events.pop_front();
  }
  return got;
}

}  // namespace
}  // namespace fake

namespace tavrin::device {
namespace {

extern const Operations kFakeOperations;

// The State pointer carries a number and points to nothing, so it must not be dereferenced.
intptr_t IdOf(State* state) {
  return reinterpret_cast<intptr_t>(state);
}

Handle OpenFake(const char* name) {
  fake::Device& d = fake::Get();
  if (d.refusePrefix != 0 && name[0] == d.refusePrefix) return kNoHandle;
  // ResetScript leaves opens alone, so no id comes back and a stale handle cannot pass for a newer
  // one.
  intptr_t id = 100 + d.opens++;
  d.open.insert(id);
  d.lastOpened = name;
  return Handle{&kFakeOperations, reinterpret_cast<State*>(id)};
}

bool ConfigureLine(State*, int32_t, Failure*) {
  return true;
}

void Close(State* state) {
  // Erasing nothing means that the id was closed before or never opened.
  if (fake::Get().open.erase(IdOf(state)) != 1) ++fake::Get().badCloses;
}

void Wake(State*) {}

bool Write(State*, const char* data, int32_t count, int32_t* written, int32_t) {
  fake::Device& d = fake::Get();
  // Set before the failure check, so that the scripted events begin after a failed write too.
  d.wrote = true;
  if (d.failWrite) {
    *written = 0;
    return false;
  }
  d.written.append(data, static_cast<size_t>(count));
  *written = count;
  if (d.onWrite) d.onWrite(std::string(data, static_cast<size_t>(count)));
  return true;
}

WaitResult WaitForRxChar(State*) {
  // A pending failure (-1) also gives kOtherEvent; BytesWaiting and ReadWithin report it.
  return fake::Waiting(fake::Get()) > 0 ? WaitResult::kRxChar : WaitResult::kOtherEvent;
}

int32_t BytesWaiting(State*) {
  return fake::Waiting(fake::Get());
}

bool Read(State*, char* buffer, int32_t count, int32_t* got) {
  *got = fake::Deliver(fake::Get(), buffer, count);
  return true;
}

int32_t ReadWithin(State*, char* buffer, int32_t count, int32_t timeoutMs) {
  fake::Device& d = fake::Get();
  if (!d.queued.empty() || !d.wrote) {
    // Before the first write the events have not begun, so an empty line costs the whole time-out.
    if (d.queued.empty()) {
      d.clockMs += timeoutMs;
      return 0;
    }
    return fake::Deliver(d, buffer, count);
  }
  int64_t left = timeoutMs;
  while (!d.events.empty() && d.events.front().kind == fake::Event::kGap) {
    fake::Event& gap = d.events.front();
    // A 300 ms gap read with a 100 ms time-out keeps 200 ms for the next call. A gap equal to the
    // time left is used up, and the data behind it is still delivered.
    if (gap.ms > left) {
      gap.ms -= left;
      d.clockMs += left;
      return 0;
    }
    left -= gap.ms;
    // The clock is moved directly because this loop shortens the gaps itself; Pass would take the
    // time from them twice.
    d.clockMs += gap.ms;
    d.events.pop_front();
  }
  if (d.events.empty()) {
    d.clockMs += left;
    return 0;
  }
  if (d.events.front().kind == fake::Event::kFail) return -1;
  return fake::Deliver(d, buffer, count);
}

bool Purge(State*, int) {
  return true;
}

Connection Reconnect(State*, int32_t) {
  return Connection::kKept;
}

uint32_t Losses(State*) {
  return 0;
}

void Disconnect(State*) {}

// Filled by position, so the order must follow the members of Operations. Close fills two slots,
// and both count towards badCloses.
const Operations kFakeOperations = {ConfigureLine, Close,        Close,     Wake,       Write,
                                    WaitForRxChar, BytesWaiting, Read,      ReadWithin, Purge,
                                    Reconnect,     Losses,       Disconnect};

}  // namespace

Handle Open(const char* name, int32_t, Failure*, Handle* opening) {
  Handle handle = OpenFake(name);
  if (opening != nullptr) *opening = handle;
  return handle;
}
bool SameDevice(const char*, const char*) {
  return false;
}
bool IsSessionTerminal(const char*) {
  return false;
}

}  // namespace tavrin::device

namespace tavrin::platform {

int64_t NowMs() {
  return fake::Get().clockMs;
}
void SleepMs(int32_t ms) {
  // Goes through Pass so that queued gaps shrink along with the clock.
  if (ms > 0) fake::Pass(ms);
}
bool SettleMs(int32_t ms) {
  SleepMs(ms);
  return true;
}
void DescribeSystemCode(int32_t code, char* out, size_t size) {
  snprintf(out, size, "code %d", static_cast<int>(code));
}

namespace {
std::mutex tableLock;
std::mutex traceLock;
}  // namespace
void LockTable() {
  tableLock.lock();
}
void UnlockTable() {
  tableLock.unlock();
}
// One thread only: nothing ever waits for another.
void WaitTable(int32_t) {}
void NotifyTable() {}

struct PortLock {
  std::mutex mutex;
};
PortLock* CreatePortLock() {
  return new (std::nothrow) PortLock;
}
void DestroyPortLock(PortLock* lock) {
  delete lock;
}
void LockPort(PortLock* lock) {
  lock->mutex.lock();
}
void UnlockPort(PortLock* lock) {
  lock->mutex.unlock();
}
// One thread only: no call waits for another's turn.
void WaitPort(PortLock*, uint64_t) {}
void NotifyPort(PortLock*, uint64_t) {}
void ForgetPortLock(PortLock* lock) {
  delete lock;
}
// The targets never fork.
void WatchForks(void (*)()) {}
void BeginDescriptorChange() {}
void EndDescriptorChange() {}
void LockTrace() {
  traceLock.lock();
}
void UnlockTrace() {
  traceLock.unlock();
}

}  // namespace tavrin::platform
