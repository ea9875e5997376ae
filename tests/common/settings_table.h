// The tests' own table of the instrument's settings: every integer getter and setter with the
// line it sends, written from the instrument's language (not taken from the library's list, so
// that a slip there fails a test). A setting with a getter and a setter is read-write; one with
// only a getter is read-only, one with only a setter write-only. Shared by the unit, pty and
// Wine suites.
#ifndef TAVRIN_TESTS_SETTINGS_TABLE_H
#define TAVRIN_TESTS_SETTINGS_TABLE_H

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TavrinCommandLib.h"

namespace tavrin::testing {

using Getter = int32_t(TAVRIN_CALL*)(int32_t, int32_t*);
using Setter = int32_t(TAVRIN_CALL*)(int32_t, int32_t);

struct GetterCase {
  const char* function;
  Getter get;
  const char* word;
};

inline const GetterCase kGetters[] = {
    {"GetFrequency", ::GetFrequency, "freq?"},
    {"GetBladeType", ::GetBladeType, "blade?"},
    {"GetHarmonicMultiplier", ::GetHarmonicMultiplier, "nharmonic?"},
    {"GetHarmonicDivider", ::GetHarmonicDivider, "dharmonic?"},
    {"GetPhase", ::GetPhase, "phase?"},
    {"GetEnable", ::GetEnable, "enable?"},
    {"GetReference", ::GetReference, "ref?"},
    {"GetReferenceOutput", ::GetReferenceOutput, "output?"},
    {"GetDisplayIntensity", ::GetDisplayIntensity, "intensity?"},
    {"GetVerbose", ::GetVerbose, "verbose?"},
    {"GetCycleAdjust", ::GetCycleAdjust, "oncycle?"},
    {"GetReferenceFrequency", ::GetReferenceFrequency, "input?"},
    {"GetReferenceOutFrequency", ::GetReferenceOutFrequency, "refoutfreq?"},
    {"GetLocked", ::GetLocked, "locked?"},
};

struct SetterCase {
  const char* function;
  Setter set;
  int32_t value;
  const char* sent;
};

inline const SetterCase kSetters[] = {
    {"SetFrequency", ::SetFrequency, 1000, "freq=1000\r"},
    {"SetBladeType", ::SetBladeType, 3, "blade=3\r"},
    {"SetHarmonicMultiplier", ::SetHarmonicMultiplier, INT32_MAX, "nharmonic=2147483647\r"},
    {"SetHarmonicDivider", ::SetHarmonicDivider, 0, "dharmonic=0\r"},
    {"SetPhase", ::SetPhase, -5, "phase=-5\r"},
    {"SetEnable", ::SetEnable, 1, "enable=1\r"},
    {"SetReference", ::SetReference, INT32_MIN, "ref=-2147483648\r"},
    {"SetReferenceOutput", ::SetReferenceOutput, 2, "output=2\r"},
    {"SetDisplayIntensity", ::SetDisplayIntensity, 7, "intensity=7\r"},
    {"SetVerbose", ::SetVerbose, 12, "verbose=12\r"},
    {"SetCycleAdjust", ::SetCycleAdjust, -40, "oncycle=-40\r"},
    {"SetLanguage", ::SetLanguage, 1, "text=1\r"},
};

// The word a line starts with: "freq" for "freq?" and for "freq=1000\r".
inline std::string WordOf(const char* line) {
  std::string text(line);
  return text.substr(0, text.find_first_of("?="));
}

inline const GetterCase* GetterFor(const std::string& word) {
  for (const auto& g : kGetters) {
    if (WordOf(g.word) == word) return &g;
  }
  return nullptr;
}

inline const SetterCase* SetterFor(const std::string& word) {
  for (const auto& s : kSetters) {
    if (WordOf(s.sent) == word) return &s;
  }
  return nullptr;
}

// tavrin-sim's defaults of the read-write settings, by word; every value of kSetters differs
// from them, so a setting that was not set (or not restored) shows.
inline const std::map<std::string, int32_t> kSimulatorDefaults = {
    {"freq", 100},    {"blade", 0},   {"nharmonic", 1}, {"dharmonic", 1},
    {"phase", 0},     {"enable", 0},  {"ref", 0},       {"output", 0},
    {"intensity", 5}, {"verbose", 1}, {"oncycle", 50},
};

// The read-write settings: each setter with the getter of its word, in kSetters' order.
inline std::vector<std::pair<const SetterCase*, const GetterCase*>> ReadWriteSettings() {
  std::vector<std::pair<const SetterCase*, const GetterCase*>> settings;
  for (const auto& s : kSetters) {
    if (const GetterCase* g = GetterFor(WordOf(s.sent))) settings.push_back({&s, g});
  }
  return settings;
}

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SETTINGS_TABLE_H
