// The usage, each command's own help and the manual page, made from the tables.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "tables.h"

namespace tavrinctl {
namespace {

// Builds the full usage, one command's help and a roff manual page from the same tables of
// commands, options, settings and exit statuses, so a row added to a table reaches the usage and
// the manual page without a change here. Running text in the two plain forms goes through Wrap,
// directly or by way of Row, which counts columns. The manual page goes through Roff instead,
// which escapes the text and leaves line filling to the formatter.
constexpr size_t kWidth = 80;

// Kept as plain unwrapped text, because the usage and the command help wrap it while the manual
// page escapes it.
const char kPortHelp[] =
    "PORT: /dev/ttyUSB0, ttyUSB0 or a pty path on Linux; COM3 on Windows; an instrument behind "
    "a network server: socket://HOST:PORT (raw TCP) or rfc2217://HOST:PORT (RFC 2217, which "
    "also sets the baud rate). When a port cannot be opened, the message says why. Without a "
    "PORT, a command takes the one the environment variable " TAVRINCTL_PORT_VARIABLE
    " names: " TAVRINCTL_PORT_VARIABLE
    "=/dev/ttyUSB0 tavrinctl id. In scripts, name a USB adapter by its "
    "/dev/serial/by-id/... name (tavrinctl list shows it), which stays the same whichever "
    "ttyUSB number it gets.";

// text in lines of at most kWidth columns: the first goes on from column first (what comes
// before it is printed already), the others start after indent spaces; a '\n' in text starts a
// new line.
std::string Wrap(const std::string& text, size_t first, size_t indent) {
  std::string out;
  size_t column = first;
  // True until a word is placed on the current line. The first word gets no space before it and is
  // placed whatever its length, so a word longer than the line overflows it and is never split.
  bool lineEmpty = true;
  auto newLine = [&] {
    out += "\n" + std::string(indent, ' ');
    column = indent;
    lineEmpty = true;
  };
  for (size_t at = 0;;) {
    // find_first_of gives npos after the last separator; min turns that into the end of the text,
    // which the loop's exit tests for.
    size_t end = std::min(text.find_first_of(" \n", at), text.size());
    std::string word = text.substr(at, end - at);
    // Two spaces in a row give an empty word, which is dropped, so runs of spaces shrink to one.
    if (!word.empty()) {
      // The 1 is the space before the word. At column 75 a word of 4 letters ends at exactly 80
      // and stays; one of 5 starts a new line.
      if (!lineEmpty && column + 1 + word.size() > kWidth) newLine();
      if (!lineEmpty) {
        out += ' ';
        ++column;
      }
      out += word;
      column += word.size();
      lineEmpty = false;
    }
    if (end == text.size()) break;
    if (text[end] == '\n') newLine();
    at = end + 1;
  }
  return out + "\n";
}

// "  label", then text from column width on (or after the label, when it is longer), wrapped
// under that column.
void Row(FILE* out, const std::string& label, size_t width, const std::string& text) {
  std::string head = "  " + label;
  // With width 26, a label of 10 characters makes a head of 12 and gets 14 spaces. A head of 26 or
  // more gets a single space, and its text starts further right on the first line only.
  head += head.size() < width ? std::string(width - head.size(), ' ') : " ";
  std::fprintf(out, "%s%s", head.c_str(), Wrap(text, head.size(), width).c_str());
}

// Usage must be a string, empty for a command without arguments; a null pointer would be
// dereferenced here.
std::string Form(const Command& c) {
  std::string form = c.needsPort ? "PORT " : "";
  form += c.name;
  if (*c.usage) form += std::string(" ") + c.usage;
  return form;
}

// Alias and value may be null, and are then left out.
std::string OptionLabel(const Option& o) {
  std::string label = o.name;
  if (o.alias) label += std::string(", ") + o.alias;
  if (o.value) label += std::string(" ") + o.value;
  return label;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : ", ") + w;
  return text;
}

// The names come in table order, filtered by one of the predicates below.
std::vector<std::string> SettingNames(bool (*pick)(const Setting&)) {
  std::vector<std::string> names;
  for (const Setting& s : kSettings)
    if (pick(s)) names.push_back(s.name);
  return names;
}

// Access is read off the two function pointers: a null getter means the setting cannot be read, a
// null setter that it cannot be written.
bool IsReadWrite(const Setting& s) {
  return s.get && s.set;
}
bool IsReadOnly(const Setting& s) {
  return s.get && !s.set;
}
bool IsWriteOnly(const Setting& s) {
  return !s.get && s.set;
}
bool IsReadable(const Setting& s) {
  return s.get != nullptr;
}
bool IsWritable(const Setting& s) {
  return s.set != nullptr;
}

// A null command prints every option, each restricted one prefixed with the commands it is for.
// With a command, only its own options are printed, and the prefix would say nothing new.
void PrintOptions(FILE* out, const Command* only) {
  size_t width = 0;
  // Measured over all options, even those skipped below, so the help column is the same in every
  // listing. The 4 is Row's two leading spaces and at least two after the longest label.
  for (const Option& o : kOptions) width = std::max(width, OptionLabel(o).size() + 4);
  for (const Option& o : kOptions) {
    if (only && !OptionIsFor(o, *only)) continue;
    std::string text = o.help;
    if (o.commands && !only) text = std::string(o.commands) + ": " + text;
    Row(out, OptionLabel(o), width, text);
  }
}

// Text for roff: a backslash as \e, a line that would start with '.' or '\'' guarded, a new
// line of the text as a line break; option names' hyphens as minus signs (\-).
std::string Roff(const std::string& text, bool option = false) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    // roff takes a line starting with either character as a request and would not print it. The
    // zero-width \& in front makes it ordinary text: ".x" becomes "\&.x".
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = false;
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && option) {
      out += "\\-";
    } else if (c == '\n') {
      // Written straight to the output, so the dot of this request is not guarded, while a dot
      // that follows in the text is.
      out += "\n.br\n";
      lineStart = true;
    } else {
      out += c;
    }
  }
  return out;
}

// A command's form with its name bold and its arguments in italics.
std::string RoffForm(const Command& c) {
  // The name goes in unescaped, so a command name must hold no backslash; the usage goes through
  // Roff.
  return std::string(c.needsPort ? "\\fIPORT\\fR " : "") + "\\fB" + c.name + "\\fR" +
         (*c.usage ? std::string(" \\fI") + Roff(c.usage) + "\\fR" : "");
}

}  // namespace

// Writes the page from top to bottom in one pass. After each .TP the next line is the tag and what
// follows is its indented text, so a tag must stay on a single line.
void ManPage(FILE* out) {
  std::fprintf(out,
               ".\\\" Made by tavrinctl man from its tables: edit tools/ctl, not this page.\n"
               ".TH TAVRINCTL 1 \"\" \"TavrinCommandLib %s\" \"User Commands\"\n"
               ".SH NAME\ntavrinctl \\- control an optical chopper controller from the command "
               "line\n.SH SYNOPSIS\n",
               TAVRIN_VERSION_STRING);
  for (const Command& c : kCommands) {
    // Commands that need a port share the one PORT COMMAND form printed after this loop.
    if (!c.needsPort)
      std::fprintf(out, ".B tavrinctl\n[\\fIoptions\\fR] %s\n.br\n", RoffForm(c).c_str());
  }
  std::fprintf(out,
               ".B tavrinctl\n[\\fIoptions\\fR] \\fIPORT COMMAND\\fR [\\fIARGS\\fR]\n"
               ".SH DESCRIPTION\nControls an optical chopper controller through "
               "TavrinCommandLib %s.\n.PP\n%s\n.SH COMMANDS\n",
               TAVRIN_VERSION_STRING, Roff(kPortHelp).c_str());
  for (const Command& c : kCommands) {
    std::string summary = std::string(c.summary) + ".";
    // The table's summaries are fragments, printed as they are in the usage and made into
    // sentences here. The full stop added above means that index 0 exists even for an empty
    // summary; the cast is needed because toupper is undefined for negative values.
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::fprintf(out, ".TP\n%s\n%s\n.br\n%s\n", RoffForm(c).c_str(), Roff(summary).c_str(),
                 Roff(c.details).c_str());
  }
  std::fprintf(out, ".SH SETTINGS\nRead-write (any case, '_' for '-'): %s.\n.br\n",
               Roff(Joined(SettingNames(IsReadWrite))).c_str());
  std::fprintf(out, "Read-only: %s.\n.br\nWrite-only: %s.\n",
               Roff(Joined(SettingNames(IsReadOnly))).c_str(),
               Roff(Joined(SettingNames(IsWriteOnly))).c_str());
  std::vector<std::string> words;
  // Compared as strings, since comparing two char pointers would test addresses. Only words that
  // differ from the setting's name are listed.
  for (const Setting& s : kSettings)
    if (std::string(s.name) != s.word) words.push_back(s.word);
  std::fprintf(out, ".br\nThe instrument's own words (%s) are accepted too.\n.SH OPTIONS\n",
               Roff(Joined(words)).c_str());
  for (const Option& o : kOptions) {
    std::string label = std::string("\\fB") + Roff(o.name, true) + "\\fR";
    if (o.alias) label += std::string(", \\fB") + Roff(o.alias, true) + "\\fR";
    if (o.value) label += std::string(" \\fI") + o.value + "\\fR";
    std::string text = o.help;
    if (o.commands) text = std::string(o.commands) + ": " + text;
    std::fprintf(out, ".TP\n%s\n%s\n", label.c_str(), Roff(text).c_str());
  }
  std::fprintf(out, ".SH ENVIRONMENT\n.TP\n.B %s\n%s\n.TP\n.B TAVRIN_TRACE\n%s\n.SH EXIT STATUS\n",
               kPortVariable,
               Roff("The port of a command given without one: " TAVRINCTL_PORT_VARIABLE
                    "=/dev/ttyUSB0 tavrinctl id.")
                   .c_str(),
               Roff("A file the library appends a line of every call to (\"-\": standard error); "
                    "--trace sets it to \"-\".")
                   .c_str());
  for (const ExitMeaning& e : kExitMeanings)
    std::fprintf(out, ".TP\n%d\n%s\n", e.status, Roff(e.meaning).c_str());
  // May be null, in which case both arguments below are empty and the sentence ends after the help
  // reference.
  const Command* completion = FindCommand("completion");
  std::fprintf(out,
               ".SH SEE ALSO\nThe README of TavrinCommandLib; \\fBtavrinctl help\\fR "
               "\\fICOMMAND\\fR%s%s.\n",
               completion ? "; " : "", completion ? RoffForm(*completion).c_str() : "");
}

// The stream is the caller's choice: standard output when help was asked for, standard error when
// the command line had no words.
void Usage(FILE* out) {
  bool firstForm = true;
  for (const Command& c : kCommands) {
    if (c.needsPort) continue;
    // The six spaces are as wide as "Usage:", so the forms line up.
    std::fprintf(out, "%s tavrinctl [options] %s\n", firstForm ? "Usage:" : "      ",
                 Form(c).c_str());
    firstForm = false;
  }
  std::fprintf(out, "       tavrinctl [options] [PORT] COMMAND [ARGS]   (PORT: or $%s)\n",
               kPortVariable);
  std::fprintf(out, "Controls an optical chopper controller through TavrinCommandLib %s.\n\n",
               TAVRIN_VERSION_STRING);

  std::fprintf(out, "Commands:\n");
  for (const Command& c : kCommands) Row(out, Form(c), 26, c.summary);
  std::fprintf(out, "\n%s", Wrap(kPortHelp, 0, 0).c_str());

  // The format has already printed two spaces, so wrapping starts at column 2 and later lines are
  // indented to match.
  std::fprintf(out, "\nSettings (read-write; any case, '_' for '-'):\n  %s",
               Wrap(Joined(SettingNames(IsReadWrite)), 2, 2).c_str());
  std::fprintf(out, "%s", Wrap("Read-only: " + Joined(SettingNames(IsReadOnly)), 0, 2).c_str());
  std::fprintf(out, "%s", Wrap("Write-only: " + Joined(SettingNames(IsWriteOnly)), 0, 2).c_str());
  std::vector<std::string> words;
  for (const Setting& s : kSettings)
    if (std::string(s.name) != s.word) words.push_back(s.word);
  std::fprintf(
      out, "%s",
      Wrap("The instrument's own words (" + Joined(words) + ") are accepted too.", 0, 0).c_str());

  std::fprintf(out, "\n%s",
               Wrap("Options (anywhere on the line; a word that starts with '-' and is not a "
                    "number is an option; \"--\" ends them, e.g. before a TEXT that starts with "
                    "'-'):",
                    0, 0)
                   .c_str());
  PrintOptions(out, nullptr);

  std::fprintf(out, "\nExit status:\n");
  for (const ExitMeaning& e : kExitMeanings) {
    // Width 5 fits a two-digit status: two spaces, the digits and one space.
    Row(out, std::to_string(e.status), 5, e.meaning);
  }
  std::fprintf(out, "%s",
               Wrap("watch ends with the status of its last failure (0 when none). With --json, "
                    "a failure that printed no JSON prints {\"error\": ...} (and \"port\"). A "
                    "misspelt command, setting or option gets a \"did you mean\".\n"
                    "A command's own help: tavrinctl help COMMAND, or COMMAND --help.",
                    0, 0)
                   .c_str());
}

void CommandHelp(const Command& c, FILE* out) {
  std::fprintf(out, "Usage: tavrinctl [options] %s\n", Form(c).c_str());
  std::string summary = std::string(c.summary) + ".";
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  std::fprintf(out, "%s", Wrap(summary, 0, 0).c_str());
  std::fprintf(out, "\n%s", Wrap(c.details, 0, 0).c_str());
  // The list offers what the command can use: readable names for a reading command, otherwise
  // writable ones. Read-write settings are in both.
  if (c.settings != kNoSettings) {
    bool readable = c.settings == kReadable;
    std::fprintf(out, "\n%s",
                 Wrap(std::string("SETTING (any case, or the instrument's own word): ") +
                          Joined(SettingNames(readable ? IsReadable : IsWritable)),
                      0, 2)
                     .c_str());
  }
  if (c.needsPort) std::fprintf(out, "\n%s", Wrap(kPortHelp, 0, 0).c_str());
  std::fprintf(out, "\nOptions:\n");
  PrintOptions(out, &c);
}

}  // namespace tavrinctl
