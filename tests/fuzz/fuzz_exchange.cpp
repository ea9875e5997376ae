// The exchange fed arbitrary instrument output in arbitrary pieces, with time passing between
// them, and perhaps some of it queued before the write. The outcome and the reply are checked
// against a model of the documented behaviour (a framer of its own, byte by byte), and beyond
// it: the result code is one of the documented ones, the reply is terminated within its
// buffer and at most 1,048,575 characters, a failed exchange leaves the caller's buffer alone,
// and each typed command's code follows from the exchange's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TavrinCommandLib.h"
#include "command/transaction.h"
#include "fake_device.h"

namespace {

constexpr size_t kMaxReply = TAVRIN_REPLY_BUFFER_SIZE - 1;
constexpr size_t kPoll = 20480;
// Filler per input: just past the reply cap, which is what it is for; more only slows runs.
constexpr size_t kMaxFill = (1u << 20) + (64u << 10);

const char* const kTokens[] = {"> ",          "<",    "CMD_NOT_DEFINED", "CMD_",
                               "NOT_DEFINED", "\r",   "freq?\r",         "freq?\r100\r",
                               "id?\r",       "\r> ", "-2147483648",     "2147483648",
                               " \t",         "\0",   "CMD_NOT_DEFINE"};

[[noreturn]] void Fail(const char* what, long a = 0, long b = 0) {
  std::fprintf(stderr, "fuzz_exchange: %s (%ld, %ld)\n", what, a, b);
  std::abort();
}

struct Script {
  int32_t timeoutSeconds = 1;
  bool failWrite = false;
  int mode = 0;
  // The port has shown an echo before: units are framed by it, not counted.
  bool framed = false;
  // What the first data holds was queued before the write: it is never the reply.
  bool queueFirst = false;
  size_t smallSize = 1;
  std::string queued;
  std::vector<fake::Event> events;
};

Script Parse(const uint8_t* data, size_t size) {
  static const int32_t kTimeouts[] = {1, 0, -1, 2};
  Script s;
  size_t i = 0;
  uint8_t config = size > i ? data[i++] : 0;
  s.timeoutSeconds = kTimeouts[config & 3];
  s.failWrite = (config & 4) != 0;
  s.mode = (config >> 3) % 6;
  s.framed = ((config >> 3) / 6) % 2 == 1;
  s.queueFirst = ((config >> 3) / 12) % 2 == 1;
  s.smallSize = 1 + (size > i ? data[i++] : 0);
  size_t filled = 0;
  auto addData = [&](std::string bytes) {
    if (bytes.empty()) return;
    if (!s.events.empty() && s.events.back().kind == fake::Event::kData) {
      s.events.back().bytes += bytes;
    } else {
      s.events.push_back({fake::Event::kData, std::move(bytes), 0, 0});
    }
  };
  while (i < size) {
    uint8_t op = data[i++];
    if (op < 0xE0) {
      size_t n = op + 1u;
      if (n > size - i) n = size - i;
      addData(std::string(reinterpret_cast<const char*>(data + i), n));
      i += n;
    } else if (op < 0xF0) {
      int64_t ms = (static_cast<int64_t>(op & 0x0F) << 8) | (i < size ? data[i++] : 0);
      ms = ms * 2;  // 0 .. 8190 ms: either side of every time-out
      s.events.push_back({fake::Event::kGap, std::string(), 0, ms});
    } else if (op < 0xF8) {
      size_t kib = (op & 7) * 256u + (i < size ? data[i++] : 0);
      char fill = i < size ? static_cast<char>(data[i++]) : 'x';
      size_t n = kib * 1024;
      if (n > kMaxFill - filled) n = kMaxFill - filled;
      filled += n;
      addData(std::string(n, fill));
    } else if (op == 0xF8) {
      s.events.push_back({fake::Event::kFail, std::string(), 0, 0});
    } else {
      const char* t = kTokens[(i < size ? data[i++] : 0) % (sizeof kTokens / sizeof *kTokens)];
      addData(*t == '\0' ? std::string(1, '\0') : std::string(t));
    }
  }
  if (s.queueFirst && !s.events.empty() && s.events.front().kind == fake::Event::kData) {
    s.queued = std::move(s.events.front().bytes);
    s.events.erase(s.events.begin());
  }
  return s;
}

struct Expected {
  int32_t code;
  bool either = false;  // data landed in the last millisecond of the time-out: 0/234 or 235
  std::string reply;    // as kept: zero bytes in it, its first line's left out
};

// The documented framing of one exchange, on a port that owes nothing: the stream, byte by
// byte, cut into units (blanks between them; a first line that ends at a line end, or at a
// prompt that is no part of the echo, or past the longest echo; the rest up to a prompt and
// the blank after it). The reply is the first unit that began after the write and either has
// the command's whole line as its first line, or (on a port that counts, without echo) any
// first line. Inside a unit that is nobody's, a line that is the command's echo begins a new
// unit once the command has been written; inside a unit counted as the reply, its echo begins
// the reply anew. Zero bytes are no text.
class Framer {
 public:
  Framer(const std::string& echo, bool framed) : echo_(echo), counting_(!framed) {}

  // One byte that arrived; true once the reply has ended.
  bool Byte(char c, bool written) {
    written_ = written;
    switch (phase_) {
      case kBetween:
        if (c == '\0' || c == ' ' || (c >= '\t' && c <= '\r')) return false;
        phase_ = kFirst;
        inBody_ = false;
        mine_ = false;
        before_ = !written;
        first_.clear();
        return First(c);
      case kFirst:
        return First(c);
      case kBody:
        return Body(c);
    }
    return false;
  }

  // At the time-out: counted, a first line still coming is the reply's, marker and all.
  bool MarkerInPendingFirstLine() const {
    return phase_ == kFirst && !inBody_ && counting_ && !before_ && written_ &&
           first_.find(kMarker) != std::string::npos;
  }
  bool marker() const { return marker_; }
  const std::string& reply() const { return reply_; }

 private:
  enum Phase { kBetween, kFirst, kBody };
  static constexpr const char* kMarker = "CMD_NOT_DEFINED";
  static constexpr size_t kLongestEcho = 2 * TAVRIN_MAX_COMMAND_LENGTH;

  bool First(char c) {
    if (c == '\0') return false;
    // Inside a unit, blanks may come before an echo, as before a unit's first line.
    if (inBody_ && first_.empty() && (c == ' ' || c == '\t') && lead_.size() < 16) {
      lead_ += c;
      return false;
    }
    const bool prompt = c == '>' || c == '<';
    const bool ended = c == '\r' || c == '\n';
    // A prompt inside the command's own line is part of its echo (once it has been written).
    const bool inEcho = written_ && first_.size() < echo_.size() &&
                        echo_.compare(0, first_.size(), first_) == 0 && echo_[first_.size()] == c;
    if (!ended && (!prompt || inEcho) && first_.size() < kLongestEcho) {
      first_ += c;
      return false;
    }
    const bool isEcho = ended && written_ && first_ == echo_;
    if (!inBody_) {
      StartUnit(isEcho && !before_);
    } else if (!mine_ && isEcho) {
      before_ = false;
      StartUnit(true);
    } else if (mine_ && isEcho) {
      // Counted, the reply's own echo inside it: the reply begins there.
      reply_.clear();
      scanned_.clear();
      marker_ = false;
      byEcho_ = true;
      counting_ = false;
      Keep(first_);
    } else {
      Keep(lead_ + first_);
      if (mine_) Scan(lead_ + first_);
    }
    inBody_ = false;
    lineStart_ = false;
    phase_ = kBody;
    return Body(c);
  }

  // The unit whose first line (first_) was just read.
  void StartUnit(bool isEcho) {
    if (isEcho) counting_ = false;
    mine_ = !before_ && written_ && (isEcho || counting_) && !taken_;
    if (mine_) taken_ = true;
    byEcho_ = isEcho;
    Keep(first_);
    if (mine_ && !byEcho_) Scan(first_);
  }

  bool Body(char c) {
    // Inside a unit nobody owns, or one counted as the reply, each line may be the echo.
    const bool watching = (!mine_ && written_ && !taken_) || (mine_ && !byEcho_);
    if (watching && lineStart_) {
      phase_ = kFirst;
      inBody_ = true;
      first_.clear();
      lead_.clear();
      return First(c);
    }
    if (c == '>' || c == '<') {
      Keep(std::string(1, c));
      phase_ = kBetween;
      lineStart_ = false;
      return mine_;
    }
    Keep(std::string(1, c));
    if (mine_) Scan(std::string(1, c));
    lineStart_ = c == '\r' || c == '\n';
    return false;
  }

  void Keep(const std::string& text) {
    if (mine_) reply_ += text;
  }
  void Scan(const std::string& text) {
    for (char c : text) {
      if (c == '\0') continue;
      scanned_ += c;
      if (scanned_.size() > 15) scanned_.erase(0, scanned_.size() - 15);
      if (scanned_ == kMarker) marker_ = true;
    }
  }

  std::string echo_;
  bool counting_;
  Phase phase_ = kBetween;
  bool written_ = false;
  bool inBody_ = false;
  bool lineStart_ = false;
  bool mine_ = false;
  bool byEcho_ = false;
  bool before_ = false;
  bool taken_ = false;
  bool marker_ = false;
  std::string first_;
  std::string lead_;
  std::string scanned_;
  std::string reply_;
};

Expected Model(const Script& s, const std::string& echo) {
  const int64_t timeoutMs =
      static_cast<int64_t>(s.timeoutSeconds == 0 ? 3 : s.timeoutSeconds) * 1000;
  Framer framer(echo, s.framed);
  for (char c : s.queued) framer.Byte(c, false);
  // A failed write owes nothing: no unit that comes is the reply, nor ends anything.
  const bool owed = !s.failWrite;
  auto finish = [&](int32_t code, bool either) {
    Expected e{code, either, {}};
    if (!owed) return e;
    if (code == TAVRIN_EXCHANGE_TIMEOUT && framer.MarkerInPendingFirstLine()) e.code = 234;
    if (framer.marker() && code != TAVRIN_EXCHANGE_OK) e.code = TAVRIN_EXCHANGE_NOT_DEFINED;
    return e;
  };
  int64_t t = 0;
  bool late = false;
  size_t e = 0;
  const std::vector<fake::Event>& ev = s.events;
  for (;;) {
    if (e == ev.size()) return finish(TAVRIN_EXCHANGE_TIMEOUT, late);
    const fake::Event& event = ev[e];
    if (event.kind == fake::Event::kData) {
      for (size_t at = 0; at < event.bytes.size(); at += kPoll) {
        std::string poll = event.bytes.substr(at, kPoll);
        for (size_t k = 0; k < poll.size(); ++k) {
          if (!owed || !framer.Byte(poll[k], true)) continue;
          // The blank right after the prompt, in the same read, is the reply's.
          Expected done{framer.marker() ? TAVRIN_EXCHANGE_NOT_DEFINED : TAVRIN_EXCHANGE_OK, late,
                        framer.reply()};
          if (k + 1 < poll.size() && poll[k + 1] == ' ') done.reply += ' ';
          if (done.reply.size() > kMaxReply) done.reply.resize(kMaxReply);
          return done;
        }
        if (t > timeoutMs) return finish(TAVRIN_EXCHANGE_TIMEOUT, false);
      }
      ++e;
      continue;
    }
    if (event.kind == fake::Event::kFail) return finish(TAVRIN_EXCHANGE_READ_FAILED, false);
    int64_t gaps = 0;
    while (e < ev.size() && ev[e].kind == fake::Event::kGap) gaps += ev[e++].ms;
    int64_t wait = timeoutMs - t + 1;
    if (wait <= 0 || gaps > wait) return finish(TAVRIN_EXCHANGE_TIMEOUT, false);
    t += gaps;
    // Within the last millisecond the outcome may go either way.
    late = t > timeoutMs;
    if (e < ev.size() && ev[e].kind == fake::Event::kFail) {
      return finish(TAVRIN_EXCHANGE_READ_FAILED, late);
    }
  }
}

// What Get hands over: the reply without its zero bytes.
std::string Handed(const std::string& kept) {
  std::string out;
  for (char c : kept) {
    if (c != '\0') out += c;
  }
  return out;
}

// A port of its own for every exchange: whether it has shown an echo is part of the input.
int32_t FreshPort(bool framed) {
  static int32_t index = -1;
  if (index >= 0) Close(index);
  index = Open("fuzz", 9600, 1);
  if (index < 0) Fail("Open", index);
  if (framed) {
    // Blanks before the echo (an adapter's line ends at power-up) still show it.
    fake::ResetScript();
    fake::Get().events.push_back({fake::Event::kData, "\r\n freq?\r1\r> ", 0, 0});
    if (Set(index, "freq?\r") != TAVRIN_EXCHANGE_OK) Fail("the port did not show its echo");
  }
  return index;
}

bool IsExchangeCode(int32_t code) {
  return code == 0 || (code >= TAVRIN_EXCHANGE_NOT_DEFINED && code <= TAVRIN_EXCHANGE_READ_FAILED);
}

void Load(const Script& s, int32_t index) {
  fake::ResetScript();
  fake::Device& d = fake::Get();
  d.queued = s.queued;
  d.events.assign(s.events.begin(), s.events.end());
  d.failWrite = s.failWrite;
  SetTimeout(index, s.timeoutSeconds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Script s = Parse(data, size);
  const char* command = s.mode == 4 ? "id?\r" : s.mode == 5 ? "phase=-7\r" : "freq?\r";
  const std::string echo(command, strlen(command) - 1);
  int32_t index = FreshPort(s.framed);
  Load(s, index);
  const Expected want = Model(s, echo);

  if (s.mode <= 1) {
    static std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
    memset(reply.data(), '\x7f', 64);
    reply[reply.size() - 1] = '\x7f';
    int32_t code = s.mode == 0 ? Get(index, command, reply.data()) : Set(index, command);
    if (!IsExchangeCode(code)) Fail("code outside the documented set", code);
    if (s.failWrite) {
      if (!fake::Get().written.empty()) Fail("bytes went out through a failed write");
    } else if (fake::Get().written != command) {
      Fail("the command was not sent exactly", static_cast<long>(fake::Get().written.size()));
    }
    if (s.mode == 0 && code == TAVRIN_EXCHANGE_OK) {
      const char* end = static_cast<const char*>(memchr(reply.data(), '\0', reply.size()));
      if (end == nullptr) Fail("reply not terminated within the buffer");
      if (static_cast<size_t>(end - reply.data()) > kMaxReply) Fail("reply too long");
    } else if (s.mode == 0) {
      for (int k = 0; k < 64; ++k) {
        if (reply[k] != '\x7f') Fail("a failed Get wrote into the reply", code, k);
      }
    }
    if (code != want.code && !(want.either && code == TAVRIN_EXCHANGE_TIMEOUT))
      Fail("code differs from the model", code, want.code);
    if (s.mode == 0 && code == TAVRIN_EXCHANGE_OK && want.code == TAVRIN_EXCHANGE_OK &&
        Handed(want.reply) != reply.data()) {
      Fail("reply differs from the model", static_cast<long>(strlen(reply.data())),
           static_cast<long>(want.reply.size()));
    }
    if (s.mode == 0 && code == TAVRIN_EXCHANGE_OK && reply[reply.size() - 1] != '\x7f' &&
        strlen(reply.data()) != kMaxReply) {
      Fail("bytes written past the reply's terminator");
    }
    return 0;
  }

  if (s.mode == 2) {
    // A buffer of exactly the given size, so any write past it is an address-sanitizer report.
    std::vector<char> small(s.smallSize, '\x7f');
    int32_t code = tavrin::command::Get(index, command, small.data(), small.size());
    if (!IsExchangeCode(code)) Fail("code outside the documented set", code);
    if (code == TAVRIN_EXCHANGE_OK) {
      if (memchr(small.data(), '\0', small.size()) == nullptr) Fail("small reply unterminated");
      if (want.code == TAVRIN_EXCHANGE_OK &&
          Handed(want.reply).substr(0, s.smallSize - 1) != small.data()) {
        Fail("small reply is not the reply cut short", static_cast<long>(s.smallSize));
      }
    }
    if (!(code == want.code || (want.either && code == TAVRIN_EXCHANGE_TIMEOUT)))
      Fail("code differs from the model", code, want.code);
    return 0;
  }

  // Typed commands: each exchange code maps to its typed code, and a failure stores nothing.
  int32_t exchange = Set(index, command);
  index = FreshPort(s.framed);
  Load(s, index);
  int32_t typed = 0;
  if (s.mode == 3) {
    int32_t value = 0x5a5a5a5a;
    typed = GetFrequency(index, &value);
    if (typed != TAVRIN_OK && value != 0x5a5a5a5a) Fail("a failed query stored a value");
    // A value only from the reply the model gives the command, which holds its word.
    if (typed == TAVRIN_OK && value != 0x5a5a5a5a &&
        (want.code != TAVRIN_EXCHANGE_OK || Handed(want.reply).compare(0, 5, "freq?") != 0)) {
      Fail("a value was stored from a reply that is not the command's");
    }
  } else if (s.mode == 4) {
    std::vector<char> id(TAVRIN_ID_BUFFER_SIZE, '\x7f');
    typed = GetId(index, id.data());
    if (typed != TAVRIN_OK && id[0] != '\x7f') Fail("a failed GetId wrote its text");
    if (typed == TAVRIN_OK && id[0] != '\x7f' && memchr(id.data(), '\0', id.size()) == nullptr)
      Fail("id not terminated within 256 bytes");
  } else {
    int64_t before = fake::Get().clockMs;
    typed = SetPhase(index, -7);
    if (fake::Get().clockMs - before < 150) Fail("a setter did not wait 150 ms");
  }
  int32_t mapped = exchange == TAVRIN_EXCHANGE_OK ? TAVRIN_OK : exchange - 238;
  if (typed != mapped) Fail("typed code does not match the exchange", typed, exchange);
  return 0;
}
