// The trace's file, one implementation per platform (sink_posix.cpp, sink_win32.cpp). Called
// under the trace's lock only.
#ifndef TAVRIN_TRACE_SINK_H
#define TAVRIN_TRACE_SINK_H

#include <cstddef>

namespace tavrin::trace {

// Opens, once, the file that the process's environment variable names ("-": standard error);
// false when it is unset or empty, or the file cannot be opened. A FIFO without a reader opens
// no trace, rather than wait for one.
bool OpenSinkNamedBy(const char* variable);
// The longest line that leaves in one piece (a pipe's atomic write); longer ones are cut.
size_t SinkLineLimit();
// Writes one line without ever blocking or raising a signal in the host; false when the line
// was dropped (the reader is behind, gone, or the file failed).
bool WriteSink(const char* text, size_t length);

}  // namespace tavrin::trace

#endif  // TAVRIN_TRACE_SINK_H
