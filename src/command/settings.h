// The instrument's settings, each once: its readable name (tavrinctl's), the instrument's word,
// and the exported functions that read and write it. The exports and tavrinctl are made from
// these lists; tests keep their own table, written from the instrument's language.
#ifndef TAVRIN_SETTINGS_H
#define TAVRIN_SETTINGS_H

// X(name, word, Getter, Setter)
#define TAVRIN_READ_WRITE_SETTINGS(X)                                                 \
  X("frequency", "freq", GetFrequency, SetFrequency)                                  \
  X("blade", "blade", GetBladeType, SetBladeType)                                     \
  X("harmonic-multiplier", "nharmonic", GetHarmonicMultiplier, SetHarmonicMultiplier) \
  X("harmonic-divider", "dharmonic", GetHarmonicDivider, SetHarmonicDivider)          \
  X("phase", "phase", GetPhase, SetPhase)                                             \
  X("enable", "enable", GetEnable, SetEnable)                                         \
  X("reference", "ref", GetReference, SetReference)                                   \
  X("reference-output", "output", GetReferenceOutput, SetReferenceOutput)             \
  X("intensity", "intensity", GetDisplayIntensity, SetDisplayIntensity)               \
  X("verbose", "verbose", GetVerbose, SetVerbose)                                     \
  X("cycle-adjust", "oncycle", GetCycleAdjust, SetCycleAdjust)

// X(name, word, Getter)
#define TAVRIN_READ_ONLY_SETTINGS(X)                                   \
  X("reference-frequency", "input", GetReferenceFrequency)             \
  X("reference-out-frequency", "refoutfreq", GetReferenceOutFrequency) \
  X("locked", "locked", GetLocked)

// X(name, word, Setter)
#define TAVRIN_WRITE_ONLY_SETTINGS(X) X("language", "text", SetLanguage)

#endif  // TAVRIN_SETTINGS_H
