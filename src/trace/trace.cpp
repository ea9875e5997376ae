#include "trace.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../port/platform.h"
#include "sink.h"

namespace tavrin::trace {
namespace {

enum State : int { kUnknown, kOff, kOn };
std::atomic<int> state{kUnknown};
// Lines that could not leave at once since the last one that did; under the trace lock.
uint64_t lost = 0;

class TraceLock {
 public:
  TraceLock() { platform::LockTrace(); }
  ~TraceLock() { platform::UnlockTrace(); }
  TraceLock(const TraceLock&) = delete;
  TraceLock& operator=(const TraceLock&) = delete;
};

bool Start() {
  TraceLock lock;
  int now = state.load(std::memory_order_acquire);
  if (now != kUnknown) return now == kOn;
  int savedErrno = errno;
  bool opened = OpenSinkNamedBy("TAVRIN_TRACE");
  errno = savedErrno;
  state.store(opened ? kOn : kOff, std::memory_order_release);
  return opened;
}

constexpr size_t kSmallLine = 1024;
constexpr size_t kNameBound = 80;  // longer names are refused by Open

// Builds one line; past its capacity the text is cut and marked, never overrun.
class Line {
 public:
  Line(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  void Text(const char* text) {
    for (; *text != '\0'; ++text) Put(*text);
  }
  void Number(int64_t value) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
    Text(digits);
  }
  // Port names are shown bare: only what would break the line's fields is escaped.
  void Name(const char* name) {
    if (name == nullptr || name[0] == '\0') {
      Put('-');
      return;
    }
    // A name Open refused may be longer than any port's, or not even end.
    for (size_t i = 0; i < kNameBound && name[i] != '\0'; ++i) {
      unsigned char c = static_cast<unsigned char>(name[i]);
      if (c <= 0x20 || c >= 0x7f)
        Hex(c);
      else
        Put(static_cast<char>(c));
    }
  }
  void Quoted(const char* bytes, size_t length) {
    Put('"');
    for (size_t i = 0; i < length; ++i) {
      unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c == '\r') {
        Put('\\');
        Put('r');
      } else if (c == '\n') {
        Put('\\');
        Put('n');
      } else if (c == '"' || c == '\\') {
        Put('\\');
        Put(static_cast<char>(c));
      } else if (c < 0x20 || c >= 0x7f) {
        Hex(c);
      } else {
        Put(static_cast<char>(c));
      }
    }
    Put('"');
  }
  // Ends the line; returns its length.
  size_t Finish() {
    static constexpr char kCut[] = "...";
    if (cut_) {
      length_ = capacity_ - sizeof kCut;  // room for the mark and the line end
      std::memcpy(buffer_ + length_, kCut, sizeof kCut - 1);
      length_ += sizeof kCut - 1;
    }
    buffer_[length_++] = '\n';
    return length_;
  }

 private:
  void Put(char c) {
    // One byte stays free for the line end.
    if (length_ + 1 < capacity_)
      buffer_[length_++] = c;
    else
      cut_ = true;
  }
  void Hex(unsigned char c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    Put('\\');
    Put('x');
    Put(kDigits[c >> 4]);
    Put(kDigits[c & 15]);
  }

  char* buffer_;
  size_t capacity_;
  size_t length_ = 0;
  bool cut_ = false;
};

// The time and the port, common to every line.
void Begin(Line* line, const char* port) {
  line->Number(platform::NowMs());
  line->Text(" ");
  line->Name(port);
  line->Text(" ");
}

}  // namespace

bool Enabled() {
  int now = state.load(std::memory_order_acquire);
  if (now == kOff) return false;
  return now == kOn || Start();
}

Record::Record() : on_(Enabled()) {}

Record::~Record() {
  if (buffer_ != small_) std::free(buffer_);
}

// Room for a line whose quoted parts hold `bytes` bytes; each byte may take four characters.
// Without memory for a long one the line is cut, not lost; nor is it longer than what the
// sink takes in one piece.
char* Record::Reserve(size_t bytes) {
  size_t capacity = SIZE_MAX;
  if (bytes < (SIZE_MAX - 128) / 4 - kNameBound) capacity = 128 + 4 * (kNameBound + bytes);
  size_t limit = SinkLineLimit();
  if (capacity > limit) capacity = limit;
  buffer_ = capacity > sizeof small_ ? static_cast<char*>(std::malloc(capacity)) : nullptr;
  capacity_ = capacity;
  if (buffer_ == nullptr) {
    buffer_ = small_;
    capacity_ = capacity < sizeof small_ ? capacity : sizeof small_;
  }
  return buffer_;
}

void Record::Exchange(const char* port, const char* sent, size_t sentLength, const char* reply,
                      size_t replyLength, const char* leftover, size_t leftoverLength,
                      size_t leftoverTotal, int32_t code, int64_t ms) {
  if (!on_) return;
  if (sent == nullptr) sentLength = 0;
  if (reply == nullptr) replyLength = 0;
  if (leftover == nullptr) leftoverLength = 0;
  char* buffer = Reserve(sentLength + replyLength + leftoverLength);
  Line line(buffer, capacity_);
  Begin(&line, port);
  line.Text("exchange sent=");
  line.Quoted(sent, sentLength);
  line.Text(" reply=");
  line.Quoted(reply, replyLength);
  line.Text(" code=");
  line.Number(code);
  line.Text(" ms=");
  line.Number(ms);
  if (leftoverTotal > 0) {
    line.Text(" leftover=");
    line.Quoted(leftover, leftoverLength);
    line.Text(" leftover_bytes=");
    line.Number(static_cast<int64_t>(leftoverTotal));
  }
  length_ = line.Finish();
}

void Record::Raw(const char* port, const char* what, const char* bytes, int32_t count,
                 int32_t result) {
  if (!on_) return;
  size_t length = bytes != nullptr && count > 0 ? static_cast<size_t>(count) : 0;
  char* buffer = Reserve(length);
  Line line(buffer, capacity_);
  Begin(&line, port);
  line.Text(what);
  line.Text(" bytes=");
  line.Quoted(bytes, length);
  line.Text(" result=");
  line.Number(result);
  length_ = line.Finish();
}

void Record::OpenResult(const char* port, int32_t result) {
  if (!on_) return;
  char* buffer = Reserve(0);
  Line line(buffer, capacity_);
  Begin(&line, port);
  line.Text("open result=");
  line.Number(result);
  length_ = line.Finish();
}

void Record::Lost(const char* port, const char* call) {
  if (!on_) return;
  char* buffer = Reserve(0);
  Line line(buffer, capacity_);
  Begin(&line, port);
  line.Text(call);
  line.Text(" lost");
  length_ = line.Finish();
}

void Record::Reconnected(const char* port, int64_t ms) {
  if (!on_) return;
  char* buffer = Reserve(0);
  Line line(buffer, capacity_);
  Begin(&line, port);
  line.Text("reconnected ms=");
  line.Number(ms);
  length_ = line.Finish();
}

void Record::Identity(const char* port, const char* verdict, const char* id, const char* known) {
  if (!on_) return;
  char* buffer = Reserve(0);
  Line line(buffer, capacity_);
  Begin(&line, port);
  line.Text("identity ");
  line.Text(verdict);
  if (id != nullptr) {
    line.Text(" id=");
    line.Quoted(id, std::strlen(id));
  }
  line.Text(" known=");
  line.Quoted(known, std::strlen(known));
  length_ = line.Finish();
}

void Record::CloseResult(const char* port, int32_t index, int32_t result) {
  if (!on_) return;
  char* buffer = Reserve(0);
  Line line(buffer, capacity_);
  Begin(&line, port);
  line.Text("close index=");
  line.Number(index);
  line.Text(" result=");
  line.Number(result);
  length_ = line.Finish();
}

void Record::Emit() {
  if (!on_ || length_ == 0) return;
  int savedErrno = errno;
  {
    TraceLock lock;
    if (lost > 0) {
      char note[kSmallLine];
      Line line(note, sizeof note);
      Begin(&line, nullptr);
      line.Text("trace lost=");
      line.Number(static_cast<int64_t>(lost));
      if (WriteSink(note, line.Finish())) lost = 0;
    }
    if (lost > 0 || !WriteSink(buffer_, length_)) ++lost;
  }
  length_ = 0;
  errno = savedErrno;
}

}  // namespace tavrin::trace
