// tavrinctl help [COMMAND]: the usage, or one command's own help.
#include <cstdio>

#include "../tables.h"

namespace tavrinctl {

// Prints the general usage or one command's help. CheckHelp turns down an unknown name first,
// which is what lets RunHelp dereference the result of FindCommand without a null test.
const char kHelpHelp[] =
    "Prints the usage to standard output, or, given a COMMAND, its usage, what it prints (with "
    "--json too) and the options it takes. tavrinctl COMMAND --help and tavrinctl PORT COMMAND "
    "--help do the same.";

int CheckHelp(Invocation& inv) {
  if (inv.args.empty() || FindCommand(inv.args[0])) return kExitOk;
  return UsageError("unknown command '" + inv.args[0] + "'" +
                    Suggestion(inv.args[0], CommandNames()));
}

int RunHelp(Invocation& inv) {
  // Help that was asked for goes to standard output; Run in main.cpp sends the same usage to
  // stderr when no words are given.
  if (inv.args.empty())
    Usage(stdout);
  else
    CommandHelp(*FindCommand(inv.args[0]), stdout);
  return kExitOk;
}

}  // namespace tavrinctl
