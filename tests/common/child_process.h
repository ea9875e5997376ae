// Test bodies that must run in a process of their own: a forked child with the parent's
// ports, another program holding a port, an unprivileged user.
#ifndef TAVRIN_TESTS_CHILD_PROCESS_H
#define TAVRIN_TESTS_CHILD_PROCESS_H

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace childtest {

// Becomes the user nobody when running as root, which also drops every capability (root
// passes a terminal's exclusive flag; nobody does not). "" when done, else what failed.
inline std::string BecomeUnprivileged() {
  if (geteuid() != 0) return "";
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
    return "cannot become nobody";
  }
  return geteuid() == 0 ? "still root" : "";
}

// Waits for the child by its PID for at most limitMs, then kills it. "" when it exited with 0.
inline std::string Reap(pid_t child, int limitMs) {
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0) return "waitpid failed";
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    if (ms > limitMs) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return "the child did not end within " + std::to_string(limitMs) + " ms";
    }
    usleep(2000);
  }
  if (WIFSIGNALED(status)) return "the child died of signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0)
    return "the child exited with " + std::to_string(WEXITSTATUS(status));
  return "";
}

// Runs body in a forked child, which then ends with _exit (nothing of the parent's is run at
// its exit). Returns what body returned ("" when all was well), or why the child gave no
// report: it crashed, or did not end within limitMs and was killed.
inline std::string RunInChild(const std::function<std::string()>& body, int limitMs = 10000) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
  pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return "fork failed";
  }
  if (child == 0) {
    close(report[0]);
    std::string text = body();
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(report[1], text.data() + done, text.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(report[1]);
  std::string text;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    struct pollfd p = {report[0], POLLIN, 0};
    if (ms > limitMs || poll(&p, 1, static_cast<int>(limitMs - ms)) <= 0) break;
    char buffer[512];
    ssize_t n = read(report[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(report[0]);
  std::string ending = Reap(child, 1000);
  if (!ending.empty()) text += (text.empty() ? "" : "; ") + ending;
  return text;
}

}  // namespace childtest

#endif  // TAVRIN_TESTS_CHILD_PROCESS_H
