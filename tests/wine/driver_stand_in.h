// A serial port driver played in the test program, linked in place of the Win32 calls that the
// library's serial backend makes (src/port/serial_win32_calls.h). It plays, as the Windows
// documentation describes them, what real drivers do and Wine does not: abort on error, reads
// the driver ends on its own, the short count of a time-out, cancels that end late or are lost,
// refused rates, an adapter that is pulled out. Behind each port answers an instrument in the
// manner of tavrin-sim ("freq?\r" -> "freq?\r100\r> ").
//
// The events in the OVERLAPPED structures are real ones, set when an I/O ends, so the library
// waits as it does on Windows. Everything here may be called from any thread.
#ifndef TAVRIN_TESTS_DRIVER_STAND_IN_H
#define TAVRIN_TESTS_DRIVER_STAND_IN_H

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace driver {

// A state a driver may have been left in, with every flag that the library sets or clears the
// other way, and a line of 19200 baud, 7 data bits, even parity, 2 stop bits, CTS/DSR and
// XON/XOFF flow control, DTR and RTS handshakes.
DCB LeftByAnotherProgram();

struct Plays {
  // What GetCommState gives before the library's first SetCommState: what the driver or the
  // last program left.
  DCB left = LeftByAnotherProgram();
  // SetCommState fails for these rates, and applies nothing then.
  std::vector<DWORD> refusedRates;
  // SetCommState fails whatever it is given.
  bool refusesEveryState = false;
  // A time-out ends a read or write with success and what was moved by then (Windows), or,
  // with this set, with ERROR_TIMEOUT (Wine).
  bool timeoutsFailAsWineDoes = false;
  // The comm time-outs last this many times less than they say, so that a test sees them end.
  DWORD timeoutDivisor = 1;
  // Of each I/O, the first this many cancel requests are lost: the I/O goes on as if none came.
  int lostCancels = 0;
  // A cancel that is not lost ends the I/O this long after it was asked for (0: at once).
  DWORD cancelDelayMs = 0;
  // Writes do not leave (flow control holds the line): they end only by their time-out.
  bool holdsWrites = false;
  // Every read ends at once with ERROR_OPERATION_ABORTED, while the other calls work.
  bool abortsReads = false;

  // The instrument: the value of each query word ("freq" -> "100"); words that are set take
  // the value given. Unknown words get CMD_NOT_DEFINED.
  std::map<std::string, std::string> values = {{"freq", "100"}, {"phase", "0"}};
  DWORD replyDelayMs = 0;
  bool silent = false;
};

// Forgets every port; ports still open in the library must be closed first.
void Reset();
void Attach(const std::string& name, const Plays& plays = Plays());
// Changes what a port plays from now on.
void Change(const std::string& name, void (*change)(Plays* plays));
void SetSilent(const std::string& name, bool silent);

// Bytes that reach the port's input after delayMs (0: now).
void Arrive(const std::string& name, const std::string& bytes, DWORD delayMs = 0);
// A line error (CE_FRAME, CE_RXPARITY ...) after delayMs.
void LineError(const std::string& name, DWORD errors, DWORD delayMs = 0);
// The adapter is pulled out: the pending I/O ends with ioError, and every later call on the
// handle fails, new reads and writes with ioError and the others (ClearCommError among them)
// with callError.
void Remove(const std::string& name, DWORD ioError, DWORD callError);
// The adapter is plugged in again: the port opens again, with the line the driver leaves and
// nothing queued.
void PlugIn(const std::string& name);

DCB StateOf(const std::string& name);
std::string Written(const std::string& name);
// How often the library made a call ("ReadFile", "ClearCommError", ...) on the port.
int CallsOf(const std::string& name, const std::string& call);
// I/O of the port that has not ended.
int Pending(const std::string& name);
// CloseHandle calls that found I/O of the handle still pending.
int ClosedWithIoPending(const std::string& name);
// What the library did that the documentation forbids (an OVERLAPPED given to a new I/O while
// its last one is pending ...), in the order seen.
std::vector<std::string> Misuses();

}  // namespace driver

#endif  // TAVRIN_TESTS_DRIVER_STAND_IN_H
