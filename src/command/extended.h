// The exchanges of the extended interface, made on Exchange and the typed commands: a setting
// with its refusal, a raw exchange that hands over what arrived, a query that tells "no value",
// and the probe of a port.
#ifndef TAVRIN_EXTENDED_H
#define TAVRIN_EXTENDED_H

#include <cstddef>
#include <cstdint>

namespace tavrin::command {

int32_t ExchangeText(int32_t index, const char* text, char* reply, int32_t replySize,
                     char* refusal);
int32_t QueryWord(int32_t index, const char* word, int32_t* value);
int32_t ProbePort(const char* name, int32_t baudRate, int32_t timeoutMs, int32_t* index, char* id,
                  char* words);

// A setting line: its text up to the first carriage return holds "=" and no "?".
bool IsSettingLine(const char* text, size_t length);
// What a setting's answer (its reply after the echo) holds before the prompt, blanks trimmed,
// into out (size bytes with the zero, cut to fit). Returns its length before the cut: 0 when
// the instrument took the value. Exposed for tests and fuzzing.
size_t ScanRefusal(const char* answer, char* out, size_t size);

}  // namespace tavrin::command

#endif  // TAVRIN_EXTENDED_H
