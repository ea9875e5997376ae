// A scripted serial device and a fake clock for the fuzz targets: the instrument's output is a
// queue of events, and time passes only when the library waits. What is queued on the line
// before the library writes is `queued`; the events are the instrument's answer, and begin once
// the library has written (or tried to).
#ifndef TAVRIN_FUZZ_FAKE_DEVICE_H
#define TAVRIN_FUZZ_FAKE_DEVICE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>

namespace fake {

struct Event {
  enum Kind { kData, kGap, kFail } kind;
  std::string bytes;  // kData
  size_t taken = 0;   // bytes of it already read; erasing them would be quadratic
  int64_t ms = 0;     // kGap
};

struct Device {
  std::string queued;
  std::deque<Event> events;
  std::string written;
  bool wrote = false;  // since ResetScript
  bool failWrite = false;
  // Called with the bytes of every write, before it returns: an instrument that answers.
  std::function<void(const std::string&)> onWrite;
  // Open refuses names starting with this byte (0: none).
  char refusePrefix = 0;
  std::set<intptr_t> open;
  std::string lastOpened;
  int opens = 0;
  int badCloses = 0;
  int64_t clockMs = 0;
};

Device& Get();
// Clears the script, the record and onWrite; open handles and the clock stay.
void ResetScript();
// The time by which everything in the queue will have arrived (the gaps added to the clock).
int64_t QueueEndMs();
// Time passes (the library sleeps): also for what is queued behind bytes not read yet.
void Pass(int64_t ms);

}  // namespace fake

#endif  // TAVRIN_FUZZ_FAKE_DEVICE_H
