// The commands of tavrinctl, one file each (commands/NAME.cpp): the checks of their arguments,
// what they do, and what their own --help says beyond the table's usage and summary.
#ifndef TAVRINCTL_COMMANDS_H
#define TAVRINCTL_COMMANDS_H

#include "cli.h"

namespace tavrinctl {

int RunList(Invocation& inv);
extern const char kListHelp[];

int RunFind(Invocation& inv);
extern const char kFindHelp[];

int RunId(Invocation& inv);
extern const char kIdHelp[];

int CheckGet(Invocation& inv);
int RunGet(Invocation& inv);
extern const char kGetHelp[];

int CheckSet(Invocation& inv);
int RunSet(Invocation& inv);
extern const char kSetHelp[];

int RunStatus(Invocation& inv);
extern const char kStatusHelp[];

int RunRestore(Invocation& inv);
extern const char kRestoreHelp[];

int CheckWatch(Invocation& inv);
int RunWatch(Invocation& inv);
extern const char kWatchHelp[];

int CheckSend(Invocation& inv);
int RunSend(Invocation& inv);
extern const char kSendHelp[];

int CheckCompletion(Invocation& inv);
int RunCompletion(Invocation& inv);
extern const char kCompletionHelp[];

int RunMan(Invocation& inv);
extern const char kManHelp[];

int CheckHelp(Invocation& inv);
int RunHelp(Invocation& inv);
extern const char kHelpHelp[];

}  // namespace tavrinctl

#endif  // TAVRINCTL_COMMANDS_H
