// The tables tavrinctl is made from: its commands, its options and its exit statuses. The
// usage, each command's --help, the argument checks, did-you-mean and the bash completion all
// read them; the settings come from the library's tables header.
#ifndef TAVRINCTL_TABLES_H
#define TAVRINCTL_TABLES_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"

namespace tavrinctl {

constexpr size_t kAnyCount = static_cast<size_t>(-1);

// The environment variable that names the port when the command line gives none.
#define TAVRINCTL_PORT_VARIABLE "TAVRIN_PORT"
constexpr char kPortVariable[] = TAVRINCTL_PORT_VARIABLE;

// Which settings a command takes as its arguments.
enum SettingUse { kNoSettings, kReadable, kWritable };

struct Command {
  const char* name;
  const char* usage;    // its arguments: tavrinctl [PORT] NAME USAGE
  const char* summary;  // its line in --help
  bool needsPort;       // tavrinctl PORT NAME ...
  size_t minArgs;
  size_t maxArgs;  // kAnyCount: no bound
  SettingUse settings;
  int (*check)(Invocation&);  // checks beyond the count, before any port is opened; or null
  int (*run)(Invocation&);    // with the port open, when it needs one
  const char* details;        // what its own --help adds
};

inline const Command kCommands[] = {
    {"list", "", "the machine's serial ports and what is behind each", false, 0, 0, kNoSettings,
     nullptr, RunList, kListHelp},
    {"find", "[PORT...]",
     "ask every free listed port, or the PORTs given (names or patterns), for id?, all at once",
     false, 0, kAnyCount, kNoSettings, nullptr, RunFind, kFindHelp},
    {"id", "", "the instrument's identification", true, 0, 0, kNoSettings, nullptr, RunId, kIdHelp},
    {"get", "SETTING...", "read settings, each value on a line of its own", true, 1, kAnyCount,
     kReadable, CheckGet, RunGet, kGetHelp},
    {"set", "SETTING VALUE", "write one setting (VALUE: a decimal 32-bit integer)", true, 2, 2,
     kWritable, CheckSet, RunSet, kSetHelp},
    {"status", "", "every readable setting in one table", true, 0, 0, kNoSettings, nullptr,
     RunStatus, kStatusHelp},
    {"restore", "", "restore the instrument's default settings", true, 0, 0, kNoSettings, nullptr,
     RunRestore, kRestoreHelp},
    {"watch", "SETTING...", "read the settings every interval, one line per round", true, 1,
     kAnyCount, kReadable, CheckWatch, RunWatch, kWatchHelp},
    {"send", "TEXT", "send TEXT as is and print the whole reply (-: each line of stdin)", true, 1,
     1, kNoSettings, CheckSend, RunSend, kSendHelp},
    {"completion", "bash|zsh|fish", "a completion script for the shell", false, 1, 1, kNoSettings,
     CheckCompletion, RunCompletion, kCompletionHelp},
    {"man", "", "the manual page, in roff (man -l <(tavrinctl man))", false, 0, 0, kNoSettings,
     nullptr, RunMan, kManHelp},
    {"help", "[COMMAND]", "this help, or a command's own (also: COMMAND --help)", false, 0, 1,
     kNoSettings, CheckHelp, RunHelp, kHelpHelp},
};

// Takes an option's value; 0, or the exit status after a message.
typedef int (*TakeValue)(Options* opt, const std::string& name, const std::string& value);
int TakeBaud(Options* opt, const std::string& name, const std::string& value);
int TakeTimeout(Options* opt, const std::string& name, const std::string& value);
int TakeInterval(Options* opt, const std::string& name, const std::string& value);
int TakeCount(Options* opt, const std::string& name, const std::string& value);

struct Option {
  const char* name;
  const char* alias;     // a short form, or null
  const char* value;     // what it takes ("N", "S"), or null for a flag
  const char* commands;  // the commands it is for, separated by spaces; null: every command
  TakeValue take;        // an option with a value
  bool Options::*flag;   // a flag
  const char* help;
};

inline const Option kOptions[] = {
    {"--baud", "-b", "N", nullptr, TakeBaud, nullptr,
     "baud rate (default " TAVRINCTL_TEXT(TAVRIN_DEFAULT_BAUD_RATE) ")"},
    {"--timeout", "-t", "S", nullptr, TakeTimeout, nullptr,
     "reply time-out in seconds (default 3); the library counts whole seconds, so a fraction "
     "is rounded up (0.5 becomes 1)"},
    {"--json", "-j", nullptr, nullptr, nullptr, &Options::json,
     "one JSON object per result (list, find: one JSON array); a failure is said there alone, "
     "as {\"error\": ...} when no result carries it"},
    {"--quiet", "-q", nullptr, nullptr, nullptr, &Options::quiet,
     "no remarks, and nothing printed when set or restore succeed: failures only"},
    {"--interval", nullptr, "S", "watch", TakeInterval, nullptr,
     "seconds from one round to the next (default 1, at least 0.1: shorter intervals count as "
     "0.1)"},
    {"--count", nullptr, "N", "watch", TakeCount, nullptr,
     "stop after N rounds (default: at Ctrl-C)"},
    {"--trace", "-v", nullptr, nullptr, nullptr, &Options::trace,
     "the library's trace of every exchange on standard error"},
    {"--version", "-V", nullptr, nullptr, nullptr, &Options::version,
     "the version of tavrinctl and of the library it was built with"},
    {"--help", "-h", nullptr, nullptr, nullptr, &Options::help,
     "this help; with a command, its own"},
};

struct ExitMeaning {
  int status;
  const char* meaning;
};

inline const ExitMeaning kExitMeanings[] = {
    {kExitOk, "success"},
    {kExitFailure, "unexpected result from the library"},
    {kExitUsage,
     "bad command line (unknown command, option or setting, bad value, read-only setting "
     "given to set, write-only setting given to get or watch, an option given to a command it "
     "is not for); nothing is opened or sent"},
    {kExitOpen, "the port cannot be opened"},
    {kExitTimeout, "time-out: no complete reply from the instrument"},
    {kExitNotDefined, "the instrument does not know the command (CMD_NOT_DEFINED)"},
    {kExitReadFailed, "a read from the port failed"},
    {kExitNoValue, "the reply held no value"},
    {kExitList, "the system's table of serial ports cannot be read"},
    {kExitNoAnswer, "find: no port answered"},
    {kExitRefused,
     "the instrument refused the value (set, or send of NAME=VALUE): its words are in the "
     "message"},
    {130,
     "interrupted (Ctrl-C, SIGINT); the port is closed first, so a wait for the "
     "instrument ends at once"},
    {143, "asked to end (SIGTERM; 129 for SIGHUP), likewise"},
};

// The command of that name, or null.
const Command* FindCommand(const std::string& name);
// Every command's name, in the table's order.
std::vector<std::string> CommandNames();
// The option of that name or short form, or null.
const Option* FindOption(const std::string& name);
// Whether the option is for the command.
bool OptionIsFor(const Option& option, const Command& command);

// The whole usage (help.cpp).
void Usage(FILE* out);
// One command's own help.
void CommandHelp(const Command& command, FILE* out);
// The manual page, in roff.
void ManPage(FILE* out);

}  // namespace tavrinctl

#endif  // TAVRINCTL_TABLES_H
