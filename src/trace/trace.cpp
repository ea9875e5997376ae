#include "trace.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../port/platform.h"

namespace tavrin::trace {
namespace {

enum State : int { kUnknown, kOff, kOn };
std::atomic<int> state{kUnknown};
FILE* sink = nullptr;  // written only under the trace lock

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
  const char* path = std::getenv("TAVRIN_TRACE");
  if (path != nullptr && path[0] != '\0') {
    sink = std::strcmp(path, "-") == 0 ? stderr : std::fopen(path, "ab");
    // Unbuffered, so that each line leaves in one write and a crash loses none.
    if (sink != nullptr && sink != stderr) std::setvbuf(sink, nullptr, _IONBF, 0);
  }
  errno = savedErrno;
  state.store(sink != nullptr ? kOn : kOff, std::memory_order_release);
  return sink != nullptr;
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

void Emit(const char* text, size_t length) {
  int savedErrno = errno;
  TraceLock lock;
  std::fwrite(text, 1, length, sink);
  if (sink == stderr) std::fflush(sink);
  errno = savedErrno;
}

// The time and the port, common to every line.
void Begin(Line* line, const char* port) {
  line->Number(platform::NowMs());
  line->Text(" ");
  line->Name(port);
  line->Text(" ");
}

// Room for a line whose quoted parts hold `bytes` bytes; each byte may take four characters.
// Without memory for a long one the line is cut, not lost.
struct Storage {
  explicit Storage(size_t bytes) : capacity(kSmallLine) {
    if (bytes < (SIZE_MAX - 128) / 4 - kNameBound) capacity = 128 + 4 * (kNameBound + bytes);
    if (capacity > sizeof small) buffer = static_cast<char*>(std::malloc(capacity));
    if (buffer == nullptr) {
      buffer = small;
      capacity = sizeof small;
    }
  }
  ~Storage() {
    if (buffer != small) std::free(buffer);
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  char small[kSmallLine];
  size_t capacity;
  char* buffer = nullptr;
};

}  // namespace

bool Enabled() {
  int now = state.load(std::memory_order_acquire);
  if (now == kOff) return false;
  return now == kOn || Start();
}

void Exchange(const char* port, const char* sent, size_t sentLength, const char* reply,
              size_t replyLength, int32_t code, int64_t ms) {
  if (!Enabled()) return;
  Storage storage(sentLength + replyLength);
  Line line(storage.buffer, storage.capacity);
  Begin(&line, port);
  line.Text("exchange sent=");
  line.Quoted(sent != nullptr ? sent : "", sent != nullptr ? sentLength : 0);
  line.Text(" reply=");
  line.Quoted(reply != nullptr ? reply : "", reply != nullptr ? replyLength : 0);
  line.Text(" code=");
  line.Number(code);
  line.Text(" ms=");
  line.Number(ms);
  Emit(storage.buffer, line.Finish());
}

void Raw(const char* port, const char* what, const char* bytes, int32_t count, int32_t result) {
  if (!Enabled()) return;
  size_t length = bytes != nullptr && count > 0 ? static_cast<size_t>(count) : 0;
  Storage storage(length);
  Line line(storage.buffer, storage.capacity);
  Begin(&line, port);
  line.Text(what);
  line.Text(" bytes=");
  line.Quoted(bytes, length);
  line.Text(" result=");
  line.Number(result);
  Emit(storage.buffer, line.Finish());
}

void OpenResult(const char* port, int32_t result) {
  if (!Enabled()) return;
  char buffer[kSmallLine];
  Line line(buffer, sizeof buffer);
  Begin(&line, port);
  line.Text("open result=");
  line.Number(result);
  Emit(buffer, line.Finish());
}

void CloseResult(const char* port, int32_t index, int32_t result) {
  if (!Enabled()) return;
  char buffer[kSmallLine];
  Line line(buffer, sizeof buffer);
  Begin(&line, port);
  line.Text("close index=");
  line.Number(index);
  line.Text(" result=");
  line.Number(result);
  Emit(buffer, line.Finish());
}

}  // namespace tavrin::trace
