// A scripted serial device and a fake clock for the fuzz targets: the instrument's output is a
// queue of events, and time passes only when the library waits.
#ifndef TAVRIN_FUZZ_FAKE_DEVICE_H
#define TAVRIN_FUZZ_FAKE_DEVICE_H

#include <cstdint>
#include <deque>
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
  std::deque<Event> events;
  std::string written;
  bool failWrite = false;
  // Open refuses names starting with this byte (0: none).
  char refusePrefix = 0;
  std::set<intptr_t> open;
  std::string lastOpened;
  int opens = 0;
  int badCloses = 0;
  int64_t clockMs = 0;
};

Device& Get();
// Clears the script and the record; open handles and the clock stay.
void ResetScript();

}  // namespace fake

#endif  // TAVRIN_FUZZ_FAKE_DEVICE_H
