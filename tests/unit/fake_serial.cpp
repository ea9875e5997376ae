/*
 * Simulates serial devices kept in one State under one mutex; tests reach them by name, and the
 * code under test through handles and the Operations table. Open gives a device a fresh handle,
 * and the operations find the device by it, log a Call, apply the faults and move bytes. Reads
 * take from the head of a queue of chunks, and a write that sends something counts down the
 * replies waiting in it. A loss makes reads and writes fail until FakeReconnect clears it. The
 * mutex is dropped during real sleeps, so state can change under a waiting call.
 */
#include "fake_serial.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "port/interrupt.h"
#include "port/platform.h"

namespace tavrin::fake {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kDefaultCapMs = 20;

// A chunk goes through up to three stages: waiting for a write, waiting for its due time, and
// readable. Its due time has no meaning while afterWrite is set, because the releasing write sets
// it.
struct Chunk {
  std::string data;
  size_t offset = 0;
  bool afterWrite = false;  // released by a write, then due delayMs later
  int32_t writesLeft = 1;   // the writes before the one that releases it, and that one
  int32_t delayMs = 0;
  Clock::time_point due;
};

struct Device {
  bool open = false;
  bool woken = false;  // Wake was called on the open handle
  bool lost = false;
  // Set while no failing call has reported the loss yet. FakeReconnect then reports it itself,
  // even when the device is already back.
  bool lossOwed = false;
  bool back = false;
  uint32_t losses = 0;
  device::Handle handle = device::kNoHandle;
  Faults faults;
  std::deque<Chunk> input;
  std::string written;
};

struct State {
  std::mutex mutex;
  std::map<std::string, Device> devices;
  std::vector<Call> calls;
  // Reset leaves this running, so a handle from before a Reset cannot match a device opened after
  // it.
  intptr_t nextId = 100;
  int32_t capMs = kDefaultCapMs;
};

State& S() {
  static State state;
  return state;
}

// Callers hold the lock.
Device* ByHandle(device::Handle handle, std::string* name) {
  // A closed device is skipped, so a stale handle finds nothing and its call is logged with an
  // empty name.
  for (auto& [key, dev] : S().devices) {
    if (dev.open && dev.handle == handle) {
      *name = key;
      return &dev;
    }
  }
  name->clear();
  return nullptr;
}

void Record(Op op, const std::string& name, device::Handle handle, int32_t arg,
            int32_t timeoutMs = 0, std::string data = {}) {
  S().calls.push_back(Call{op, name, handle, arg, timeoutMs, std::move(data)});
}

bool Visible(const Chunk& chunk) {
  return !chunk.afterWrite && chunk.due <= Clock::now();
}

// The head chunk when it can be read now.
Chunk* Head(Device& dev) {
  // Chunks read to their end are dropped here, at the next look, and not when the last byte is
  // taken. An empty chunk goes the same way, since its offset already equals its size. What is
  // then in front blocks everything behind it, even chunks already due.
  while (!dev.input.empty() && dev.input.front().offset == dev.input.front().data.size()) {
    dev.input.pop_front();
  }
  if (dev.input.empty() || !Visible(dev.input.front())) return nullptr;
  return &dev.input.front();
}

int32_t Take(Device& dev, char* buffer, int32_t count) {
  Chunk* head = Head(dev);
  if (head == nullptr || count <= 0) return 0;
  // One call never crosses into the next chunk: with 4 of 10 bytes already read, a count of 20
  // gets 6.
  size_t n = std::min(static_cast<size_t>(count), head->data.size() - head->offset);
  std::copy_n(head->data.data() + head->offset, n, buffer);
  head->offset += n;
  return static_cast<int32_t>(n);
}

void DiscardArrived(Device& dev) {
  std::deque<Chunk> kept;
  for (auto& chunk : dev.input) {
    // Tests each chunk by itself and not just the head. A due chunk behind a pending reply is
    // dropped although it could not be read yet, while pending replies and chunks due later stay
    // in their order.
    if (!Visible(chunk)) kept.push_back(std::move(chunk));
  }
  dev.input.swap(kept);
}

Device& Named(const std::string& name) {
  // Throws std::out_of_range for a name never added, so a misspelt name in a test shows at once
  // instead of creating a device.
  return S().devices.at(name);
}

}  // namespace

void Reset() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().devices.clear();
  S().calls.clear();
  S().capMs = kDefaultCapMs;
}

void AddDevice(const std::string& name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // Creates the device closed and without faults; a name already present keeps its state.
  S().devices[name];
}

bool IsDeviceOpen(const std::string& name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = S().devices.find(name);
  return it != S().devices.end() && it->second.open;
}

Faults& FaultsOf(const std::string& name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // The reference outlives the lock. Map elements do not move, so it stays valid until Reset, but
  // changes made through it are not guarded: make them while no other thread is using the device.
  return Named(name).faults;
}

void Feed(const std::string& name, const std::string& chunk) {
  FeedAfter(name, chunk, 0);
}

void FeedAfter(const std::string& name, const std::string& chunk, int32_t delayMs) {
  std::lock_guard<std::mutex> lock(S().mutex);
  Chunk c;
  c.data = chunk;
  c.due = Clock::now() + std::chrono::milliseconds(delayMs);
  Named(name).input.push_back(std::move(c));
}

void Reply(const std::string& name, const std::string& chunk, int32_t delayMs, int32_t writes) {
  std::lock_guard<std::mutex> lock(S().mutex);
  Chunk c;
  c.data = chunk;
  c.afterWrite = true;
  c.writesLeft = writes;
  c.delayMs = delayMs;
  Named(name).input.push_back(std::move(c));
}

size_t Queued(const std::string& name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  size_t total = 0;
  for (const auto& chunk : Named(name).input) total += chunk.data.size() - chunk.offset;
  return total;
}

std::string Written(const std::string& name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  return Named(name).written;
}

void LoseDevice(const std::string& name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  Device& dev = Named(name);
  // Pending replies go too, so nothing queued before the loss turns up after a reconnect.
  dev.input.clear();
  dev.lost = true;
  dev.lossOwed = true;
  dev.back = false;
  ++dev.losses;
}

void BringBack(const std::string& name, bool back) {
  std::lock_guard<std::mutex> lock(S().mutex);
  Named(name).back = back;
}

void SetReadWithinCapMs(int32_t ms) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().capMs = ms;
}

std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().calls;
}

std::vector<Call> CallsOf(Op op) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::vector<Call> out;
  for (const auto& call : S().calls) {
    if (call.op == op) out.push_back(call);
  }
  return out;
}

size_t CallCount() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().calls.size();
}

void ClearCalls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.clear();
}

}  // namespace tavrin::fake

namespace tavrin::device {
namespace {

using fake::Op;
using fake::S;

extern const Operations kFakeOperations;

Handle Wrap(State* state) {
  return Handle{&kFakeOperations, state};
}

Handle OpenFake(const char* name, Failure* failure) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::string asked = name == nullptr ? std::string() : std::string(name);
  auto it = S().devices.find(asked);
  Handle handle = kNoHandle;
  if (failure != nullptr) {
    // The order decides which reason wins: an open device reports kInUse even if its faults would
    // also fail the open. The kind is kNone exactly when the conditions below grant a handle.
    failure->kind = it == S().devices.end()       ? FailureKind::kNoDevice
                    : it->second.open             ? FailureKind::kInUse
                    : it->second.faults.openFails ? FailureKind::kOther
                                                  : it->second.faults.openFailure;
    if (it != S().devices.end()) failure->systemCode = it->second.faults.openSystemCode;
  }
  if (it != S().devices.end() && !it->second.open && !it->second.faults.openFails &&
      it->second.faults.openFailure == FailureKind::kNone) {
    // The number only serves as an identity that ByHandle compares. It is not an address, and
    // nothing here may dereference it.
    handle = Wrap(reinterpret_cast<State*>(S().nextId++));
    it->second.open = true;
    it->second.handle = handle;
  }
  // A refused open is logged with an empty device name, but the name asked for is still in the
  // data.
  fake::Record(Op::kOpen, handle == kNoHandle ? std::string() : asked, handle, 0, 0, asked);
  return handle;
}

void FakeConfigureLine(Handle handle, int32_t baudRate) {
  int32_t delayMs = 0;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    std::string name;
    fake::Device* dev = fake::ByHandle(handle, &name);
    if (dev != nullptr) delayMs = dev->faults.configureDelayMs;
  }
  // The platform's sleep, which a test can hold.
  if (delayMs > 0) platform::SleepMs(delayMs);
  // Looked up again because the handle may have been closed while the lock was free. The call is
  // logged only now, so a test that holds the sleep does not see it in the log yet.
  std::lock_guard<std::mutex> lock(S().mutex);
  std::string name;
  fake::Device* dev = fake::ByHandle(handle, &name);
  fake::Record(Op::kConfigureLine, name, handle, baudRate);
  if (dev != nullptr) fake::DiscardArrived(*dev);
}

void FakeClose(Handle handle) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::string name;
  fake::Device* dev = fake::ByHandle(handle, &name);
  fake::Record(Op::kClose, name, handle, 0);
  // Only the handle's own state is cleared. Queued input, written bytes, faults and a loss stay
  // with the device and meet the next open; the wake must not, or the new handle would start
  // woken.
  if (dev != nullptr) {
    dev->open = false;
    dev->woken = false;
    dev->handle = kNoHandle;
  }
}

// A forked child drops the handle; the device stays the parent's, open and locked.
void FakeAbandon(Handle handle) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::string name;
  fake::ByHandle(handle, &name);
  fake::Record(Op::kAbandon, name, handle, 0);
}

void FakeWake(Handle handle) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::string name;
  fake::Device* dev = fake::ByHandle(handle, &name);
  fake::Record(Op::kWake, name, handle, 0);
  if (dev != nullptr) dev->woken = true;
}

bool FakeWrite(Handle handle, const char* data, int32_t count, int32_t* written, int32_t limitMs) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::string name;
  fake::Device* dev = fake::ByHandle(handle, &name);
  std::string bytes = data != nullptr && count > 0 ? std::string(data, count) : std::string();
  fake::Record(Op::kWrite, name, handle, count, limitMs, bytes);
  *written = 0;
  // This call's failure is itself the report of the loss, so none is owed any more.
  if (dev != nullptr && dev->lost) dev->lossOwed = false;
  if (dev == nullptr || dev->lost || dev->faults.writeFails || count < 0) return false;
  int32_t n = dev->faults.writeLimit ? std::min(count, *dev->faults.writeLimit) : count;
  dev->written.append(bytes, 0, static_cast<size_t>(n));
  *written = n;
  // A write limit of 0 succeeds with nothing sent and releases no reply. A partial write counts as
  // a full one, so a command sent in two pieces counts twice.
  if (n > 0) {
    for (auto& chunk : dev->input) {
      // Each write counts down all pending replies together. With replies queued for writes 1 and
      // 2, the first write releases the first and lowers the other from 2 to 1; the second write
      // releases that one.
      if (!chunk.afterWrite || --chunk.writesLeft > 0) continue;
      chunk.afterWrite = false;
      chunk.due = fake::Clock::now() + std::chrono::milliseconds(chunk.delayMs);
    }
  }
  return true;
}

WaitResult FakeWaitForRxChar(Handle handle) {
  fake::Clock::time_point due;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    std::string name;
    fake::Device* dev = fake::ByHandle(handle, &name);
    fake::Record(Op::kWaitForRxChar, name, handle, 0);
    if ((dev != nullptr && (dev->woken || dev->lost)) || platform::Interrupted()) {
      if (dev != nullptr && dev->lost) dev->lossOwed = false;
      return WaitResult::kWoken;
    }
    if (dev == nullptr || dev->faults.waitOtherEvent) return WaitResult::kOtherEvent;
    if (fake::Head(*dev) != nullptr) return WaitResult::kRxChar;
    // A real device would block for ever; nothing scheduled reads as another event instead.
    if (dev->input.empty() || dev->input.front().afterWrite) return WaitResult::kOtherEvent;
    // Copied out because the chunk may be gone once the lock is released.
    due = dev->input.front().due;
  }
  std::this_thread::sleep_until(due);
  // Only a hint, as the device is not looked at again after the sleep; the caller has to read to
  // learn what is there.
  return WaitResult::kRxChar;
}

int32_t FakeBytesWaiting(Handle handle) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::string name;
  fake::Device* dev = fake::ByHandle(handle, &name);
  fake::Record(Op::kBytesWaiting, name, handle, 0);
  if (dev != nullptr && dev->lost) dev->lossOwed = false;
  if (dev == nullptr || dev->lost) return -1;
  // Comes after the loss check, so a lost device gives -1 whatever the fault says. A negative
  // value here plays a hang-up, which FakeReadWithin also honours.
  if (dev->faults.bytesWaiting) return *dev->faults.bytesWaiting;
  fake::Chunk* head = fake::Head(*dev);
  // Counts the head chunk alone: two readable chunks of 3 bytes report 3, not 6.
  return head == nullptr ? 0 : static_cast<int32_t>(head->data.size() - head->offset);
}

bool FakeRead(Handle handle, char* buffer, int32_t count, int32_t* got) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::string name;
  fake::Device* dev = fake::ByHandle(handle, &name);
  fake::Record(Op::kRead, name, handle, count);
  *got = 0;
  if (dev != nullptr && dev->lost) dev->lossOwed = false;
  if (dev == nullptr || dev->lost || dev->faults.readFails || count < 0 || buffer == nullptr) {
    return false;
  }
  *got = fake::Take(*dev, buffer, count);
  // True with a count of 0 means that nothing can be read now, which is not a failure.
  return true;
}

int32_t FakeReadWithin(Handle handle, char* buffer, int32_t count, int32_t timeoutMs) {
  fake::Clock::time_point until;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    std::string name;
    fake::Device* dev = fake::ByHandle(handle, &name);
    fake::Record(Op::kReadWithin, name, handle, count, timeoutMs);
    // The real wait reads, and sees a hang-up, as Read and BytesWaiting do.
    bool hungUp = dev != nullptr && dev->faults.bytesWaiting && *dev->faults.bytesWaiting < 0;
    if (dev != nullptr && dev->lost) dev->lossOwed = false;
    if (dev == nullptr || dev->woken || dev->lost || dev->faults.readWithinFails ||
        dev->faults.readFails || hungUp || buffer == nullptr || platform::Interrupted()) {
      return -1;
    }
    if (fake::Head(*dev) != nullptr) return fake::Take(*dev, buffer, count);
    auto now = fake::Clock::now();
    // With a time-out of 500 and a cap of 20 the sleep is 20 ms, or 5 ms if the head chunk is due
    // in 5. A negative time-out counts as 0.
    until = now + std::chrono::milliseconds(std::min(std::max(timeoutMs, 0), S().capMs));
    // A reply still waiting for its write has no due time yet, so it cannot shorten the sleep.
    if (!dev->input.empty() && !dev->input.front().afterWrite) {
      until = std::min(until, std::max(now, dev->input.front().due));
    }
  }
  std::this_thread::sleep_until(until);
  std::lock_guard<std::mutex> lock(S().mutex);
  std::string name;
  fake::Device* dev = fake::ByHandle(handle, &name);
  // Everything is checked again, since another thread may have closed, woken or lost the device
  // during the sleep. A wake does not cut the sleep short; it is noticed here.
  if (dev == nullptr || dev->woken || dev->lost || platform::Interrupted()) return -1;
  return fake::Take(*dev, buffer, count);
}

Connection FakeReconnect(Handle handle, int32_t timeoutMs) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::string name;
  fake::Device* dev = fake::ByHandle(handle, &name);
  // Only a device that is gone is recorded: a real one costs nothing while it is there.
  if (dev == nullptr || !dev->lost) return Connection::kKept;
  fake::Record(Op::kReconnect, name, handle, 0, timeoutMs);
  // An owed loss has to be reported once before the device is made again. After LoseDevice and
  // BringBack, the first call gives kLost and the second kMadeAgain; if a read failed in between,
  // the first already gives kMadeAgain. The time-out is only logged, never waited for.
  if (dev->lossOwed || !dev->back || dev->woken) {
    dev->lossOwed = false;
    return Connection::kLost;
  }
  dev->lost = false;
  return Connection::kMadeAgain;
}

uint32_t FakeLosses(Handle handle) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::string name;
  fake::Device* dev = fake::ByHandle(handle, &name);
  return dev == nullptr ? 0 : dev->losses;
}

void FakeDisconnect(Handle handle) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::string name;
  fake::Device* dev = fake::ByHandle(handle, &name);
  fake::Record(Op::kDisconnect, name, handle, 0);
  if (dev == nullptr) return;
  // Unlike LoseDevice, this owes no report, marks the device reachable and leaves the loss count
  // and the queue as they are. The next reconnect therefore succeeds at once, unless the handle
  // was woken.
  dev->lost = true;
  dev->lossOwed = false;
  dev->back = true;
}

void FakePurge(Handle handle, int flags) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::string name;
  fake::Device* dev = fake::ByHandle(handle, &name);
  fake::Record(Op::kPurge, name, handle, flags);
  if (dev != nullptr && (flags & kDiscardInput) != 0) fake::DiscardArrived(*dev);
}

// Filled by position, so the entries have to stay in the order of the members of Operations. The
// declaration further up exists because Wrap needs this table's address before the functions it
// lists are defined.
const Operations kFakeOperations = {
    [](State* s, int32_t baud, Failure*) {
      FakeConfigureLine(Wrap(s), baud);
      return true;
    },
    [](State* s) { FakeClose(Wrap(s)); },
    [](State* s) { FakeAbandon(Wrap(s)); },
    [](State* s) { FakeWake(Wrap(s)); },
    [](State* s, const char* data, int32_t count, int32_t* written, int32_t limitMs) {
      return FakeWrite(Wrap(s), data, count, written, limitMs);
    },
    [](State* s) { return FakeWaitForRxChar(Wrap(s)); },
    [](State* s) { return FakeBytesWaiting(Wrap(s)); },
    [](State* s, char* buffer, int32_t count, int32_t* got) {
      return FakeRead(Wrap(s), buffer, count, got);
    },
    [](State* s, char* buffer, int32_t count, int32_t timeoutMs) {
      return FakeReadWithin(Wrap(s), buffer, count, timeoutMs);
    },
    [](State* s, int flags) {
      FakePurge(Wrap(s), flags);
      return true;
    },
    [](State* s, int32_t timeoutMs) { return FakeReconnect(Wrap(s), timeoutMs); },
    [](State* s) { return FakeLosses(Wrap(s)); },
    [](State* s) { FakeDisconnect(Wrap(s)); },
    [](State* s, Failure* failure) {
      std::lock_guard<std::mutex> lock(S().mutex);
      std::string name;
      fake::Device* dev = fake::ByHandle(Wrap(s), &name);
      // The kind is the same for every failed call; only the system code can be scripted, and it
      // is 0 for a handle that names no open device.
      failure->kind = FailureKind::kLost;
      failure->systemCode = dev != nullptr ? dev->faults.lostSystemCode : 0;
    },
};

}  // namespace

// Recorded as the real serial open is: in one descriptor change.
Handle Open(const char* name, int32_t /*timeoutMs*/, Failure* failure, Handle* opening) {
  platform::BeginDescriptorChange();
  Handle handle = OpenFake(name, failure);
  // Stored before the descriptor change ends. A watched fork waits for that end, so a child finds
  // the handle here if the device was opened.
  if (opening != nullptr) *opening = handle;
  platform::EndDescriptorChange();
  return handle;
}

bool SameDevice(const char* a, const char* b) {
  std::lock_guard<std::mutex> lock(S().mutex);
  for (const auto& [name, dev] : S().devices) {
    // Checked both ways round, so naming the alias on one of the two devices is enough. Equal
    // names do not match by themselves.
    if ((name == a && dev.faults.alsoNamed == b) || (name == b && dev.faults.alsoNamed == a)) {
      return true;
    }
  }
  return false;
}

bool IsSessionTerminal(const char* name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = S().devices.find(name);
  return it != S().devices.end() && it->second.faults.sessionTerminal;
}

}  // namespace tavrin::device
