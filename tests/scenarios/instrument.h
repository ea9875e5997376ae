// The virtual instrument an exchange scenario talks to through the library, and drives through
// the simulator's control channel (tools/sim/control_channel.h): natively one started in the
// test's own process, on a pty; under Wine the tavrin-sim the fixture put behind the COM port
// that --instrument= names, with its channel on the COM port --instrument-control= names.
// Each Start() begins from the defaults. Under Wine there is one such instrument, so no two may
// live at once. A command the channel refuses, or no answer, fails the test.
#ifndef TAVRIN_TESTS_SCENARIOS_INSTRUMENT_H
#define TAVRIN_TESTS_SCENARIOS_INSTRUMENT_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace scenario {

struct ReplyPiece {
  std::string bytes;
  int delayMsBefore = 0;
};

// How the test reaches the instrument and its channel: one per platform (instrument_posix.cpp,
// instrument_win32.cpp).
class Host {
 public:
  virtual ~Host() = default;
  // The port name the library opens; "" (and a test failure) when the instrument is not there.
  virtual std::string Start() = 0;
  // One command line sent, its answer line read; false when the channel failed.
  virtual bool Ask(const std::string& command, std::string* answer) = 0;
};
std::unique_ptr<Host> MakeHost();

class Instrument {
 public:
  Instrument();
  ~Instrument();
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  bool Start();
  // The port name, unchanged by HangUp() and by the line served afresh after it.
  const std::string& Path() const { return port_; }

  void SetSilent(bool silent);
  void SetSplit(int pieces, int pauseMs);
  void SetPrompt(const std::string& prompt);
  void SetReplyDelayMs(int ms);
  void SetEcho(bool on);
  // Values outside the model's ranges answered "INVALID VALUE".
  void SetRanges(bool on);
  void SetLateEvery(int n, int ms);
  void SetLongReply(size_t fillerBytes);
  void SetFlood(size_t fillerBytes);
  void SetStopReading(bool on);
  void SetHangUpAfter(size_t commands);
  // The reply to the next command, in pieces.
  void QueueScript(const std::vector<ReplyPiece>& pieces);
  // Bytes on the line now, unasked.
  void Send(const std::string& bytes);
  // The line goes, until Start() or ServeAgain() serves a fresh one.
  void HangUp();
  // A fresh line behind the same name, after HangUp(), with the instrument's state as it was.
  void ServeAgain();
  void SetId(const std::string& id);
  int Value(const std::string& word);
  void SetValue(const std::string& word, int value);
  std::string Received();
  void ClearReceived();
  size_t CommandCount();
  bool WaitForCommands(size_t n, int timeoutMs);

 private:
  // The answer's value ("" for a bare "ok"); a failure of the test for anything else.
  std::string Command(const std::string& line);

  std::unique_ptr<Host> host_;
  std::string port_;
};

}  // namespace scenario

#endif  // TAVRIN_TESTS_SCENARIOS_INSTRUMENT_H
