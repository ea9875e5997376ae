// The traffic trace: one line per event, appended to the file TAVRIN_TRACE names ("-" for
// standard error) at the first call. Off, each hook costs one load and one branch.
#ifndef TAVRIN_TRACE_H
#define TAVRIN_TRACE_H

#include <cstddef>
#include <cstdint>

namespace tavrin::trace {

// Reads TAVRIN_TRACE and opens the file at the first call, from whichever thread makes it.
bool Enabled();

// The hooks write nothing when the trace is off; a write that fails changes nothing else.
// port may be null (the index named no port); it is then shown as "-".
void Exchange(const char* port, const char* sent, size_t sentLength, const char* reply,
              size_t replyLength, int32_t code, int64_t ms);
void Raw(const char* port, const char* what, const char* bytes, int32_t count, int32_t result);
void OpenResult(const char* port, int32_t result);
void CloseResult(const char* port, int32_t index, int32_t result);

}  // namespace tavrin::trace

#endif  // TAVRIN_TRACE_H
