// The traffic trace against the virtual instrument. The library reads TAVRIN_TRACE once, at its
// first call, so every scenario runs in a fresh child: this program started again with
// "--scenario NAME PORT...", which prints each call's result to stdout.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TavrinCommandLib.h"
#include "helpers.h"
#include "virtual_instrument.h"

// Checks the lines the library writes to its trace, and that tracing leaves the results of the
// calls alone. RunScenario spawns the child, main hands it to Scenario, and the parent then
// compares the child's stdout and the trace with what it expects. The virtual instrument lives in
// the parent, and RunScenario returns only after the child has ended or could not be started, so
// values, scripts and silence must be set up before that call. Scenario names, argument order and
// printed words are a contract between both sides: a change in Scenario needs the same change in
// the tests.
extern char** environ;

namespace {

// ---- The child side: calls through the public header, results on stdout.

void Say(const char* what, long long result) {
  // In the child stdout is a regular file, so this text is buffered until main returns; a child
  // that is killed may leave none of it behind.
  std::printf("%s %lld\n", what, result);
}

// Searches the whole text after every piece, because the prompt "> " may be split between two
// reads. An empty read costs a 1 ms pause, so silence ends the loop after 2000 rounds, a little
// over two seconds. On an error or at that limit the text so far is returned, without a prompt.
std::string ReadUntilPrompt(int32_t index) {
  std::string text;
  char buffer[64];
  for (int i = 0; i < 2000 && text.find("> ") == std::string::npos; ++i) {
    int32_t got = Read(index, buffer, sizeof buffer);
    if (got < 0) break;
    text.append(buffer, static_cast<size_t>(got));
    if (got == 0) usleep(1000);
  }
  return text;
}

int Scenario(const std::string& name, const std::vector<std::string>& ports) {
  if (name == "exchange") {
    int32_t index = Open(ports[0].c_str(), 9600, 2);
    Say("open", index);
    std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
    Say("get", Get(index, "freq?\r", reply.data()));
    std::printf("reply %s\n", reply.data());
    Say("set", Set(index, "bogus?\r"));
    Say("write", Write(index, "id?\r", 4));
    std::string raw = ReadUntilPrompt(index);
    std::printf("read %zu\n", raw.size());
    Say("close", Close(index));
    Say("close again", Close(index));
    Say("open missing", Open("/dev/tavrin-no-such-port", 9600, 1));
    return 0;
  }
  if (name == "timeout") {
    int32_t index = Open(ports[0].c_str(), 9600, 1);
    Say("set", Set(index, "freq?\r"));
    Say("close", Close(index));
    return 0;
  }
  if (name == "threads") {
    // Both ports at once, each on its own thread, many exchanges each.
    std::vector<int32_t> codes(ports.size(), 0);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < ports.size(); ++k) {
      threads.emplace_back([&, k] {
        int32_t index = Open(ports[k].c_str(), 9600, 2);
        if (index < 0) {
          codes[k] = index;
          return;
        }
        std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
        for (int i = 0; i < 100 && codes[k] == 0; ++i) codes[k] = Get(index, "id?\r", reply.data());
        Close(index);
      });
    }
    for (auto& t : threads) t.join();
    for (int32_t code : codes) Say("codes", code);
    return 0;
  }
  if (name == "setters") {
    int32_t index = Open(ports[0].c_str(), 9600, 2);
    Say("frequency", SetFrequency(index, 5));
    Say("phase", SetPhase(index, -7));
    Say("language", SetLanguage(index, 1));
    Say("close", Close(index));
    return 0;
  }
  if (name == "late") {
    // The first reply comes after its exchange has timed out, during the second.
    int32_t index = Open(ports[0].c_str(), 9600, 1);
    int32_t value = 0;
    // The port has shown that its instrument echoes.
    char id[TAVRIN_ID_BUFFER_SIZE];
    Say("id", GetId(index, id));
    Say("late", GetFrequency(index, &value));
    Say("phase", GetPhase(index, &value));
    Say("value", value);
    Say("flooded", GetId(index, id));
    Say("close", Close(index));
    return 0;
  }
  if (name == "reader") {
    // ports[1] is a FIFO that this process reads itself, or stops reading, or closes.
    int reader = open(ports[1].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) return 3;
    setenv("TAVRIN_TRACE", ports[1].c_str(), 1);
    int32_t index = Open(ports[0].c_str(), 9600, 2);
    std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
    const std::string how = ports[2];
    if (how == "leaves") close(reader);
    // Far more lines than a pipe holds, none of them read meanwhile.
    int32_t failures = 0;
    for (int i = 0; i < 2000; ++i) failures += Get(index, "freq?\r", reply.data()) != 0;
    Say("failures", failures);
    Say("close", Close(index));
    if (how == "stalls") {
      // The reader catches up: what was dropped is counted in the next line written.
      std::string text;
      char buffer[65536];
      for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
      int32_t again = Open(ports[0].c_str(), 9600, 2);
      Say("reopen", again);
      Close(again);
      for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
      std::ofstream(ports[3], std::ios::binary) << text;
    }
    sigset_t pending;
    sigpending(&pending);
    Say("sigpipe pending", sigismember(&pending, SIGPIPE));
    struct sigaction action;
    sigaction(SIGPIPE, nullptr, &action);
    Say("sigpipe default", action.sa_handler == SIG_DFL);
    return 0;
  }
  if (name == "reconnection") {
    // The line hangs up 100 ms after each reply and comes back behind the same name at once.
    int32_t index = Open(ports[0].c_str(), 9600, 2);
    int32_t value = 0;
    Say("first", GetFrequency(index, &value));
    usleep(500000);
    Say("met the loss", GetFrequency(index, &value));
    Say("reconnected", GetFrequency(index, &value));
    usleep(500000);
    char buffer[8];
    Say("read met the loss", Read(index, buffer, sizeof buffer));
    Say("write reconnected", Write(index, "id?\r", 4));
    Say("close", Close(index));
    return 0;
  }
  if (name == "many") {
    // As many lines as fit on the line in a run, none of them waited for.
    int32_t index = Open(ports[0].c_str(), 9600, 2);
    std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
    int32_t failures = 0;
    for (int i = 0; i < std::stoi(ports[1]); ++i)
      failures += Get(index, "id?\r", reply.data()) != 0;
    Say("failures", failures);
    Say("close", Close(index));
    Say("stderr non-blocking", (fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK) != 0);
    return 0;
  }
  if (name == "background") {
    // A job in the background of the session whose terminal is standard error, with tostop.
    if (ports[1] == "ignores") signal(SIGTTOU, SIG_IGN);
    Say("background", tcgetpgrp(STDERR_FILENO) != getpgrp());
    int32_t index = Open(ports[0].c_str(), 9600, 2);
    std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
    for (int i = 0; i < 5; ++i) Say("get", Get(index, "id?\r", reply.data()));
    // Brought to the foreground as a shell's fg would (SIGTTOU blocked meanwhile, as it
    // would stop a background job's tcsetpgrp too).
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &stop, &old);
    Say("foreground", tcsetpgrp(STDERR_FILENO, getpgrp()));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    Say("get", Get(index, "id?\r", reply.data()));
    Say("close", Close(index));
    return 0;
  }
  if (name == "failed read") {
    int32_t index = Open(ports[0].c_str(), 9600, 2);
    char buffer[8];
    Say("read null", Read(index, nullptr, 4));
    Say("read empty slot", Read(index + 1, buffer, 4));
    Say("close", Close(index));
    return 0;
  }
  std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
  return 2;
}

// The session leader of a job on a terminal: "--job-on TERMINAL --scenario NAME ...". The
// terminal becomes this session's controlling terminal, with tostop set and raw output; the
// scenario runs in a process group of its own, in the background. Exits with the scenario's
// status, or 100 plus the signal that stopped it.
int RunJob(const char* terminal, char** scenario) {
  int fd = open(terminal, O_RDWR);
  if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) return 3;
  struct termios mode;
  if (tcgetattr(fd, &mode) != 0) return 3;
  cfmakeraw(&mode);
  mode.c_lflag |= TOSTOP;
  if (tcsetattr(fd, TCSANOW, &mode) != 0) return 3;
  pid_t job = fork();
  if (job == 0) {
    setpgid(0, 0);
    dup2(fd, STDERR_FILENO);
    close(fd);
    execv("/proc/self/exe", scenario);
    _exit(127);
  }
  if (job < 0) return 3;
  setpgid(job, job);
  int status = 0;
  if (waitpid(job, &status, WUNTRACED) != job) return 3;
  if (WIFSTOPPED(status)) {
    kill(job, SIGKILL);
    waitpid(job, nullptr, 0);
    return 100 + WSTOPSIG(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- The test side.

struct ChildRun {
  // Stays -1 when the child could not be started, which no exit status or signal can produce.
  int status = -1;
  std::string out, err;
};

// A file that does not exist gives an empty string, so a missing trace shows up as a failed
// comparison in the caller.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only makes up a name and creates nothing. The process id keeps parallel runs apart, the serial
// number the calls within one run.
std::string TempPath(const std::string& what) {
  static int serial = 0;
  return ::testing::TempDir() + "tavrin_trace_" + std::to_string(getpid()) + "_" +
         std::to_string(++serial) + "_" + what;
}

// Where a scenario's standard error goes: a file (ChildRun::err) unless stderrFd is given; with
// a terminal, the scenario runs as a background job of a session on it (RunJob).
struct ChildSetup {
  int stderrFd = -1;
  std::string job;
};

// Runs a scenario with TAVRIN_TRACE set to trace (unset when null); a child still running after
// limitMs is killed (status 128 + SIGKILL).
ChildRun RunScenario(const char* trace, const std::string& name,
                     const std::vector<std::string>& ports, int limitMs = 60000,
                     const ChildSetup& setup = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TAVRIN_TRACE=", 13) != 0) env.push_back(*e);
  if (trace != nullptr) env.push_back(std::string("TAVRIN_TRACE=") + trace);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  std::vector<std::string> args = {"/proc/self/exe", "--scenario", name};
  if (!setup.job.empty()) args.insert(args.begin() + 1, {"--job-on", setup.job});
  args.insert(args.end(), ports.begin(), ports.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  std::string out = TempPath("stdout"), err = TempPath("stderr");
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (setup.stderrFd >= 0)
    posix_spawn_file_actions_adddup2(&files, setup.stderrFd, 2);
  else
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (!setup.job.empty()) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  ChildRun run;
  pid_t pid = 0;
  std::string self = "/proc/self/exe";
  if (posix_spawn(&pid, self.c_str(), &files, &attributes, argv.data(), envp.data()) == 0) {
    int status = 0;
    for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; waited += 10) {
      if (waited >= limitMs) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      usleep(10000);
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  run.out = Slurp(out);
  run.err = Slurp(err);
  unlink(out.c_str());
  unlink(err.c_str());
  return run;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Escaped(const std::string& s) {
  // In the replacement "$&" stands for the matched character, so each special one gets a
  // backslash: "a.b" becomes "a\.b". A port path then matches only itself inside a regex.
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// "TIME PORT " for the port as the trace shows it.
std::string Head(const std::string& port) {
  return "^[0-9]+ " + Escaped(port) + " ";
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    trace_ = TempPath("trace.txt");
  }
  void TearDown() override {
    sim_.Stop();
    unlink(trace_.c_str());
  }

  tavrin::sim::VirtualInstrument sim_;
  std::string trace_;
};

TEST_F(TraceTest, EveryEventOfAScenarioIsOneLine) {
  ChildRun run = RunScenario(trace_.c_str(), "exchange", {sim_.Path()});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.out.substr(0, 7), "open 0\n") << run.out;
  std::vector<std::string> lines = Lines(Slurp(trace_));
  const std::string head = Head(sim_.Path());
  // The raw read may come in several pieces; the pieces are merged below.
  std::vector<std::string> expected = {
      head + "open result=0$",
      head + R"(exchange sent="freq\?\\r" reply="freq\?\\r100\\r> " code=0 ms=[0-9]+$)",
      head +
          R"(exchange sent="bogus\?\\r" reply="bogus\?\\rCMD_NOT_DEFINED\\r> " code=234 ms=[0-9]+$)",
      head + R"(write bytes="id\?\\r" result=4$)",
  };
  // Four more lines are the minimum: one piece of the raw read, the two closes and the failed
  // open. This also keeps the indexing below within bounds.
  ASSERT_GE(lines.size(), expected.size() + 4) << Slurp(trace_);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(std::regex_search(lines[i], std::regex(expected[i]))) << lines[i];

  std::string readBytes;
  size_t i = expected.size();
  std::regex read(head + R"re(read bytes="(.*)" result=([0-9]+)$)re");
  // Stops at the first line that is not a read, which leaves i on the close line that the checks
  // below count from. The empty reads made while polling for the prompt must not appear here.
  for (std::smatch m; i < lines.size() && std::regex_search(lines[i], m, read); ++i) {
    readBytes += m[1];
    EXPECT_GT(std::stoi(m[2]), 0) << "an empty read was traced: " << lines[i];
  }
  EXPECT_EQ(readBytes, R"(id?\rTavrin Virtual Chopper 1.0\r> )");
  ASSERT_EQ(lines.size(), i + 3) << Slurp(trace_);
  EXPECT_TRUE(std::regex_search(lines[i], std::regex(head + "close index=0 result=0$")))
      << lines[i];
  // Once closed, the index names no port.
  EXPECT_TRUE(std::regex_search(lines[i + 1], std::regex("^[0-9]+ - close index=0 result=-2$")))
      << lines[i + 1];
  EXPECT_TRUE(std::regex_search(lines[i + 2],
                                std::regex("^[0-9]+ /dev/tavrin-no-such-port open result=-1$")))
      << lines[i + 2];

  // The time is monotonic milliseconds.
  long long previous = 0;
  for (const std::string& line : lines) {
    long long t = std::stoll(line);
    EXPECT_GE(t, previous) << line;
    previous = t;
  }
}

// The port is opened with a time-out of 1, so the exchange must last at least 1000 ms; the upper
// bound leaves room for a slow machine. The silent instrument sends not even an echo, hence the
// empty reply.
TEST_F(TraceTest, ATimeOutShowsItsCodeItsLengthAndWhatCame) {
  sim_.SetSilent(true);
  ChildRun run = RunScenario(trace_.c_str(), "timeout", {sim_.Path()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "set 235\nclose 0\n");
  std::vector<std::string> lines = Lines(Slurp(trace_));
  ASSERT_EQ(lines.size(), 3u) << Slurp(trace_);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(lines[1], m,
                        std::regex(Head(sim_.Path()) +
                                   R"(exchange sent="freq\?\\r" reply="" code=235 ms=([0-9]+)$)")))
      << lines[1];
  EXPECT_GE(std::stoi(m[1]), 1000);
  EXPECT_LT(std::stoi(m[1]), 5000);
}

// The second read names a slot with no open port, so its line carries "-" in place of a path. With
// open and close that makes four lines.
TEST_F(TraceTest, AFailedReadWritesItsLine) {
  ChildRun run = RunScenario(trace_.c_str(), "failed read", {sim_.Path()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "read null -4\nread empty slot -2\nclose 0\n");
  std::vector<std::string> lines = Lines(Slurp(trace_));
  ASSERT_EQ(lines.size(), 4u) << Slurp(trace_);
  EXPECT_TRUE(
      std::regex_search(lines[1], std::regex(Head(sim_.Path()) + "read bytes=\"\" result=-4$")))
      << lines[1];
  EXPECT_TRUE(std::regex_search(lines[2], std::regex("^[0-9]+ - read bytes=\"\" result=-2$")))
      << lines[2];
}

TEST_F(TraceTest, EachLossAndEachReconnectionWritesALine) {
  sim_.Stop();
  char folder[] = "/tmp/tavrin-trace-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string link = std::string(folder) + "/chopper";
  ASSERT_TRUE(sim_.Start(link));
  sim_.SetHangUpAfter(1);
  ChildRun run = RunScenario(trace_.c_str(), "reconnection", {link});
  sim_.Stop();
  rmdir(folder);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "first 0\nmet the loss -2\nreconnected 0\nread met the loss -4\n"
            "write reconnected 4\nclose 0\n");
  std::vector<std::string> lines = Lines(Slurp(trace_));
  const std::string head = Head(link);
  const std::vector<std::string> expected = {
      head + "open result=0$",
      head + R"(exchange sent="freq\?\\r" reply="freq\?\\r100\\r> " code=0 ms=[0-9]+$)",
      head + R"(exchange sent="freq\?\\r" reply="" code=236 ms=[0-9]+$)",
      head + "exchange lost$",
      head + "reconnected ms=[0-9]+$",
      head + R"(exchange sent="freq\?\\r" reply="freq\?\\r100\\r> " code=0 ms=[0-9]+$)",
      head + R"(read bytes="" result=-4$)",
      head + "read lost$",
      head + "reconnected ms=[0-9]+$",
      head + R"(write bytes="id\?\\r" result=4$)",
      head + "close index=0 result=0$",
  };
  ASSERT_EQ(lines.size(), expected.size()) << Slurp(trace_);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(std::regex_search(lines[i], std::regex(expected[i]))) << lines[i];
}

TEST_F(TraceTest, RepliesAreEscapedAndLineEndsNeverLeak) {
  // The reply holds a control byte, quotes, a backslash, a line feed, and bytes 0x7f and 0xe9. A
  // line feed written raw would split the trace line, and its second half would fail the pattern
  // checked for every line below.
  sim_.QueueScript({{"freq?\r\x01\"q\"\\\n\x7f\xe9> ", 0}});
  ChildRun run = RunScenario(trace_.c_str(), "exchange", {sim_.Path()});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string text = Slurp(trace_);
  EXPECT_NE(text.find(R"(reply="freq?\r\x01\"q\"\\\n\x7f\xe9> " code=0)"), std::string::npos)
      << text;
  for (const std::string& line : Lines(text))
    EXPECT_TRUE(
        std::regex_search(line, std::regex("^[0-9]+ \\S+ (open|close|write|read|exchange) ")))
        << line;
}

TEST_F(TraceTest, TwoThreadsOnTwoPortsNeverShareALine) {
  tavrin::sim::VirtualInstrument second;
  ASSERT_TRUE(second.Start());
  // Long replies make a torn line likely if writes were split.
  sim_.SetId(std::string(200, 'A'));
  second.SetId(std::string(200, 'B'));
  ChildRun run = RunScenario(trace_.c_str(), "threads", {sim_.Path(), second.Path()});
  second.Stop();
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.out, "codes 0\ncodes 0\n");
  std::map<std::string, int> exchanges;
  for (const std::string& line : Lines(Slurp(trace_))) {
    std::smatch m;
    // regex_match has to cover the whole line, so a torn or merged line fits neither this pattern
    // nor the one for open and close. The letter must also belong to the port named in the line,
    // which catches a reply traced under the other port.
    if (std::regex_match(line, m,
                         std::regex(R"([0-9]+ (\S+) exchange sent="id\?\\r" reply="id\?\\r)"
                                    R"((A{200}|B{200})\\r> " code=0 ms=[0-9]+)"))) {
      EXPECT_EQ(m[2].str()[0], m[1] == sim_.Path() ? 'A' : 'B') << line;
      ++exchanges[m[1]];
    } else {
      EXPECT_TRUE(std::regex_match(line, std::regex(R"([0-9]+ \S+ (open|close) .*)"))) << line;
    }
  }
  EXPECT_EQ(exchanges[sim_.Path()], 100);
  EXPECT_EQ(exchanges[second.Path()], 100);
}

TEST_F(TraceTest, ATraceThatCannotBeWrittenChangesNoResult) {
  // An untraced run is the baseline. Its own output is checked first, so that two runs failing
  // alike cannot pass as equal.
  ChildRun plain = RunScenario(nullptr, "exchange", {sim_.Path()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_NE(plain.out.find("get 0\nreply freq?\r100\r> \nset 234\nwrite 4\n"), std::string::npos)
      << plain.out;
  std::string directory = TempPath("dir");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  for (std::string trace :
       {directory + "/missing/trace.txt", directory, std::string("/dev/full"), std::string("")}) {
    ChildRun run = RunScenario(trace.c_str(), "exchange", {sim_.Path()});
    EXPECT_EQ(run.status, 0) << trace;
    EXPECT_EQ(run.out, plain.out) << trace;
    EXPECT_EQ(run.err, "") << trace;
  }
  rmdir(directory.c_str());
}

TEST_F(TraceTest, DashMeansStandardErrorAndAFileIsAppendedTo) {
  ChildRun run = RunScenario("-", "timeout", {sim_.Path()});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(Lines(run.err).size(), 3u) << run.err;  // open, exchange, close
  EXPECT_NE(run.err.find(" exchange sent=\"freq?\\r\" reply=\"freq?\\r100\\r> \" code=0"),
            std::string::npos)
      << run.err;

  // Each run adds three lines, so six after two rounds show that the second run did not truncate
  // the file.
  for (int round = 0; round < 2; ++round)
    ASSERT_EQ(RunScenario(trace_.c_str(), "timeout", {sim_.Path()}).status, 0);
  EXPECT_EQ(Lines(Slurp(trace_)).size(), 6u) << Slurp(trace_);
}

TEST_F(TraceTest, SettersAreTraced) {
  ChildRun run = RunScenario(trace_.c_str(), "setters", {sim_.Path()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "frequency 0\nphase 0\nlanguage 0\nclose 0\n");
  std::string text = Slurp(trace_);
  for (const char* sent : {R"(sent="freq=5\r" reply="freq=5\r> " code=0)",
                           R"(sent="phase=-7\r" reply="phase=-7\r> " code=0)",
                           R"(sent="text=1\r" reply="text=1\r> " code=0)"}) {
    EXPECT_NE(text.find(std::string(" exchange ") + sent), std::string::npos) << sent << "\n"
                                                                              << text;
  }
}

TEST_F(TraceTest, TextLeftOverFromAnEarlierExchangeIsMarked) {
  sim_.SetValue("phase", 7);
  sim_.QueueScript({{"id?\rTavrin Virtual Chopper 1.0\r> ", 0}});
  sim_.QueueScript({{"freq?\r100\r> ", 1500}});
  sim_.QueueScript({{"phase?\r7\r> ", 0}});
  // A zero byte and 5002 more before the last reply: the trace shows 4096 of them, and all
  // their count.
  sim_.QueueScript({{std::string(1, '\0') + std::string(5000, 'x') + "\r\nid?\rV 1\r> ", 0}});
  ChildRun run = RunScenario(trace_.c_str(), "late", {sim_.Path()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "id 0\nlate -3\nphase 0\nvalue 7\nflooded 0\nclose 0\n");
  std::string text = Slurp(trace_);
  EXPECT_NE(text.find(R"(exchange sent="phase?\r" reply="phase?\r7\r> " code=0 ms=)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"( leftover="freq?\r100\r> " leftover_bytes=12)"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(reply="id?\rV 1\r> " code=0 ms=)"), std::string::npos) << text;
  const std::string shown =
      R"( leftover="\x00)" + std::string(4095, 'x') + R"(" leftover_bytes=5003)";
  EXPECT_NE(text.find(shown), std::string::npos) << text.substr(0, 2000);
}

// A FIFO is the trace a user points at `tail -f`-like readers; none of them may hold up or kill
// the program that traces.
TEST_F(TraceTest, AFifoWithoutAReaderMeansNoTrace) {
  std::string fifo = TempPath("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ChildRun plain = RunScenario(nullptr, "exchange", {sim_.Path()});
  // The shorter limit turns a blocked open into a killed child with status 137 instead of a long
  // wait.
  ChildRun run = RunScenario(fifo.c_str(), "exchange", {sim_.Path()}, 10000);
  unlink(fifo.c_str());
  EXPECT_EQ(run.status, 0) << "the first traced call waited for a reader";
  EXPECT_EQ(run.out, plain.out);
}

TEST_F(TraceTest, AReaderThatStopsOrLeavesHoldsUpNothing) {
  for (const char* how : {"stalls", "leaves"}) {
    SCOPED_TRACE(how);
    std::string fifo = TempPath("fifo"), seen = TempPath("seen");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ChildRun run = RunScenario(nullptr, "reader", {sim_.Path(), fifo, how, seen}, 30000);
    EXPECT_EQ(run.status, 0) << run.err;
    std::string expected = "failures 0\nclose 0\n";
    if (std::string(how) == "stalls") expected += "reopen 0\n";
    EXPECT_EQ(run.out, expected + "sigpipe pending 0\nsigpipe default 1\n");
    if (std::string(how) == "stalls") {
      // Whole lines only, and the count of those dropped before the next one written.
      std::vector<std::string> lines = Lines(Slurp(seen));
      ASSERT_GE(lines.size(), 3u);
      for (const std::string& line : lines)
        EXPECT_TRUE(
            std::regex_match(line, std::regex(R"([0-9]+ \S+ (open|exchange|close|trace) .*)")))
            << line;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[lines.size() - 3], m,
                                   std::regex(R"([0-9]+ - trace lost=([0-9]+))")))
          << lines[lines.size() - 3];
      // 2000 exchanges and the close, less what the pipe took.
      EXPECT_EQ(std::stoul(m[1]) + lines.size() - 3, 2002u);
      EXPECT_TRUE(std::regex_search(lines[lines.size() - 2], std::regex(" open result=0$")))
          << lines[lines.size() - 2];
    }
    unlink(fifo.c_str());
    unlink(seen.c_str());
  }
}

// Standard error as a user's shell gives it: a pipe (`2>&1 | less`) or the terminal.
TEST_F(TraceTest, AFullPipeAsStandardErrorHoldsUpNoCall) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  ChildSetup setup;
  setup.stderrFd = pipeFds[1];
  // Nobody reads until the child is done: far more lines than the pipe holds.
  ChildRun run = RunScenario("-", "many", {sim_.Path(), "2000"}, 20000, setup);
  close(pipeFds[1]);
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(pipeFds[0]);
  ASSERT_EQ(run.status, 0) << "a call waited for the pipe's reader";
  // The host's descriptor is left as it was: blocking.
  EXPECT_EQ(run.out, "failures 0\nclose 0\nstderr non-blocking 0\n");
  std::vector<std::string> lines = Lines(text);
  EXPECT_GT(lines.size(), 10u);
  EXPECT_LT(lines.size(), 2002u) << "the pipe took every line: nothing was held up";
  for (const std::string& line : lines)
    EXPECT_TRUE(std::regex_match(line, std::regex(R"([0-9]+ \S+ (open|exchange|trace) .*)")))
        << line;
}

TEST_F(TraceTest, ALineCutOnATerminalEndsBeforeTheNext) {
  testkit::Pty terminal;
  ASSERT_TRUE(terminal.ok());
  ASSERT_TRUE(terminal.HoldSlave());  // keeps what the child wrote after it has gone
  struct termios mode;
  ASSERT_EQ(tcgetattr(terminal.slave(), &mode), 0);
  cfmakeraw(&mode);
  ASSERT_EQ(tcsetattr(terminal.slave(), TCSANOW, &mode), 0);
  sim_.SetId(std::string(2000, 'A'));
  // The reader stalls and catches up in turns, so that the line fills again and again and a
  // line is left in part each time.
  std::atomic<bool> done{false};
  std::string text;
  std::thread reader([&] {
    char buffer[65536];
    while (!done) {
      testkit::SleepMs(30);
      for (ssize_t n; (n = read(terminal.master(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, n);
    }
  });
  // A description of the child's own, blocking as a shell's terminal is.
  int childs = open(terminal.path().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(childs, 0);
  ChildSetup setup;
  setup.stderrFd = childs;
  ChildRun run = RunScenario("-", "many", {sim_.Path(), "1000"}, 60000, setup);
  close(childs);
  testkit::SleepMs(50);
  done = true;
  reader.join();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "failures 0\nclose 0\nstderr non-blocking 0\n");
  const std::string head = "[0-9]+ (-|" + Escaped(sim_.Path()) + ") ";
  const std::regex start("^" + head), glued("[^0-9]" + head + "(open|exchange|close|trace) ");
  const std::regex whole(
      head + R"((open result=0|close index=0 result=0|trace lost=[0-9]+|)"
             R"(exchange sent="id\?\\r" reply="id\?\\rA{2000}\\r> " code=0 ms=[0-9]+))");
  int cut = 0, lost = 0;
  for (const std::string& line : Lines(text)) {
    EXPECT_TRUE(std::regex_search(line, start)) << line;
    // A line glued onto one left in part holds a second head.
    EXPECT_FALSE(std::regex_search(line, glued)) << line;
    if (!std::regex_match(line, whole)) ++cut;
    if (line.find(" trace lost=") != std::string::npos) ++lost;
  }
  EXPECT_GT(cut, 0) << "no line was left in part: the test saw nothing";
  EXPECT_GT(lost, 0);
}

// A background job of the terminal's session, tostop set: a write to the terminal would stop
// it with SIGTTOU. Its lines are dropped and counted; in the foreground, the trace goes on. A
// job that ignores SIGTTOU is let write by the terminal, and so by the trace.
TEST_F(TraceTest, ABackgroundJobIsNeverStoppedByItsTrace) {
  const std::string head = Head(sim_.Path());
  struct Case {
    const char* signal;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // The open and five exchanges, dropped in the background.
      {"default",
       {"^[0-9]+ - trace lost=6$", head + "exchange sent=", head + "close index=0 result=0$"}},
      {"ignores",
       {head + "open result=0$", head + "exchange sent=", head + "exchange sent=",
        head + "exchange sent=", head + "exchange sent=", head + "exchange sent=",
        head + "exchange sent=", head + "close index=0 result=0$"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    testkit::Pty terminal;
    ASSERT_TRUE(terminal.ok());
    ASSERT_TRUE(terminal.HoldSlave());
    ChildSetup setup;
    setup.job = terminal.path();
    ChildRun run = RunScenario("-", "background", {sim_.Path(), c.signal}, 20000, setup);
    ASSERT_NE(run.status, 100 + SIGTTOU) << "stopped by SIGTTOU at a trace line";
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "background 1\nget 0\nget 0\nget 0\nget 0\nget 0\nforeground 0\nget 0\n"
              "close 0\n");
    std::string text = terminal.Receive();
    std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), c.lines.size()) << text;
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(std::regex_search(lines[i], std::regex(c.lines[i]))) << lines[i];
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--job-on") == 0) {
    const char* terminal = argv[2];
    argv[2] = argv[0];  // the scenario's own program name
    return RunJob(terminal, argv + 2);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--scenario") == 0)
    return Scenario(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
