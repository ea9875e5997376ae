// What OpenPort and GetReason say, through the public header, for the tests of every platform.
#ifndef TAVRIN_TESTS_REASONS_H
#define TAVRIN_TESTS_REASONS_H

#include <cstdint>
#include <string>

#include "TavrinCommandLib.h"

namespace testkit {

struct Reason {
  int32_t code = -99;  // OpenPort's or GetReason's result
  int32_t reason = -1;
  int32_t systemCode = -1;
  std::string words = "(untouched)";
};

inline Reason OpenWithReason(const char* name, int32_t timeoutMs = 1000) {
  Reason r;
  char words[TAVRIN_WORDS_BUFFER_SIZE] = "(untouched)";
  r.code = ::OpenPort(name, 9600, timeoutMs, &r.reason, &r.systemCode, words);
  r.words = words;
  return r;
}

inline Reason OpenWithReason(const std::string& name) {
  return OpenWithReason(name.c_str());
}

inline Reason ReasonOf(int32_t index) {
  Reason r;
  char words[TAVRIN_WORDS_BUFFER_SIZE] = "(untouched)";
  r.code = ::GetReason(index, &r.reason, &r.systemCode, words);
  r.words = words;
  return r;
}

}  // namespace testkit

#endif  // TAVRIN_TESTS_REASONS_H
