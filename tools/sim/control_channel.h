// The simulator's control channel: a second pseudo-terminal through which a test drives a
// VirtualInstrument while the library talks to it on its own line. Under Wine the test reaches
// it as a COM port of its own; natively as a pty. One command a line (ended by '\n' or '\r'),
// one answer a line: "ok", "ok VALUE" or "error WHY". TEXT is one word in the escaping of
// control_text.h.
//
//   reset                 the defaults of a tavrin-sim started without options, no script,
//                         nothing received, a line that hung up served afresh, and what is
//                         queued on the line or still to be sent for an earlier command dropped
//   silent|echo|ranges|zero-byte|stop-reading on|off
//   split N MS            delay MS             late-every N MS
//   long-reply N          hang-up-after N      prompt TEXT          id TEXT
//   flood N               the next reply begins with N filler bytes, before its echo
//   script MS TEXT [MS TEXT]...   the reply to the next command: each TEXT after its MS
//   send TEXT             TEXT on the line now, as no command asked for it
//   value WORD            -> ok N              set-value WORD N
//   received              -> ok TEXT           clear-received       command-count -> ok N
//   wait-commands N MS    -> ok 1 once N commands were handled, ok 0 after MS without
//   hang-up               the line goes (the client sees a hang-up), and its link with it,
//                         until start or reset
//   start                 a fresh line behind the same link
//   path                  -> ok TEXT, the line's pty
#ifndef TAVRIN_SIM_CONTROL_CHANNEL_H
#define TAVRIN_SIM_CONTROL_CHANNEL_H

#include <string>
#include <thread>

#include "virtual_instrument.h"

namespace tavrin {
namespace sim {

// One command applied to the instrument; the answer without its line end.
std::string ApplyControl(VirtualInstrument& instrument, const std::string& line);

class ControlChannel {
 public:
  explicit ControlChannel(VirtualInstrument& instrument) : instrument_(instrument) {}
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // The channel's pty, behind linkPath when one is given (only ever over another link).
  bool Start(const std::string& linkPath = "");
  void Stop();
  const std::string& Path() const { return path_; }

 private:
  void Run();

  VirtualInstrument& instrument_;
  int master_ = -1;
  int keptSlave_ = -1;  // so that a client closing its end is not a hang-up for us
  int wake_ = -1;
  std::string path_;
  std::string link_;
  std::thread thread_;
};

}  // namespace sim
}  // namespace tavrin

#endif  // TAVRIN_SIM_CONTROL_CHANNEL_H
