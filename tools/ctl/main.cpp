// tavrinctl: command-line front end to TavrinCommandLib, built on the public header only.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TavrinCommandLib.h"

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
};

typedef int32_t(TAVRIN_CALL* Getter)(int32_t, int32_t*);
typedef int32_t(TAVRIN_CALL* Setter)(int32_t, int32_t);

struct Setting {
  const char* name;
  const char* word;  // the instrument's own word, accepted as an alias
  Getter get;
  Setter set;
};

const Setting kSettings[] = {
    {"frequency", "freq", GetFrequency, SetFrequency},
    {"blade", "blade", GetBladeType, SetBladeType},
    {"harmonic-multiplier", "nharmonic", GetHarmonicMultiplier, SetHarmonicMultiplier},
    {"harmonic-divider", "dharmonic", GetHarmonicDivider, SetHarmonicDivider},
    {"phase", "phase", GetPhase, SetPhase},
    {"enable", "enable", GetEnable, SetEnable},
    {"reference", "ref", GetReference, SetReference},
    {"reference-output", "output", GetReferenceOutput, SetReferenceOutput},
    {"intensity", "intensity", GetDisplayIntensity, SetDisplayIntensity},
    {"verbose", "verbose", GetVerbose, SetVerbose},
    {"cycle-adjust", "oncycle", GetCycleAdjust, SetCycleAdjust},
    {"reference-frequency", "input", GetReferenceFrequency, nullptr},
    {"reference-out-frequency", "refoutfreq", GetReferenceOutFrequency, nullptr},
    {"locked", "locked", GetLocked, nullptr},
    {"language", "text", nullptr, SetLanguage},
};

void Usage(FILE* out) {
  std::fprintf(
      out,
      "Usage: tavrinctl [options] list\n"
      "       tavrinctl [options] PORT COMMAND [ARGS]\n"
      "Controls an optical chopper controller through TavrinCommandLib %s.\n"
      "\n"
      "Commands:\n"
      "  list                    the machine's serial ports (port, device)\n"
      "  PORT id                 the instrument's identification\n"
      "  PORT get SETTING        read one setting\n"
      "  PORT set SETTING VALUE  write one setting (VALUE: a decimal 32-bit integer)\n"
      "  PORT status             every readable setting in one table\n"
      "  PORT restore            restore the instrument's default settings\n"
      "  PORT send TEXT          send TEXT as is and print the whole reply; a carriage\n"
      "                          return is appended if TEXT does not end with one.\n"
      "                          Escapes: \\r \\n \\t \\\\ \\xHH. In the reply, CR, LF, tab and\n"
      "                          backslash show as \\r \\n \\t \\\\, other bytes outside\n"
      "                          printable ASCII as \\xHH.\n"
      "\n"
      "PORT: /dev/ttyUSB0, ttyUSB0 or a pty path on Linux; COM3 on Windows.\n"
      "\n"
      "Settings (read-write):\n"
      "  frequency, blade, harmonic-multiplier, harmonic-divider, phase, enable,\n"
      "  reference, reference-output, intensity, verbose, cycle-adjust\n"
      "Read-only: reference-frequency, reference-out-frequency, locked\n"
      "Write-only: language\n"
      "The instrument's own words (freq, nharmonic, dharmonic, ref, output, oncycle,\n"
      "input, refoutfreq, text, ...) are accepted too.\n"
      "\n"
      "Options:\n"
      "  --baud N       baud rate (default 115200)\n"
      "  --timeout S    reply time-out in whole seconds, 1 or more (default 3)\n"
      "  --json         JSON output for list, id, get and status\n"
      "  --help, -h     this help\n"
      "\n"
      "Exit status:\n"
      "  0  success\n"
      "  1  unexpected result from the library\n"
      "  2  bad command line (unknown command or setting, bad value, read-only\n"
      "     setting given to set, write-only setting given to get)\n"
      "  3  the port cannot be opened\n"
      "  4  time-out: no complete reply from the instrument\n"
      "  5  the instrument does not know the command (CMD_NOT_DEFINED)\n"
      "  6  a read from the port failed\n"
      "  7  the reply held no value\n"
      "  8  the system's table of serial ports cannot be read\n",
      TAVRIN_VERSION_STRING);
}

int UsageError(const char* format, const char* arg) {
  std::fprintf(stderr, "tavrinctl: ");
  std::fprintf(stderr, format, arg);
  std::fprintf(stderr, " (see tavrinctl --help)\n");
  return kExitUsage;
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

const Setting* FindSetting(const std::string& name) {
  for (const Setting& s : kSettings)
    if (name == s.name || name == s.word) return &s;
  return nullptr;
}

// Reports a typed-command result; returns the exit status.
int TypedResult(int32_t rc, const char* what, const std::string& port) {
  switch (rc) {
    case TAVRIN_OK:
      return kExitOk;
    case TAVRIN_NOT_DEFINED:
      std::fprintf(stderr, "tavrinctl: %s: the instrument does not know the command\n", what);
      return kExitNotDefined;
    case TAVRIN_TIMEOUT:
      std::fprintf(stderr, "tavrinctl: %s: no reply from %s within the time-out\n", what,
                   port.c_str());
      return kExitTimeout;
    case TAVRIN_READ_ERROR:
      std::fprintf(stderr, "tavrinctl: %s: reading from %s failed\n", what, port.c_str());
      return kExitReadFailed;
    default:
      std::fprintf(stderr, "tavrinctl: %s: unexpected library result %" PRId32 "\n", what, rc);
      return kExitFailure;
  }
}

int ExchangeResult(int32_t rc, const std::string& port) {
  switch (rc) {
    case TAVRIN_EXCHANGE_OK:
      return kExitOk;
    case TAVRIN_EXCHANGE_NOT_DEFINED:
      std::fprintf(stderr, "tavrinctl: send: the instrument answered CMD_NOT_DEFINED\n");
      return kExitNotDefined;
    case TAVRIN_EXCHANGE_TIMEOUT:
      std::fprintf(stderr, "tavrinctl: send: no complete reply from %s within the time-out\n",
                   port.c_str());
      return kExitTimeout;
    case TAVRIN_EXCHANGE_READ_FAILED:
      std::fprintf(stderr, "tavrinctl: send: reading from %s failed\n", port.c_str());
      return kExitReadFailed;
    case TAVRIN_EXCHANGE_BAD_ARGUMENT:
      std::fprintf(stderr, "tavrinctl: send: the library refused the text\n");
      return kExitUsage;
    default:
      std::fprintf(stderr, "tavrinctl: send: unexpected library result %" PRId32 "\n", rc);
      return kExitFailure;
  }
}

// JSON string body; bytes above 0x7f are taken as Latin-1 so any reply stays valid JSON.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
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
};

int CommandList(const Options& opt) {
  char buffer[TAVRIN_LIST_BUFFER_SIZE + 1] = {};
  int32_t n = List(buffer);
  if (n < 0) {
    const char* why = n == TAVRIN_LIST_NO_TABLE
                          ? "the system's table of serial ports cannot be read"
                      : n == TAVRIN_LIST_FAILED ? "reading an entry of the port table failed"
                                                : "the library refused the buffer";
    std::fprintf(stderr, "tavrinctl: list: %s (%" PRId32 ")\n", why, n);
    return kExitList;
  }
  // "port,device," pairs; a trailing odd field would be a library fault, so keep it visible.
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

  if (opt.json) {
    std::printf("[");
    for (size_t i = 0; i < fields.size(); i += 2)
      std::printf("%s{\"port\": %s, \"device\": %s}", i ? ", " : "", JsonString(fields[i]).c_str(),
                  JsonString(fields[i + 1]).c_str());
    std::printf("]\n");
    return kExitOk;
  }
  size_t width = 4;
  for (size_t i = 0; i < fields.size(); i += 2)
    if (fields[i].size() > width) width = fields[i].size();
  std::printf("%-*s  %s\n", static_cast<int>(width), "PORT", "DEVICE");
  for (size_t i = 0; i < fields.size(); i += 2)
    std::printf("%-*s  %s\n", static_cast<int>(width), fields[i].c_str(), fields[i + 1].c_str());
  return kExitOk;
}

// Reads one setting. A getter leaves *value alone when the reply holds none, so a second
// exchange with another marker tells "no value" from a real INT32_MIN.
int ReadSetting(int32_t index, const Setting& s, const std::string& port, int32_t* value) {
  *value = INT32_MIN;
  int rc = TypedResult(s.get(index, value), s.name, port);
  if (rc != kExitOk || *value != INT32_MIN) return rc;
  *value = INT32_MAX;
  rc = TypedResult(s.get(index, value), s.name, port);
  if (rc != kExitOk || *value != INT32_MAX) return rc;
  std::fprintf(stderr, "tavrinctl: %s: the reply held no value\n", s.name);
  return kExitNoValue;
}

int CommandOnPort(const Options& opt, const std::string& port, const std::vector<std::string>& a) {
  const std::string& command = a[0];
  const Setting* setting = nullptr;
  int32_t value = 0;
  std::string text;

  // Check every argument before the port is touched.
  auto expect = [&](size_t n, const char* form) {
    if (a.size() == n) return true;
    std::fprintf(stderr, "tavrinctl: usage: tavrinctl PORT %s (see tavrinctl --help)\n", form);
    return false;
  };
  if (command == "id" || command == "status" || command == "restore") {
    if (!expect(1, command.c_str())) return kExitUsage;
  } else if (command == "get" || command == "set") {
    bool isSet = command == "set";
    if (!expect(isSet ? 3 : 2, isSet ? "set SETTING VALUE" : "get SETTING")) return kExitUsage;
    setting = FindSetting(a[1]);
    if (!setting) return UsageError("unknown setting '%s'", a[1].c_str());
    if (isSet && !setting->set) return UsageError("%s is read-only", setting->name);
    if (!isSet && !setting->get) return UsageError("%s is write-only", setting->name);
    if (isSet && !ParseInt32(a[2].c_str(), &value))
      return UsageError("value '%s' is not a 32-bit decimal integer", a[2].c_str());
  } else if (command == "send") {
    if (!expect(2, "send TEXT")) return kExitUsage;
    std::string error;
    if (!Unescape(a[1], &text, &error)) return UsageError("send: %s", error.c_str());
    if (text.empty() || text.back() != '\r') text += '\r';
    if (text.size() > TAVRIN_MAX_COMMAND_LENGTH)
      return UsageError("send: the text is longer than %s characters", "254");
  } else {
    return UsageError("unknown command '%s'", command.c_str());
  }
  if (port.empty() || port.size() > TAVRIN_MAX_NAME_LENGTH)
    return UsageError("port name '%s' must be 1 to 79 characters", port.c_str());

  int32_t index = Open(port.c_str(), opt.baud, opt.timeout);
  if (index < 0) {
    std::fprintf(stderr, "tavrinctl: cannot open port %s%s\n", port.c_str(),
                 index == TAVRIN_OPEN_NO_SLOT ? " (no free slot)" : "");
    return kExitOpen;
  }

  int rc = kExitOk;
  if (command == "id") {
    char id[TAVRIN_ID_BUFFER_SIZE] = {};
    rc = TypedResult(GetId(index, id), "id", port);
    if (rc == kExitOk && id[0] == '\0') {
      std::fprintf(stderr, "tavrinctl: id: the reply held no identification\n");
      rc = kExitNoValue;
    }
    if (rc == kExitOk) {
      if (opt.json)
        std::printf("{\"id\": %s}\n", JsonString(id).c_str());
      else
        std::printf("%s\n", id);
    }
  } else if (command == "get") {
    rc = ReadSetting(index, *setting, port, &value);
    if (rc == kExitOk) {
      if (opt.json)
        std::printf("{\"setting\": \"%s\", \"value\": %" PRId32 "}\n", setting->name, value);
      else
        std::printf("%" PRId32 "\n", value);
    }
  } else if (command == "set") {
    rc = TypedResult(setting->set(index, value), setting->name, port);
    if (rc == kExitOk) std::printf("%s = %" PRId32 "\n", setting->name, value);
  } else if (command == "restore") {
    rc = TypedResult(Restore(index), "restore", port);
    if (rc == kExitOk) std::printf("default settings restored\n");
  } else if (command == "status") {
    // A setting the instrument lacks is marked and the rest still read; a silent or broken
    // line stops at once rather than waiting out every remaining time-out.
    std::string table, json;
    for (const Setting& s : kSettings) {
      if (!s.get) continue;
      int32_t v = 0;
      int one = ReadSetting(index, s, port, &v);
      if (one != kExitOk && rc == kExitOk) rc = one;
      char line[128];
      if (one == kExitOk)
        std::snprintf(line, sizeof line, "%" PRId32, v);
      else
        std::snprintf(line, sizeof line, "%s", "-");
      char row[192];
      std::snprintf(row, sizeof row, "%-24s %-11s %s\n", s.name, s.word, line);
      table += row;
      json += std::string(json.empty() ? "{" : ", ") + "\"" + s.name +
              "\": " + (one == kExitOk ? line : "null");
      if (one == kExitTimeout || one == kExitReadFailed) break;
    }
    if (opt.json) {
      std::printf("%s}\n", json.c_str());
    } else {
      std::printf("%-24s %-11s %s\n", "SETTING", "COMMAND", "VALUE");
      std::fputs(table.c_str(), stdout);
    }
  } else {  // send
    std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
    rc = ExchangeResult(Get(index, text.c_str(), reply.data()), port);
    if (rc == kExitOk) std::printf("%s\n", Visible(reply.data()).c_str());
  }
  Close(index);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::vector<std::string> args;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Only "--" words are options, so negative values such as "set phase -90" pass through.
    if (optionsEnded || a.empty() || (a.compare(0, 2, "--") != 0 && a != "-h")) {
      args.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool inlineValue = false;
    size_t eq = a.find('=');
    if (eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    if (name == "--") {
      optionsEnded = true;
    } else if (name == "--help" || name == "-h") {
      Usage(stdout);
      return kExitOk;
    } else if (name == "--json" && !inlineValue) {
      opt.json = true;
    } else if (name == "--baud" || name == "--timeout") {
      if (!inlineValue) {
        if (i + 1 >= argc) return UsageError("%s needs a value", name.c_str());
        value = argv[++i];
      }
      int32_t v = 0;
      if (!ParseInt32(value.c_str(), &v) || v <= 0)
        return UsageError((name + " wants a positive integer, not '%s'").c_str(), value.c_str());
      (name == "--baud" ? opt.baud : opt.timeout) = v;
    } else {
      return UsageError("unknown option '%s'", a.c_str());
    }
  }

  if (args.empty()) {
    Usage(stderr);
    return kExitUsage;
  }
  if (args[0] == "help") {
    Usage(stdout);
    return kExitOk;
  }
  if (args[0] == "list") {
    if (args.size() != 1) return UsageError("list takes no arguments%s", "");
    return CommandList(opt);
  }
  if (args.size() < 2) return UsageError("no command given for port '%s'", args[0].c_str());
  return CommandOnPort(opt, args[0], std::vector<std::string>(args.begin() + 1, args.end()));
}
