// The exchange's contract as a property, on the fake device and its fake clock: an instrument
// model answers the lines the library writes, in order, each with its unit, and a seeded
// generator makes it do what real ones do: answer late (some past the time-out), lose lines,
// send floods, zero bytes and CR NUL, stop and start echoing; and the calls share prefixes and
// suffixes (freq=2 / freq=25000, freq? / refoutfreq?), repeat identical lines, leave half lines.
// The oracle is the model's own record (which unit answered which line, and when), never the
// library's framing:
//   (a) every OK reply is the reply to that very command line;
//   (b) no exchange waits out its time-out while its reply came in time;
//   (c) a few exchanges after the last fault, every exchange is served, and rightly;
// and where the header declares a sequence ambiguous, its declared rule instead.
//   tavrin-exchange-property [--seed S] [--sessions N] [--exchanges N] [--verbose]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "TavrinCommandLib.h"
#include "fake_device.h"

namespace {

constexpr int64_t kTimeoutMs = 1000;

// One line as the instrument received it, and its unit.
struct LineRecord {
  size_t exchange;    // whose text completed it
  std::string text;   // the whole line, an unterminated text written before it included
  bool lost = false;  // never answered
  bool echoed = false;
  bool framable = true;  // a unit that could be found (not glued to a flood before it)
  std::string unit;      // as it came, zero bytes and all
  std::string flood;     // what came right before it, with no prompt in it
  int64_t begins = 0;    // when its first byte arrives
  int64_t ends = 0;      // when its prompt arrives
};

struct ExchangeRecord {
  std::string text;
  bool get = false;  // a Get (the reply is checked); otherwise a Set
  int64_t written = 0;
  int64_t ended = 0;
  int32_t code = 0;
  std::string reply;
  std::vector<size_t> lines;  // the lines its text completed
  bool fault = false;         // the generator gave it a fault
};

// What the generator asks of the next line the instrument receives.
struct Fate {
  bool lost = false;
  int64_t delayMs = 2;
  size_t floodBytes = 0;
  bool glued = false;  // the flood ends right before the echo: no echo at a line start
  bool zeros = false;
  bool crNul = false;
  int pieces = 1;
  bool stray = false;  // a unit of the instrument's own (noise that prompts) comes first
};

class Instrument {
 public:
  explicit Instrument(std::vector<LineRecord>* lines) : lines_(lines) {}

  void SetEcho(bool on) { echo_ = on; }
  void SetLineFirst(const std::string& blanks) { lineFirst_ = blanks; }
  bool echo() const { return echo_; }
  void Next(const Fate& fate) { fate_ = fate; }
  size_t exchange = 0;

  void Receive(const std::string& bytes) {
    for (char c : bytes) {
      if (c != '\r') {
        pending_ += c;
        continue;
      }
      Answer(pending_);
      pending_.clear();
      fate_ = Fate{};
    }
  }

  int value(const std::string& word) { return values_[word]; }

 private:
  std::string Body(const std::string& line) {
    if (line.empty()) return "";
    size_t eq = line.find('=');
    if (line.back() == '?') {
      std::string word = line.substr(0, line.size() - 1);
      if (word == "input") return std::to_string(++reading_) + "\r";
      if (word == "refoutfreq") return std::to_string(values_["freq"] * 3) + "\r";
      if (word == "freq" || word == "phase") return std::to_string(values_[word]) + "\r";
    } else if (eq != std::string::npos) {
      std::string word = line.substr(0, eq);
      if (word == "freq" || word == "phase") {
        values_[word] = std::atoi(line.c_str() + eq + 1);
        return "";
      }
    }
    return "CMD_NOT_DEFINED\r";
  }

  void Answer(const std::string& line) {
    LineRecord record;
    record.exchange = exchange;
    record.text = line;
    record.lost = fate_.lost;
    record.echoed = echo_;
    // A lost line never reached the instrument: it takes no effect either.
    if (fate_.lost) {
      lines_->push_back(record);
      return;
    }
    std::string body = Body(line);
    // Some instruments start each unit on a line of its own.
    std::string unit = lineFirst_ + (echo_ ? line + "\r" : "") + body + "> ";
    if (fate_.crNul) {
      std::string withNul;
      for (char c : unit) {
        withNul += c;
        if (c == '\r') withNul += '\0';
      }
      unit = withNul;
    }
    if (fate_.zeros) unit.insert(unit.size() / 2, 1, '\0');
    std::string flood;
    if (fate_.floodBytes > 0) {
      for (size_t i = 0; i < fate_.floodBytes; ++i) flood += static_cast<char>('a' + i % 26);
      if (!fate_.glued) flood += "\r\n";
      record.framable = !fate_.glued || !echo_;
    }
    record.unit = unit;
    record.flood = flood;
    fake::Device& d = fake::Get();
    int64_t at = d.clockMs + fate_.delayMs;
    if (at < lastEnd_) at = lastEnd_;
    // Noise that prompts, of no line's, only from an instrument that echoes (one that does not
    // cannot be counted past it).
    const std::string before = (fate_.stray && echo_ ? "noise\r> " : "") + flood;
    const std::string text = before + unit;
    size_t piece = text.size() / static_cast<size_t>(fate_.pieces) + 1;
    for (size_t from = 0; from < text.size(); from += piece) {
      int64_t queueEnd = fake::QueueEndMs();
      if (at > queueEnd) d.events.push_back({fake::Event::kGap, std::string(), 0, at - queueEnd});
      d.events.push_back({fake::Event::kData, text.substr(from, piece), 0, 0});
      if (from <= before.size() && before.size() < from + piece) record.begins = at;
      at += 1;
    }
    record.ends = at - 1;
    lastEnd_ = at;
    lines_->push_back(record);
  }

  std::vector<LineRecord>* lines_;
  std::map<std::string, int> values_{{"freq", 100}, {"phase", 7}};
  int reading_ = 0;
  std::string pending_;
  std::string lineFirst_;
  bool echo_ = true;
  Fate fate_;
  int64_t lastEnd_ = 0;
};

std::string Shown(const std::string& text, size_t most = 60) {
  std::string out;
  for (size_t i = 0; i < text.size() && i < most; ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return text.size() > most ? out + "..." : out;
}

std::string WithoutZeros(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\0') out += c;
  }
  return out;
}

struct Session {
  std::vector<ExchangeRecord> exchanges;
  std::vector<LineRecord> lines;
  std::vector<std::string> failures;
  size_t checked = 0, declared = 0;
};

// Units as Get hands them over: blanks before them and zero bytes left out; the last blank may
// have come after the exchange ended. Counted without echo, a flood that never prompted is the
// start of the unit after it.
bool IsReplyOf(const std::string& reply, const std::vector<const LineRecord*>& units,
               bool withFlood = false, bool framableOnly = false) {
  // A line lost among them has no unit in the reply; nor, framed by echo, one whose echo came
  // glued to text before it.
  std::string text;
  bool any = false;
  for (const LineRecord* line : units) {
    if (line->lost || (framableOnly && !line->framable)) continue;
    any = true;
    text += (withFlood && text.empty() ? line->flood : std::string()) + line->unit;
  }
  text = WithoutZeros(text);
  text.erase(0, text.find_first_not_of(" \t\n\v\f\r"));
  return any && (reply == text || reply + " " == text);
}

bool IsReplyOf(const std::string& reply, const LineRecord& line, bool withFlood = false) {
  return IsReplyOf(reply, std::vector<const LineRecord*>{&line}, withFlood);
}

void Run(Session* s, uint32_t seed, size_t count) {
  std::mt19937 random(seed);
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  fake::ResetScript();
  Instrument instrument(&s->lines);
  if (chance(20)) instrument.SetLineFirst(chance(50) ? "\r\n" : " ");
  fake::Get().onWrite = [&](const std::string& bytes) { instrument.Receive(bytes); };
  int32_t index = Open("property", 9600, 1);
  if (index < 0) {
    s->failures.push_back("Open failed");
    return;
  }
  static const char* const kCommands[] = {"freq?\r",       "phase?\r", "input?\r",
                                          "refoutfreq?\r", "freq=2\r", "freq=25000\r",
                                          "phase=3\r",     "bogus?\r", "\rphase?\r"};
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
  bool faults = true;
  size_t stretch = 0;
  int echoing = 0;  // exchanges in a row with the instrument echoing
  std::string repeated;
  for (size_t n = 0; n < count; ++n) {
    // Stretches of faults, then calm ones, so that being back in step can be seen.
    if (stretch == 0) {
      faults = !faults;
      stretch = 4 + random() % 12;
      repeated = chance(30) ? kCommands[random() % 3] : "";
    }
    --stretch;
    echoing = instrument.echo() ? echoing + 1 : 0;
    ExchangeRecord e;
    Fate fate;
    if (faults) {
      if (chance(25)) fate.delayMs = kTimeoutMs + 100 + static_cast<int64_t>(random() % 1500);
      if (chance(8)) fate.lost = true;
      if (chance(10)) fate.floodBytes = 1 + random() % 20000;
      if (chance(3)) fate.glued = true;
      fate.zeros = chance(10);
      fate.crNul = chance(10);
      fate.pieces = 1 + static_cast<int>(random() % 4);
      const bool toggle = chance(6);
      if (toggle) instrument.SetEcho(!instrument.echo());
      e.fault = toggle || fate.lost || fate.delayMs > kTimeoutMs || fate.floodBytes > 0 ||
                fate.zeros || fate.crNul || fate.pieces > 1;
    } else if (!instrument.echo() && chance(30)) {
      instrument.SetEcho(true);
      e.fault = true;
    } else {
      // Noise of its own from an instrument that has echoed a while, when nothing is late: the
      // library frames by echo and passes it over.
      fate.stray = echoing >= 3 && chance(5);
    }
    e.text = !repeated.empty() && chance(70) ? repeated : kCommands[random() % 9];
    if (faults && chance(4)) {
      // A half line: the library's own, completed by the next text.
      e.text = "phase=9";
      e.fault = true;
    }
    e.get = chance(70);
    instrument.Next(fate);
    instrument.exchange = s->exchanges.size();
    const size_t linesBefore = s->lines.size();
    e.written = fake::Get().clockMs;
    strcpy(reply.data(), "<none>");
    e.code = e.get ? Get(index, e.text.c_str(), reply.data()) : Set(index, e.text.c_str());
    e.ended = fake::Get().clockMs;
    if (e.code == TAVRIN_EXCHANGE_OK && e.get) e.reply = reply.data();
    for (size_t k = linesBefore; k < s->lines.size(); ++k) e.lines.push_back(k);
    s->exchanges.push_back(e);
  }
  Close(index);
}

// Whether the library may still frame by echo at exchange n, after the instrument stopped
// echoing: the header's rule is an exchange that times out after two units without echo have
// come since the last one with an echo.
bool SwitchPending(const Session& s, size_t n) {
  int plain = 0;
  bool framing = false;
  size_t next = 0;  // lines in the order their units come
  std::vector<const LineRecord*> byArrival;
  for (const LineRecord& line : s.lines) {
    if (!line.lost) byArrival.push_back(&line);
  }
  for (size_t k = 0; k < n; ++k) {
    const ExchangeRecord& e = s.exchanges[k];
    for (; next < byArrival.size() && byArrival[next]->begins <= e.ended; ++next) {
      if (byArrival[next]->echoed) {
        framing = true;
        plain = 0;
      } else if (!byArrival[next]->text.empty()) {  // an empty line's prompt is its own
        ++plain;
      }
    }
    if (framing && e.code == TAVRIN_EXCHANGE_TIMEOUT && plain >= 2) {
      framing = false;
      plain = 0;
    }
  }
  return framing;
}

void Check(Session* s) {
  auto fail = [&](size_t n, const std::string& what) {
    const ExchangeRecord& e = s->exchanges[n];
    s->failures.push_back("exchange " + std::to_string(n) + " (" + Shown(e.text) + ", code " +
                          std::to_string(e.code) + "): " + what);
  };
  size_t lastFault = 0;
  int64_t settled = 0;  // every unit of before has come by then
  size_t inStep = 0;    // the last exchange served rightly with all of before come
  std::vector<size_t> stale;
  for (size_t n = 0; n < s->exchanges.size(); ++n) {
    const ExchangeRecord& e = s->exchanges[n];
    if (e.fault) lastFault = n;
    const LineRecord* own = nullptr;
    for (size_t li : e.lines) {
      if (!s->lines[li].text.empty()) own = &s->lines[li];
    }
    // A line the library expects a unit for: the text's last line that asks something.
    if (own == nullptr) {
      for (size_t li : e.lines) own = &s->lines[li];
    }
    const bool counting = own != nullptr && !own->echoed;
    // A text of several lines: its reply is the units of its lines that ask something, from the
    // first to the last; counted, the empty ones between them too.
    std::vector<const LineRecord*> units;
    for (size_t li : e.lines) {
      const LineRecord& line = s->lines[li];
      if (!line.text.empty() || (counting && !units.empty())) units.push_back(&line);
    }
    while (!units.empty() && units.back()->text.empty()) units.pop_back();
    // Counted without echo, after a time-out (a late or lost line) since the library was last
    // known in step: declared unprotected.
    bool declaredCounting = false;
    {
      bool timedOut = false, plain = counting;
      for (size_t k = inStep + 1; k <= n; ++k) {
        for (size_t li : s->exchanges[k].lines) {
          const LineRecord& line = s->lines[li];
          if (&line == own) break;  // its own lines before the one it waits for count too
          timedOut |= line.lost || line.ends > s->exchanges[k].ended;
          plain |= !line.echoed;
        }
      }
      declaredCounting = timedOut && plain;
    }
    // Identical lines with fewer units than lines (a line lost, or answered without echo while
    // the library framed by echo) among the lines it may still owe (16): the unit of this one
    // may go to an earlier one (declared).
    bool owedTwin = false;
    bool runTwin = false;
    if (own != nullptr) {
      bool lostLike = false;
      for (size_t li = e.lines.front(), seen = 0; li-- > 0 && seen < 16; ++seen) {
        const LineRecord& before = s->lines[li];
        lostLike |= before.lost || !before.echoed || !before.framable;
        if (!before.text.empty() && before.text == own->text) owedTwin = true;
      }
      owedTwin &= lostLike;
      // A run of identical lines ending with this one, the earlier ones still owed at its write.
      for (size_t li = e.lines.front(); li-- > 0;) {
        const LineRecord& before = s->lines[li];
        if (before.text.empty()) continue;
        if (before.text != own->text) break;
        // (A unit without echo is none to a library that frames by echo.)
        if (before.lost || before.ends >= e.written || !before.framable ||
            (!before.echoed && own->echoed)) {
          runTwin = true;
        }
      }
    }
    // (a) An OK reply is its own command's reply, or one the declared rules allow.
    if (e.code == TAVRIN_EXCHANGE_OK && e.get) {
      ++s->checked;
      // Counted, or with text glued to its echo, a unit is all that came before its prompt.
      const bool glued = own != nullptr && !own->framable;
      if (IsReplyOf(e.reply, units) || IsReplyOf(e.reply, units, false, true) ||
          ((counting || glued) && IsReplyOf(e.reply, units, true))) {
      } else {
        // Counted after a time-out, any reply of before may be taken (declared).
        bool allowed = declaredCounting;
        for (size_t li = 0; li < s->lines.size() && !allowed; ++li) {
          const LineRecord& other = s->lines[li];
          if (!IsReplyOf(e.reply, other) && !IsReplyOf(e.reply, other, true)) continue;
          // A run of identical lines: the first unit after the write, of an earlier one.
          allowed |=
              own != nullptr && other.text == own->text && other.begins >= e.written && runTwin;
        }
        if (!allowed) fail(n, "an OK reply that is not its command's: " + Shown(e.reply));
        ++s->declared;
      }
    }
    // (b) A reply that came in time is found.
    const bool textWithLine = e.text.find('\r') != std::string::npos;
    if (own != nullptr && textWithLine && !own->lost && own->framable &&
        own->ends + 5 <= e.written + kTimeoutMs && e.code == TAVRIN_EXCHANGE_TIMEOUT) {
      const bool switching = counting && SwitchPending(*s, n);
      if (!owedTwin && !declaredCounting && !switching) {
        fail(n, "timed out though its reply came in time");
      } else {
        ++s->declared;
      }
    }
    // (c) Back in step: a calm exchange well after the last fault, once all of before came
    // (counted without echo, a lost line takes two exchanges more to be seen for lost).
    if (n >= lastFault + (counting ? 5 : 3) && e.written > settled && own != nullptr &&
        textWithLine && !owedTwin && !declaredCounting && !own->lost && own->framable) {
      const bool marker = own->unit.find("CMD_NOT_DEFINED") != std::string::npos;
      const int32_t want = marker ? TAVRIN_EXCHANGE_NOT_DEFINED : TAVRIN_EXCHANGE_OK;
      if (e.code != want) fail(n, "not in step: code " + std::to_string(e.code));
      if (e.get && e.code == TAVRIN_EXCHANGE_OK && !IsReplyOf(e.reply, units) &&
          !(counting && IsReplyOf(e.reply, units, true))) {
        fail(n, "not in step: " + Shown(e.reply));
      }
    }
    // Lines the library may still take for owed: those that got no unit it could see. One is
    // no longer owed once the unit of a later line of another text was taken for that line's.
    // (After a run of identical lines, the library keeps the last one owed: not in step yet.)
    for (size_t li : e.lines) {
      const LineRecord& line = s->lines[li];
      if (line.lost || !line.echoed || !line.framable) stale.push_back(li);
    }
    if (e.code == TAVRIN_EXCHANGE_OK && e.get && own != nullptr && own->echoed &&
        IsReplyOf(e.reply, units)) {
      std::vector<size_t> still;
      for (size_t li : stale) {
        if (li >= e.lines.front() || s->lines[li].text == own->text) still.push_back(li);
      }
      stale.swap(still);
      if (e.written > settled && !runTwin && stale.empty()) inStep = n;
    }
    for (size_t li : e.lines) {
      if (!s->lines[li].lost && s->lines[li].ends > settled) settled = s->lines[li].ends;
    }
  }
}

bool ParseCount(const char* text, unsigned long* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

// The whole history of a session, for a failure's reader.
void Dump(const Session& s) {
  size_t li = 0;
  for (size_t n = 0; n < s.exchanges.size(); ++n) {
    const ExchangeRecord& e = s.exchanges[n];
    std::printf("%4zu %s %-14s w=%lld e=%lld code=%d%s reply=%s\n", n, e.get ? "Get" : "Set",
                Shown(e.text).c_str(), static_cast<long long>(e.written),
                static_cast<long long>(e.ended), e.code, e.fault ? " fault" : "",
                Shown(e.reply).c_str());
    for (; li < s.lines.size() && s.lines[li].exchange <= n; ++li) {
      const LineRecord& l = s.lines[li];
      std::printf("       line %zu %s%s%s b=%lld e=%lld unit=%s\n", li, Shown(l.text).c_str(),
                  l.lost ? " lost" : "", l.echoed ? " echo" : "", static_cast<long long>(l.begins),
                  static_cast<long long>(l.ends), Shown(l.unit).c_str());
    }
  }
}

int main(int argc, char** argv) {
  unsigned long seed = 1, sessions = 20, exchanges = 300;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    unsigned long* target = nullptr;
    if (std::strcmp(argv[i], "--seed") == 0) target = &seed;
    if (std::strcmp(argv[i], "--sessions") == 0) target = &sessions;
    if (std::strcmp(argv[i], "--exchanges") == 0) target = &exchanges;
    if (std::strcmp(argv[i], "--verbose") == 0) {
      verbose = true;
      continue;
    }
    if (target == nullptr || i + 1 >= argc || !ParseCount(argv[++i], target)) {
      std::fprintf(stderr,
                   "usage: tavrin-exchange-property [--seed S] [--sessions N] [--exchanges N]\n");
      return 2;
    }
  }
  size_t failed = 0, checked = 0, declared = 0, total = 0;
  for (unsigned long k = 0; k < sessions; ++k) {
    Session s;
    Run(&s, static_cast<uint32_t>(seed + k), exchanges);
    Check(&s);
    total += s.exchanges.size();
    checked += s.checked;
    declared += s.declared;
    if (!s.failures.empty()) {
      ++failed;
      std::printf("seed %lu:\n", seed + k);
      for (size_t i = 0; i < s.failures.size() && (verbose || i < 5); ++i) {
        std::printf("  %s\n", s.failures[i].c_str());
      }
      if (verbose) Dump(s);
    }
  }
  std::printf(
      "sessions %lu from seed %lu, %zu exchanges, %zu OK replies checked, %zu under a "
      "declared rule\n",
      sessions, seed, total, checked, declared);
  std::printf("exchange property: %s\n", failed == 0 ? "passed" : "FAILED");
  return failed == 0 ? 0 : 1;
}
