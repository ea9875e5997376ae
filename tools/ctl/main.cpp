// tavrinctl: command-line front end to TavrinCommandLib, built on the public header only.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "TavrinCommandLib.h"
#include "command/settings.h"
#include "system.h"

namespace {

// Exit statuses; listed in --help and the README, so scripts may rely on them.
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

typedef int32_t(TAVRIN_CALL* Getter)(int32_t, int32_t*);
typedef int32_t(TAVRIN_CALL* Setter)(int32_t, int32_t);

struct Setting {
  const char* name;
  const char* word;  // the instrument's own word, accepted as an alias
  Getter get;
  Setter set;
};

#define TAVRIN_CTL_READ_WRITE(name, word, Getter, Setter) {name, word, Getter, Setter},
#define TAVRIN_CTL_READ_ONLY(name, word, Getter) {name, word, Getter, nullptr},
#define TAVRIN_CTL_WRITE_ONLY(name, word, Setter) {name, word, nullptr, Setter},
const Setting kSettings[] = {TAVRIN_READ_WRITE_SETTINGS(TAVRIN_CTL_READ_WRITE)
                                 TAVRIN_READ_ONLY_SETTINGS(TAVRIN_CTL_READ_ONLY)
                                     TAVRIN_WRITE_ONLY_SETTINGS(TAVRIN_CTL_WRITE_ONLY)};

const char* const kPortCommands[] = {"id", "get", "set", "status", "restore", "send", "watch"};
const char* const kPlainCommands[] = {"list", "find", "help", "completion"};

void Usage(FILE* out) {
  std::fprintf(
      out,
      "Usage: tavrinctl [options] list\n"
      "       tavrinctl [options] find [PORT...]\n"
      "       tavrinctl [options] PORT COMMAND [ARGS]\n"
      "       tavrinctl completion bash\n"
      "Controls an optical chopper controller through TavrinCommandLib %s.\n"
      "\n"
      "Commands:\n"
      "  list                    the machine's serial ports (port, device)\n"
      "  find [PORT...]          ask every free listed port (or the PORTs given: names or\n"
      "                          patterns such as /dev/ttyUSB* /dev/pts/* COM*) for id?,\n"
      "                          all at once; one row per port: answered (with the id),\n"
      "                          silent, skipped (in use, a session's terminal), failed\n"
      "  PORT id                 the instrument's identification\n"
      "  PORT get SETTING        read one setting\n"
      "  PORT set SETTING VALUE  write one setting (VALUE: a decimal 32-bit integer)\n"
      "  PORT status             every readable setting in one table\n"
      "  PORT restore            restore the instrument's default settings\n"
      "  PORT watch SETTING...   read the settings every interval, one line per round\n"
      "  PORT send TEXT          send TEXT as is and print the whole reply; a carriage\n"
      "                          return is appended if TEXT does not end with one.\n"
      "                          Escapes: \\r \\n \\t \\\\ \\xHH. In the reply, CR, LF, tab and\n"
      "                          backslash show as \\r \\n \\t \\\\, other bytes outside\n"
      "                          printable ASCII as \\xHH.\n"
      "  completion bash         a bash completion script: source <(tavrinctl completion bash)\n"
      "\n"
      "PORT: /dev/ttyUSB0, ttyUSB0 or a pty path on Linux; COM3 on Windows; an\n"
      "instrument behind a network server: socket://HOST:PORT (raw TCP) or\n"
      "rfc2217://HOST:PORT (RFC 2217, which also sets the baud rate).\n"
      "\n"
      "Settings (read-write; any case):\n"
      "  frequency, blade, harmonic-multiplier, harmonic-divider, phase, enable,\n"
      "  reference, reference-output, intensity, verbose, cycle-adjust\n"
      "Read-only: reference-frequency, reference-out-frequency, locked\n"
      "Write-only: language\n"
      "The instrument's own words (freq, nharmonic, dharmonic, ref, output, oncycle,\n"
      "input, refoutfreq, text, ...) are accepted too.\n"
      "\n"
      "Options (anywhere on the line; \"--\" ends them, e.g. before a TEXT that starts\n"
      "with '-'):\n"
      "  --baud N        baud rate (default 115200)\n"
      "  --timeout S     reply time-out in seconds (default 3); the library counts whole\n"
      "                  seconds, so a fraction is rounded up (0.5 becomes 1)\n"
      "  --json          one JSON object per result (list, find: one JSON array)\n"
      "  --interval S    watch: seconds from one round to the next (default 1, at least\n"
      "                  0.1: shorter intervals count as 0.1)\n"
      "  --count N       watch: stop after N rounds (default: at Ctrl-C)\n"
      "  --trace, -v     the library's trace of every exchange on standard error\n"
      "  --version, -V   the version of tavrinctl and of the library it was built with\n"
      "  --help, -h      this help\n"
      "\n"
      "Exit status:\n"
      "  0  success\n"
      "  1  unexpected result from the library\n"
      "  2  bad command line (unknown command, option or setting, bad value, read-only\n"
      "     setting given to set, write-only setting given to get)\n"
      "  3  the port cannot be opened\n"
      "  4  time-out: no complete reply from the instrument\n"
      "  5  the instrument does not know the command (CMD_NOT_DEFINED)\n"
      "  6  a read from the port failed\n"
      "  7  the reply held no value\n"
      "  8  the system's table of serial ports cannot be read\n"
      "  9  find: no port answered\n"
      "  10 the instrument refused the value (set, or send of NAME=VALUE): its words are\n"
      "     in the message\n"
      "  130, 143  interrupted (Ctrl-C, SIGINT) or asked to end (SIGTERM); the port is\n"
      "     closed first, so a wait for the instrument ends at once\n"
      "watch ends with the status of its last failure (0 when none).\n"
      "With --json, a failure that printed no JSON prints {\"error\": ...} (and \"port\").\n",
      TAVRIN_VERSION_STRING);
}

// What a run has said, for the JSON of a failure under --json.
struct RunRecord {
  bool json = false;
  bool jsonPrinted = false;
  std::string port;          // the port a command is about, if any
  std::string firstMessage;  // the first failure said
};
RunRecord run;

void Message(const std::string& text) {
  // An interrupted run says nothing of the failures the closing of its ports caused.
  if (tavrinctl::StopStatus() != 0) return;
  tavrinctl::LockShared();
  if (run.firstMessage.empty()) run.firstMessage = text;
  tavrinctl::UnlockShared();
  std::fprintf(stderr, "tavrinctl: %s\n", text.c_str());
}

// A remark that is no failure.
void Note(const std::string& text) {
  std::fprintf(stderr, "tavrinctl: %s\n", text.c_str());
}

// Every JSON result goes out through here.
void PrintJson(const std::string& json) {
  run.jsonPrinted = true;
  std::printf("%s\n", json.c_str());
}

int UsageError(const std::string& text) {
  Message(text + " (see tavrinctl --help)");
  return kExitUsage;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Edits between a and b, a swap of two neighbours counting as one ("stauts").
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// " (did you mean 'x'?)" for a candidate the word begins (three letters or more: "stat"), else
// the nearest within a small distance, else "".
std::string Suggestion(const std::string& word, const std::vector<std::string>& candidates) {
  std::string lower = Lower(word), best;
  if (lower.size() >= 3) {
    for (const std::string& c : candidates)
      if (c.size() > lower.size() && c.compare(0, lower.size(), lower) == 0)
        return " (did you mean '" + c + "'?)";
  }
  size_t bestDistance = lower.size() >= 5 ? 3 : 2;  // one typo in a short word, two in a long
  for (const std::string& c : candidates) {
    size_t d = EditDistance(lower, c);
    if (d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  return best.empty() ? "" : " (did you mean '" + best + "'?)";
}

std::vector<std::string> CommandNames() {
  std::vector<std::string> names(std::begin(kPlainCommands), std::end(kPlainCommands));
  names.insert(names.end(), std::begin(kPortCommands), std::end(kPortCommands));
  return names;
}

bool IsPortCommand(const std::string& word) {
  for (const char* c : kPortCommands)
    if (word == c) return true;
  return false;
}

bool ParseInt32(const char* text, int32_t* out) {
  const char* digits = (*text == '-' || *text == '+') ? text + 1 : text;
  if (*digits < '0' || *digits > '9') return false;  // also rejects " 5" and ""
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Seconds as "2", "0.5" or ".25"; no sign, no exponent, at most a day.
bool ParseSeconds(const std::string& text, double* out) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
      std::count(text.begin(), text.end(), '.') > 1 || text == ".")
    return false;
  double v = std::strtod(text.c_str(), nullptr);
  if (v > 86400) return false;
  *out = v;
  return true;
}

// Names and words match in any case, and '_' stands for '-'.
const Setting* FindSetting(const std::string& name) {
  std::string key = Lower(name);
  std::replace(key.begin(), key.end(), '_', '-');
  for (const Setting& s : kSettings)
    if (key == s.name || key == s.word) return &s;
  return nullptr;
}

int UnknownSetting(const std::string& name) {
  std::vector<std::string> names;
  for (const Setting& s : kSettings) {
    names.push_back(s.name);
    names.push_back(s.word);
  }
  return UsageError("unknown setting '" + name + "'" + Suggestion(name, names));
}

struct Failure {
  int exit = kExitOk;
  std::string message;  // without the "tavrinctl: " in front
};

std::string Seconds(int32_t timeout) {
  return std::to_string(timeout) + " s";
}

// Every result of an exchange as an exit status and what it says; the typed commands' codes
// are the exchange's less 238 and go through the same table.
struct Outcome {
  int32_t code;
  Exit exit;
  const char* says;  // {port} and {timeout} are filled in
};
const Outcome kOutcomes[] = {
    {TAVRIN_EXCHANGE_NOT_DEFINED, kExitNotDefined,
     "the instrument does not know the command (CMD_NOT_DEFINED)"},
    {TAVRIN_EXCHANGE_TIMEOUT, kExitTimeout,
     "no reply from {port} within the time-out of {timeout}"},
    {TAVRIN_EXCHANGE_READ_FAILED, kExitReadFailed, "reading from {port} failed"},
    {TAVRIN_EXCHANGE_BAD_ARGUMENT, kExitUsage, "the library refused the text"},
};

std::string Fill(std::string text, const std::string& key, const std::string& value) {
  size_t at = text.find(key);
  return at == std::string::npos ? text : text.replace(at, key.size(), value);
}

Failure ExchangeResult(int32_t code, const std::string& what, const std::string& port,
                       int32_t timeout) {
  if (code == TAVRIN_EXCHANGE_OK) return {};
  for (const Outcome& o : kOutcomes) {
    if (o.code == code) {
      return {o.exit,
              what + ": " + Fill(Fill(o.says, "{port}", port), "{timeout}", Seconds(timeout))};
    }
  }
  return {kExitFailure, what + ": unexpected library result " + std::to_string(code)};
}

Failure TypedResult(int32_t rc, const char* what, const std::string& port, int32_t timeout) {
  constexpr int32_t kTypedOffset = TAVRIN_EXCHANGE_NOT_DEFINED - TAVRIN_NOT_DEFINED;
  bool typed = rc >= TAVRIN_NOT_DEFINED && rc <= TAVRIN_BAD_ARGUMENT;
  if (rc == TAVRIN_OK) return {};
  return ExchangeResult(typed ? rc + kTypedOffset : rc, what, port, timeout);
}

int Report(const Failure& f) {
  if (f.exit != kExitOk) Message(f.message);
  return f.exit;
}

// JSON string body; bytes above 0x7f are taken as Latin-1 so any reply stays valid JSON.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Makes line ends and other control bytes visible.
std::string Visible(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expands the send escapes; false with a message in *error on a bad one.
bool Unescape(const std::string& in, std::string* out, std::string* error) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      *out += in[i];
      continue;
    }
    if (++i == in.size()) {
      *error = "a lone backslash ends the text";
      return false;
    }
    switch (in[i]) {
      case 'r':
        *out += '\r';
        break;
      case 'n':
        *out += '\n';
        break;
      case 't':
        *out += '\t';
        break;
      case '\\':
        *out += '\\';
        break;
      case 'x': {
        int hi = i + 1 < in.size() ? HexDigit(in[i + 1]) : -1;
        int lo = i + 2 < in.size() ? HexDigit(in[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          *error = "\\x needs two hex digits";
          return false;
        }
        if (hi == 0 && lo == 0) {
          *error = "\\x00 cannot be sent (the text is a C string)";
          return false;
        }
        *out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        *error = std::string("unknown escape \\") + in[i];
        return false;
    }
  }
  return true;
}

struct Options {
  int32_t baud = 115200;
  int32_t timeout = TAVRIN_DEFAULT_TIMEOUT;
  bool json = false;
  double interval = 1.0;
  bool intervalGiven = false;
  int32_t count = 0;  // 0: until Ctrl-C
  bool countGiven = false;
};

// The ports this run has open, so that a stop request can close them: the library then ends
// any wait on them at once. Once stopping, a port that opens late is closed at once.
std::vector<int32_t> openPorts;
bool stopping = false;

void CloseEveryPort() {
  std::vector<int32_t> ports;
  tavrinctl::LockShared();
  stopping = true;
  ports.swap(openPorts);
  tavrinctl::UnlockShared();
  for (int32_t index : ports) Close(index);
}

int32_t OpenTracked(const std::string& port, int32_t baud, int32_t timeout) {
  int32_t index = Open(port.c_str(), baud, timeout);
  if (index < 0) return index;
  tavrinctl::LockShared();
  bool late = stopping;
  if (!late) openPorts.push_back(index);
  tavrinctl::UnlockShared();
  if (!late) return index;
  Close(index);
  return TAVRIN_OPEN_FAILED;
}

// Closes the port unless a stop request closed it already (its index may be another's now).
void CloseTracked(int32_t index) {
  tavrinctl::LockShared();
  auto at = std::find(openPorts.begin(), openPorts.end(), index);
  bool mine = at != openPorts.end();
  if (mine) openPorts.erase(at);
  tavrinctl::UnlockShared();
  if (mine) Close(index);
}

// The "port,device," text of List as pairs; false (with a message unless quiet) when the table
// is unreadable.
bool ListedPorts(std::vector<std::pair<std::string, std::string>>* ports, bool quiet = false) {
  char buffer[TAVRIN_LIST_BUFFER_SIZE + 1] = {};
  int32_t n = List(buffer);
  if (n < 0) {
    const char* why = n == TAVRIN_LIST_NO_TABLE
                          ? "the system's table of serial ports cannot be read"
                      : n == TAVRIN_LIST_FAILED ? "reading an entry of the port table failed"
                                                : "the library refused the buffer";
    if (!quiet) Message(std::string("list: ") + why + " (" + std::to_string(n) + ")");
    return false;
  }
  // A trailing odd field would be a library fault, so keep it visible.
  std::vector<std::string> fields;
  std::string field;
  for (const char* p = buffer; *p; ++p) {
    if (*p == ',') {
      fields.push_back(field);
      field.clear();
    } else {
      field += *p;
    }
  }
  if (!field.empty()) fields.push_back(field);
  if (fields.size() % 2) fields.push_back("");
  for (size_t i = 0; i < fields.size(); i += 2) ports->emplace_back(fields[i], fields[i + 1]);
  return true;
}

// Two columns under a header; the first as wide as its longest entry.
void PrintTable(const char* first, const char* second,
                const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = std::strlen(first);
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::printf("%-*s  %s\n", static_cast<int>(width), first, second);
  for (const auto& row : rows)
    std::printf("%-*s  %s\n", static_cast<int>(width), row.first.c_str(), row.second.c_str());
}

int CommandList(const Options& opt) {
  std::vector<std::pair<std::string, std::string>> ports;
  if (!ListedPorts(&ports)) return kExitList;
  if (opt.json) {
    std::string json = "[";
    for (size_t i = 0; i < ports.size(); ++i)
      json += std::string(i ? ", " : "") + "{\"port\": " + JsonString(ports[i].first) +
              ", \"device\": " + JsonString(ports[i].second) + "}";
    PrintJson(json + "]");
    return kExitOk;
  }
  PrintTable("PORT", "DEVICE", ports);
  return kExitOk;
}

// socket://, rfc2217:// and any other name with a scheme: never a file or a pattern.
bool IsNetworkName(const std::string& port) {
  return port.find("://") != std::string::npos;
}

// Why Open gave index; of a network name the library tells no more than that it failed.
std::string WhyNotOpen(const Options& opt, const std::string& port, int32_t index) {
  if (index == TAVRIN_OPEN_NO_SLOT) return "no free slot";
  if (index == TAVRIN_OPEN_NO_MEMORY) return "out of memory";
  if (IsNetworkName(port)) return "no connection within " + Seconds(opt.timeout);
  return tavrinctl::OpenFailureReason(port);
}

// Opens the port, or says why it cannot be opened.
int32_t OpenPort(const Options& opt, const std::string& port) {
  int32_t index = OpenTracked(port, opt.baud, opt.timeout);
  if (index >= 0 || tavrinctl::StopStatus() != 0) return index;
  std::string why = WhyNotOpen(opt, port, index);
  if (IsNetworkName(port) && index == TAVRIN_OPEN_FAILED) {
    why +=
        " (a bad name, no server there, or the server refused: another client has the port, "
        "or its device is missing)";
  }
  Message("cannot open port " + port + (why.empty() ? "" : ": " + why));
  return -1;
}

// What find did with one port; result is "answered", "silent", "skipped: ..." or
// "failed ...", the same words as the bindings' probes.
struct Probe {
  std::string port;
  std::string result;
  std::string id;
};

Probe ProbePort(const Options& opt, const std::string& port) {
  if (tavrinctl::IsSessionTerminal(port)) return {port, "skipped: a session's terminal", ""};
  int32_t index = OpenTracked(port, opt.baud, opt.timeout);
  if (index < 0) {
    std::string why = WhyNotOpen(opt, port, index);
    if (why.compare(0, 6, "in use") == 0) return {port, "skipped: " + why, ""};
    return {port, "failed to open: " + (why.empty() ? "the library refused it" : why), ""};
  }
  char id[TAVRIN_ID_BUFFER_SIZE] = {};
  int32_t rc = GetId(index, id);
  CloseTracked(index);
  if (rc == TAVRIN_OK && id[0] != '\0') return {port, "answered", id};
  if (rc == TAVRIN_OK) return {port, "failed: the reply held no identification", ""};
  if (rc == TAVRIN_TIMEOUT) return {port, "silent: no reply within " + Seconds(opt.timeout), ""};
  if (rc == TAVRIN_NOT_DEFINED) return {port, "failed: id? answered CMD_NOT_DEFINED", ""};
  return {port, "failed: a read from the port failed", ""};
}

int CommandFind(const Options& opt, const std::vector<std::string>& patterns) {
  std::vector<std::pair<std::string, std::string>> listed;
  std::vector<std::string> listedNames, candidates;
  if (patterns.empty()) {
    if (!ListedPorts(&listed)) return kExitList;
  } else if (!ListedPorts(&listed, true)) {
    // Patterns are matched against the list only where the system has no files to match
    // (Windows); without a list, names still stand for themselves.
    listed.clear();
  }
  for (const auto& entry : listed) listedNames.push_back(entry.first);
  if (patterns.empty()) {
    candidates = listedNames;
  } else {
    for (const std::string& pattern : patterns) {
      // A network name's "?" starts its options, not a pattern.
      const std::vector<std::string> ports =
          IsNetworkName(pattern) ? std::vector<std::string>{pattern}
                                 : tavrinctl::ExpandPortPattern(pattern, listedNames);
      for (const std::string& port : ports)
        if (std::find(candidates.begin(), candidates.end(), port) == candidates.end())
          candidates.push_back(port);
    }
  }
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [](const std::string& port) {
                                    return port.empty() || port.size() > TAVRIN_MAX_NAME_LENGTH;
                                  }),
                   candidates.end());

  // All at once: silent ports cost one time-out in all. A session's terminal (someone typing
  // at it) is never opened, nor is a port another program holds.
  std::vector<Probe> probes(candidates.size());
  tavrinctl::RunInParallel(candidates.size(),
                           [&](size_t k) { probes[k] = ProbePort(opt, candidates[k]); });
  if (tavrinctl::StopStatus() != 0) return kExitOk;  // the stop's status is returned

  size_t answered = 0;
  for (const Probe& p : probes) answered += p.result == "answered";
  if (opt.json) {
    std::string json = "[";
    for (size_t i = 0; i < probes.size(); ++i)
      json += std::string(i ? ", " : "") + "{\"port\": " + JsonString(probes[i].port) +
              ", \"result\": " + JsonString(probes[i].result) +
              ", \"id\": " + (probes[i].id.empty() ? "null" : JsonString(probes[i].id)) + "}";
    PrintJson(json + "]");
  } else if (!probes.empty()) {
    size_t portWidth = 4, resultWidth = 6;
    for (const Probe& p : probes) {
      portWidth = std::max(portWidth, p.port.size());
      resultWidth = std::max(resultWidth, p.result.size());
    }
    auto row = [&](const std::string& a, const std::string& b, const std::string& c) {
      std::string line = a + std::string(portWidth - a.size() + 2, ' ') + b;
      if (!c.empty()) line += std::string(resultWidth - b.size() + 2, ' ') + c;
      std::printf("%s\n", line.c_str());
    };
    row("PORT", "RESULT", "ID");
    for (const Probe& p : probes) row(p.port, p.result, p.id);
  }
  if (answered == 0) {
    std::string tried = std::to_string(probes.size()) + " port(s)";
    size_t skipped = 0, silent = 0;
    for (const Probe& p : probes) {
      skipped += p.result.compare(0, 8, "skipped:") == 0;
      silent += p.result.compare(0, 6, "silent") == 0;
    }
    Message("find: no instrument answered on " + tried + " (" + std::to_string(silent) +
            " silent, " + std::to_string(skipped) + " skipped, " +
            std::to_string(probes.size() - silent - skipped) + " failed)" +
            (patterns.empty() ? tavrinctl::UnlistedPortsHint() : ""));
    return kExitNoAnswer;
  }
  return kExitOk;
}

// Reads one setting. A getter leaves *value alone when the reply holds none, so a second
// exchange with another marker tells "no value" from a real INT32_MIN.
Failure ReadSetting(int32_t index, const Setting& s, const std::string& port, int32_t timeout,
                    int32_t* value) {
  *value = INT32_MIN;
  Failure f = TypedResult(s.get(index, value), s.name, port, timeout);
  if (f.exit != kExitOk || *value != INT32_MIN) return f;
  *value = INT32_MAX;
  f = TypedResult(s.get(index, value), s.name, port, timeout);
  if (f.exit != kExitOk || *value != INT32_MAX) return f;
  return {kExitNoValue, std::string(s.name) + ": the reply held no value"};
}

// One reading of several settings: values as text ("-" when not read) and the first failure.
// A setting the instrument lacks is marked and the rest still read; a silent or broken line
// stops at once rather than waiting out every remaining time-out.
// *asked receives how many were asked for.
Failure ReadSettings(int32_t index, const std::vector<const Setting*>& settings,
                     const std::string& port, int32_t timeout, std::vector<std::string>* values,
                     size_t* asked = nullptr) {
  Failure first;
  values->assign(settings.size(), "-");
  if (asked != nullptr) *asked = 0;
  for (size_t k = 0; k < settings.size(); ++k) {
    if (asked != nullptr) *asked = k + 1;
    int32_t v = 0;
    Failure one = ReadSetting(index, *settings[k], port, timeout, &v);
    if (one.exit == kExitOk)
      (*values)[k] = std::to_string(v);
    else if (first.exit == kExitOk)
      first = one;
    if (one.exit == kExitTimeout || one.exit == kExitReadFailed) break;
  }
  return first;
}

// {"a": 1, "b": null, ..., "error": "..."}, the error only on a failure; prefix goes first.
std::string JsonValues(const std::string& prefix, const std::vector<const Setting*>& settings,
                       const std::vector<std::string>& values, const Failure& f) {
  std::string json = "{" + prefix;
  for (size_t k = 0; k < settings.size(); ++k) {
    if (json.size() > 1) json += ", ";
    json +=
        std::string("\"") + settings[k]->name + "\": " + (values[k] == "-" ? "null" : values[k]);
  }
  if (f.exit != kExitOk) json += ", \"error\": " + JsonString(f.message);
  return json + "}";
}

// What the instrument said besides the echo of sent and its prompt: a setter's normal reply
// holds nothing else, so any text there is the instrument's refusal.
std::string Refusal(const std::string& sent, const std::string& reply) {
  std::string echo = sent;
  while (!echo.empty() && (echo.back() == '\r' || echo.back() == '\n')) echo.pop_back();
  size_t at = reply.find(echo);
  size_t from = at == std::string::npos ? 0 : at + echo.size();
  size_t prompt = reply.find_first_of("><", from);
  std::string said = reply.substr(from, prompt == std::string::npos ? prompt : prompt - from);
  const char* space = " \t\r\n";
  size_t first = said.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return said.substr(first, said.find_last_not_of(space) - first + 1);
}

// The library's setters wait this long after their exchange, so that the instrument has taken
// the value before the next command; the setting exchange made here keeps that rule.
constexpr int kSettleMs = 150;

// A setting written through Get, so that the reply can be looked at: the library's setters
// report success for any reply that reaches the prompt, a refusal too.
Failure WriteSetting(int32_t index, const Setting& s, int32_t value, const std::string& port,
                     int32_t timeout) {
  const std::string line = std::string(s.word) + "=" + std::to_string(value) + "\r";
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
  int32_t code = Get(index, line.c_str(), reply.data());
  Failure f = ExchangeResult(code, s.name, port, timeout);
  if (f.exit == kExitOk) {
    std::string refused = Refusal(line, reply.data());
    if (!refused.empty())
      f = {kExitRefused, std::string(s.name) + ": the instrument refused " + std::to_string(value) +
                             ": " + refused};
  }
  if (tavrinctl::StopStatus() == 0) tavrinctl::SleepMs(kSettleMs);  // closed: nothing to wait for
  return f;
}

std::string TimeStamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::localtime(&seconds));
  char full[80];
  std::snprintf(full, sizeof full, "%s.%03d", text, static_cast<int>(ms));
  return full;
}

int Watch(const Options& opt, int32_t index, const std::string& port,
          const std::vector<const Setting*>& settings) {
  const auto interval = std::chrono::duration<double>(opt.interval);
  auto next = std::chrono::steady_clock::now();
  int last = kExitOk;
  auto stopped = [] { return tavrinctl::StopStatus() != 0; };
  for (int32_t round = 0; !stopped() && (opt.count == 0 || round < opt.count); ++round) {
    std::string stamp = TimeStamp();
    std::vector<std::string> values;
    Failure f = ReadSettings(index, settings, port, opt.timeout, &values);
    if (stopped()) break;  // the round the closed port cut short is not shown
    if (f.exit != kExitOk) {
      last = f.exit;
      Message(f.message);
    }
    if (opt.json) {
      PrintJson(JsonValues("\"time\": " + JsonString(stamp), settings, values, f));
    } else {
      std::string line = stamp;
      for (size_t k = 0; k < settings.size(); ++k)
        line += std::string(" ") + settings[k]->name + "=" + values[k];
      std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    if (opt.count != 0 && round + 1 >= opt.count) break;
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    // Short naps, so that Ctrl-C ends the wait at once.
    while (!stopped() && std::chrono::steady_clock::now() < next) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      next - std::chrono::steady_clock::now())
                      .count();
      tavrinctl::SleepMs(static_cast<int>(std::min<long long>(left, 50)));
    }
    // A round that took longer than the interval starts the next one at once, not a burst.
    if (std::chrono::steady_clock::now() > next) next = std::chrono::steady_clock::now();
  }
  return last;
}

// Get's exchange made of raw calls, with Get's rules (both queues discarded, the text sent,
// the reply read up to a prompt, '>' or '<', or the time-out), because Get hands over no reply
// on CMD_NOT_DEFINED or a time-out, and those are the replies a user of send wants to see.
int32_t SendText(int32_t index, const std::string& text, int32_t timeoutSeconds,
                 std::string* reply) {
  Purge(index, TAVRIN_PURGE_INPUT | TAVRIN_PURGE_OUTPUT);
  Write(index, text.data(), static_cast<int32_t>(text.size()));  // a failure shows as a time-out
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char chunk[4096];
  bool last = false;
  for (;;) {
    // One more look after the deadline, for what came just before it.
    last = std::chrono::steady_clock::now() > deadline;
    int32_t got = Read(index, chunk, static_cast<int32_t>(sizeof chunk));
    if (got < 0) return TAVRIN_EXCHANGE_READ_FAILED;
    reply->append(chunk, static_cast<size_t>(got));
    bool notDefined = reply->find("CMD_NOT_DEFINED") != std::string::npos;
    if (std::string(chunk, static_cast<size_t>(got)).find_first_of("><") != std::string::npos)
      return notDefined ? TAVRIN_EXCHANGE_NOT_DEFINED : TAVRIN_EXCHANGE_OK;
    if (last) return notDefined ? TAVRIN_EXCHANGE_NOT_DEFINED : TAVRIN_EXCHANGE_TIMEOUT;
    if (got == 0) tavrinctl::SleepMs(2);
  }
}

int CommandOnPort(const Options& opt, const std::string& port, const std::vector<std::string>& a) {
  run.port = port;
  const std::string& command = a[0];
  const Setting* setting = nullptr;
  std::vector<const Setting*> watched;
  int32_t value = 0;
  std::string text;

  // Check every argument before the port is touched.
  auto expect = [&](size_t n, const char* form) {
    if (a.size() == n) return true;
    Message(std::string("usage: tavrinctl PORT ") + form + " (see tavrinctl --help)");
    return false;
  };
  if (command == "id" || command == "status" || command == "restore") {
    if (!expect(1, command.c_str())) return kExitUsage;
  } else if (command == "get" || command == "set") {
    bool isSet = command == "set";
    if (!expect(isSet ? 3 : 2, isSet ? "set SETTING VALUE" : "get SETTING")) return kExitUsage;
    setting = FindSetting(a[1]);
    if (!setting) return UnknownSetting(a[1]);
    if (isSet && !setting->set) return UsageError(std::string(setting->name) + " is read-only");
    if (!isSet && !setting->get) return UsageError(std::string(setting->name) + " is write-only");
    if (isSet && !ParseInt32(a[2].c_str(), &value))
      return UsageError("value '" + a[2] + "' is not a 32-bit decimal integer");
  } else if (command == "send") {
    if (!expect(2, "send TEXT")) return kExitUsage;
    std::string error;
    if (!Unescape(a[1], &text, &error)) return UsageError("send: " + error);
    if (text.empty() || text.back() != '\r') text += '\r';
    if (text.size() > TAVRIN_MAX_COMMAND_LENGTH)
      return UsageError("send: the text is longer than 254 characters");
  } else if (command == "watch") {
    if (a.size() < 2) {
      Message("usage: tavrinctl PORT watch SETTING... (see tavrinctl --help)");
      return kExitUsage;
    }
    for (size_t k = 1; k < a.size(); ++k) {
      const Setting* s = FindSetting(a[k]);
      if (!s) return UnknownSetting(a[k]);
      if (!s->get) return UsageError(std::string(s->name) + " is write-only");
      watched.push_back(s);
    }
  } else {
    return UsageError("unknown command '" + command + "'" + Suggestion(command, CommandNames()));
  }
  if (command != "watch" && (opt.intervalGiven || opt.countGiven))
    return UsageError(std::string(opt.intervalGiven ? "--interval" : "--count") +
                      " is for watch only");
  if (port.empty() || port.size() > TAVRIN_MAX_NAME_LENGTH)
    return UsageError("port name '" + port + "' must be 1 to 79 characters");

  int32_t index = OpenPort(opt, port);
  if (index < 0) return kExitOpen;

  const std::string portJson = "\"port\": " + JsonString(port);
  auto settingJson = [&](const Setting& s, int32_t v) {
    return "{" + portJson + ", \"setting\": \"" + s.name + "\", \"value\": " + std::to_string(v) +
           "}";
  };
  int rc = kExitOk;
  if (command == "id") {
    char id[TAVRIN_ID_BUFFER_SIZE] = {};
    Failure f = TypedResult(GetId(index, id), "id", port, opt.timeout);
    if (f.exit == kExitOk && id[0] == '\0')
      f = {kExitNoValue, "id: the reply held no identification"};
    rc = Report(f);
    if (rc == kExitOk) {
      if (opt.json)
        PrintJson("{" + portJson + ", \"id\": " + JsonString(id) + "}");
      else
        std::printf("%s\n", id);
    }
  } else if (command == "get") {
    rc = Report(ReadSetting(index, *setting, port, opt.timeout, &value));
    if (rc == kExitOk) {
      if (opt.json)
        PrintJson(settingJson(*setting, value));
      else
        std::printf("%" PRId32 "\n", value);
    }
  } else if (command == "set") {
    rc = Report(WriteSetting(index, *setting, value, port, opt.timeout));
    if (rc == kExitOk) {
      if (opt.json)
        PrintJson(settingJson(*setting, value));
      else
        std::printf("%s = %" PRId32 "\n", setting->name, value);
    }
  } else if (command == "restore") {
    rc = Report(TypedResult(Restore(index), "restore", port, opt.timeout));
    if (rc == kExitOk) {
      if (opt.json)
        PrintJson("{" + portJson + ", \"restored\": true}");
      else
        std::printf("default settings restored\n");
    }
  } else if (command == "status") {
    std::vector<const Setting*> readable;
    for (const Setting& s : kSettings)
      if (s.get) readable.push_back(&s);
    std::vector<std::string> values;
    size_t asked = 0;
    Failure f = ReadSettings(index, readable, port, opt.timeout, &values, &asked);
    rc = Report(f);
    if (tavrinctl::StopStatus() != 0) {
      // a table the closed port cut short is not shown
    } else if (opt.json) {
      PrintJson(JsonValues(portJson, readable, values, f));
    } else {
      // The rows asked for: a time-out leaves the rest out.
      std::printf("%-24s %-11s %s\n", "SETTING", "COMMAND", "VALUE");
      for (size_t k = 0; k < asked; ++k) {
        std::printf("%-24s %-11s %s\n", readable[k]->name, readable[k]->word, values[k].c_str());
      }
    }
  } else if (command == "watch") {
    rc = Watch(opt, index, port, watched);
  } else {  // send
    std::string reply;
    int32_t code = SendText(index, text, opt.timeout, &reply);
    Failure f = ExchangeResult(code, "send", port, opt.timeout);
    // A setting's reply is its echo and the prompt; anything else is a refusal.
    bool assignment = text.find('=') != std::string::npos && text.find('?') == std::string::npos;
    if (f.exit == kExitOk && assignment) {
      std::string refused = Refusal(text, reply);
      if (!refused.empty()) f = {kExitRefused, "send: the instrument refused it: " + refused};
    }
    if (tavrinctl::StopStatus() != 0) {
      // nothing more to say
    } else if (opt.json) {
      // What came back is shown whatever the result: it is what the user needs to see.
      PrintJson("{" + portJson + ", \"sent\": " + JsonString(text) +
                ", \"reply\": " + JsonString(reply) + ", \"code\": " + std::to_string(code) +
                (f.exit == kExitOk ? "" : ", \"error\": " + JsonString(f.message)) + "}");
    } else if (f.exit == kExitOk || !reply.empty()) {
      std::printf("%s\n", Visible(reply).c_str());
    }
    std::fflush(stdout);  // the reply, then what went wrong with it
    rc = Report(f);
  }
  CloseTracked(index);
  return rc;
}

// A word that starts with '-' and is not a number ("-90") is an option.
bool IsOption(const std::string& a) {
  return a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1]));
}

// A bash completion script made from the tables above: commands, options and settings.
std::string CompletionScript() {
  std::string readable, writable, portCommands, plain;
  for (const Setting& st : kSettings) {
    if (st.get) readable += std::string(readable.empty() ? "" : " ") + st.name;
    if (st.set) writable += std::string(writable.empty() ? "" : " ") + st.name;
  }
  for (const char* c : kPortCommands)
    portCommands += std::string(portCommands.empty() ? "" : " ") + c;
  for (const char* c : kPlainCommands) plain += std::string(plain.empty() ? "" : " ") + c;
  return "# bash completion for tavrinctl: source <(tavrinctl completion bash)\n"
         "_tavrinctl() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  local valued='--baud --timeout --interval --count'\n"
         "  local options='--baud --timeout --json --interval --count --trace --version --help'\n"
         "  COMPREPLY=()\n"
         "  case \" $valued \" in *\" $prev \"*) return 0 ;; esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         "    return 0\n"
         "  fi\n"
         "  local words=() i w\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    w=${COMP_WORDS[i]}\n"
         "    case \" $valued \" in *\" $w \"*) ((i++)); continue ;; esac\n"
         "    [[ $w == -?* ]] || words+=(\"$w\")\n"
         "  done\n"
         "  local ports\n"
         "  ports=$(\"${COMP_WORDS[0]}\" list 2>/dev/null | awk 'NR > 1 {print $1}')\n"
         "  case ${#words[@]}:${words[0]} in\n"
         "    0:*) COMPREPLY=($(compgen -W \"" +
         plain +
         " $ports\" -- \"$cur\"))\n"
         "         [[ $cur == */* ]] && COMPREPLY+=($(compgen -f -- \"$cur\")) ;;\n"
         "    *:find) COMPREPLY=($(compgen -W \"$ports\" -- \"$cur\"))\n"
         "            [[ $cur == */* ]] && COMPREPLY+=($(compgen -f -- \"$cur\")) ;;\n"
         "    1:completion) COMPREPLY=($(compgen -W bash -- \"$cur\")) ;;\n"
         "    1:list | 1:help | *:completion) ;;\n"
         "    1:*) COMPREPLY=($(compgen -W '" +
         portCommands +
         "' -- \"$cur\")) ;;\n"
         "    *)\n"
         "      case ${#words[@]}:${words[1]} in\n"
         "        *:get | *:watch) COMPREPLY=($(compgen -W '" +
         readable +
         "' -- \"$cur\")) ;;\n"
         "        2:set) COMPREPLY=($(compgen -W '" +
         writable +
         "' -- \"$cur\")) ;;\n"
         "      esac ;;\n"
         "  esac\n"
         "  return 0\n"
         "}\n"
         "complete -F _tavrinctl tavrinctl\n";
}

int Run(int argc, char** argv) {
  Options opt;
  bool trace = false;
  std::vector<std::string> args;
  bool optionsEnded = false;
  // Known first, so that a bad command line fails in JSON too.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    if (std::strcmp(argv[i], "--json") == 0) run.json = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (optionsEnded || !IsOption(a)) {
      args.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool inlineValue = false;
    size_t eq = a.find('=');
    if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    auto takeValue = [&]() {
      if (inlineValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (name == "--") {
      optionsEnded = true;
    } else if (name == "--help" || name == "-h") {
      Usage(stdout);
      return kExitOk;
    } else if ((name == "--version" || name == "-V") && !inlineValue) {
      std::printf("tavrinctl %s (TavrinCommandLib %s)\n", TAVRIN_VERSION_STRING,
                  TAVRIN_VERSION_STRING);
      return kExitOk;
    } else if (name == "--json" && !inlineValue) {
      opt.json = true;
    } else if ((name == "--trace" || name == "-v") && !inlineValue) {
      trace = true;
    } else if (name == "--baud" || name == "--count") {
      if (!takeValue()) return UsageError(name + " needs a value");
      int32_t v = 0;
      if (!ParseInt32(value.c_str(), &v) || v <= 0)
        return UsageError(name + " wants a positive integer, not '" + value + "'");
      if (name == "--count") opt.countGiven = true;
      (name == "--baud" ? opt.baud : opt.count) = v;
    } else if (name == "--timeout") {
      if (!takeValue()) return UsageError(name + " needs a value");
      int32_t v = 0;
      double seconds = 0;
      if (ParseInt32(value.c_str(), &v) && v > 0) {
        opt.timeout = v;
      } else if (value.find('.') != std::string::npos && ParseSeconds(value, &seconds) &&
                 seconds > 0) {
        opt.timeout = static_cast<int32_t>(std::ceil(seconds));
        if (opt.timeout != seconds)
          Note("--timeout " + value + " is rounded up to " + Seconds(opt.timeout) +
               " (the library counts whole seconds)");
      } else {
        return UsageError("--timeout wants a positive number of seconds, not '" + value + "'");
      }
    } else if (name == "--interval") {
      if (!takeValue()) return UsageError(name + " needs a value");
      if (!ParseSeconds(value, &opt.interval))
        return UsageError("--interval wants seconds (e.g. 2 or 0.5), not '" + value + "'");
      opt.interval = std::max(opt.interval, 0.1);  // a spinning watch helps nobody
      opt.intervalGiven = true;
    } else {
      std::vector<std::string> known = {"--baud",  "--timeout", "--json",    "--interval",
                                        "--count", "--trace",   "--version", "--help"};
      return UsageError("unknown option '" + a + "'" + Suggestion(name, known));
    }
  }
  // Before the first library call, which reads the variable.
  if (trace) tavrinctl::TraceToStandardError();

  if (args.empty()) {
    Usage(stderr);
    return kExitUsage;
  }
  if (args[0] == "help") {
    Usage(stdout);
    return kExitOk;
  }
  bool watchOnly = opt.intervalGiven || opt.countGiven;
  if (args[0] == "completion") {
    if (args.size() != 2 || args[1] != "bash")
      return UsageError("usage: tavrinctl completion bash");
    std::printf("%s", CompletionScript().c_str());
    return kExitOk;
  }
  if (args[0] == "list") {
    if (args.size() != 1) return UsageError("list takes no arguments");
    if (watchOnly) return UsageError("--interval and --count are for watch only");
    return CommandList(opt);
  }
  if (args[0] == "find") {
    if (watchOnly) return UsageError("--interval and --count are for watch only");
    return CommandFind(opt, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (args.size() < 2) {
    if (IsPortCommand(args[0]))
      return UsageError(args[0] + " needs a port first: tavrinctl PORT " + args[0]);
    std::string hint = Suggestion(args[0], CommandNames());
    if (!hint.empty()) return UsageError("unknown command '" + args[0] + "'" + hint);
    return UsageError("no command given for port '" + args[0] + "'");
  }
  return CommandOnPort(opt, args[0], std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the signals go to the one that waits for them.
  tavrinctl::HandleStopRequests(CloseEveryPort);
  int rc = tavrinctl::ExitStatus(Run(argc, argv));
  if (run.json && rc != kExitOk && !run.jsonPrinted && tavrinctl::StopStatus() == 0) {
    std::string json = "{";
    if (!run.port.empty()) json += "\"port\": " + JsonString(run.port) + ", ";
    PrintJson(json + "\"error\": " + JsonString(run.firstMessage) + "}");
  }
  return rc;
}
