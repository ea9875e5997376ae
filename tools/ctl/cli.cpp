// Messages, JSON and the small parsers every command uses.
#include "cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "system.h"

namespace tavrinctl {
namespace {

// What a run has said, for the JSON of a failure under --json.
struct RunRecord {
  bool json = false;
  bool quiet = false;
  bool jsonPrinted = false;
  std::string port;          // the port a command is about, if any
  std::string firstMessage;  // the first failure said
};
// One record serves the whole process. Message and Note look at the flags at the moment they
// speak, so SetRunJson and SetRunQuiet have to come before the first message they are meant to
// affect.
RunRecord run;

// Edits between a and b, a swap of two neighbours counting as one ("stauts").
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] holds the edits between the first i characters of a and the first j of b. Row 0 and
  // column 0 are the cost of starting from an empty string.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      // For "stauts" against "status", i = j = 5 finds "ut" facing "tu" and takes d[3][3] + 1 = 1,
      // where two replacements would cost 2. The tests on i and j keep the unsigned indexes from
      // wrapping below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Message(const std::string& text) {
  // An interrupted run says nothing of the failures the closing of its ports caused.
  if (StopStatus() != 0) return;
  LockShared();
  if (run.firstMessage.empty()) run.firstMessage = text;
  UnlockShared();
  if (!run.json) std::fprintf(stderr, "tavrinctl: %s\n", text.c_str());
}

void Note(const std::string& text) {
  // Remarks go to stderr even under --json, so stdout still carries nothing but the JSON.
  if (!run.quiet) std::fprintf(stderr, "tavrinctl: %s\n", text.c_str());
}

void PrintJson(const std::string& json) {
  // Tells FinishRun that a result is already out, so it adds no second object.
  run.jsonPrinted = true;
  std::printf("%s\n", json.c_str());
}

int UsageError(const std::string& text) {
  Message(text + " (see tavrinctl --help)");
  return kExitUsage;
}

void SetRunPort(const std::string& port) {
  run.port = port;
}

void SetRunJson() {
  run.json = true;
}

void SetRunQuiet() {
  run.quiet = true;
}

void FinishRun(int status) {
  // A usage error under --json reaches the user here, since Message only stored it. With port COM5
  // and the message "x" the output is {"port": "COM5", "error": "x"}.
  if (run.json && status != kExitOk && !run.jsonPrinted && StopStatus() == 0) {
    std::string json = "{";
    if (!run.port.empty()) json += "\"port\": " + JsonString(run.port) + ", ";
    PrintJson(json + "\"error\": " + JsonString(run.firstMessage) + "}");
  }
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

// A backslash is doubled so that a real carriage return (\r) differs from a typed backslash and r
// (\\r).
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

std::string Seconds(int32_t timeout) {
  return std::to_string(timeout) + " s";
}

int32_t Milliseconds(int32_t seconds) {
  // The largest value multiplied is 2147483, giving 2147483000; 2147484 would overflow, so it
  // becomes INT32_MAX.
  return seconds > INT32_MAX / 1000 ? INT32_MAX : seconds * 1000;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only the word is lowered, so candidates must be in lower case to match it.
std::string Suggestion(const std::string& word, const std::vector<std::string>& candidates) {
  std::string lower = Lower(word), best;
  if (lower.size() >= 3) {
    // A prefix match wins over any nearer spelling, and the first one in list order is taken.
    for (const std::string& c : candidates)
      if (c.size() > lower.size() && c.compare(0, lower.size(), lower) == 0)
        return " (did you mean '" + c + "'?)";
  }
  size_t bestDistance = lower.size() >= 5 ? 3 : 2;  // one typo in a short word, two in a long
  for (const std::string& c : candidates) {
    size_t d = EditDistance(lower, c);
    // The bound is exclusive, so a start of 3 admits two edits. On a tie the earlier candidate
    // stays.
    if (d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  return best.empty() ? "" : " (did you mean '" + best + "'?)";
}

bool ParseInt32(const char* text, int32_t* out) {
  const char* digits = (*text == '-' || *text == '+') ? text + 1 : text;
  if (*digits < '0' || *digits > '9') return false;  // also rejects " 5" and ""
  // strtoll reports overflow through errno but never clears it, so an old error would reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool ParseSeconds(const std::string& text, double* out) {
  // Filtering the characters first keeps out forms strtod accepts, such as "1e3", "0x10", "inf"
  // and "-1".
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
      std::count(text.begin(), text.end(), '.') > 1 || text == ".")
    return false;
  double v = std::strtod(text.c_str(), nullptr);
  if (v > 86400) return false;
  *out = v;
  return true;
}

// On failure *out keeps what was decoded before the bad escape, so callers must check the result
// before using it.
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
        // A missing digit counts as a bad one, so a text ending in \x4 is refused without reading
        // past its end.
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
        // For \x0d, hi is 0 and lo is 13, giving byte 13. This step lands on the last digit, and
        // the loop's own increment moves past it.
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

}  // namespace tavrinctl
