// tavrinctl completion bash|zsh|fish: a completion script made from the tables. The three
// scripts know the same things (what the tables say each word after the options may be) and
// differ only in their shell's words for offering them.
#include <cstdio>
#include <string>
#include <vector>

#include "../tables.h"

namespace tavrinctl {
namespace {

// Builds a shell completion script from kOptions, kSettings and kCommands, so what it offers
// follows the tables. FromTables sorts them once into a Words, and Bash, Zsh or Fish turns that
// into text; only Fish goes back to kOptions, for the help texts. The generated scripts drop
// options and their values from the typed line, then choose by how many words are left and what
// the first or second of them is. CheckCompletion has to pass before RunCompletion, which takes a
// name that is neither bash nor zsh to be fish.
std::string Joined(const std::vector<std::string>& words, const char* between = " ") {
  std::string text;
  // The separator goes in only once text holds something, so {"a", "b"} gives "a b" and an empty
  // list gives an empty string.
  for (const std::string& w : words) text += (text.empty() ? "" : between) + w;
  return text;
}

// The words a usage spells out ("bash|zsh|fish"), or none when it names something else.
std::vector<std::string> Literals(const std::string& usage) {
  std::vector<std::string> words;
  // A capital, a bracket or a dot marks a placeholder or an optional part, so "[COMMAND]" gives no
  // words while "bash|zsh|fish" goes on to be split.
  if (usage.empty() || usage.find_first_of("[.ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
    return words;
  // For "bash|zsh|fish" the bars are at 4 and 8, which gives substr(0, 4), substr(5, 3) and then,
  // with no bar left, the rest from 9. The last word is pushed before the return, so a usage
  // without a bar gives itself.
  for (size_t at = 0;;) {
    size_t bar = usage.find('|', at);
    words.push_back(usage.substr(at, bar == std::string::npos ? bar : bar - at));
    if (bar == std::string::npos) return words;
    at = bar + 1;
  }
}

// What the word after a command that needs no port may be.
enum class Offer { kNothing, kPorts, kCommands, kLiterals };

struct PlainCommand {
  std::string name;
  Offer offer;
  // Filled from the usage whatever the offer is, but read only when offer is kLiterals.
  std::vector<std::string> literals;
  bool onlyFirst;  // the command takes one word at most: the later ones get nothing
};

// A port's command that takes settings: which, and whether at every place or the first only.
struct SettingCommand {
  std::string name;
  // Chooses the list to offer: true takes Words::readable, false takes Words::writable.
  bool readable;
  bool onlyFirst;
};

// The tables regrouped by what the scripts ask of them. The options and valued lists hold long
// names and aliases alike, dashes included; plain and onAPort split all by whether the command
// needs a port.
struct Words {
  std::vector<std::string> options, valued, plain, onAPort, all, readable, writable;
  std::vector<PlainCommand> plainCommands;
  std::vector<SettingCommand> settingCommands;
};

Words FromTables() {
  Words w;
  for (const Option& o : kOptions) {
    w.options.push_back(o.name);
    if (o.alias) w.options.push_back(o.alias);
    // Both spellings must be in valued: the scripts skip the word after such an option, and a
    // missing alias would let its value count as a port or a command.
    if (o.value) {
      w.valued.push_back(o.name);
      if (o.alias) w.valued.push_back(o.alias);
    }
  }
  // A setting that can be both read and written goes into both lists.
  for (const Setting& s : kSettings) {
    if (s.get) w.readable.push_back(s.name);
    if (s.set) w.writable.push_back(s.name);
  }
  for (const Command& c : kCommands) {
    w.all.push_back(c.name);
    (c.needsPort ? w.onAPort : w.plain).push_back(c.name);
    const std::string usage = c.usage;
    if (c.needsPort) {
      // A port's command without settings gets no entry, so the scripts offer nothing after it.
      if (c.settings != kNoSettings)
        w.settingCommands.push_back({c.name, c.settings == kReadable, c.maxArgs != kAnyCount});
      continue;
    }
    PlainCommand p{c.name, Offer::kNothing, Literals(usage), c.maxArgs != kAnyCount};
    // The first match decides, so a usage that names both PORT and COMMAND offers ports. Literals
    // has already returned nothing for either, because of the capitals.
    if (usage.find("PORT") != std::string::npos) {
      p.offer = Offer::kPorts;
    } else if (usage.find("COMMAND") != std::string::npos) {
      p.offer = Offer::kCommands;
    } else if (!p.literals.empty()) {
      p.offer = Offer::kLiterals;
    }
    w.plainCommands.push_back(p);
  }
  return w;
}

// The ports of list, one a line.
const char kListPorts[] = "list 2>/dev/null | awk 'NR > 1 {print $1}'";

// The script's outer case matches "count:first word", where count leaves out options, their values
// and the word being typed. The shell takes the first arm that matches, so the arms of the plain
// commands must stand before "1:*", which treats the first word as a port and offers the commands
// for one.
std::string Bash(const Words& w) {
  std::string plainCases;
  for (const PlainCommand& p : w.plainCommands) {
    switch (p.offer) {
      case Offer::kNothing:
        plainCases += "    *:" + p.name + ") ;;\n";
        // This arm already matches every count, so the onlyFirst arm below would add nothing.
        continue;
      case Offer::kPorts:
        plainCases += "    *:" + p.name +
                      ") COMPREPLY=($(compgen -W \"$ports\" -- \"$cur\"))\n"
                      "      [[ $cur == */* ]] && COMPREPLY+=($(compgen -f -- \"$cur\")) ;;\n";
        break;
      case Offer::kCommands:
        plainCases += "    1:" + p.name + ") COMPREPLY=($(compgen -W '" + Joined(w.all) +
                      "' -- \"$cur\")) ;;\n";
        break;
      case Offer::kLiterals:
        plainCases += "    1:" + p.name + ") COMPREPLY=($(compgen -W '" + Joined(p.literals) +
                      "' -- \"$cur\")) ;;\n";
        break;
    }
    // Catches the words after the first argument. Without it, "completion bash" followed by a
    // third word gives 2:completion, falls through to the last arm and is read as a port named
    // completion with the command bash.
    if (p.onlyFirst) plainCases += "    *:" + p.name + ") ;;\n";
  }
  std::string settingCases;
  // These arms go into the inner case, whose key uses the second word, since the first is the
  // port. After "PORT get" the key is 2:get; with one setting typed it is 3:get, which only a "*:"
  // arm still matches.
  for (const SettingCommand& s : w.settingCommands) {
    // A command of one setting takes it first; VALUE and the like are not completed.
    settingCases += std::string("        ") + (s.onlyFirst ? "2:" : "*:") + s.name +
                    ") COMPREPLY=($(compgen -W '" + Joined(s.readable ? w.readable : w.writable) +
                    "' -- \"$cur\")) ;;\n";
  }
  // The order inside the script matters. The value of an option is left uncompleted first, then
  // options are offered, and only after both returns is list run for the ports, so completing an
  // option does not start the program. The pattern -?* needs a character after the dash, so a lone
  // "-" counts as a word.
  return "# bash completion for tavrinctl: source <(tavrinctl completion bash)\n"
         "_tavrinctl() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  local valued='" +
         Joined(w.valued) + "'\n  local options='" + Joined(w.options) +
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
         "  ports=$(\"${COMP_WORDS[0]}\" " +
         kListPorts +
         ")\n"
         "  case ${#words[@]}:${words[0]} in\n"
         "    0:*) COMPREPLY=($(compgen -W \"" +
         Joined(w.plain) +
         " $ports\" -- \"$cur\"))\n"
         "         [[ $cur == */* ]] && COMPREPLY+=($(compgen -f -- \"$cur\")) ;;\n" +
         plainCases + "    1:*) COMPREPLY=($(compgen -W '" + Joined(w.onAPort) +
         "' -- \"$cur\")) ;;\n"
         "    *)\n"
         "      case ${#words[@]}:${words[1]} in\n" +
         settingCases +
         "      esac ;;\n"
         "  esac\n"
         "  return 0\n"
         "}\n"
         "complete -F _tavrinctl tavrinctl\n";
}

// zsh: the same cases, offered with compadd; in a file of $fpath it is the completion
// function, sourced it registers itself.
std::string Zsh(const Words& w) {
  // Differs from Bash in its indexes: zsh arrays start at 1, so the command itself is words[1],
  // the loop starts at 2, the port is rest[1] and the port's command is rest[2]. As in Bash, these
  // arms must come before "(1:*)".
  std::string plainCases;
  for (const PlainCommand& p : w.plainCommands) {
    switch (p.offer) {
      case Offer::kNothing:
        plainCases += "    (*:" + p.name + ") ;;\n";
        continue;
      case Offer::kPorts:
        plainCases += "    (*:" + p.name + ") compadd -- $ports; _files ;;\n";
        break;
      case Offer::kCommands:
        plainCases += "    (1:" + p.name + ") compadd -- " + Joined(w.all) + " ;;\n";
        break;
      case Offer::kLiterals:
        plainCases += "    (1:" + p.name + ") compadd -- " + Joined(p.literals) + " ;;\n";
        break;
    }
    // Keeps a further word after a command of one argument from reaching the arms meant for ports.
    if (p.onlyFirst) plainCases += "    (*:" + p.name + ") ;;\n";
  }
  std::string settingCases;
  for (const SettingCommand& s : w.settingCommands) {
    settingCases += std::string("        (") + (s.onlyFirst ? "2:" : "*:") + s.name +
                    ") compadd -- " + Joined(s.readable ? w.readable : w.writable) + " ;;\n";
  }
  // The subscript (Ie) looks for an exact element and gives 0 when there is none, so it serves as
  // a membership test. The (f) flag splits the output of list at line ends, one port an element.
  // The closing test tells the two ways of loading apart: autoloaded from $fpath, the file's body
  // runs as _tavrinctl itself and must call the function it has just defined, or the first
  // completion would offer nothing; sourced, it only registers.
  return "#compdef tavrinctl\n"
         "# zsh completion for tavrinctl: tavrinctl completion zsh > ~/.zfunc/_tavrinctl, with\n"
         "# ~/.zfunc in $fpath before compinit; or source <(tavrinctl completion zsh)\n"
         "_tavrinctl() {\n"
         "  local -a valued options rest ports\n"
         "  valued=(" +
         Joined(w.valued) + ")\n  options=(" + Joined(w.options) +
         ")\n"
         "  local cur=${words[CURRENT]} prev=${words[CURRENT-1]} i w\n"
         "  (( ${valued[(Ie)$prev]} )) && return 0\n"
         "  if [[ $cur == -* ]]; then\n"
         "    compadd -- $options\n"
         "    return 0\n"
         "  fi\n"
         "  for (( i = 2; i < CURRENT; i++ )); do\n"
         "    w=${words[i]}\n"
         "    if (( ${valued[(Ie)$w]} )); then (( i++ )); continue; fi\n"
         "    [[ $w == -?* ]] || rest+=(\"$w\")\n"
         "  done\n"
         "  ports=(${(f)\"$(${words[1]} " +
         kListPorts +
         ")\"})\n"
         "  case ${#rest}:${rest[1]} in\n"
         "    (0:*) compadd -- " +
         Joined(w.plain) + " $ports; [[ $cur == */* ]] && _files ;;\n" + plainCases +
         "    (1:*) compadd -- " + Joined(w.onAPort) +
         " ;;\n"
         "    (*)\n"
         "      case ${#rest}:${rest[2]} in\n" +
         settingCases +
         "      esac ;;\n"
         "  esac\n"
         "  return 0\n"
         "}\n"
         "if [[ $funcstack[1] == _tavrinctl ]]; then\n"
         "  _tavrinctl \"$@\"\n"
         "else\n"
         "  compdef _tavrinctl tavrinctl\n"
         "fi\n";
}

// fish: one complete line per case, each under a condition on the words typed so far.
std::string Fish(const Words& w) {
  // Fish has no case with a first match: every complete line whose condition holds adds its
  // offers, so the conditions have to exclude one another. __tavrinctl_at wants an exact number of
  // words, __tavrinctl_from at least that many. The closing "complete -c tavrinctl -f" turns file
  // names off, and later lines with -F bring them back where a path makes sense.
  std::string out =
      "# fish completion for tavrinctl: tavrinctl completion fish > "
      "~/.config/fish/completions/tavrinctl.fish\n"
      "# The words typed so far, less the command, the options and their values.\n"
      "function __tavrinctl_words\n"
      "    set -l valued " +
      Joined(w.valued) +
      "\n"
      "    set -l words (commandline -opc)\n"
      "    set -l skip 0\n"
      "    for word in $words[2..-1]\n"
      "        if test $skip -eq 1\n"
      "            set skip 0\n"
      "        else if contains -- $word $valued\n"
      "            set skip 1\n"
      "        else if not string match -qr -- '^-.' $word\n"
      "            echo $word\n"
      "        end\n"
      "    end\n"
      "end\n"
      "# Whether N words are typed (and, given, the word at place M is NAME).\n"
      "function __tavrinctl_at -a count place name\n"
      "    set -l words (__tavrinctl_words)\n"
      "    test (count $words) -eq $count; or return 1\n"
      "    test -z \"$name\"; or test \"$words[$place]\" = \"$name\"\n"
      "end\n"
      "function __tavrinctl_from -a count place name\n"
      "    set -l words (__tavrinctl_words)\n"
      "    test (count $words) -ge $count; and test \"$words[$place]\" = \"$name\"\n"
      "end\n"
      "function __tavrinctl_ports\n"
      "    set -l program (commandline -opc)[1]\n"
      "    command $program " +
      kListPorts +
      "\n"
      "end\n"
      "complete -c tavrinctl -f\n";
  for (const Option& o : kOptions) {
    // Fish wants names without dashes, so two characters are skipped for the long name and one for
    // the alias.
    std::string line = std::string("complete -c tavrinctl -l ") + (o.name + 2);
    if (o.alias) line += std::string(" -s ") + (o.alias + 1);
    // With -x fish expects a value after the option and offers no file names for it.
    if (o.value) line += " -x";
    std::string help = o.help;
    // Keeps the part before the first ";" or "(", so "Seconds to wait (default 2)" would become
    // "Seconds to wait" once the spaces at the end are dropped. With neither character the whole
    // text stays.
    help = help.substr(0, help.find_first_of(";("));
    while (!help.empty() && help.back() == ' ') help.pop_back();
    // The description stands in single quotes, so a quote in it needs a backslash. After the
    // replacement the quote sits at at + 1; searching from at + 2 passes it, where at + 1 would
    // find the same quote forever.
    for (size_t at = help.find('\''); at != std::string::npos; at = help.find('\'', at + 2))
      help.replace(at, 1, "\\'");
    out += line + " -d '" + help + "'\n";
  }
  std::vector<std::string> plainNames;
  for (const PlainCommand& p : w.plainCommands) plainNames.push_back(p.name);
  // The ports' function is named inside single quotes, so fish runs it at each completion and not
  // when the script is loaded.
  out += "complete -c tavrinctl -n '__tavrinctl_at 0' -a '" + Joined(w.plain) +
         " (__tavrinctl_ports)'\n"
         "complete -c tavrinctl -n '__tavrinctl_at 0; and string match -q -- \"*/*\" "
         "(commandline -ct)' -F\n";
  for (const PlainCommand& p : w.plainCommands) {
    // Holds for every argument of the command, however many are typed; the condition after it
    // holds only for the first argument.
    const std::string any = "'__tavrinctl_from 1 1 " + p.name + "'";
    const std::string first = "'__tavrinctl_at 1 1 " + p.name + "'";
    switch (p.offer) {
      // No line is needed, as nothing is offered by default; the command still has to be excluded
      // below.
      case Offer::kNothing:
        break;
      case Offer::kPorts:
        out += "complete -c tavrinctl -n " + any + " -F -a '(__tavrinctl_ports)'\n";
        break;
      case Offer::kCommands:
        out += "complete -c tavrinctl -n " + first + " -a '" + Joined(w.all) + "'\n";
        break;
      case Offer::kLiterals:
        out += "complete -c tavrinctl -n " + first + " -a '" + Joined(p.literals) + "'\n";
        break;
    }
  }
  // Does the work of the arm order in the other two scripts: one typed word counts as a port only
  // if it is not a plain command. Without it, "tavrinctl list" would be followed by offers of the
  // port's commands.
  std::string notPlain;
  for (const std::string& name : plainNames) notPlain += "; and not __tavrinctl_at 1 1 " + name;
  out += "complete -c tavrinctl -n '__tavrinctl_at 1" + notPlain + "' -a '" + Joined(w.onAPort) +
         "'\n";
  for (const SettingCommand& s : w.settingCommands) {
    // Word 1 is the port and word 2 the command, so exactly two words means the first setting, and
    // two or more means any place.
    const std::string condition =
        s.onlyFirst ? "__tavrinctl_at 2 2 " + s.name : "__tavrinctl_from 2 2 " + s.name;
    out += "complete -c tavrinctl -n '" + condition + "' -a '" +
           Joined(s.readable ? w.readable : w.writable) + "'\n";
  }
  return out;
}

}  // namespace

const char kCompletionHelp[] =
    "Prints a completion script for bash, zsh or fish, made from the same tables as --help: "
    "commands, the ports of list, settings by what a command accepts, options. bash: put "
    "source <(tavrinctl completion bash) in ~/.bashrc. zsh: tavrinctl completion zsh > "
    "~/.zfunc/_tavrinctl, with fpath=(~/.zfunc $fpath) before compinit in ~/.zshrc (or source "
    "<(tavrinctl completion zsh) after compinit). fish: tavrinctl completion fish > "
    "~/.config/fish/completions/tavrinctl.fish. The Linux release installs all three, and the "
    "manual page (tavrinctl man).";

// Takes the accepted shells from the usage in the table, the same words the scripts offer. The
// match is exact, and inv.args must already hold a word.
int CheckCompletion(Invocation& inv) {
  for (const std::string& shell : Literals(inv.command.usage))
    if (inv.args[0] == shell) return kExitOk;
  return UsageError(std::string("usage: tavrinctl completion ") + inv.command.usage);
}

int RunCompletion(Invocation& inv) {
  const Words w = FromTables();
  const std::string& shell = inv.args[0];
  // Only the chosen script is built, and it is printed through "%s" so that its text is not read
  // as a format.
  std::printf("%s", (shell == "bash" ? Bash(w) : shell == "zsh" ? Zsh(w) : Fish(w)).c_str());
  return kExitOk;
}

}  // namespace tavrinctl
