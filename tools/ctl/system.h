// What tavrinctl asks of the operating system beyond the library: one file per platform.
#ifndef TAVRINCTL_SYSTEM_H
#define TAVRINCTL_SYSTEM_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavrinctl {

// What to add to the library's words when a port did not open for that reason (a
// TAVRIN_REASON_*): advice of this system's own, such as the group to join; "" for none.
std::string Advice(const std::string& port, int32_t reason);

// The ports a name or shell-style pattern stands for, in a stable order. A name without
// wildcards stands for itself; a pattern that matches nothing gives nothing.
std::vector<std::string> ExpandPortPattern(const std::string& pattern,
                                           const std::vector<std::string>& listed);

// The name the system's list gives the device a user's port name opens: Linux the path a bare
// name or a link (/dev/serial/by-id/...) stands for; Windows the name itself.
std::string ListedName(const std::string& port);
// What to add when find found nothing among the listed ports: how to reach ports no list
// holds, or "" where every port is listed.
std::string UnlistedPortsHint();

// Runs task(0) .. task(count - 1), each on its own thread, and waits for all.
void RunInParallel(size_t count, const std::function<void(size_t)>& task);

void SleepMs(int ms);

// One lock for the little state the threads of a run share; held only briefly.
void LockShared();
void UnlockShared();

// Makes the library write its trace to standard error; before the first library call.
void TraceToStandardError();

// From here on, an interrupt (SIGINT, Ctrl-C) or a request to end (SIGTERM; SIGHUP; Windows:
// Ctrl-Break, the console closing) runs stop() on a thread of its own, never in a signal
// handler, so stop() may call the library. The process then ends with StopStatus() once main
// returns, or after 2 s at the latest; a second signal ends it at once. Call before any other
// thread starts.
void HandleStopRequests(void (*stop)());

// 0 until a stop request came, then the exit status it asks for: 130 for an interrupt, 143
// for a request to end (129 for a hang-up).
int StopStatus();

// What main returns: status, or the stop request's once stop() has finished.
int ExitStatus(int status);

}  // namespace tavrinctl

#endif  // TAVRINCTL_SYSTEM_H
