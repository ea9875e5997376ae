// One function per instrument setting, built on the exchange.
#ifndef TAVRIN_TYPED_COMMANDS_H
#define TAVRIN_TYPED_COMMANDS_H

#include <cstddef>
#include <cstdint>

#include "TavrinCommandLibTables.h"

namespace tavrin::command {

constexpr int32_t kSettleMs = TAVRIN_SETTLE_MS;
constexpr size_t kIdMaxLength = 255;
// A command line of the typed commands: a word, "?" or "=" and a value, "\r" and the zero.
constexpr size_t kCommandSize = 32;

// Sends "<word>\r" and stores the value the reply holds, if it holds one; *found (when not
// null) tells whether it did.
int32_t QueryValue(int32_t index, const char* word, int32_t* destination, bool* found = nullptr);
// Sends "<word><value>\r", then waits kSettleMs whatever the outcome.
int32_t ApplyValue(int32_t index, const char* word, int32_t value);
int32_t GetId(int32_t index, char* text);
int32_t Restore(int32_t index);

// The reply scans, exposed for tests and fuzzing. Each returns true and stores its result
// only when the reply matches.
bool ScanValue(const char* reply, const char* word, int32_t* value);
bool ScanId(const char* reply, char* text);

}  // namespace tavrin::command

#endif  // TAVRIN_TYPED_COMMANDS_H
