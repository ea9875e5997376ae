/*
 * Lets a client steer a simulated instrument through lines of text on a serial-like line of its
 * own. Start opens that line and an event descriptor, then starts a thread on Run, which gathers
 * bytes into command lines, has ApplyControl carry out each one and writes back a one-line answer
 * before taking the next. Stop signals the event descriptor, which Run polls beside the line, and
 * joins the thread before it closes anything the thread uses.
 */
#include "control_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "control_text.h"

namespace tavrin {
namespace sim {

namespace {

// Takes digits alone, so a sign or a space is refused. The limit of ten characters, leading zeros
// included, keeps strtoll from overflowing before the value is compared with max. On failure *out
// is left as it was.
bool ParseCount(const std::string& word, long max, long* out) {
  if (word.empty() || word.size() > 10 || word.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long long v = std::strtoll(word.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = static_cast<long>(v);
  return true;
}

bool ParseInt(const std::string& word, int* out) {
  std::string digits = word;
  bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.erase(0, 1);
  long magnitude = 0;
  // The magnitude may be one above INT_MAX so that "-2147483648" passes; "2147483648" without the
  // sign passes here too and is refused by the range test below. A lone "-" leaves no digits and
  // fails.
  if (!ParseCount(digits, static_cast<long>(INT_MAX) + 1, &magnitude)) return false;
  long long v = negative ? -static_cast<long long>(magnitude) : magnitude;
  if (v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

bool ParseSwitch(const std::string& word, bool* out) {
  if (word != "on" && word != "off") return false;
  *out = word == "on";
  return true;
}

}  // namespace

// Returns "ok", "ok" with a result, or "error" with the reason, without the newline that Run adds.
// Words are split at white space, so a TEXT argument must arrive as a single word.
std::string ApplyControl(VirtualInstrument& vi, const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return "error empty command";
  const std::string& verb = words[0];
  const size_t args = words.size() - 1;
  auto wrong = [&](const char* usage) { return "error usage: " + verb + " " + usage; };
  // A millisecond count as the instrument's own options take it.
  constexpr long kMaxMs = 600000;

  // A verb whose argument count is part of its condition falls through to the unknown-command
  // answer when the count is wrong, instead of getting a usage line.
  if (verb == "reset" && args == 0) {
    // An instrument that no longer serves, as after a hang-up, is started first; if that fails,
    // nothing is reset.
    if (!vi.Serving() && !vi.Start()) return "error the line cannot be served again";
    vi.Reset();
    return "ok";
  }
  if (verb == "silent" || verb == "echo" || verb == "ranges" || verb == "zero-byte" ||
      verb == "stop-reading") {
    bool on = false;
    if (args != 1 || !ParseSwitch(words[1], &on)) return wrong("on|off");
    if (verb == "silent") vi.SetSilent(on);
    if (verb == "echo") vi.SetEcho(on);
    if (verb == "ranges") vi.SetRanges(on);
    if (verb == "zero-byte") vi.SetZeroByte(on);
    if (verb == "stop-reading") vi.SetStopReading(on);
    return "ok";
  }
  if (verb == "split" || verb == "late-every") {
    long n = 0, ms = 0;
    // N must be at least 1, while MS may be 0.
    if (args != 2 || !ParseCount(words[1], 1000000, &n) || n < 1 ||
        !ParseCount(words[2], kMaxMs, &ms))
      return wrong("N MS");
    if (verb == "split") vi.SetSplit(static_cast<int>(n), static_cast<int>(ms));
    if (verb == "late-every") vi.SetLateEvery(static_cast<int>(n), static_cast<int>(ms));
    return "ok";
  }
  if (verb == "delay" || verb == "long-reply" || verb == "flood" || verb == "hang-up-after") {
    long n = 0;
    if (args != 1 || !ParseCount(words[1], verb == "delay" ? kMaxMs : 100000000, &n))
      return wrong(verb == "delay" ? "MS" : "N");
    if (verb == "delay") vi.SetReplyDelayMs(static_cast<int>(n));
    if (verb == "long-reply") vi.SetLongReply(static_cast<size_t>(n));
    if (verb == "flood") vi.SetFlood(static_cast<size_t>(n));
    if (verb == "hang-up-after") vi.SetHangUpAfter(static_cast<size_t>(n));
    return "ok";
  }
  if (verb == "prompt" || verb == "id") {
    std::string text;
    if (args != 1 || !UnescapeControlText(words[1], &text)) return wrong("TEXT");
    if (verb == "prompt") vi.SetPrompt(text);
    if (verb == "id") vi.SetId(text);
    return "ok";
  }
  // Pairs of delay and text: "script 0 a 50 b" has four arguments and makes two pieces, with
  // delays of 0 and 50 ms. Nothing is queued until every pair has parsed, so a bad last pair
  // leaves the instrument's script untouched.
  if (verb == "script") {
    std::vector<ReplyPiece> pieces;
    if (args == 0 || args % 2 != 0) return wrong("MS TEXT [MS TEXT]...");
    for (size_t i = 1; i < words.size(); i += 2) {
      long ms = 0;
      ReplyPiece piece;
      if (!ParseCount(words[i], kMaxMs, &ms) || !UnescapeControlText(words[i + 1], &piece.bytes))
        return wrong("MS TEXT [MS TEXT]...");
      piece.delayMsBefore = static_cast<int>(ms);
      pieces.push_back(piece);
    }
    vi.QueueScript(pieces);
    return "ok";
  }
  if (verb == "send") {
    std::string text;
    if (args != 1 || !UnescapeControlText(words[1], &text)) return wrong("TEXT");
    return vi.Send(text) ? "ok" : "error the line did not take it";
  }
  if (verb == "value" && args == 1) return "ok " + std::to_string(vi.Value(words[1]));
  if (verb == "set-value") {
    int value = 0;
    if (args != 2 || !ParseInt(words[2], &value)) return wrong("WORD N");
    vi.SetValue(words[1], value);
    return "ok";
  }
  if (verb == "received" && args == 0) return "ok " + EscapeControlText(vi.Received());
  if (verb == "clear-received" && args == 0) {
    vi.ClearReceived();
    return "ok";
  }
  if (verb == "command-count" && args == 0) return "ok " + std::to_string(vi.CommandCount());
  if (verb == "wait-commands") {
    long n = 0, ms = 0;
    if (args != 2 || !ParseCount(words[1], 100000000, &n) || !ParseCount(words[2], kMaxMs, &ms))
      return wrong("N MS");
    // Running out of time is a result, "ok 0", not an error. The wait holds the channel's thread,
    // so no further command is handled until it returns.
    return vi.WaitForCommands(static_cast<size_t>(n), static_cast<int>(ms)) ? "ok 1" : "ok 0";
  }
  if (verb == "hang-up" && args == 0) {
    vi.HangUp();
    return "ok";
  }
  if (verb == "start" && args == 0) {
    return vi.Start() ? "ok" : "error the line cannot be served";
  }
  if (verb == "path" && args == 0) return "ok " + EscapeControlText(vi.Path());
  // Quotes the whole line rather than the verb, since a known verb with the wrong number of
  // arguments can end up here.
  return "error unknown command '" + EscapeControlText(line) + "'";
}

// The thread must be joined before its std::thread member is destroyed, or the program would
// terminate.
ControlChannel::~ControlChannel() {
  Stop();
}

bool ControlChannel::Start(const std::string& linkPath) {
  Stop();
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) return false;
  if (!VirtualInstrument::OpenLine(linkPath, &master_, &keptSlave_, &path_)) {
    // close may change errno, so the caller is given the one OpenLine left.
    int error = errno;
    close(wake_);
    wake_ = -1;
    errno = error;
    return false;
  }
  link_ = linkPath;
  // Started last, because Run uses master_ and wake_ from its first step.
  thread_ = std::thread(&ControlChannel::Run, this);
  return true;
}

// May be called repeatedly, or without a Start: the -1 descriptors and the empty link_ mark what
// is already released.
void ControlChannel::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    // Run never reads the event, so it stays readable and ends whichever of its two polls comes
    // next.
    ssize_t ignored = write(wake_, &one, sizeof one);
    (void)ignored;
    thread_.join();
  }
  if (master_ >= 0) close(master_);
  if (keptSlave_ >= 0) close(keptSlave_);
  if (wake_ >= 0) close(wake_);
  master_ = keptSlave_ = wake_ = -1;
  if (!link_.empty()) {
    char target[256];
    ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
    // The link is removed only while it still points at this channel's line, so one that has since
    // been redirected stays. readlink adds no terminator, hence the explicit length.
    if (n >= 0 && std::string(target, static_cast<size_t>(n)) == path_) unlink(link_.c_str());
    link_.clear();
  }
}

void ControlChannel::Run() {
  // Kept across reads, so a command that arrives in two parts is joined.
  std::string line;
  char buffer[4096];
  for (;;) {
    struct pollfd p[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // After an interrupted poll both revents are still 0, so the loop simply polls again.
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents & POLLIN) return;
    if (!(p[0].revents & POLLIN)) continue;
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n; ++i) {
      // Either character ends a line; with "\r\n" the second one finds the line empty and is
      // skipped.
      if (buffer[i] != '\n' && buffer[i] != '\r') {
        line += buffer[i];
        continue;
      }
      if (line.empty()) continue;
      std::string answer = ApplyControl(instrument_, line) + "\n";
      line.clear();
      size_t done = 0;
      // A write may take only part of the answer; the next one goes on from done.
      while (done < answer.size()) {
        ssize_t w = write(master_, answer.data() + done, answer.size() - done);
        if (w > 0) {
          done += static_cast<size_t>(w);
          continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) return;
        // A client that stopped reading must not keep Stop() waiting.
        struct pollfd q[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        poll(q, 2, -1);
        if (q[1].revents & POLLIN) return;
      }
    }
  }
}

}  // namespace sim
}  // namespace tavrin
