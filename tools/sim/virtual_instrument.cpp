/*
 * Plays a chopper controller's side of a serial conversation on a pseudo-terminal. A service
 * thread polls the master end, gathers bytes into lines ended by a carriage return, runs each line
 * against the table of settings and writes a reply shaped by the behaviour switches. State shared
 * with the calling threads lies under mutex_; cv_ announces handled commands, stops and resets,
 * and the eventfd wake_ breaks into a poll. Start() sets up the line and all state before the
 * thread exists, and shutting down joins the thread before any descriptor is closed.
 */
#include "virtual_instrument.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tavrin {
namespace sim {

namespace {

// Only a safety net: Stop() and SetStopReading() wake the thread through wake_ at once, and a
// long idle timeout keeps many idle instruments (--ports 256) cheap.
constexpr int kIdlePollMs = 200;
// Longest single wait for room on a full line; after it, the writing loops look again at their
// reasons to give up.
constexpr int kPollMs = 20;
constexpr int kHangUpGraceMs = 100;
const char kDefaultId[] = "Tavrin Virtual Chopper 1.0";

// Takes an optional sign and decimal digits, nothing else, so spaces or trailing text fail. *out
// is written only on success.
bool ParseInt32(const std::string& text, int* out) {
  if (text.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  // A sign with no digit after it is no number.
  if (i == text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // One above INT_MAX must pass here, because "-2147483648" collects 2147483648 before its sign
    // is applied; without the minus the same digits fail the final check. Stopping here also keeps
    // a long run of digits from overflowing v.
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// What this virtual model accepts with --ranges; every default lies inside.
struct Range {
  const char* word;
  int min;
  int max;
};
// Both bounds are inclusive. The read-only words have no entry, since Execute() refuses them
// before it looks at ranges.
const Range kRanges[] = {
    {"freq", 1, 20000},  {"blade", 0, 9},   {"nharmonic", 1, 15}, {"dharmonic", 1, 15},
    {"phase", 0, 359},   {"enable", 0, 1},  {"ref", 0, 5},        {"output", 0, 5},
    {"intensity", 0, 9}, {"verbose", 0, 1}, {"oncycle", 1, 99},   {"text", 0, 3},
};

// A word without an entry in kRanges passes with any value.
bool InRange(const std::string& word, int value) {
  for (const Range& r : kRanges)
    if (word == r.word) return value >= r.min && value <= r.max;
  return true;
}

// Repeats a to z, so 28 bytes end in "zab". Zero bytes give an empty string, which lets
// HandleLine() add filler without asking whether it is wanted.
std::string Filler(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

}  // namespace

VirtualInstrument::VirtualInstrument() : id_(kDefaultId) {
  const struct {
    const char* word;
    Access access;
    int value;
  } table[] = {
      {"freq", kReadWrite, 100},    {"blade", kReadWrite, 0},    {"nharmonic", kReadWrite, 1},
      {"dharmonic", kReadWrite, 1}, {"phase", kReadWrite, 0},    {"enable", kReadWrite, 0},
      {"ref", kReadWrite, 0},       {"output", kReadWrite, 0},   {"intensity", kReadWrite, 5},
      {"verbose", kReadWrite, 1},   {"oncycle", kReadWrite, 50}, {"input", kReadOnly, 0},
      {"refoutfreq", kReadOnly, 0}, {"locked", kReadOnly, 0},    {"text", kWriteOnly, 0},
  };
  // The value goes in twice: as the default that "restore" and Reset() return to, and as the
  // current one.
  for (const auto& t : table) settings_[t.word] = Setting{t.access, t.value, t.value, false};
}

// The thread uses the members and must be joined before they go; destroying a joinable std::thread
// would end the program.
VirtualInstrument::~VirtualInstrument() {
  Stop();
}

bool VirtualInstrument::Start(const std::string& linkPath) {
  std::string link = linkPath;
  bool removeOldLink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (link.empty()) link = link_;  // remembered across HangUp(), forgotten by Stop()
    // A different link makes Shutdown() forget the old name. With the same link the name stays
    // remembered even if opening the new line fails, so a later Start() without a path can try it
    // again.
    removeOldLink = link != link_;
  }
  Shutdown(removeOldLink);

  // Non-blocking, so that DrainWake() returns at once when nobody has written to it.
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return false;
  int master = -1, slave = -1;
  std::string name;
  if (!OpenLine(link, &master, &slave, &name)) {
    // close() may change errno, and the caller is to see why OpenLine() failed.
    int error = errno;
    close(wake);
    errno = error;
    return false;
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    master_ = master;
    keptSlave_ = slave;
    wake_ = wake;
    path_ = name;
    link_ = link;
    stopping_ = false;
    serving_ = true;
    received_.clear();
    commandCount_ = 0;
    lineCommands_ = 0;
  }
  // No service thread exists at this point, so its private buffer may be touched; this has to come
  // before the thread is created.
  lineBuffer_.clear();
  thread_ = std::thread(&VirtualInstrument::Run, this);
  return true;
}

// The three outputs are written only when every step worked; a failure closes whatever was opened
// so far.
bool VirtualInstrument::OpenLine(const std::string& link, int* masterOut, int* slaveOut,
                                 std::string* nameOut) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return false;
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    close(master);
    return false;
  }
  // This end stays open beside the client's. On Linux, reading the master fails once the last
  // slave descriptor is closed, so a client could otherwise not leave and come back.
  int slave = open(name, O_RDWR | O_NOCTTY);
  if (slave < 0) {
    close(master);
    return false;
  }
  struct termios tio;
  // In its default mode the terminal would echo replies back to the instrument, turn carriage
  // returns into newlines and hold input until a line is complete.
  if (tcgetattr(slave, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
  }
  // Writes must return when the client does not read, so that the loops can notice a stop or their
  // deadline. Close-on-exec matters because a child process holding the slave would keep the line
  // from hanging up.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);

  if (!link.empty()) {
    // Atomic replace so a client never sees the link missing; only ever over another link,
    // as anything else at that path is someone's file.
    std::string tmp = link + ".tmp" + std::to_string(getpid());
    // A leftover of the same name would make symlink() fail.
    unlink(tmp.c_str());
    struct stat existing;
    // lstat() looks at the link itself, so a dangling link can still be replaced. A path that does
    // not exist counts as free.
    bool occupied = lstat(link.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode);
    if (occupied || symlink(name, tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
      int error = occupied ? EEXIST : errno;
      unlink(tmp.c_str());
      close(slave);
      close(master);
      errno = error;
      return false;
    }
  }
  *masterOut = master;
  *slaveOut = slave;
  *nameOut = name;
  return true;
}

// Only lineCommands_ starts again here, while received_ and commandCount_ run on. With
// hangUpAfter_ at 3, each fresh line therefore hangs up after its own third command, the second
// time at a total of 6 if the count was not cleared.
bool VirtualInstrument::HangUpAndReopen() {
  std::string link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link = link_;
  }
  // The fresh line is behind the link before the old one hangs up, so a client that saw the
  // hang-up finds the new line at once.
  int master = -1, slave = -1;
  std::string name;
  bool opened = OpenLine(link, &master, &slave, &name);
  // Held over the whole exchange, since Send() writes to master_ under the same lock and must not
  // meet a closed descriptor.
  std::lock_guard<std::mutex> lock(mutex_);
  close(master_);
  close(keptSlave_);
  master_ = master;
  keptSlave_ = slave;
  if (!opened) return false;
  path_ = name;
  lineCommands_ = 0;
  lineBuffer_.clear();
  return true;
}

void VirtualInstrument::Stop() {
  Shutdown(true);
}

void VirtualInstrument::HangUp() {
  Shutdown(false);
}

// The symbolic link is taken away in either case; removeLink only decides whether its name is
// forgotten too. A second call, or one before any Start(), finds no thread and descriptors of -1
// and does nothing to them.
void VirtualInstrument::Shutdown(bool removeLink) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set before either wake-up, so a thread roused from poll() or from cv_ finds it
    // already true.
    stopping_ = true;
    WakeLocked();
  }
  cv_.notify_all();
  // Joined without the lock, because the service thread needs mutex_ to see stopping_; holding it
  // here would deadlock.
  if (thread_.joinable()) thread_.join();

  std::lock_guard<std::mutex> lock(mutex_);
  serving_ = false;
  if (master_ >= 0) close(master_);
  if (keptSlave_ >= 0) close(keptSlave_);
  if (wake_ >= 0) close(wake_);
  master_ = keptSlave_ = wake_ = -1;
  if (!link_.empty()) {
    // A gone line leaves no name behind, as an unplugged adapter's does: a link left to the
    // pty would lead to whatever pty takes its number next. Leave the link alone if someone
    // else re-pointed it.
    char target[256];
    // readlink() adds no terminating zero, so the length it returns is what bounds the text. A
    // missing link gives -1 and is left at that.
    ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string(target, static_cast<size_t>(n)) == path_) unlink(link_.c_str());
    if (removeLink) link_.clear();
  }
}

std::string VirtualInstrument::Path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

bool VirtualInstrument::Serving() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serving_;
}

void VirtualInstrument::Reset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& kv : settings_) {
      kv.second.value = kv.second.defaultValue;
      kv.second.overridden = false;
    }
    id_ = kDefaultId;
    behaviour_ = Behaviour();
    scripts_.clear();
    stopReading_ = false;
    received_.clear();
    commandCount_ = 0;
    linesHandled_ = 0;
    hangUpAfter_ = 0;
    lineCommands_ = 0;
    // A reply under way remembers the number it began with; ReplyPause() and WriteReply() give up
    // once it differs.
    ++resets_;
    // lineBuffer_ belongs to the service thread, so Run() is asked to clear it before adding the
    // next bytes. With "fre" received before the reset and "id?" after it, the line is then "id?"
    // and not "freid?".
    dropLine_ = true;
    // Both ways: what the client wrote and the instrument has not read, and what the
    // instrument wrote and the client has not read.
    if (master_ >= 0) tcflush(master_, TCIOFLUSH);
    if (keptSlave_ >= 0) tcflush(keptSlave_, TCIOFLUSH);
    WakeLocked();
  }
  // Ends a pause before a reply, which waits on cv_ and would not notice wake_.
  cv_.notify_all();
}

// Like the other behaviour setters, this counts from the next line handled: HandleLine() works on
// a copy taken when it begins, so a reply already under way keeps its shape.
void VirtualInstrument::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviour_.silent = silent;
}

void VirtualInstrument::SetSplit(int pieces, int pauseMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviour_.splitPieces = pieces < 1 ? 1 : pieces;
  behaviour_.splitPauseMs = pauseMs < 0 ? 0 : pauseMs;
}

void VirtualInstrument::SetPrompt(const std::string& prompt) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviour_.prompt = prompt;
}

void VirtualInstrument::SetReplyDelayMs(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviour_.replyDelayMs = ms < 0 ? 0 : ms;
}

void VirtualInstrument::SetRanges(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviour_.ranges = on;
}

void VirtualInstrument::SetLongReply(size_t fillerBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviour_.fillerBytes = fillerBytes;
}

void VirtualInstrument::SetEcho(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviour_.echo = on;
}

void VirtualInstrument::SetLateEvery(int n, int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviour_.lateEvery = n < 0 ? 0 : n;
  behaviour_.lateMs = ms < 0 ? 0 : ms;
  // Counting starts afresh, so with n at 3 the third line from now is the first late one.
  linesHandled_ = 0;
}

void VirtualInstrument::SetFlood(size_t fillerBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviour_.floodBytes = fillerBytes;
}

void VirtualInstrument::SetZeroByte(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviour_.zeroByte = on;
}

// Each answered command uses up one script, in the order queued. An empty script means no reply at
// all, and a line met in silent mode leaves the queue alone.
void VirtualInstrument::QueueScript(std::vector<ReplyPiece> pieces) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.push_back(std::move(pieces));
}

// On false, some of the bytes may already have gone out. WriteReply() does not hold the lock while
// it writes, so these bytes can land between the pieces of a reply.
bool VirtualInstrument::Send(const std::string& bytes) {
  // Under the lock, so that the line cannot be replaced meanwhile; a test's few bytes go at
  // once.
  std::lock_guard<std::mutex> lock(mutex_);
  size_t done = 0;
  auto start = std::chrono::steady_clock::now();
  while (done < bytes.size() && master_ >= 0) {
    ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) break;
    struct pollfd p = {master_, POLLOUT, 0};
    poll(&p, 1, kPollMs);
  }
  return done == bytes.size();
}

// Compared with "at least" after each command, so a number already passed on this line hangs up
// after the next command.
void VirtualInstrument::SetHangUpAfter(size_t commands) {
  std::lock_guard<std::mutex> lock(mutex_);
  hangUpAfter_ = commands;
}

void VirtualInstrument::SetStopReading(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  stopReading_ = on;
  // Run() is waiting with the old set of events and must build its poll again.
  WakeLocked();
}

// Wakes add up in the eventfd's counter, so several before the thread looks amount to one.
void VirtualInstrument::WakeLocked() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  ssize_t ignored = write(wake_, &one, sizeof one);
  (void)ignored;  // a full counter still wakes the thread
}

// Reading sets the counter back to zero; left unread, it would make every following poll() return
// at once.
void VirtualInstrument::DrainWake() {
  uint64_t count;
  ssize_t ignored = read(wake_, &count, sizeof count);
  (void)ignored;
}

void VirtualInstrument::SetId(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  id_ = id;
}

int VirtualInstrument::Value(const std::string& word) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ValueLocked(word);
}

// Expects mutex_ to be held, as Execute() already holds it and it cannot be locked twice. Derived
// words are worked out at each read: freq 100, nharmonic 1 and dharmonic 3 give a refoutfreq of
// 33, the fraction cut off.
int VirtualInstrument::ValueLocked(const std::string& word) const {
  auto it = settings_.find(word);
  if (it == settings_.end()) return 0;
  if (!it->second.overridden) {
    if (word == "refoutfreq") {
      long long d = settings_.at("dharmonic").value;
      if (d == 0) return 0;
      // The product of two ints fits in long long, where int could overflow with ranges off; the
      // result is then clamped to what int holds.
      long long v =
          static_cast<long long>(settings_.at("freq").value) * settings_.at("nharmonic").value / d;
      return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    }
    if (word == "locked")
      return settings_.at("enable").value == 1 && settings_.at("ref").value != 0 ? 1 : 0;
  }
  return it->second.value;
}

// Neither access nor ranges are checked, so a test can set readings the client may only read, such
// as input.
void VirtualInstrument::SetValue(const std::string& word, int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = settings_.find(word);
  if (it == settings_.end()) return;
  it->second.value = value;
  it->second.overridden = true;
}

std::string VirtualInstrument::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// The count restarts too, so the next WaitForCommands() counts from here. The counters behind late
// replies and hang-ups go on.
void VirtualInstrument::ClearReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
  commandCount_ = 0;
}

size_t VirtualInstrument::CommandCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commandCount_;
}

// n is a total since the last start, reset or clear, not a number of further commands; if it is
// already reached, the call returns at once.
bool VirtualInstrument::WaitForCommands(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return commandCount_ >= n; });
}

// Waits on cv_ instead of sleeping, so Shutdown() cuts it short. wait_for() returns whether the
// condition came true, hence the negation.
bool VirtualInstrument::SleepMs(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

bool VirtualInstrument::ReplyPause(int ms, size_t generation) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms),
                       [&] { return stopping_ || resets_ != generation; });
}

bool VirtualInstrument::WriteReply(const std::string& bytes, size_t generation) {
  size_t done = 0;
  while (done < bytes.size()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (resets_ != generation) return false;
    }
    // master_ is read without the lock: while the thread runs, only the thread itself replaces it,
    // in HangUpAndReopen().
    ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ || resets_ != generation) return false;
    }
    // A stop or reset arriving after the check above leaves wake_ readable, so this poll returns
    // at once and the next round sees it.
    struct pollfd p[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    poll(p, 2, kPollMs);
    if (p[1].revents & POLLIN) DrainWake();
  }
  return true;
}

void VirtualInstrument::Run() {
  char buf[4096];
  for (;;) {
    bool reading;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      reading = !stopReading_;
    }
    // With reading off, no input is asked for and the client's bytes stay queued in the terminal,
    // as with an instrument too busy to read.
    struct pollfd p[2] = {{master_, static_cast<short>(reading ? POLLIN : 0), 0},
                          {wake_, POLLIN, 0}};
    int r = poll(p, 2, kIdlePollMs);
    if (p[1].revents & POLLIN) DrainWake();
    if (r <= 0 || !reading || !(p[0].revents & POLLIN)) {
      // POLLHUP cannot happen while keptSlave_ is open; back off anyway if it does.
      if (p[0].revents & (POLLHUP | POLLERR)) SleepMs(kPollMs);
      continue;
    }
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(buf, static_cast<size_t>(n));
      // Must come before the new bytes are added, or they would be joined to what a reset dropped.
      if (dropLine_) lineBuffer_.clear();
      dropLine_ = false;
    }
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      // Newlines are skipped wherever they stand, so a CR LF pair ends one line, and a newline
      // alone ends none.
      if (c == '\n') continue;
      if (c != '\r') {
        lineBuffer_ += c;
        continue;
      }
      std::string line;
      // Empties the buffer for the next line. What follows the last carriage return stays in it,
      // so "fre" and "q?\r" from two reads still make "freq?".
      line.swap(lineBuffer_);
      HandleLine(line);
      bool hangUp;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        hangUp = hangUpAfter_ > 0 && lineCommands_ >= hangUpAfter_;
      }
      if (hangUp) {
        // The client reads the last reply first: a hang-up discards what it has not read.
        if (!SleepMs(kHangUpGraceMs)) return;
        if (!HangUpAndReopen()) return;
        break;  // the rest of what came belonged to the line that is gone
      }
    }
  }
}

void VirtualInstrument::HandleLine(const std::string& line) {
  Behaviour b;
  bool scripted = false;
  std::vector<ReplyPiece> script;
  std::string body;
  bool late = false;
  size_t generation;
  {
    // Settings, switches and script are taken in one hold of the lock, so a reset falls wholly
    // before or after the command.
    std::lock_guard<std::mutex> lock(mutex_);
    generation = resets_;
    b = behaviour_;
    behaviour_.floodBytes = 0;
    ++linesHandled_;
    late = b.lateEvery > 0 && linesHandled_ % static_cast<size_t>(b.lateEvery) == 0;
    if (!b.silent) {
      body = Execute(line, b.prompt);
      if (!scripts_.empty()) {
        scripted = true;
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
    }
  }

  // Count only after the command took effect, so WaitForCommands() implies Value() is current.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++commandCount_;
    ++lineCommands_;
  }
  // Comes before any pause or writing, so a waiting test may go on before the reply has been sent.
  cv_.notify_all();
  if (b.silent) return;

  if (scripted) {
    // The filler joins the first piece and so waits out that piece's delay. Echo, delay, lateness
    // and splitting do not apply to a script.
    if (!script.empty()) script.front().bytes.insert(0, Filler(b.floodBytes));
    for (const auto& piece : script) {
      if (piece.delayMsBefore > 0 && !ReplyPause(piece.delayMsBefore, generation)) return;
      if (!WriteReply(piece.bytes, generation)) return;
    }
    return;
  }

  std::string reply = Filler(b.floodBytes);
  // The carriage return was taken off when the line was split and is put back here. With the
  // defaults, "freq?" is answered by "freq?\r100\r> " and "freq=200" by "freq=200\r> ".
  if (b.echo) reply += line + "\r";
  if (b.zeroByte) reply += '\0';
  reply += Filler(b.fillerBytes);
  reply += body;

  int delayMs = b.replyDelayMs + (late ? b.lateMs : 0);
  if (delayMs > 0 && !ReplyPause(delayMs, generation)) return;
  size_t pieces = static_cast<size_t>(b.splitPieces);
  // Never more pieces than bytes, so none is empty.
  if (pieces > reply.size()) pieces = reply.size();
  if (pieces <= 1) {
    WriteReply(reply, generation);
    return;
  }
  size_t start = 0;
  for (size_t k = 0; k < pieces; ++k) {
    // Multiplying before dividing spreads the remainder and makes the last end the full size: 10
    // bytes in 3 pieces end at 3, 6 and 10.
    size_t end = reply.size() * (k + 1) / pieces;
    if (k > 0 && b.splitPauseMs > 0 && !ReplyPause(b.splitPauseMs, generation)) return;
    if (!WriteReply(reply.substr(start, end - start), generation)) return;
    start = end;
  }
}

// Caller holds mutex_.
std::string VirtualInstrument::Execute(const std::string& line, const std::string& prompt) {
  const std::string undefined = "CMD_NOT_DEFINED\r" + prompt;
  if (line.empty()) return prompt;  // a bare CR is a harmless resync
  if (line == "restore") {
    for (auto& kv : settings_) {
      kv.second.value = kv.second.defaultValue;
      kv.second.overridden = false;
    }
    return prompt;
  }
  // The id is text held outside settings_, so it is matched before the general query.
  if (line == "id?") return id_ + "\r" + prompt;
  if (line.back() == '?') {
    auto it = settings_.find(line.substr(0, line.size() - 1));
    if (it == settings_.end() || it->second.access == kWriteOnly) return undefined;
    return std::to_string(ValueLocked(it->first)) + "\r" + prompt;
  }
  size_t eq = line.find('=');
  if (eq == std::string::npos) return undefined;
  // Split at the first equals sign: "freq=1=2" leaves "1=2" as the value, which does not parse.
  auto it = settings_.find(line.substr(0, eq));
  if (it == settings_.end() || it->second.access == kReadOnly) return undefined;
  int v;
  // A refused value leaves the old one in place.
  if (!ParseInt32(line.substr(eq + 1), &v) || (behaviour_.ranges && !InRange(it->first, v)))
    return "INVALID VALUE\r" + prompt;
  it->second.value = v;
  return prompt;
}

}  // namespace sim
}  // namespace tavrin
