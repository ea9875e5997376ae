// Virtual optical chopper controller on a Linux pseudo-terminal, for tests and demos.
#ifndef TAVRIN_SIM_VIRTUAL_INSTRUMENT_H
#define TAVRIN_SIM_VIRTUAL_INSTRUMENT_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace sim {

struct ReplyPiece {
  std::string bytes;
  int delayMsBefore = 0;
};

// Derived readings: refoutfreq = freq * nharmonic / dharmonic (0 when dharmonic is 0);
// locked = 1 when enable == 1 and ref != 0. SetValue() on a derived word overrides it until
// "restore". Settings survive Stop()/HangUp()/Start(); Received() and CommandCount() restart.
class VirtualInstrument {
 public:
  VirtualInstrument();
  ~VirtualInstrument();
  VirtualInstrument(const VirtualInstrument&) = delete;
  VirtualInstrument& operator=(const VirtualInstrument&) = delete;

  // A running instrument is stopped first. An empty linkPath after HangUp() makes the link
  // again.
  // linkPath may replace a symbolic link only: over anything else Start fails with EEXIST.
  bool Start(const std::string& linkPath = "");
  void Stop();
  std::string Path() const;
  // Between a successful Start() and Stop() or HangUp().
  bool Serving() const;
  // Back to the defaults of a new instrument, the line kept: settings, id, behaviour, scripts,
  // what was received. What is queued on the line either way, a reply still to be sent and a
  // line half received are dropped, so nothing of before reaches whoever comes next.
  void Reset();

  // Silent: lines are recorded but neither executed nor answered.
  void SetSilent(bool silent);
  void SetSplit(int pieces, int pauseMs);
  void SetPrompt(const std::string& prompt);
  void SetReplyDelayMs(int ms);
  // Without echo, a reply is only the answer and the prompt.
  void SetEcho(bool on);
  // Every nth reply (the nth, 2nth, ... line handled) waits ms more; 0 turns it off. The
  // instrument reads no further line meanwhile, as a busy one would not.
  void SetLateEvery(int n, int ms);
  // Values outside the instrument's ranges (kRanges in the .cpp) are refused with
  // "INVALID VALUE"; off, any 32-bit value is taken.
  void SetRanges(bool on);
  void SetLongReply(size_t fillerBytes);
  // The next reply (scripted or not) begins with this many filler bytes, before its echo, as a
  // flood of late text would.
  void SetFlood(size_t fillerBytes);
  void SetZeroByte(bool on);
  // The command is still executed; only its reply is replaced.
  void QueueScript(std::vector<ReplyPiece> pieces);
  // Writes bytes on the line now, as no command asked for them; false when the line did not
  // take them all within 2 s.
  bool Send(const std::string& bytes);
  void SetStopReading(bool on);
  // After the reply to the commands-th command on a line (0: never), waits 100 ms, closes the
  // line (the client sees a hang-up) and serves a fresh one, behind the same link if any.
  void SetHangUpAfter(size_t commands);
  // Closes the line (the client sees a hang-up) and removes its link until Start().
  void HangUp();

  void SetId(const std::string& id);
  // Unknown words read as 0 and are ignored when set.
  int Value(const std::string& word) const;
  void SetValue(const std::string& word, int value);

  std::string Received() const;
  void ClearReceived();
  size_t CommandCount() const;
  bool WaitForCommands(size_t n, int timeoutMs) const;

  // A new pseudo-terminal, raw, and the link to it (when link is not empty); false (errno
  // set) when any step fails.
  static bool OpenLine(const std::string& link, int* master, int* slave, std::string* name);

 private:
  enum Access { kReadWrite, kReadOnly, kWriteOnly };
  struct Setting {
    Access access;
    int defaultValue;
    int value;
    bool overridden;  // derived readings only
  };
  struct Behaviour {
    bool silent = false;
    int splitPieces = 1;
    int splitPauseMs = 0;
    std::string prompt = "> ";
    int replyDelayMs = 0;
    bool echo = true;
    int lateEvery = 0;
    int lateMs = 0;
    size_t fillerBytes = 0;
    size_t floodBytes = 0;  // once
    bool zeroByte = false;
    bool ranges = false;
  };

  void Run();
  bool HangUpAndReopen();  // service thread
  void HandleLine(const std::string& line);
  std::string Execute(const std::string& line, const std::string& prompt);  // body after echo
  int ValueLocked(const std::string& word) const;
  void Shutdown(bool removeLink);
  bool SleepMs(int ms);  // false when stopping
  // For a reply: false when stopping or once Reset() came after the reply's command.
  bool ReplyPause(int ms, size_t generation);
  bool WriteReply(const std::string& bytes, size_t generation);
  void WakeLocked();  // caller holds mutex_
  void DrainWake();

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, Setting> settings_;
  std::string id_;
  Behaviour behaviour_;
  std::deque<std::vector<ReplyPiece>> scripts_;
  bool stopReading_ = false;
  std::string received_;
  size_t commandCount_ = 0;
  size_t linesHandled_ = 0;  // for SetLateEvery; survives ClearReceived
  size_t hangUpAfter_ = 0;
  size_t lineCommands_ = 0;  // commands on the line now served
  std::string path_;
  std::string link_;
  bool stopping_ = false;
  bool serving_ = false;
  size_t resets_ = 0;
  bool dropLine_ = false;  // a line half received before Reset()

  // Owned by Start()/Stop() (caller's thread) and read by the service thread while it runs.
  int master_ = -1;
  int keptSlave_ = -1;
  int wake_ = -1;  // eventfd: Stop() and SetStopReading() take effect at once
  std::thread thread_;
  std::string lineBuffer_;  // service thread only
};

}  // namespace sim
}  // namespace tavrin

#endif  // TAVRIN_SIM_VIRTUAL_INSTRUMENT_H
