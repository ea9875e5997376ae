// What the commands of tavrinctl share: the exit statuses, the options of a run, the
// invocation a command gets, and the helpers for messages, JSON, settings and ports.
#ifndef TAVRINCTL_CLI_H
#define TAVRINCTL_CLI_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TavrinCommandLib.h"
#include "TavrinCommandLibTables.h"

// A number of the library's headers as text in a string literal: TAVRINCTL_TEXT(N).
#define TAVRINCTL_TEXT(number) TAVRINCTL_TEXT_OF(number)
#define TAVRINCTL_TEXT_OF(number) #number

namespace tavrinctl {

// Exit statuses; --help lists them (kExitMeanings), so scripts may rely on them.
enum Exit {
  kExitOk = 0,
  kExitFailure = 1,     // an unexpected library result
  kExitUsage = 2,       // bad command line
  kExitOpen = 3,        // the port cannot be opened
  kExitTimeout = 4,     // no complete reply within the time-out
  kExitNotDefined = 5,  // the instrument answered CMD_NOT_DEFINED
  kExitReadFailed = 6,  // a read from the port failed
  kExitNoValue = 7,     // the reply reached the prompt but held no value
  kExitList = 8,        // the system's table of serial ports cannot be read
  kExitNoAnswer = 9,    // find: no port answered
  kExitRefused = 10,    // the instrument refused the value
};

struct Option;

// What the options of the command line asked for.
struct Options {
  int32_t baud = TAVRIN_DEFAULT_BAUD_RATE;
  int32_t timeout = TAVRIN_DEFAULT_TIMEOUT;
  bool json = false;
  double interval = 1.0;
  int32_t count = 0;  // 0: until Ctrl-C
  bool trace = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
  std::vector<const Option*> given;  // in the order given, each once
};

typedef int32_t(TAVRIN_CALL* Getter)(int32_t, int32_t*);
typedef int32_t(TAVRIN_CALL* Setter)(int32_t, int32_t);

struct Setting {
  const char* name;
  const char* word;  // the instrument's own word, accepted as an alias
  Getter get;
  Setter set;
};

#define TAVRINCTL_READ_WRITE(name, word, Getter, Setter) {name, word, Getter, Setter},
#define TAVRINCTL_READ_ONLY(name, word, Getter) {name, word, Getter, nullptr},
#define TAVRINCTL_WRITE_ONLY(name, word, Setter) {name, word, nullptr, Setter},
inline const Setting kSettings[] = {TAVRIN_READ_WRITE_SETTINGS(TAVRINCTL_READ_WRITE)
                                        TAVRIN_READ_ONLY_SETTINGS(TAVRINCTL_READ_ONLY)
                                            TAVRIN_WRITE_ONLY_SETTINGS(TAVRINCTL_WRITE_ONLY)};
#undef TAVRINCTL_READ_WRITE
#undef TAVRINCTL_READ_ONLY
#undef TAVRINCTL_WRITE_ONLY

struct Command;

// One run of a command: what the command line gave it, and what its check made of that.
struct Invocation {
  const Options& options;
  const Command& command;
  std::string port;               // empty for a command without one
  std::vector<std::string> args;  // the words after the command's name
  int32_t index = -1;             // the open port, for a command that needs one
  std::vector<const Setting*> settings;
  int32_t value = 0;
  std::string text;
};

// ---- Messages and output (cli.cpp) ----

// A failure: on stderr as "tavrinctl: text"; under --json instead the first one is kept for the
// {"error": ...} of a run that printed no JSON (a JSON result says its own error), so that each
// failure is said once.
void Message(const std::string& text);
// A remark that is no failure; none under --quiet.
void Note(const std::string& text);
// Every JSON result goes out through here.
void PrintJson(const std::string& json);
// A bad command line: the message and a pointer to --help; returns kExitUsage.
int UsageError(const std::string& text);
// The port a failure under --json is about.
void SetRunPort(const std::string& port);
// After the command: under --json, the {"error": ...} of a failure that printed no JSON.
void FinishRun(int status);
void SetRunJson();
void SetRunQuiet();

std::string JsonString(const std::string& s);
// Makes line ends and other control bytes visible: \r \n \t \\ \xHH.
std::string Visible(const std::string& s);
std::string Seconds(int32_t timeout);
// Whole seconds as the library's milliseconds; beyond 32 bits, the longest it takes.
int32_t Milliseconds(int32_t seconds);

// ---- Words ----

std::string Lower(std::string s);
// " (did you mean 'x'?)" for a candidate the word begins (three letters or more), else the
// nearest within a small distance, else "".
std::string Suggestion(const std::string& word, const std::vector<std::string>& candidates);
bool ParseInt32(const char* text, int32_t* out);
// Seconds as "2", "0.5" or ".25"; no sign, no exponent, at most a day.
bool ParseSeconds(const std::string& text, double* out);
// Expands the escapes of send; false with a message in *error on a bad one.
bool Unescape(const std::string& in, std::string* out, std::string* error);

// ---- Library results (outcomes.cpp) ----

struct Failure {
  int exit = kExitOk;
  std::string message;  // without the "tavrinctl: " in front
};

// An exchange code as an exit status and what it says about what and port.
Failure ExchangeResult(int32_t code, const std::string& what, const std::string& port,
                       int32_t timeout);
// A typed command's code, through the same table.
Failure TypedResult(int32_t code, const char* what, const std::string& port, int32_t timeout);
// The message of a result of the given family (TAVRIN_FAMILY_*), or "" for none.
const char* ResultMessage(int family, int32_t code);
// Says the failure, if it is one; returns its exit status.
int Report(const Failure& f);

// ---- Settings (settings.cpp) ----

// Names and words match in any case, and '_' stands for '-'.
const Setting* FindSetting(const std::string& name);
int UnknownSetting(const std::string& name);
// Reads one setting; a reply without a value is kExitNoValue.
Failure ReadSetting(int32_t index, const Setting& s, const std::string& port, int32_t timeout,
                    int32_t* value);
// One reading of several settings: values as text ("-" when not read) and the first failure.
// *asked receives how many were asked for.
Failure ReadSettings(int32_t index, const std::vector<const Setting*>& settings,
                     const std::string& port, int32_t timeout, std::vector<std::string>* values,
                     size_t* asked = nullptr);
// {prefix, "a": 1, "b": null, ..., "error": "..."}, the error only on a failure.
std::string JsonValues(const std::string& prefix, const std::vector<const Setting*>& settings,
                       const std::vector<std::string>& values, const Failure& f);
// Writes one setting; a value the instrument refused is kExitRefused, with its words.
Failure WriteSetting(int32_t index, const Setting& s, int32_t value, const std::string& port,
                     int32_t timeout);

// ---- Ports (ports.cpp) ----

// Why a port did not open, as the library said it.
struct OpenFailure {
  int32_t reason = TAVRIN_REASON_NONE;
  int32_t systemCode = 0;
  std::string words;
};

// Opens the port, or says why it cannot be opened (then returns a negative index).
int32_t OpenPort(const Options& opt, const std::string& port);
// Opens a port that a stop request will close; why it did not open in *why, when not null.
int32_t OpenTracked(const std::string& port, int32_t baud, int32_t timeout,
                    OpenFailure* why = nullptr);
// Closes the port unless a stop request closed it already.
void CloseTracked(int32_t index);
// The stop request's action: ends every wait of the run and closes every port it opened.
void StopEveryCall();
// One port of the library's ListPortDetails: key -> value ("port", "driver", "by_id", ...).
typedef std::map<std::string, std::string> PortDetails;
// Every port of the machine with its details; false (with a message unless quiet) when the
// table is unreadable.
bool DetailedPorts(std::vector<PortDetails>* ports, bool quiet = false);
// The same ports as (port, driver) pairs.
bool ListedPorts(std::vector<std::pair<std::string, std::string>>* ports, bool quiet = false);

}  // namespace tavrinctl

#endif  // TAVRINCTL_CLI_H
