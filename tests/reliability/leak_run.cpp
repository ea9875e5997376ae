// Run under valgrind memcheck: 1,000 Open/Close cycles, then every exported function once.
// Exits non-zero when a call gives a wrong result, so a clean valgrind run means a correct one.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TavrinCommandLib.h"
#include "helpers.h"
#include "virtual_instrument.h"

namespace {

// Takes one virtual instrument through the library's calls: a thousand short-lived ports first,
// then a single port kept open for value pairs, raw text exchanges, byte-level Read and Write, and
// List. Results go to Check, which counts the wrong ones in failures and lets the run go on; that
// count decides the exit code. The order matters, since later checks build on values set earlier,
// such as the frequency.
int failures = 0;

void Check(bool ok, const char* what, long detail = 0) {
  if (!ok) {
    ++failures;
    std::fprintf(stderr, "leak_run: %s (%ld)\n", what, detail);
  }
}

using Getter = int32_t (*)(int32_t, int32_t*);
using Setter = int32_t (*)(int32_t, int32_t);

}  // namespace

int main() {
  testkit::TempDir dir;
  if (!dir.ok()) return 1;
  const std::string link = dir.Path("chopper");
  tavrin::sim::VirtualInstrument vi;
  if (!vi.Start(link)) return 1;

  for (int cycle = 0; cycle < 1000; ++cycle) {
    // Index 0 is expected in each cycle, so a slot that the previous Close did not give back shows
    // up here.
    int32_t index = Open(link.c_str(), 9600, 1);
    Check(index == 0, "Open", index);
    if (cycle % 100 == 0) {
      // Nothing has set a frequency yet, so 100 is the instrument's starting value; -1 shows a
      // call that left value alone.
      int32_t value = -1;
      Check(GetFrequency(index, &value) == TAVRIN_OK && value == 100, "GetFrequency in cycle");
    }
    Check(Close(index) == 0, "Close", cycle);
  }

  const int32_t index = Open(link.c_str(), 115200, 2);
  Check(index >= 0, "Open", index);
  // A name that is already open gives its existing index back. Opens are not counted: the single
  // Close near the end must bring IsOpen to 0.
  Check(Open(link.c_str(), 9600, 5) == index, "second Open of the same name");
  Check(IsOpen(link.c_str()) == 1, "IsOpen");
  Check(SetTimeout(index, 2) == 0, "SetTimeout");

  struct Pair {
    const char* word;
    Setter set;
    Getter get;
    int32_t value;
  } pairs[] = {
      {"freq", SetFrequency, GetFrequency, 1234},
      {"blade", SetBladeType, GetBladeType, 3},
      {"nharmonic", SetHarmonicMultiplier, GetHarmonicMultiplier, 4},
      {"dharmonic", SetHarmonicDivider, GetHarmonicDivider, 2},
      {"phase", SetPhase, GetPhase, -90},
      {"enable", SetEnable, GetEnable, 1},
      {"ref", SetReference, GetReference, 1},
      {"output", SetReferenceOutput, GetReferenceOutput, 1},
      {"intensity", SetDisplayIntensity, GetDisplayIntensity, 7},
      {"verbose", SetVerbose, GetVerbose, 0},
      {"oncycle", SetCycleAdjust, GetCycleAdjust, 60},
  };
  for (const Pair& p : pairs) {
    int32_t got = -1;
    Check(p.set(index, p.value) == TAVRIN_OK, p.word);
    // Asks the instrument itself between set and get: a setter and getter sharing the same wrong
    // word would agree with each other and pass.
    Check(vi.Value(p.word) == p.value, p.word, vi.Value(p.word));
    Check(p.get(index, &got) == TAVRIN_OK && got == p.value, p.word, got);
  }
  int32_t got = -1;
  vi.SetValue("input", 77);
  Check(GetReferenceFrequency(index, &got) == TAVRIN_OK && got == 77, "input?", got);
  // Follows from the table above: freq 1234 times nharmonic 4 over dharmonic 2 gives 2468.
  Check(GetReferenceOutFrequency(index, &got) == TAVRIN_OK && got == 1234 * 4 / 2, "refoutfreq?",
        got);
  Check(GetLocked(index, &got) == TAVRIN_OK && got == 1, "locked?", got);
  Check(SetLanguage(index, 1) == TAVRIN_OK && vi.Value("text") == 1, "text=");
  Check(Restore(index) == TAVRIN_OK, "restore");
  Check(GetFrequency(index, &got) == TAVRIN_OK && got == 100, "freq after restore", got);
  char id[TAVRIN_ID_BUFFER_SIZE] = "";
  Check(GetId(index, id) == TAVRIN_OK && std::strcmp(id, "Tavrin Virtual Chopper 1.0") == 0,
        "GetId");

  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
  Check(Set(index, "freq=250\r") == TAVRIN_EXCHANGE_OK, "Set");
  Check(Get(index, "freq?\r", reply.data()) == TAVRIN_EXCHANGE_OK &&
            std::strcmp(reply.data(), "freq?\r250\r> ") == 0,
        "Get");
  Check(Get(index, "bogus\r", reply.data()) == TAVRIN_EXCHANGE_NOT_DEFINED, "Get unknown");
  // A reply past the cap: the whole buffer is used and the copy stops at 1,048,575 characters.
  vi.SetLongReply(TAVRIN_REPLY_BUFFER_SIZE + 4096);
  SetTimeout(index, 10);
  // strlen runs only once Get has succeeded; the detail is worked out either way, so it uses
  // strnlen, which stops at the buffer's end.
  Check(Get(index, "freq?\r", reply.data()) == TAVRIN_EXCHANGE_OK &&
            std::strlen(reply.data()) == TAVRIN_REPLY_BUFFER_SIZE - 1,
        "long Get", static_cast<long>(strnlen(reply.data(), reply.size())));
  vi.SetLongReply(0);
  SetTimeout(index, 2);

  Check(Purge(index, TAVRIN_PURGE_INPUT | TAVRIN_PURGE_OUTPUT) == 0, "Purge");
  Check(Write(index, "freq?\r", 6) == 6, "Write");
  std::string raw;
  char chunk[64];
  auto start = testkit::Clock::now();
  // A reply may come in pieces, so they are joined until the prompt shows or 3 s pass.
  while (raw.find("> ") == std::string::npos && testkit::MsSince(start) < 3000) {
    int32_t n = Read(index, chunk, sizeof chunk);
    if (n < 0) break;
    raw.append(chunk, static_cast<size_t>(n));
  }
  Check(raw == "freq?\r250\r> ", "Write and Read");

  char list[TAVRIN_LIST_BUFFER_SIZE];
  int32_t listed = List(list);
  // No particular count is expected. Only a result of 0 or more needs a terminator within the
  // buffer.
  Check(listed >= TAVRIN_LIST_FAILED && (listed < 0 || memchr(list, '\0', sizeof list) != nullptr),
        "List", listed);

  Check(Close(index) == 0, "Close");
  Check(IsOpen(link.c_str()) == 0, "IsOpen after Close");
  vi.Stop();
  std::printf("leak_run: %s\n", failures == 0 ? "all results correct" : "WRONG RESULTS");
  return failures == 0 ? 0 : 1;
}
