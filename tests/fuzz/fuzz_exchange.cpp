// The exchange fed arbitrary instrument output in arbitrary pieces, with time passing between
// them. The outcome and the reply are checked against a model of the documented behaviour, and
// beyond it: the result code is one of the documented ones, the reply is terminated within its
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
  // The port has shown an echo before: text before this command's echo is left over.
  bool framed = false;
  size_t smallSize = 1;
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
  return s;
}

struct Expected {
  int32_t code;
  bool either = false;  // data landed in the last millisecond of the time-out: 0/234 or 235
  std::string reply;
};

bool MayStartEcho(const std::string& text, size_t at) {
  if (at == 0) return true;
  char c = text[at - 1];
  return c == ' ' || (c >= '\t' && c <= '\r') || c == '>' || c == '<';
}

// The documented behaviour: the reply is collected poll by poll until a prompt, the marker
// (also split across polls), a failed read or the time-out. On a framed port only what follows
// the command's echo (at the start of a line) counts, and the reply begins at the echo.
Expected Model(const Script& s, const std::string& echo) {
  const int64_t timeoutMs =
      static_cast<int64_t>(s.timeoutSeconds == 0 ? 3 : s.timeoutSeconds) * 1000;
  std::string kept;  // what the port's buffer holds, left-over text included
  std::string body;  // everything after the echo, kept or not
  bool started = !s.framed;
  size_t start = 0;
  int64_t t = 0;
  bool late = false;
  size_t e = 0;
  const std::vector<fake::Event>& ev = s.events;
  for (;;) {
    if (e == ev.size()) return {TAVRIN_EXCHANGE_TIMEOUT, late, {}};
    const fake::Event& event = ev[e];
    if (event.kind == fake::Event::kData) {
      for (size_t at = 0; at < event.bytes.size(); at += kPoll) {
        std::string poll = event.bytes.substr(at, kPoll);
        // Text past a zero byte is not taken from its poll (tests/unit pins this down).
        poll = poll.substr(0, poll.find('\0'));
        if (!started && kept.size() + poll.size() > kMaxReply) {
          kept = kept.substr(kept.size() - std::min(kept.size(), echo.size() - 1));
        }
        const size_t old = kept.size();
        kept += poll.substr(0, kMaxReply - std::min(kMaxReply, kept.size()));
        std::string fresh = poll;
        if (!started) {
          size_t p = old >= echo.size() - 1 ? old - (echo.size() - 1) : 0;
          while ((p = kept.find(echo, p)) != std::string::npos && !MayStartEcho(kept, p)) ++p;
          if (p != std::string::npos) {
            started = true;
            start = p;
            fresh = poll.substr(p + echo.size() - old);
          } else {
            fresh.clear();
          }
        }
        // Only where the new poll can complete the marker; searching it all is quadratic.
        size_t from = body.size() < 14 ? 0 : body.size() - 14;
        body += fresh;
        if (started && body.find("CMD_NOT_DEFINED", from) != std::string::npos)
          return {TAVRIN_EXCHANGE_NOT_DEFINED, late, {}};
        if (started && fresh.find_first_of("<>") != std::string::npos)
          return {TAVRIN_EXCHANGE_OK, late, kept.substr(start)};
        if (t > timeoutMs) return {TAVRIN_EXCHANGE_TIMEOUT, false, {}};
      }
      ++e;
      continue;
    }
    if (event.kind == fake::Event::kFail) return {TAVRIN_EXCHANGE_READ_FAILED, false, {}};
    int64_t gaps = 0;
    while (e < ev.size() && ev[e].kind == fake::Event::kGap) gaps += ev[e++].ms;
    int64_t wait = timeoutMs - t + 1;
    if (wait <= 0 || gaps > wait) return {TAVRIN_EXCHANGE_TIMEOUT, false, {}};
    t += gaps;
    // Within the last millisecond the outcome may go either way.
    late = t > timeoutMs;
    if (e < ev.size() && ev[e].kind == fake::Event::kFail) {
      return {TAVRIN_EXCHANGE_READ_FAILED, late, {}};
    }
  }
}

// A port of its own for every exchange: whether it has shown an echo is part of the input.
int32_t FreshPort(bool framed) {
  static int32_t index = -1;
  if (index >= 0) Close(index);
  index = Open("fuzz", 9600, 1);
  if (index < 0) Fail("Open", index);
  if (framed) {
    fake::ResetScript();
    fake::Get().events.push_back({fake::Event::kData, "freq?\r1\r> ", 0, 0});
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
        want.reply != reply.data()) {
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
          want.reply.substr(0, s.smallSize - 1) != small.data()) {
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
    // Blanks before the echo are the tail of an earlier prompt, not a reply of another command.
    const size_t echoAt = want.reply.find_first_not_of(" \t\n\v\f\r");
    if (typed == TAVRIN_OK && value != 0x5a5a5a5a &&
        (echoAt == std::string::npos || want.reply.compare(echoAt, 5, "freq?") != 0)) {
      Fail("a value was stored from a reply without the echo");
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
