// What tavrinctl asks of the operating system beyond the library: one file per platform.
#ifndef TAVRINCTL_SYSTEM_H
#define TAVRINCTL_SYSTEM_H

#include <functional>
#include <string>
#include <vector>

namespace tavrinctl {

// Why a port the library could not open cannot be opened, as a phrase for "cannot open port X:
// ...", found with the system's own calls; empty when the system opens it without complaint.
std::string OpenFailureReason(const std::string& port);

// The ports a name or shell-style pattern stands for, in a stable order. A name without
// wildcards stands for itself; a pattern that matches nothing gives nothing.
std::vector<std::string> ExpandPortPattern(const std::string& pattern,
                                           const std::vector<std::string>& listed);

// What to add when find found nothing among the listed ports: how to reach ports no list
// holds, or "" where every port is listed.
std::string UnlistedPortsHint();

// Whether probing the port could disturb someone: it is the terminal of a login session or
// of another program's session (the controlling terminal of some process).
bool IsSessionTerminal(const std::string& port);

// Runs task(0) .. task(count - 1), each on its own thread, and waits for all.
void RunInParallel(size_t count, const std::function<void(size_t)>& task);

void SleepMs(int ms);

// Makes the library write its trace to standard error; before the first library call.
void TraceToStandardError();

}  // namespace tavrinctl

#endif  // TAVRINCTL_SYSTEM_H
