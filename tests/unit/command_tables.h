// Every integer getter and setter with the line it sends.
#ifndef TAVRIN_TESTS_COMMAND_TABLES_H
#define TAVRIN_TESTS_COMMAND_TABLES_H

#include <climits>
#include <cstdint>

#include "TavrinCommandLib.h"

namespace tavrin::testing {

using Getter = int32_t (*)(int32_t, int32_t*);
using Setter = int32_t (*)(int32_t, int32_t);

// The word is the query without its carriage return, unlike the sent field of SetterCase, which is
// the whole line.
struct GetterCase {
  const char* function;
  Getter get;
  const char* word;
};

// The words cannot be derived from the function names: GetReferenceFrequency asks "input?" and
// GetCycleAdjust asks "oncycle?". A function whose signature differs from Getter does not compile
// here.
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

// Calling set with value must send exactly the text in sent, carriage return included.
struct SetterCase {
  const char* function;
  Setter set;
  int32_t value;
  const char* sent;
};

// The values cover zero, negatives and both ends of int32_t, so the number must be written in full
// with its sign and without a range check: INT32_MIN becomes "-2147483648". SetLanguage has no
// getter in the table above, and GetLocked and the two frequency readings of the reference have no
// setter here.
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

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_COMMAND_TABLES_H
