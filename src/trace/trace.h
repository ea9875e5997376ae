// The traffic trace: one line per event, appended to the file TAVRIN_TRACE names ("-" for
// standard error) at the first call. Off, each hook costs one load and one branch.
#ifndef TAVRIN_TRACE_H
#define TAVRIN_TRACE_H

#include <cstddef>
#include <cstdint>

namespace tavrin::trace {

// Reads TAVRIN_TRACE and opens the file at the first call, from whichever thread makes it.
bool Enabled();

// One trace line, made where the event ends (while a port is still held, so that its bytes are
// still there) and written by Emit once no port and no lock is held: a slow or stalled reader
// of the trace then holds up nothing else. A line that cannot leave at once is dropped and
// counted, and the count is written before the next line that can. With the trace off, every
// call is one test.
class Record {
 public:
  Record();
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  bool on() const { return on_; }

  // port may be null (the index named no port); it is then shown as "-". leftover is (the
  // start of) what came before the reply to this command and was not handed over;
  // leftoverTotal is how much came in all.
  void Exchange(const char* port, const char* sent, size_t sentLength, const char* reply,
                size_t replyLength, const char* leftover, size_t leftoverLength,
                size_t leftoverTotal, int32_t code, int64_t ms);
  void Raw(const char* port, const char* what, const char* bytes, int32_t count, int32_t result);
  void OpenResult(const char* port, int32_t result);
  // The call met the loss of the port's device (or of its connection).
  void Lost(const char* port, const char* call);
  // The port's device, lost before, was reached again after trying for ms.
  void Reconnected(const char* port, int64_t ms);
  // The check of a device reached again against the identification the port knows: verdict
  // "different" (with the id that answered) or "unconfirmed" (id null).
  void Identity(const char* port, const char* verdict, const char* id, const char* known);
  void CloseResult(const char* port, int32_t index, int32_t result);

  // Writes the line made, if any; a write that fails changes nothing else.
  void Emit();

 private:
  char* Reserve(size_t bytes);

  bool on_;
  char small_[1024];
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
  size_t length_ = 0;
};

}  // namespace tavrin::trace

#endif  // TAVRIN_TRACE_H
