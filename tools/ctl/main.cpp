// tavrinctl: command-line front end to TavrinCommandLib, built on its public headers only.
// This file reads the options and hands the words to the command of the table (tables.h).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "system.h"
#include "tables.h"

namespace tavrinctl {
namespace {

// A word that starts with '-' and is not a number ("-90") is an option.
bool IsOption(const std::string& a) {
  return a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1]));
}

// Reads the options into *opt and the other words into *words, left to right, up to a
// --version or --help; 0 or the exit status of a bad option. After --help, *words gets the
// next word that is no option too, for "tavrinctl --help get".
int ReadOptions(int argc, char** argv, Options* opt, std::vector<std::string>* words) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (optionsEnded || !IsOption(a)) {
      words->push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = a, value;
    bool inlineValue = false;
    size_t eq = a.find('=');
    if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    } else if (a.compare(0, 2, "--") != 0 && a.size() > 2) {
      // A short option with its value attached: -t2.
      const Option* shortForm = FindOption(a.substr(0, 2));
      if (shortForm != nullptr && shortForm->value != nullptr) {
        name = a.substr(0, 2);
        value = a.substr(2);
        inlineValue = true;
      }
    }
    const Option* o = FindOption(name);
    if (o == nullptr || (o->flag && inlineValue)) {
      std::vector<std::string> names;
      for (const Option& known : kOptions) names.push_back(known.name);
      return UsageError("unknown option '" + a + "'" + Suggestion(name, names));
    }
    if (o->flag) {
      opt->*(o->flag) = true;
    } else {
      if (!inlineValue) {
        if (i + 1 >= argc) return UsageError(name + " needs a value");
        value = argv[++i];
      }
      if (int rc = o->take(opt, o->name, value)) return rc;
    }
    bool known = false;
    for (const Option* g : opt->given) known = known || g == o;
    if (!known) opt->given.push_back(o);
    if (opt->version) return kExitOk;
    if (opt->help) {
      for (++i; i < argc && words->empty(); ++i)
        if (!IsOption(argv[i])) words->push_back(argv[i]);
      return kExitOk;
    }
  }
  return kExitOk;
}

// The command that words name for --help, or null for the whole usage.
const Command* HelpTopic(const std::vector<std::string>& words) {
  const Command* c = words.empty() ? nullptr : FindCommand(words[0]);
  if (c && c->run == RunHelp && words.size() > 1 && FindCommand(words[1]))
    return FindCommand(words[1]);
  if (c) return c;  // also "tavrinctl get --help", without a port
  c = words.size() > 1 ? FindCommand(words[1]) : nullptr;
  return c && c->needsPort ? c : nullptr;
}

// Checks the words against the command's table row and its own check, then opens its port
// (if it needs one) and runs it.
int Invoke(const Options& opt, const Command& c, const std::string& port,
           std::vector<std::string> args) {
  Invocation inv{opt, c, port, std::move(args), -1, {}, 0, {}};
  if (inv.args.size() < c.minArgs || inv.args.size() > c.maxArgs) {
    if (!c.needsPort && c.maxArgs == 0)
      return UsageError(std::string(c.name) + " takes no arguments");
    return UsageError(std::string("usage: tavrinctl ") + (c.needsPort ? "PORT " : "") + c.name +
                      (*c.usage ? " " : "") + c.usage);
  }
  if (c.check != nullptr)
    if (int rc = c.check(inv)) return rc;
  for (const Option& o : kOptions) {
    bool given = false;
    for (const Option* g : opt.given) given = given || g == &o;
    if (given && !OptionIsFor(o, c))
      return UsageError(std::string(o.name) + " is for " + o.commands + " only");
  }
  if (!c.needsPort) return c.run(inv);
  if (port.empty() || port.size() > TAVRIN_MAX_NAME_LENGTH)
    return UsageError("port name '" + port + "' must be 1 to 79 characters");
  inv.index = OpenPort(opt, port);
  if (inv.index < 0) return kExitOpen;
  int rc = c.run(inv);
  CloseTracked(inv.index);
  return rc;
}

int Run(int argc, char** argv) {
  // Known first, so that a bad command line fails in JSON too, and the remarks of the options
  // read before --quiet are not said.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const Option* o = FindOption(argv[i]);
    if (o != nullptr && o->flag == &Options::json) SetRunJson();
    if (o != nullptr && o->flag == &Options::quiet) SetRunQuiet();
  }
  Options opt;
  std::vector<std::string> words;
  if (int rc = ReadOptions(argc, argv, &opt, &words)) return rc;
  if (opt.version) {
    std::printf("tavrinctl %s (TavrinCommandLib %s)\n", TAVRIN_VERSION_STRING,
                TAVRIN_VERSION_STRING);
    return kExitOk;
  }
  if (opt.help) {
    const Command* topic = HelpTopic(words);
    if (topic)
      CommandHelp(*topic, stdout);
    else
      Usage(stdout);
    return kExitOk;
  }
  // Before the first library call, which reads the variable.
  if (opt.trace) TraceToStandardError();

  if (words.empty()) {
    Usage(stderr);
    return kExitUsage;
  }
  const Command* c = FindCommand(words[0]);
  if (c && !c->needsPort)
    return Invoke(opt, *c, "", std::vector<std::string>(words.begin() + 1, words.end()));
  if (c) {
    // A command first: its port from the environment.
    const char* port = std::getenv(kPortVariable);
    if (port == nullptr || *port == '\0')
      return UsageError(words[0] + " needs a port first: tavrinctl PORT " + words[0] + ", or " +
                        kPortVariable + "=PORT in the environment");
    SetRunPort(port);
    return Invoke(opt, *c, port, std::vector<std::string>(words.begin() + 1, words.end()));
  }
  if (words.size() < 2) {
    std::string hint = Suggestion(words[0], CommandNames());
    if (!hint.empty()) return UsageError("unknown command '" + words[0] + "'" + hint);
    return UsageError("no command given for port '" + words[0] + "'");
  }
  SetRunPort(words[0]);
  c = FindCommand(words[1]);
  if (!c || !c->needsPort)
    return UsageError("unknown command '" + words[1] + "'" + Suggestion(words[1], CommandNames()));
  return Invoke(opt, *c, words[0], std::vector<std::string>(words.begin() + 2, words.end()));
}

}  // namespace
}  // namespace tavrinctl

int main(int argc, char** argv) {
  // Before any thread: the signals go to the one that waits for them.
  tavrinctl::HandleStopRequests(tavrinctl::StopEveryCall);
  int rc = tavrinctl::ExitStatus(tavrinctl::Run(argc, argv));
  tavrinctl::FinishRun(rc);
  return rc;
}
