#include "port_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../trace/trace.h"
#include "interrupt.h"

namespace tavrin::port {
namespace {

PortEntry* PortTable[kPortCount];

constexpr int32_t kWakeAgainMs = 50;

int allocationsBeforeFailure = -1;

bool AllocationAllowed() {
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    return false;
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  return true;
}

void* Allocate(size_t size) {
  return AllocationAllowed() ? calloc(1, size) : nullptr;
}

bool IsLive(const PortEntry* entry) {
  return entry != nullptr && entry->marker == kPortMarker;
}

bool IsValidName(const char* name) {
  if (name == nullptr) return false;
  size_t length = strnlen(name, kNameFieldSize);
  return length > 0 && length < kNameFieldSize;
}

int64_t StoredTimeoutMs(int64_t ms) {
  return ms == 0 ? kDefaultTimeoutMs : ms;
}

int64_t MsOfSeconds(int32_t seconds) {
  return static_cast<int64_t>(seconds) * 1000;
}

void Fail(device::Failure* failure, device::FailureKind kind, const char* detail = "") {
  *failure = device::Failure{};
  failure->kind = kind;
  snprintf(failure->detail, sizeof failure->detail, "%s", detail);
}

// Kinds that a wait the interrupt ended may leave behind; the others say something of the
// device that stays true.
bool MayBeTheInterrupt(device::FailureKind kind) {
  using device::FailureKind;
  return kind == FailureKind::kNone || kind == FailureKind::kOther ||
         kind == FailureKind::kTimedOut || kind == FailureKind::kLost;
}

// Callers hold the table lock.
int32_t FindPort(const char* name) {
  for (int32_t i = 0; i < kPortCount; ++i) {
    if (IsLive(PortTable[i]) && strcmp(PortTable[i]->name, name) == 0) return i;
  }
  return -1;
}

// Callers hold the table lock.
int32_t ValidateSlot(int32_t index) {
  if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(kPortCount)) {
    return TAVRIN_SLOT_OUT_OF_RANGE;
  }
  if (PortTable[index] == nullptr) return TAVRIN_SLOT_EMPTY;
  if (PortTable[index]->marker != kPortMarker) return TAVRIN_SLOT_NOT_LIVE;
  return 0;
}

void FreeEntryWithLock(PortEntry* entry, void (*freeLock)(platform::PortLock*)) {
  if (entry->turn != nullptr) freeLock(entry->turn);
  free(entry->exchangeState);
  free(entry->replyBuffer);
  free(entry->readBuffer);
  entry->~PortEntry();
  free(entry);
}

void FreeEntry(PortEntry* entry) {
  FreeEntryWithLock(entry, platform::DestroyPortLock);
}

PortEntry* NewEntry() {
  void* memory = Allocate(sizeof(PortEntry));
  if (memory == nullptr) return nullptr;
  auto* entry = new (memory) PortEntry{};
  entry->replyBuffer = static_cast<char*>(Allocate(kBufferSize));
  entry->readBuffer = static_cast<char*>(Allocate(kBufferSize));
  entry->turn = AllocationAllowed() ? platform::CreatePortLock() : nullptr;
  entry->exchangeState = Allocate(kExchangeStateSize);
  if (entry->replyBuffer == nullptr || entry->readBuffer == nullptr || entry->turn == nullptr ||
      entry->exchangeState == nullptr) {
    FreeEntry(entry);
    return nullptr;
  }
  return entry;
}

class TableLock {
 public:
  TableLock() { platform::LockTable(); }
  ~TableLock() { platform::UnlockTable(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

// An Open under way, on the opening caller's stack: an Open of the same name waits for it.
struct Opening {
  const char* name;
  Opening* next;
  // From the device's first descriptor until the entry holds it; under the descriptor-change
  // guard.
  device::Handle handle;
};
Opening* openings = nullptr;
// Slots taken by Opens under way.
bool reserved[kPortCount];

// A Close under way, on the closing caller's stack, until its device is released: the
// device's lock is still held, so an Open of the same name waits for it.
struct Closing {
  PortEntry* entry;
  Closing* next;
};
Closing* closings = nullptr;

// Callers hold the table lock.
bool IsBeingOpenedOrClosed(const char* name) {
  for (const Opening* o = openings; o != nullptr; o = o->next) {
    if (strcmp(o->name, name) == 0) return true;
  }
  for (const Closing* c = closings; c != nullptr; c = c->next) {
    if (strcmp(c->entry->name, name) == 0) return true;
  }
  return false;
}

template <typename Record>
void Unlink(Record** list, const Record* record) {
  for (Record** r = list; *r != nullptr; r = &(*r)->next) {
    if (*r == record) {
      *r = record->next;
      return;
    }
  }
}

// In a forked child, with the table lock held. The parent's ports are not the child's: the
// threads whose calls and locks they hold do not exist here, and the device, its locks and
// its wake-up are the parent's. The descriptors are only dropped; every slot is empty.
void ForgetInheritedPorts() {
  for (Closing* c = closings; c != nullptr; c = c->next) {
    device::Abandon(c->entry->handle);
    for (PortEntry*& slot : PortTable) {
      if (slot == c->entry) slot = nullptr;
    }
    FreeEntryWithLock(c->entry, platform::ForgetPortLock);
  }
  closings = nullptr;
  for (PortEntry*& slot : PortTable) {
    if (slot == nullptr) continue;
    device::Abandon(slot->handle);
    FreeEntryWithLock(slot, platform::ForgetPortLock);
    slot = nullptr;
  }
  for (Opening* o = openings; o != nullptr; o = o->next) {
    if (o->handle.IsOpen()) device::Abandon(o->handle);
  }
  openings = nullptr;
  memset(reserved, 0, sizeof reserved);
}

// Callers hold the table lock. A slot whose port is closing is free: its Close still owns the
// old entry.
int32_t TakeSlot() {
  for (int32_t slot = 0; slot < kPortCount; ++slot) {
    if (!IsLive(PortTable[slot]) && !reserved[slot]) {
      reserved[slot] = true;
      return slot;
    }
  }
  return -1;
}

// A device that another program seems to hold may be this process's under another name.
void FindOtherSpelling(const char* name, device::Failure* failure) {
  static_assert(kNameFieldSize * kPortCount <= 32768, "the names no longer fit on the stack");
  char names[kPortCount][kNameFieldSize];
  int32_t count = 0;
  {
    TableLock lock;
    for (const PortEntry* entry : PortTable) {
      if (IsLive(entry)) memcpy(names[count++], entry->name, kNameFieldSize);
    }
  }
  // No lock while the file system is asked.
  for (int32_t i = 0; i < count; ++i) {
    if (!device::SameDevice(name, names[i])) continue;
    failure->kind = device::FailureKind::kOpenHere;
    failure->systemCode = 0;
    snprintf(failure->detail, sizeof failure->detail, "as '%.79s'", names[i]);
    return;
  }
}

// Closes the device of an Open that cannot go on, and its record with it.
void CloseOpening(Opening* self) {
  platform::BeginDescriptorChange();
  device::Handle handle = self->handle;
  self->handle = device::kNoHandle;
  device::Close(handle);
  platform::EndDescriptorChange();
}

// Opens and configures the device with no lock held, so that a slow device holds up no other
// port, nor a fork: the device records its handle in the Opening as soon as it has a
// descriptor. Returns the entry to publish at *slot, or null with the failure in *result and
// why in *failure.
PortEntry* OpenPortLine(Opening* self, int32_t baudRate, int64_t timeoutMs, int32_t* slot,
                        int32_t* result, device::Failure* failure) {
  device::Handle handle =
      device::Open(self->name, device::WaitMsOf(timeoutMs), failure, &self->handle);
  *result = TAVRIN_OPEN_FAILED;
  if (!handle.IsOpen()) return nullptr;
  {
    TableLock lock;
    *slot = TakeSlot();
  }
  if (*slot < 0) {
    Fail(failure, device::FailureKind::kNoSlot);
    *result = TAVRIN_OPEN_NO_SLOT;
  }
  if (*slot < 0 || !device::ConfigureLine(handle, baudRate, failure)) {
    CloseOpening(self);
    return nullptr;
  }
  // Everything is allocated before the entry is published, so a failure leaves no trace.
  PortEntry* entry = NewEntry();
  if (entry == nullptr) {
    CloseOpening(self);
    Fail(failure, device::FailureKind::kNoMemory);
    *result = TAVRIN_OPEN_NO_MEMORY;
    return nullptr;
  }
  entry->marker = kPortMarker;
  entry->handle = handle;
  entry->timeoutMs = timeoutMs;
  memcpy(entry->name, self->name, strlen(self->name) + 1);
  *result = *slot;
  return entry;
}

}  // namespace

// timeoutMs as stored (0 already made the default). A name open already gives its index, or
// for a probe the failure kOpenHere; an Open of a name that a probe has waits for the probe.
static int32_t OpenPort(const char* name, int32_t baudRate, int64_t timeoutMs, Sharing sharing,
                        device::Failure* failure) {
  *failure = device::Failure{};
  if (!IsValidName(name)) {
    Fail(failure, device::FailureKind::kBadName, "a name has 1 to 79 characters");
    return TAVRIN_OPEN_FAILED;
  }
  platform::PrepareInterrupt();
  platform::WatchForks(ForgetInheritedPorts);
  Opening self = {name, nullptr, device::kNoHandle};
  {
    TableLock lock;
    for (;;) {
      int32_t index = FindPort(name);
      if (index >= 0 && sharing == Sharing::kProbe) {
        Fail(failure, device::FailureKind::kOpenHere);
        return TAVRIN_OPEN_FAILED;
      }
      if (index >= 0 && !PortTable[index]->probing) return index;
      if (index < 0 && !IsBeingOpenedOrClosed(name)) break;
      platform::WaitTable(kWakeAgainMs);
    }
    self.next = openings;
    openings = &self;
  }
  int32_t slot = -1;
  int32_t result = 0;
  PortEntry* entry = OpenPortLine(&self, baudRate, timeoutMs, &slot, &result, failure);
  {
    TableLock lock;
    if (slot >= 0) reserved[slot] = false;
    if (entry != nullptr) {
      entry->probing = sharing == Sharing::kProbe;
      PortTable[slot] = entry;
    }
    Unlink(&openings, &self);
    platform::NotifyTable();
  }
  if (result != TAVRIN_OPEN_FAILED) return result;
  // A kind of device that does not say why is still said to have failed.
  if (failure->kind == device::FailureKind::kNone) failure->kind = device::FailureKind::kOther;
  if (MayBeTheInterrupt(failure->kind) && platform::Interrupted()) {
    Fail(failure, device::FailureKind::kInterrupted);
    return TAVRIN_OPEN_INTERRUPTED;
  }
  if (failure->kind == device::FailureKind::kInUse) FindOtherSpelling(name, failure);
  return result;
}

static int32_t OpenTraced(const char* name, int32_t baudRate, int64_t timeoutMs, Sharing sharing,
                          device::Failure* failure) {
  trace::Record record;
  int32_t result = OpenPort(name, baudRate, timeoutMs, sharing, failure);
  record.OpenResult(name, result);
  record.Emit();
  return result;
}

int32_t Open(const char* name, int32_t baudRate, int32_t timeoutSeconds) {
  device::Failure failure;
  int32_t result = OpenTraced(name, baudRate, StoredTimeoutMs(MsOfSeconds(timeoutSeconds)),
                              Sharing::kShared, &failure);
  return result == TAVRIN_OPEN_INTERRUPTED ? TAVRIN_OPEN_FAILED : result;
}

int32_t OpenWithReason(const char* name, int32_t baudRate, int32_t timeoutMs,
                       device::Failure* failure, Sharing sharing) {
  device::Failure ignored;
  if (failure == nullptr) failure = &ignored;
  if (platform::Interrupted()) {
    Fail(failure, device::FailureKind::kInterrupted);
    return TAVRIN_OPEN_INTERRUPTED;
  }
  return OpenTraced(name, baudRate, StoredTimeoutMs(timeoutMs), sharing, failure);
}

void EndProbe(int32_t index) {
  TableLock lock;
  if (ValidateSlot(index) == 0) PortTable[index]->probing = false;
  platform::NotifyTable();
}

int32_t IsOpen(const char* name) {
  if (!IsValidName(name)) return 0;
  TableLock lock;
  return FindPort(name) >= 0 ? 1 : 0;
}

// With probe, only the port a probe has: another thread may have closed the probe's and
// another port taken the index since.
static int32_t ClosePort(int32_t index, bool probe) {
  Closing self = {nullptr, nullptr};
  {
    TableLock lock;
    int32_t check = ValidateSlot(index);
    if (check == 0 && probe && !PortTable[index]->probing) check = TAVRIN_SLOT_EMPTY;
    if (check != 0) return check;
    self.entry = PortTable[index];
    self.next = closings;
    closings = &self;
    PortEntry* entry = self.entry;
    entry->marker = 0;
    entry->closing = true;
    // Woken again now and then: a holder may have been just about to start a wait that the
    // platform cannot mark in advance (Windows' WaitCommEvent).
    device::Wake(entry->handle);
    while (entry->holders > 0) {
      platform::WaitTable(kWakeAgainMs);
      if (entry->holders > 0) device::Wake(entry->handle);
    }
    if (PortTable[index] == entry) PortTable[index] = nullptr;
  }
  platform::BeginDescriptorChange();
  device::Close(self.entry->handle);
  {
    TableLock lock;
    Unlink(&closings, &self);
    platform::NotifyTable();
  }
  platform::EndDescriptorChange();
  self.entry->handle = device::kNoHandle;
  FreeEntry(self.entry);
  return 0;
}

static int32_t CloseTraced(int32_t index, bool probe) {
  trace::Record record;
  char name[kNameFieldSize] = "";
  if (record.on()) CopyName(index, name);
  int32_t result = ClosePort(index, probe);
  record.CloseResult(name, index, result);
  record.Emit();
  return result;
}

int32_t Close(int32_t index) {
  return CloseTraced(index, false);
}

void CloseProbe(int32_t index) {
  CloseTraced(index, true);
}

static int32_t StoreTimeout(int32_t index, int64_t timeoutMs) {
  TableLock lock;
  int32_t check = ValidateSlot(index);
  if (check == 0) PortTable[index]->timeoutMs = StoredTimeoutMs(timeoutMs);
  return check;
}

int32_t SetTimeout(int32_t index, int32_t timeoutSeconds) {
  StoreTimeout(index, MsOfSeconds(timeoutSeconds));
  return 0;
}

int32_t SetTimeoutMs(int32_t index, int32_t timeoutMs) {
  return StoreTimeout(index, timeoutMs);
}

void NoteFailure(PortEntry* entry, const device::Failure& failure) {
  device::Failure kept = failure;
  if (MayBeTheInterrupt(kept.kind) && platform::Interrupted()) {
    Fail(&kept, device::FailureKind::kInterrupted);
  }
  TableLock lock;
  entry->failure = kept;
}

int32_t LastFailure(int32_t index, device::Failure* failure) {
  TableLock lock;
  int32_t check = ValidateSlot(index);
  if (check == 0) *failure = PortTable[index]->failure;
  return check;
}

void NoteReconnection(PortEntry* entry) {
  TableLock lock;
  ++entry->reconnections;
}

int32_t Reconnections(int32_t index, int32_t* count) {
  TableLock lock;
  int32_t check = ValidateSlot(index);
  if (check == 0 && count != nullptr) {
    const uint32_t n = PortTable[index]->reconnections;
    *count = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
  }
  return check;
}

bool CopyName(int32_t index, char* name) {
  TableLock lock;
  if (ValidateSlot(index) != 0) return false;
  memcpy(name, PortTable[index]->name, kNameFieldSize);
  return true;
}

PortHold::PortHold(int32_t index) {
  {
    TableLock lock;
    code_ = ValidateSlot(index);
    if (code_ != 0) return;
    entry_ = PortTable[index];
    ++entry_->holders;
  }
  platform::LockPort(entry_->turn);
  const uint64_t mine = entry_->turnsTaken++;
  while (entry_->turnsEnded != mine) platform::WaitPort(entry_->turn, mine);
  platform::UnlockPort(entry_->turn);
  // Close may have come while this call waited for its turn.
  if (entry_->closing) code_ = TAVRIN_SLOT_NOT_LIVE;
}

PortHold::~PortHold() {
  if (entry_ == nullptr) return;
  platform::LockPort(entry_->turn);
  platform::NotifyPort(entry_->turn, ++entry_->turnsEnded);
  platform::UnlockPort(entry_->turn);
  TableLock lock;
  if (--entry_->holders == 0 && entry_->closing) platform::NotifyTable();
}

namespace testing {
void FailAllocationAfter(int successes) {
  allocationsBeforeFailure = successes;
}
}  // namespace testing

}  // namespace tavrin::port
