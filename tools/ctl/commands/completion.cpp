// tavrinctl completion bash: a bash completion script made from the tables.
#include <cstdio>
#include <string>

#include "../tables.h"

namespace tavrinctl {
namespace {

// Appends a word with one space between words, the form compgen -W splits. Words are not quoted,
// so a name must hold no blanks or quotes.
void Add(std::string* list, const std::string& word) {
  *list += (list->empty() ? "" : " ") + word;
}

// The cases of one word typed after a command that needs no port: "N:name) what to offer".
std::string PlainCases() {
  // Each pattern is matched against "count:first word", the count being the words already typed.
  // Bash takes the first match, so these cases must come before the general 1:* case, which would
  // take the command's name for a port.
  std::string all, cases;
  for (const Command& c : kCommands) Add(&all, c.name);
  for (const Command& c : kCommands) {
    if (c.needsPort) continue;
    const std::string usage = c.usage, name = c.name;
    if (usage.empty()) {
      cases += "    *:" + name + ") ;;\n";
      continue;
    }
    // PORT and COMMAND are placeholders, replaced by the ports and the command names. A usage with
    // neither is offered literally as a word list, so a new placeholder in the table needs its own
    // branch here. A word with a slash also completes as a file name.
    if (usage.find("PORT") != std::string::npos) {
      cases += "    *:" + name +
               ") COMPREPLY=($(compgen -W \"$ports\" -- \"$cur\"))\n"
               "      [[ $cur == */* ]] && COMPREPLY+=($(compgen -f -- \"$cur\")) ;;\n";
    } else if (usage.find("COMMAND") != std::string::npos) {
      cases += "    1:" + name + ") COMPREPLY=($(compgen -W '" + all + "' -- \"$cur\")) ;;\n";
    } else {  // the words it takes
      cases += "    1:" + name + ") COMPREPLY=($(compgen -W '" + usage + "' -- \"$cur\")) ;;\n";
    }
    // Ends completion after the first argument. Without it, help followed by the name of a command
    // that takes settings would reach the inner case, which looks at the second word, and be
    // offered settings.
    if (c.maxArgs != kAnyCount) cases += "    *:" + name + ") ;;\n";
  }
  return cases;
}

// The cases of the words after PORT COMMAND: the settings the command takes.
std::string SettingCases() {
  std::string readable, writable, cases;
  for (const Setting& s : kSettings) {
    // A setting with both a getter and a setter goes into both lists.
    if (s.get) Add(&readable, s.name);
    if (s.set) Add(&writable, s.name);
  }
  for (const Command& c : kCommands) {
    if (!c.needsPort || c.settings == kNoSettings) continue;
    // A command of one setting takes it first; VALUE and the like are not completed.
    std::string where = c.maxArgs == kAnyCount ? "*:" : "2:";
    // The count includes the port and the command, so "2:" is the first word after them. A command
    // without a limit uses "*:" and gets settings at each later position. Every kind other than
    // kReadable is given the writable list.
    cases += "        " + where + c.name + ") COMPREPLY=($(compgen -W '" +
             (c.settings == kReadable ? readable : writable) + "' -- \"$cur\")) ;;\n";
  }
  return cases;
}

}  // namespace

const char kCompletionHelp[] =
    "Prints a bash completion script: commands, the ports of list, settings by what a command "
    "accepts, options. Put source <(tavrinctl completion bash) in ~/.bashrc.";

int CheckCompletion(Invocation& inv) {
  // args[0] is read directly, so the argument count must have been checked before this is called.
  return inv.args[0] == "bash" ? kExitOk : UsageError("usage: tavrinctl completion bash");
}

int RunCompletion(Invocation&) {
  // valued holds the options that take a value; the script needs them to tell such a value from a
  // port or command.
  std::string valued, options, plain, portCommands;
  for (const Option& o : kOptions) {
    Add(&options, o.name);
    if (o.value) Add(&valued, o.name);
  }
  for (const Command& c : kCommands) Add(c.needsPort ? &portCommands : &plain, c.name);
  // The script first collects the typed words without options and their values: an option with its
  // value, then COM5 and get, leaves two words, and the outer case falls through to the inner
  // 2:get. Ports come from running list, whose heading line awk skips. The outer cases must keep
  // their order: no word yet, commands without a port, one word (a port), then the settings.
  // Printing through "%s" keeps any percent sign in the script from being read as a format.
  std::printf("%s", ("# bash completion for tavrinctl: source <(tavrinctl completion bash)\n"
                     "_tavrinctl() {\n"
                     "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
                     "  local valued='" +
                     valued +
                     "'\n"
                     "  local options='" +
                     options +
                     "'\n"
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
                     "         [[ $cur == */* ]] && COMPREPLY+=($(compgen -f -- \"$cur\")) ;;\n" +
                     PlainCases() + "    1:*) COMPREPLY=($(compgen -W '" + portCommands +
                     "' -- \"$cur\")) ;;\n"
                     "    *)\n"
                     "      case ${#words[@]}:${words[1]} in\n" +
                     SettingCases() +
                     "      esac ;;\n"
                     "  esac\n"
                     "  return 0\n"
                     "}\n"
                     "complete -F _tavrinctl tavrinctl\n")
                        .c_str());
  return kExitOk;
}

}  // namespace tavrinctl
