// Framing soak: exchanges of every kind on a slow line against an in-process instrument that
// answers about one in ten commands after the exchange has given up (some of those behind a
// line of noise and a zero byte), with about one in twenty commands unknown. Every reply
// reported as success must be the right one, and every exchange whose reply came in time must
// succeed.
//   tavrin-framing-soak [--exchanges N] [--seed S]
// The instrument knows the right answers: commands take effect in the order they are sent, so
// the value a query reports is the one the soak set last. A late reply is owed to the exchange
// that asked; only in a run of identical queries may the next one take it (the header's rule),
// and it is right then too, as nothing changed the value in between.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "TavrinCommandLib.h"
#include "virtual_instrument.h"

namespace {

struct Setting {
  const char* word;
  int32_t (*get)(int32_t, int32_t*);
  int32_t (*set)(int32_t, int32_t);
};

const Setting kSettings[] = {
    {"freq", GetFrequency, SetFrequency},
    {"phase", GetPhase, SetPhase},
    {"intensity", GetDisplayIntensity, SetDisplayIntensity},
    {"oncycle", GetCycleAdjust, SetCycleAdjust},
};

bool ParseCount(const char* text, unsigned long* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0') return false;
  *out = v;
  return true;
}

// The reply in three pieces, the first `delayMs` after the command; with noise, a line that
// never prompted and a zero byte come before it.
std::vector<tavrin::sim::ReplyPiece> Pieces(std::string reply, int delayMs, bool noise) {
  if (noise) reply = std::string("line noise\0\r\n", 13) + reply;
  size_t a = reply.size() / 3, b = 2 * reply.size() / 3;
  return {{reply.substr(0, a), delayMs}, {reply.substr(a, b - a), 2}, {reply.substr(b), 2}};
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long exchanges = 10000, seed = 1;
  for (int i = 1; i < argc; ++i) {
    unsigned long* target = nullptr;
    if (std::strcmp(argv[i], "--exchanges") == 0) target = &exchanges;
    if (std::strcmp(argv[i], "--seed") == 0) target = &seed;
    if (target == nullptr || i + 1 >= argc || !ParseCount(argv[++i], target)) {
      std::fprintf(stderr, "usage: tavrin-framing-soak [--exchanges N] [--seed S]\n");
      return 2;
    }
  }

  char dir[] = "/tmp/tavrin-framing-soak-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string link = std::string(dir) + "/chopper";
  tavrin::sim::VirtualInstrument vi;
  if (!vi.Start(link)) {
    std::fprintf(stderr, "framing soak: the virtual instrument did not start\n");
    rmdir(dir);
    return 1;
  }
  // A slow line: every reply in pieces, a few milliseconds apart.
  vi.SetSplit(4, 1);
  const int32_t index = Open(link.c_str(), 115200, 1);
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
  if (index < 0 || GetId(index, reply.data()) != TAVRIN_OK) {
    std::fprintf(stderr, "framing soak: no instrument on %s (Open %d)\n", link.c_str(), index);
    vi.Stop();
    rmdir(dir);
    return 1;
  }

  std::mt19937 random(static_cast<uint32_t>(seed));
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  std::map<std::string, int32_t> model;
  for (const Setting& s : kSettings) model[s.word] = vi.Value(s.word);

  unsigned long wrong = 0, unexpected = 0, late = 0, unknown = 0;
  auto report = [&](unsigned long n, const char* what, const std::string& detail) {
    if (wrong + unexpected < 10) std::printf("exchange %lu: %s: %s\n", n, what, detail.c_str());
  };

  for (unsigned long n = 0; n < exchanges; ++n) {
    const Setting& s = kSettings[random() % (sizeof kSettings / sizeof *kSettings)];
    const std::string word = s.word;
    const bool isLate = chance(10);
    const int lateMs = 1050 + static_cast<int>(random() % 350);
    const bool noise = chance(30);
    late += isLate;

    if (chance(5)) {
      ++unknown;
      std::string command = "bogus" + std::to_string(n % 7) + "?\r";
      if (isLate)
        vi.QueueScript(
            Pieces(command.substr(0, command.size() - 1) + "\rCMD_NOT_DEFINED\r> ", lateMs, noise));
      int32_t code = Set(index, command.c_str());
      int32_t want = isLate ? TAVRIN_EXCHANGE_TIMEOUT : TAVRIN_EXCHANGE_NOT_DEFINED;
      if (code == TAVRIN_EXCHANGE_OK) {
        ++wrong;
        report(n, "an unknown command succeeded", command);
      } else if (code != want) {
        ++unexpected;
        report(n, "unknown command", std::to_string(code));
      }
      continue;
    }

    const int kind = static_cast<int>(random() % 4);  // Get, typed getter, Set, typed setter
    if (kind <= 1) {
      const int32_t right = model[word];
      if (isLate) {
        vi.QueueScript(Pieces(word + "?\r" + std::to_string(right) + "\r> ", lateMs, noise));
      }
      int32_t code;
      std::string got;
      if (kind == 0) {
        code = Get(index, (word + "?\r").c_str(), reply.data());
        got = reply.data();
        // The prompt ends the reply; its blank may come with it or after it.
        if (code == TAVRIN_EXCHANGE_OK &&
            got.rfind(word + "?\r" + std::to_string(right) + "\r>", 0) != 0) {
          ++wrong;
          report(n, "wrong reply", got);
        }
      } else {
        int32_t value = INT32_MIN;
        code = s.get(index, &value);
        if (code == TAVRIN_OK && value != right) {
          ++wrong;
          report(n, "wrong value",
                 word + " " + std::to_string(value) + " for " + std::to_string(right));
        }
      }
      if (code != TAVRIN_OK &&
          !(isLate && (code == TAVRIN_EXCHANGE_TIMEOUT || code == TAVRIN_TIMEOUT))) {
        ++unexpected;
        report(n, "query", word + " code " + std::to_string(code));
      }
      continue;
    }

    const int32_t value = static_cast<int32_t>(random() % 2000) - 1000;
    const std::string command = word + "=" + std::to_string(value) + "\r";
    if (isLate)
      vi.QueueScript(Pieces(command.substr(0, command.size() - 1) + "\r> ", lateMs, noise));
    int32_t code = kind == 2 ? Set(index, command.c_str()) : s.set(index, value);
    // The instrument takes a setting before it acknowledges it: a setter that returned on its
    // own acknowledgement finds it taken.
    model[word] = value;
    if (code == TAVRIN_OK && vi.Value(word) != value) {
      ++wrong;
      report(n, "a setter succeeded before its setting was taken", command);
    } else if (code != TAVRIN_OK &&
               !(isLate && (code == TAVRIN_EXCHANGE_TIMEOUT || code == TAVRIN_TIMEOUT))) {
      ++unexpected;
      report(n, "setter", command + " code " + std::to_string(code));
    }
  }

  Close(index);
  vi.Stop();
  rmdir(dir);
  std::printf("exchanges %lu (seed %lu): %lu late, %lu unknown\n", exchanges, seed, late, unknown);
  std::printf("wrong replies reported as success %lu\nunexpected codes %lu\n", wrong, unexpected);
  bool ok = wrong == 0 && unexpected == 0;
  std::printf("framing soak: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
