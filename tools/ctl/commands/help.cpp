// tavrinctl help [COMMAND]: the usage, or one command's own help; tavrinctl man: all of it as
// a manual page.
#include <cstdio>

#include "../tables.h"

namespace tavrinctl {

// Prints help made from the tables: the usage, one command's own help, or the whole manual page,
// all to standard output.
const char kHelpHelp[] =
    "Prints the usage to standard output, or, given a COMMAND, its usage, what it prints (with "
    "--json too) and the options it takes. tavrinctl COMMAND --help and tavrinctl PORT COMMAND "
    "--help do the same.";

// Lets through no argument or a known command; RunHelp dereferences what FindCommand returns and
// relies on this check.
int CheckHelp(Invocation& inv) {
  if (inv.args.empty() || FindCommand(inv.args[0])) return kExitOk;
  // An unknown name gets a suggestion drawn from the command names.
  return UsageError("unknown command '" + inv.args[0] + "'" +
                    Suggestion(inv.args[0], CommandNames()));
}

int RunHelp(Invocation& inv) {
  if (inv.args.empty())
    Usage(stdout);
  else
    CommandHelp(*FindCommand(inv.args[0]), stdout);
  return kExitOk;
}

const char kManHelp[] =
    "Prints the manual page, in roff, made from the same tables as --help: every command with "
    "its own help, the settings, the options, the environment and the exit statuses. The Linux "
    "release installs it (share/man/man1/tavrinctl.1); from a build tree: man -l <(tavrinctl "
    "man).";

// Needs nothing from the invocation, so its parameter has no name.
int RunMan(Invocation&) {
  ManPage(stdout);
  return kExitOk;
}

}  // namespace tavrinctl
