// Open, IsOpen and Close with arbitrary names through the fake device: a name of 1 to 79
// characters opens (unless the device refuses it or memory runs out), exactly that name reaches
// the device, a name already open gives its index back, and closing everything leaves no port
// and no device handle behind.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "TavrinCommandLib.h"
#include "fake_device.h"
#include "port/port_table.h"

namespace {

[[noreturn]] void Fail(const char* what, long a = 0, long b = 0) {
  std::fprintf(stderr, "fuzz_open: %s (%ld, %ld)\n", what, a, b);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  fake::ResetScript();
  fake::Device& d = fake::Get();
  const uint8_t refuse = data[0];     // names starting with this byte are refused
  const uint8_t failAlloc = data[1];  // 1 .. 32: the allocation that fails, counted from here
  const uint8_t closeMask = data[2];  // names closed early
  d.refusePrefix = static_cast<char>(refuse);
  if (failAlloc >= 1 && failAlloc <= 32) tavrin::port::testing::FailAllocationAfter(failAlloc - 1);

  // Names are the zero-separated pieces of the rest; each is a C string.
  std::vector<std::string> names;
  const char* p = reinterpret_cast<const char*>(data + 3);
  const char* end = reinterpret_cast<const char*>(data + size);
  while (p < end && names.size() < 12) {
    const char* zero = static_cast<const char*>(memchr(p, '\0', static_cast<size_t>(end - p)));
    const char* stop = zero ? zero : end;
    names.emplace_back(p, stop);
    p = stop + 1;
  }

  std::map<std::string, int32_t> open;
  // Each fresh open makes five: the entry, its two buffers, its lock and the exchange's state.
  constexpr int kAllocationsPerOpen = 5;
  int allocations = 0;
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string& name = names[k];
    const size_t handlesBefore = d.open.size();
    const int opensBefore = d.opens;
    int32_t r = Open(name.c_str(), 9600, static_cast<int32_t>(k) - 2);
    bool valid = !name.empty() && name.size() <= TAVRIN_MAX_NAME_LENGTH;
    if (!valid) {
      if (r != TAVRIN_OPEN_FAILED) Fail("a bad name did not give OPEN_FAILED", r);
      if (d.opens != opensBefore) Fail("a bad name reached the device");
    } else if (open.count(name)) {
      if (r != open[name]) Fail("reopening gave another index", r, open[name]);
      if (d.opens != opensBefore) Fail("reopening opened the device again");
    } else if (name[0] == static_cast<char>(refuse) && refuse != 0) {
      if (r != TAVRIN_OPEN_FAILED) Fail("a refused device did not give OPEN_FAILED", r);
    } else if (failAlloc >= 1 && failAlloc <= 32 && allocations < failAlloc &&
               failAlloc <= allocations + kAllocationsPerOpen) {
      if (r != TAVRIN_OPEN_NO_MEMORY) Fail("a failed allocation did not give NO_MEMORY", r);
      allocations += kAllocationsPerOpen;
    } else {
      allocations += kAllocationsPerOpen;
      if (r < 0 || r >= TAVRIN_MAX_PORTS) Fail("a good name did not open", r);
      if (d.lastOpened != name) Fail("the device got another name");
      for (const auto& kv : open)
        if (kv.second == r) Fail("one index for two names", r);
      open[name] = r;
    }
    if (r < 0 && d.open.size() != handlesBefore) Fail("a failed open kept its device handle");
    if (valid && IsOpen(name.c_str()) != (open.count(name) ? 1 : 0)) Fail("IsOpen disagrees");

    if (r >= 0 && (closeMask >> (k % 8) & 1)) {
      if (Close(r) != 0) Fail("Close of an open port failed", r);
      if (Close(r) != TAVRIN_SLOT_EMPTY) Fail("a second Close did not give SLOT_EMPTY", r);
      if (IsOpen(name.c_str()) != 0) Fail("IsOpen after Close");
      open.erase(name);
    }
  }
  tavrin::port::testing::FailAllocationAfter(-1);
  if (IsOpen(nullptr) != 0) Fail("IsOpen(null)");
  if (Close(-1) != TAVRIN_SLOT_OUT_OF_RANGE || Close(TAVRIN_MAX_PORTS) != TAVRIN_SLOT_OUT_OF_RANGE)
    Fail("Close out of range");

  for (const auto& kv : open) {
    if (Close(kv.second) != 0) Fail("Close at the end", kv.second);
  }
  if (!d.open.empty()) Fail("device handles left open", static_cast<long>(d.open.size()));
  if (d.badCloses != 0) Fail("a handle was closed twice or never opened", d.badCloses);
  for (int32_t i = 0; i < TAVRIN_MAX_PORTS; ++i) {
    if (Close(i) != TAVRIN_SLOT_EMPTY) Fail("a slot is still taken", i);
  }
  return 0;
}
