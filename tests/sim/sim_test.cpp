/*
 * Drives the simulated chopper from the client's end of its pseudo-terminal and compares its
 * replies byte for byte with the serial protocol. Client opens, writes and reads with bounded
 * waits. SimTest pairs one with an in-process VirtualInstrument, while SimProcess runs the
 * tavrin-sim program, so options, exit codes and signals are tested too. Settings belong to the
 * instrument and outlive a client or a hung-up line, so the exchanges of a test depend on their
 * order. A client can be opened only once the instrument has started or the program has printed
 * its line, for that is when the path exists.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control_channel.h"
#include "control_text.h"
#include "helpers.h"
#include "virtual_instrument.h"

using tavrin::sim::ApplyControl;
using tavrin::sim::ControlChannel;
using tavrin::sim::EscapeControlText;
using tavrin::sim::ReplyPiece;
using tavrin::sim::UnescapeControlText;
using tavrin::sim::VirtualInstrument;
using testkit::Clock;
using testkit::MsSince;

namespace {

// The client side, as a driver would open it.
class Client {
 public:
  // A failed open leaves fd_ at -1 and nothing is thrown, so a test must check ok() before it
  // sends.
  explicit Client(const std::string& path) {
    // O_NONBLOCK lets Send and ReadUntil bound their waits with poll, and lets the tests that fill
    // the line see EAGAIN instead of blocking. O_NOCTTY keeps the pty from becoming the test's
    // controlling terminal.
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return;
    struct termios tio;
    if (tcgetattr(fd_, &tio) == 0) {
      // Raw mode turns off the terminal's own echo, line editing and CR/LF translation. Without it
      // the terminal could change the bytes that the tests compare exactly.
      cfmakeraw(&tio);
      tcsetattr(fd_, TCSANOW, &tio);
    }
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Writes the whole string through as many partial writes as the line takes, for at most about 5
  // s. It returns void because the ASSERT macros need that; a failed one leaves only Send, and the
  // calling test goes on.
  void Send(const std::string& s) {
    size_t done = 0;
    auto start = Clock::now();
    while (done < s.size() && MsSince(start) < 5000) {
      ssize_t n = write(fd_, s.data() + done, s.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        // A full line is the one failure that is waited out. The 10 ms poll returns as soon as
        // there is room and otherwise lets the loop look at the 5 s limit again.
        ASSERT_TRUE(n < 0 && errno == EAGAIN) << n << " " << errno;
        struct pollfd p = {fd_, POLLOUT, 0};
        poll(&p, 1, 10);
      }
    }
    ASSERT_EQ(done, s.size());
  }

  // Reads until `suffix` ends the data or the timeout; each read() result is kept in chunks.
  std::string ReadUntil(const std::string& suffix, int timeoutMs,
                        std::vector<std::string>* chunks = nullptr) {
    // An empty suffix never matches, so the call then listens for the whole time-out; tests use
    // that to show that nothing arrives. At a time-out the data read so far is returned, not an
    // error, and the caller's comparison shows what is missing.
    std::string out;
    auto start = Clock::now();
    while (MsSince(start) < timeoutMs) {
      // The suffix has to be the very end of the data, not just somewhere in it. Testing before
      // the poll returns a complete reply at once, without a further wait.
      if (!suffix.empty() && out.size() >= suffix.size() &&
          out.compare(out.size() - suffix.size(), suffix.size(), suffix) == 0)
        break;
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      // A line that has hung up reads as 0 or as an error, and either ends the wait with what came
      // before.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      // One entry is one read(), not one write by the instrument: pieces that are queued together
      // merge. Counting pieces therefore works only when the pauses between them are long enough
      // to read each on its own.
      if (chunks) chunks->emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // The prompt marks the end of the reply, so a test that changes the prompt must pass the new
  // one. With the wrong one, the call sits out its 2 s before it returns.
  std::string Ask(const std::string& cmd, const std::string& prompt = "> ") {
    Send(cmd);
    return ReadUntil(prompt, 2000);
  }

 private:
  int fd_ = -1;
};

// Gives each test a fresh instrument with default settings and a client already attached. The
// client is held by pointer because the path to open is known only after Start; declared last, it
// is destroyed first and closes before the instrument goes.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vi_.Start());
    client_.reset(new Client(vi_.Path()));
    ASSERT_TRUE(client_->ok()) << vi_.Path();
  }
  VirtualInstrument vi_;
  std::unique_ptr<Client> client_;
};

// The reply is everything the client reads: echo, any value or error line, and prompt. Both are C
// strings, so a reply with a zero byte in it cannot be put here and is tested separately.
struct Exchange {
  const char* command;
  const char* reply;
};
// The exchanges run in order on one instrument, so a later query sees what an earlier command set.
struct ProtocolCase {
  const char* name;
  std::vector<Exchange> exchanges;
};

// A set is answered by its echo and the prompt; a query adds the value and a CR, and a refusal
// adds an error line instead. In DerivedReadings, refoutfreq is freq * nharmonic / dharmonic, so
// 300 * 2 / 3 gives 200, and a dharmonic of 0 reads as 0 rather than dividing. 2147483648 is one
// past the largest int32 and is refused, not wrapped. Line feeds are missing even from the echo.
const ProtocolCase kProtocolCases[] = {
    {"QueryDefaults",
     {{"freq?\r", "freq?\r100\r> "},
      {"intensity?\r", "intensity?\r5\r> "},
      {"oncycle?\r", "oncycle?\r50\r> "},
      {"input?\r", "input?\r0\r> "}}},
    {"SetThenQuery", {{"freq=1000\r", "freq=1000\r> "}, {"freq?\r", "freq?\r1000\r> "}}},
    {"NegativeAndInt32Limits",
     {{"phase=-2147483648\r", "phase=-2147483648\r> "},
      {"phase?\r", "phase?\r-2147483648\r> "},
      {"phase=2147483647\r", "phase=2147483647\r> "},
      {"phase?\r", "phase?\r2147483647\r> "}}},
    {"RestoreResetsEverything",
     {{"freq=7\r", "freq=7\r> "},
      {"blade=3\r", "blade=3\r> "},
      {"restore\r", "restore\r> "},
      {"freq?\r", "freq?\r100\r> "},
      {"blade?\r", "blade?\r0\r> "}}},
    {"Id", {{"id?\r", "id?\rTavrin Virtual Chopper 1.0\r> "}}},
    {"UnknownWord",
     {{"bogus?\r", "bogus?\rCMD_NOT_DEFINED\r> "},
      {"bogus=1\r", "bogus=1\rCMD_NOT_DEFINED\r> "},
      {"freq\r", "freq\rCMD_NOT_DEFINED\r> "}}},
    {"ReadOnlySetRejected",
     {{"input=5\r", "input=5\rCMD_NOT_DEFINED\r> "},
      {"locked=1\r", "locked=1\rCMD_NOT_DEFINED\r> "},
      {"refoutfreq=1\r", "refoutfreq=1\rCMD_NOT_DEFINED\r> "},
      {"input?\r", "input?\r0\r> "}}},
    {"WriteOnlyQueryRejected",
     {{"text=2\r", "text=2\r> "}, {"text?\r", "text?\rCMD_NOT_DEFINED\r> "}}},
    {"InvalidValueChangesNothing",
     {{"freq=abc\r", "freq=abc\rINVALID VALUE\r> "},
      {"freq=\r", "freq=\rINVALID VALUE\r> "},
      {"freq=12x\r", "freq=12x\rINVALID VALUE\r> "},
      {"freq=2147483648\r", "freq=2147483648\rINVALID VALUE\r> "},
      {"freq?\r", "freq?\r100\r> "}}},
    {"DerivedReadings",
     {{"freq=300\r", "freq=300\r> "},
      {"nharmonic=2\r", "nharmonic=2\r> "},
      {"dharmonic=3\r", "dharmonic=3\r> "},
      {"refoutfreq?\r", "refoutfreq?\r200\r> "},
      {"locked?\r", "locked?\r0\r> "},
      {"enable=1\r", "enable=1\r> "},
      {"ref=1\r", "ref=1\r> "},
      {"locked?\r", "locked?\r1\r> "},
      {"dharmonic=0\r", "dharmonic=0\r> "},
      {"refoutfreq?\r", "refoutfreq?\r0\r> "}}},
    {"LineFeedsIgnoredAndBareCr", {{"\nfreq?\r\n", "freq?\r100\r> "}, {"\r", "\r> "}}},
};

class ProtocolTest : public SimTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolTest, RepliesMatch) {
  for (const auto& e : GetParam().exchanges) {
    SCOPED_TRACE(e.command);
    EXPECT_EQ(client_->Ask(e.command), e.reply);
  }
  // One exchange must count as one command. In the last case the line feeds around "freq?" add
  // nothing, while the bare CR does count, which makes 2 for its two exchanges.
  EXPECT_EQ(vi_.CommandCount(), GetParam().exchanges.size());
}

INSTANTIATE_TEST_SUITE_P(Table, ProtocolTest, ::testing::ValuesIn(kProtocolCases),
                         [](const ::testing::TestParamInfo<ProtocolCase>& i) {
                           // The case name becomes part of the test's name, so it may hold only
                           // letters and digits and must be unique in the table.
                           return std::string(i.param.name);
                         });

// With ranges, each setting takes the values of its range, ends included, and refuses the
// first value past either end; a refused value changes nothing.
TEST_F(SimTest, RangesRefuseValuesPastEitherEnd) {
  // Both ends belong to the range. For freq, 1 and 20000 are taken while 0 and 20001 are refused.
  const struct {
    const char* word;
    int min;
    int max;
  } ranges[] = {{"freq", 1, 20000},  {"blade", 0, 9},   {"nharmonic", 1, 15}, {"dharmonic", 1, 15},
                {"phase", 0, 359},   {"enable", 0, 1},  {"ref", 0, 5},        {"output", 0, 5},
                {"intensity", 0, 9}, {"verbose", 0, 1}, {"oncycle", 1, 99},   {"text", 0, 3}};
  // Must come before SetRanges: it shows that any int32 is taken while ranges are off. The -7 it
  // leaves behind is overwritten by the first value of the loop.
  EXPECT_EQ(client_->Ask("freq=-7\r"), "freq=-7\r> ") << "refused before --ranges";
  vi_.SetRanges(true);
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.word);
    const std::string w = r.word;
    // The order matters: the maximum is written last, so it is the value that must still stand
    // after the two refusals below.
    for (int ok : {r.min, r.max})
      EXPECT_EQ(client_->Ask(w + "=" + std::to_string(ok) + "\r"),
                w + "=" + std::to_string(ok) + "\r> ");
    for (int bad : {r.min - 1, r.max + 1})
      EXPECT_EQ(client_->Ask(w + "=" + std::to_string(bad) + "\r"),
                w + "=" + std::to_string(bad) + "\rINVALID VALUE\r> ");
    EXPECT_EQ(vi_.Value(w), r.max) << "a refused value was taken";
  }
  // Every default lies inside its range: writing it back after restore is taken.
  EXPECT_EQ(client_->Ask("restore\r"), "restore\r> ");
  for (const auto& r : ranges) {
    // The string already ends in the CR, so the expected answer is the string itself as echo,
    // followed by the prompt.
    const std::string set = std::string(r.word) + "=" + std::to_string(vi_.Value(r.word)) + "\r";
    EXPECT_EQ(client_->Ask(set), set + "> ");
  }
}

TEST_F(SimTest, CommandSplitAcrossWritesIsOneCommand) {
  client_->Send("fr");
  // The pause lets the instrument read "fr" by itself. Sent back to back, the two parts could
  // arrive as one and the test would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(client_->Ask("eq?\r"), "freq?\r100\r> ");
  EXPECT_EQ(vi_.CommandCount(), 1u);
  EXPECT_EQ(vi_.Received(), "freq?\r");
}

TEST_F(SimTest, ApiValuesMatchTheWire) {
  // input cannot be set over the wire, where "input=5" is refused; the API can set it, which is
  // how a test supplies a reading.
  vi_.SetValue("input", 1234);
  EXPECT_EQ(client_->Ask("input?\r"), "input?\r1234\r> ");
  // Ask returns only after the prompt, so the setting has been taken by the time Value looks at
  // it.
  client_->Ask("blade=9\r");
  EXPECT_EQ(vi_.Value("blade"), 9);
  vi_.SetId("Other 2.0");
  EXPECT_EQ(client_->Ask("id?\r"), "id?\rOther 2.0\r> ");
}

TEST_F(SimTest, SplitReplyArrivesInPieces) {
  // Three pieces have two pauses between them, 2 * 80 = 160 ms. The check for 150 ms leaves a
  // little room because the clock starts only after the command is sent.
  vi_.SetSplit(3, 80);
  std::vector<std::string> chunks;
  client_->Send("freq?\r");
  auto start = Clock::now();
  std::string reply = client_->ReadUntil("> ", 2000, &chunks);
  EXPECT_EQ(reply, "freq?\r100\r> ");
  EXPECT_EQ(chunks.size(), 3u);
  EXPECT_GE(MsSince(start), 150);
}

TEST_F(SimTest, PromptChange) {
  vi_.SetPrompt("< ");
  EXPECT_EQ(client_->Ask("freq?\r", "< "), "freq?\r100\r< ");
  EXPECT_EQ(client_->Ask("bogus?\r", "< "), "bogus?\rCMD_NOT_DEFINED\r< ");
}

TEST_F(SimTest, ScriptsReplaceRepliesOfSuccessiveCommandsOnly) {
  // Each queued script answers one command, in the order queued. The first piece does not end in
  // the prompt, so the client reads on until the second comes 150 ms later.
  vi_.QueueScript({{"freq?\r12", 0}, {"34\r> ", 150}});
  vi_.QueueScript({{"garbage> ", 0}});
  auto start = Clock::now();
  EXPECT_EQ(client_->Ask("freq?\r"), "freq?\r1234\r> ");
  EXPECT_GE(MsSince(start), 140);
  // The script stands for the entire reply: neither echo nor prompt is added to it.
  EXPECT_EQ(client_->Ask("freq=5\r"), "garbage> ");
  EXPECT_EQ(vi_.Value("freq"), 5);  // the scripted command still took effect
  // Both scripts are used up, so the ordinary reply is back.
  EXPECT_EQ(client_->Ask("freq?\r"), "freq?\r5\r> ");
}

TEST_F(SimTest, ZeroByteAfterEcho) {
  vi_.SetZeroByte(true);
  // 6 bytes of echo, the zero byte and 6 bytes of value and prompt make 13. The length must be
  // given because a C string would end at the zero. The literal is in two parts because "\0100"
  // would be read as the octal escape \010 followed by a 0.
  const std::string expected(
      "freq?\r\0"
      "100\r> ",
      13);
  EXPECT_EQ(client_->Ask("freq?\r"), expected);
}

TEST_F(SimTest, LongReplyFillerIsPrintableAndPromptFree) {
  vi_.SetLongReply(5000);
  std::string reply = client_->Ask("freq?\r");
  // The filler sits between the echo and the value: 6 + 5000 + 6 bytes. It must hold no prompt
  // character, or a client that waits for the prompt could take the middle of the reply for its
  // end.
  ASSERT_EQ(reply.size(), 5000u + std::string("freq?\r100\r> ").size());
  EXPECT_EQ(reply.substr(0, 6), "freq?\r");
  EXPECT_EQ(reply.substr(reply.size() - 6), "100\r> ");
  std::string filler = reply.substr(6, 5000);
  for (char c : filler) {
    ASSERT_TRUE(c >= 0x20 && c < 0x7f && c != '>' && c != '<') << static_cast<int>(c);
  }
}

// A flood comes once, before the next reply's echo (or its script's first piece).
TEST_F(SimTest, FloodComesOnceBeforeTheNextReply) {
  ASSERT_EQ(ApplyControl(vi_, "flood 3000"), "ok");
  // The refused command must leave the first flood pending; the 3000 extra bytes below show that
  // it does.
  ASSERT_EQ(ApplyControl(vi_, "flood x"), "error usage: flood N");
  std::string reply = client_->Ask("freq?\r");
  ASSERT_EQ(reply.size(), 3000u + std::string("freq?\r100\r> ").size());
  EXPECT_EQ(reply.substr(3000), "freq?\r100\r> ");
  // The first CR is the one that ends the echo: 3000 bytes of filler, then the five characters of
  // "freq?", puts it at index 3005.
  EXPECT_EQ(reply.find_first_of("<>\r"), 3005u) << "the filler holds no prompt or line end";
  vi_.SetFlood(10);
  vi_.QueueScript({{"x> ", 0}});
  // 10 bytes of flood and the 3 of the script. The next reply is back to normal, so neither is
  // repeated.
  EXPECT_EQ(client_->Ask("freq?\r").size(), 13u);
  EXPECT_EQ(client_->Ask("freq?\r"), "freq?\r100\r> ");
}

TEST_F(SimTest, SilentRecordsButNeverAnswers) {
  vi_.SetSilent(true);
  client_->Send("freq=5\r");
  // Waiting until the command has been received makes the silence that follows meaningful;
  // otherwise the instrument might just not have read it yet.
  ASSERT_TRUE(vi_.WaitForCommands(1, 1000));
  EXPECT_EQ(client_->ReadUntil("", 200), "");
  EXPECT_EQ(vi_.Received(), "freq=5\r");
  vi_.SetSilent(false);
  // The value is still 100: a command that arrives during the silence is recorded but not carried
  // out, and no late answer to it turns up here.
  EXPECT_EQ(client_->Ask("freq?\r"), "freq?\r100\r> ");
}

TEST_F(SimTest, ReplyDelay) {
  vi_.SetReplyDelayMs(200);
  client_->Send("freq?\r");
  // Ends well before the 200 ms are over, so not even the echo may have come.
  EXPECT_EQ(client_->ReadUntil("", 120), "");
  EXPECT_EQ(client_->ReadUntil("> ", 1000), "freq?\r100\r> ");
}

TEST_F(SimTest, StopReadingBacksUpTheClient) {
  vi_.SetStopReading(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the thread notice
  std::string block(1024, 'x');
  size_t written = 0;
  bool blocked = false;
  // The 64 MiB cap ends the loop if something does read the line. The writes bypass Send, which
  // would wait out EAGAIN, the very result looked for here.
  while (written < (64u << 20)) {
    ssize_t n = write(client_->fd(), block.data(), block.size());
    if (n < 0) {
      blocked = errno == EAGAIN;
      break;
    }
    written += static_cast<size_t>(n);
  }
  ASSERT_TRUE(blocked) << written;
  EXPECT_EQ(vi_.Received().size(), 0u);
  vi_.SetStopReading(false);
  // The leading CR ends the run of x as a command of its own, so that "freq?" is not taken as its
  // tail. Send waits for room while the instrument works off the backlog.
  client_->Send("\rfreq?\r");
  // Waits for the full last reply, since a prompt alone could also be the end of the answer to the
  // x command.
  std::string reply = client_->ReadUntil("freq?\r100\r> ", 5000);
  EXPECT_EQ(reply.substr(0, 4), "xxxx");
  EXPECT_EQ(reply.substr(reply.size() - 12), "freq?\r100\r> ");
  // Nothing written during the pause was lost: the 7 are the CR, the five characters of "freq?"
  // and the closing CR.
  EXPECT_EQ(vi_.Received().size(), written + 7);
}

TEST_F(SimTest, ClientReopenKeepsWorking) {
  EXPECT_EQ(client_->Ask("freq=3\r"), "freq=3\r> ");
  client_.reset();
  // Leaves the line without a client for a while, so the instrument has to live through that and
  // not just through a quick reopen.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  Client again(vi_.Path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.Ask("freq?\r"), "freq?\r3\r> ");
}

TEST(SimLinkTest, HangUpSeenByClientThenRestartThroughLink) {
  // The process id keeps test runs at the same time from sharing a link.
  std::string link = "/tmp/sim_test_link_" + std::to_string(getpid());
  VirtualInstrument vi;
  ASSERT_TRUE(vi.Start(link));
  std::string first = vi.Path();
  {
    Client c(link);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.Ask("freq?\r"), "freq?\r100\r> ");
    vi.HangUp();
    struct pollfd p = {c.fd(), POLLIN, 0};
    // POLLHUP and POLLERR are reported without being asked for, so waiting for POLLIN is enough to
    // notice the hang-up.
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_TRUE(p.revents & (POLLHUP | POLLERR)) << p.revents;
    char b;
    ssize_t n = read(c.fd(), &b, 1);
    // A hung-up terminal may read as end of file or as EIO; both are accepted.
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << n << " " << errno;
    struct stat st;
    // lstat looks at the link itself. stat would follow it and fail on a link to a pty that is
    // gone, so a link left behind would go unnoticed.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the gone line left its link to the pty";
  }
  ASSERT_TRUE(vi.Start(link));
  Client c(link);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.Ask("id?\r"), "id?\rTavrin Virtual Chopper 1.0\r> ");
  vi.Stop();
  struct stat st;
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
  vi.Stop();  // idempotent
}

// Runs tavrin-sim with args, returns the lines it printed at start-up.
class SimProcess {
 public:
  // Blocks until the program has printed the given number of lines or closed its output. A program
  // that refuses its arguments exits without a line, which leaves lines() empty.
  SimProcess(std::vector<std::string> args, size_t lines) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child keeps only the copy on standard output, so its exit closes the last writing end
      // and the parent sees end of file.
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(TAVRIN_SIM_EXE));
      for (auto& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied from
      // the test, and 127 differs from the 0 and 2 that the tests expect of the program.
      _exit(127);
    }
    // Without this the parent would hold a writing end itself, and fgets would never see end of
    // file when the program exits early.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char buf[512];
    // The count is tested first; one fgets too many would wait for a line that a running program
    // does not print.
    while (lines_.size() < lines && fgets(buf, sizeof buf, f)) {
      std::string l(buf);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(l);
    }
    fclose(f);
  }
  ~SimProcess() {
    if (pid_ > 0) Terminate();
  }
  // Returns the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS. A program that
  // has already exited still keeps its pid until waitpid, so the signal does no harm and its own
  // exit code comes back. Setting pid_ to -1 afterwards stops the destructor from signalling
  // again.
  int Terminate(int signal = SIGTERM) {
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  std::vector<std::string> lines_;
};

TEST(SimProgramTest, LinkPrintsPathAndAnswers) {
  std::string link = "/tmp/sim_prog_link_" + std::to_string(getpid());
  SimProcess p({"--link", link, "--id", "Bench 7"}, 1);
  ASSERT_EQ(p.lines().size(), 1u);
  const std::string& line = p.lines()[0];
  // With a link, the line is the pty's path, a space and the link's path.
  size_t space = line.find(' ');
  ASSERT_NE(space, std::string::npos) << line;
  EXPECT_EQ(line.substr(0, 9), "/dev/pts/");
  EXPECT_EQ(line.substr(space + 1), link);
  {
    Client c(link);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.Ask("id?\r"), "id?\rBench 7\r> ");
    EXPECT_EQ(c.Ask("freq=42\r"), "freq=42\r> ");
  }
  // Opens the pty by its own path. The 42 that was set through the link shows that both lead to
  // the same instrument.
  Client direct(line.substr(0, space));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct.Ask("freq?\r"), "freq?\r42\r> ");
  int status = p.Terminate();
  // WIFEXITED holds only if the program caught the signal and ended by itself; a death by the
  // signal would fail here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat st;
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
}

TEST(SimProgramTest, ManyPortsEachAnswer) {
  // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
  char dirTemplate[] = "/tmp/sim_ports_XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  const int kPorts = 256;
  {
    SimProcess p({"--ports", std::to_string(kPorts), "--link-dir", dir, "--link-prefix", "chop",
                  "--prompt", "< "},
                 kPorts);
    ASSERT_EQ(p.lines().size(), static_cast<size_t>(kPorts));
    // The first two ports and the last stand for all of them; opening each of the 256 would add
    // little.
    for (int k : {0, 1, kPorts - 1}) {
      std::string link = dir + "/chop" + std::to_string(k);
      EXPECT_EQ(p.lines()[k].substr(p.lines()[k].find(' ') + 1), link);
      Client c(link);
      ASSERT_TRUE(c.ok()) << link;
      std::string cmd = "freq=" + std::to_string(k) + "\r";
      EXPECT_EQ(c.Ask(cmd, "< "), "freq=" + std::to_string(k) + "\r< ");
    }
    // Ports are independent instruments.
    Client c0(dir + "/chop0");
    // Port 0 was set to 0 first, then ports 1 and 255 got their own numbers. A shared setting
    // would read 255 here.
    EXPECT_EQ(c0.Ask("freq?\r", "< "), "freq?\r0\r< ");
    int status = p.Terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // rmdir succeeds only on an empty directory, so this one call checks that every link is gone.
  EXPECT_EQ(rmdir(dir.c_str()), 0) << "links left in " << dir;
}

TEST(SimProgramTest, SplitOptionAndBadArguments) {
  {
    SimProcess p({"--split", "2:60"}, 1);
    ASSERT_EQ(p.lines().size(), 1u);
    Client c(p.lines()[0]);
    ASSERT_TRUE(c.ok());
    std::vector<std::string> chunks;
    c.Send("freq?\r");
    EXPECT_EQ(c.ReadUntil("> ", 2000, &chunks), "freq?\r100\r> ");
    EXPECT_EQ(chunks.size(), 2u);
  }
  for (const char* bad : {"--split", "--bogus", "--ports"}) {
    // The third character picks the value: "--split" gets "x:1", while "--bogus" and "--ports" get
    // "0".
    SimProcess p({bad, bad[2] == 's' ? "x:1" : "0"}, 1);
    EXPECT_TRUE(p.lines().empty()) << bad;
    int status = p.Terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad << " " << status;
  }
}

TEST(SimProgramTest, DelayHoldsTheWholeReplyBack) {
  {
    SimProcess p({"--delay", "400"}, 1);
    ASSERT_EQ(p.lines().size(), 1u);
    Client c(p.lines()[0]);
    ASSERT_TRUE(c.ok());
    std::vector<std::string> chunks;
    c.Send("freq?\r");
    // 150 ms is well inside the 400 ms delay. Both reads add to the same chunks, so the count of 1
    // below covers the whole wait.
    EXPECT_EQ(c.ReadUntil("> ", 150, &chunks), "") << "a byte came before the delay";
    EXPECT_EQ(c.ReadUntil("> ", 3000, &chunks), "freq?\r100\r> ");
    EXPECT_EQ(chunks.size(), 1u) << "the delay comes before the reply, not inside it";
  }
  for (const char* bad : {"x", "-1", "600001"}) {
    SimProcess p({"--delay", bad}, 1);
    EXPECT_TRUE(p.lines().empty()) << bad;
    int status = p.Terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad << " " << status;
  }
}

std::string LinkTarget(const std::string& link) {
  char target[256] = {};
  // readlink does not end its result with a zero, so the length it returns is used. A missing
  // link, or something that is not a link, gives an empty string.
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

TEST(SimProgramTest, HangUpAfterEndsEachLineAfterItsNthReplyAndServesAFreshOne) {
  testkit::TempDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string link = scratch.Path("chopper");
  SimProcess p({"--link", link, "--hang-up-after", "2"}, 1);
  ASSERT_EQ(p.lines().size(), 1u);
  // The printed path and the link must agree before the first hang-up, as the rounds below reach
  // the instrument by the link alone.
  ASSERT_EQ(LinkTarget(link), p.lines()[0].substr(0, p.lines()[0].find(' ')));
  // Each line takes two commands, whole replies included; a setting outlives its line.
  const Exchange rounds[][2] = {
      {{"freq=7\r", "freq=7\r> "}, {"freq?\r", "freq?\r7\r> "}},
      {{"id?\r", "id?\rTavrin Virtual Chopper 1.0\r> "}, {"freq?\r", "freq?\r7\r> "}}};
  for (const auto& round : rounds) {
    // Each round needs a client of its own, because a descriptor on a line that has hung up does
    // not move to the fresh one.
    Client c(link);
    ASSERT_TRUE(c.ok()) << link;
    for (const Exchange& e : round) EXPECT_EQ(c.Ask(e.command), e.reply);
    struct pollfd hup = {c.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&hup, 1, 2000), 1) << "no hang-up after the second reply";
    EXPECT_TRUE(hup.revents & (POLLHUP | POLLERR)) << hup.revents;
    char b;
    ssize_t n = read(c.fd(), &b, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << n << " " << errno;
    // The fresh line is behind the link by the time the old one is gone (the kernel may give
    // it the old one's number), and the next round exchanges through it.
    EXPECT_EQ(LinkTarget(link).substr(0, 9), "/dev/pts/");
  }
  int status = p.Terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat st;
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
}

TEST(SimProgramTest, NoReadLetsTheClientFillTheLine) {
  SimProcess p({"--no-read"}, 1);
  ASSERT_EQ(p.lines().size(), 1u);
  Client c(p.lines()[0]);
  ASSERT_TRUE(c.ok());
  std::string block(1024, 'x');
  size_t written = 0;
  bool blocked = false;
  while (written < (64u << 20)) {
    ssize_t n = write(c.fd(), block.data(), block.size());
    if (n < 0) {
      blocked = errno == EAGAIN;
      break;
    }
    written += static_cast<size_t>(n);
  }
  ASSERT_TRUE(blocked) << "wrote " << written << " bytes without the line filling";
  // A reader that is only slow would make room again.
  struct pollfd room = {c.fd(), POLLOUT, 0};
  // 0 means that the line stayed full for the whole 300 ms.
  EXPECT_EQ(poll(&room, 1, 300), 0) << "the line drained: something reads it";
}

// A file that cannot be opened gives an empty string, which does not match the text that the tests
// expect to survive.
std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a link path may hold, and whether the instrument may put its link there.
struct Occupant {
  // Occupy compares this text to decide what to create, so the two must be kept in step.
  const char* what;
  bool replaceable;
};
const Occupant kOccupants[] = {
    {"regular file", false},
    {"directory", false},
    {"fifo", false},
    {"symbolic link", true},
    {"dangling symbolic link", true},
};

// Puts the occupant at path; returns its inode so a test can see it is the same one after.
ino_t Occupy(const std::string& what, const std::string& path, const std::string& other) {
  // The parameter other is used only as the target of the plain symbolic link. A name that none of
  // the tests match falls through to the dangling link, so a new kind of occupant needs its own
  // branch. 0 stands for failure.
  if (what == "regular file") {
    std::ofstream(path) << "notes that must survive\n";
  } else if (what == "directory") {
    mkdir(path.c_str(), 0700);
  } else if (what == "fifo") {
    mkfifo(path.c_str(), 0600);
  } else if (what == "symbolic link") {
    std::ofstream(other) << "x";
    if (symlink(other.c_str(), path.c_str()) != 0) return 0;
  } else if (symlink("/nonexistent/target", path.c_str()) != 0) {
    return 0;
  }
  struct stat st;
  // lstat gives the inode of a link itself, not that of its target.
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(SimLinkTest, StartReplacesOnlyASymbolicLink) {
  for (const Occupant& o : kOccupants) {
    SCOPED_TRACE(o.what);
    testkit::TempDir scratch;
    ASSERT_TRUE(scratch.ok());
    std::string link = scratch.Path("link"), other = scratch.Path("other");
    ino_t before = Occupy(o.what, link, other);
    ASSERT_NE(before, 0u);
    VirtualInstrument vi;
    // Cleared so that an EEXIST left by an earlier call cannot pass for the one Start has to set.
    errno = 0;
    bool started = vi.Start(link);
    EXPECT_EQ(started, o.replaceable);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    if (o.replaceable) {
      // Zero-filled and read one byte short, so the text is terminated for the comparison with
      // Path().
      char target[256] = {};
      ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
      EXPECT_EQ(target, vi.Path());
    } else {
      EXPECT_EQ(errno, EEXIST);
      EXPECT_EQ(st.st_ino, before) << "the occupant was replaced";
    }
    vi.Stop();
  }
}

TEST(SimProgramTest, LinkOntoAnythingButALinkIsRefusedAndTouchesNothing) {
  for (const Occupant& o : kOccupants) {
    if (o.replaceable) continue;
    SCOPED_TRACE(o.what);
    testkit::TempDir scratch;
    ASSERT_TRUE(scratch.ok());
    std::string link = scratch.Path("notes.txt");
    ino_t before = Occupy(o.what, link, scratch.Path("other"));
    ASSERT_NE(before, 0u);
    SimProcess p({"--link", link}, 1);
    EXPECT_TRUE(p.lines().empty());
    int status = p.Terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0) << "the occupant is gone";
    // The same inode shows that the occupant was not removed and made again, which a look at its
    // kind alone would miss.
    EXPECT_EQ(st.st_ino, before);
    if (std::string(o.what) == "regular file") {
      EXPECT_EQ(Contents(link), "notes that must survive\n");
    }
  }
  // Also with --ports: one occupied link path refuses them all, before any link is made.
  testkit::TempDir scratch;
  ASSERT_TRUE(scratch.ok());
  // The occupied path is the second of three. Links made one by one would leave chop0 behind
  // before the refusal, and that is what the check below looks for.
  std::ofstream(scratch.Path("chop1")) << "mine\n";
  SimProcess p({"--ports", "3", "--link-dir", scratch.Path(""), "--link-prefix", "chop"}, 1);
  EXPECT_TRUE(p.lines().empty());
  int status = p.Terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  struct stat st;
  EXPECT_NE(lstat(scratch.Path("chop0").c_str(), &st), 0) << "a link was made before the refusal";
  EXPECT_EQ(Contents(scratch.Path("chop1")), "mine\n");
}

TEST(SimProgramTest, EveryOptionValueIsChecked) {
  // Some of these are wrong only in combination: --link-dir without --ports, or --link and
  // --control with more than one port. " 3:5" and "+3:5" are there because the usual number
  // parsers skip a leading blank and take a plus sign.
  const std::vector<std::vector<std::string>> cases = {
      {"--split", "3"},
      {"--split", "3:"},
      {"--split", ":5"},
      {"--split", "0:5"},
      {"--split", "3:x"},
      {"--split", " 3:5"},
      {"--split", "+3:5"},
      {"--split", "3:5:1"},
      {"--split", "3:-1"},
      {"--ports", "0"},
      {"--ports", "4097"},
      {"--ports", "1x"},
      {"--ports", ""},
      {"--link", ""},
      {"--hang-up-after", "0"},
      {"--hang-up-after", "2x"},
      {"--hang-up-after"},
      {"--link-dir", ""},
      {"--link-prefix", "a/b"},
      {"--id"},
      {"--bogus"},
      {"--link-dir", "/tmp"},
      {"--ports", "2", "--link", "/tmp/sim_never"},
      {"--control", ""},
      {"--control"},
      {"--ports", "2", "--control", "/tmp/sim_never"},
      {"--control", "/tmp"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "'" + a + "' ";
    // A case that is wrongly accepted prints its line and goes on running; the empty-lines check
    // then fails and Terminate ends it, so the test does not hang.
    SimProcess p(args, 1);
    EXPECT_TRUE(p.lines().empty()) << shown;
    int status = p.Terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << shown << status;
  }
}

TEST(SimProgramTest, RangesOptionAndVersion) {
  {
    SimProcess p({"--ranges"}, 1);
    ASSERT_EQ(p.lines().size(), 1u);
    Client c(p.lines()[0]);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.Ask("intensity=-7\r"), "intensity=-7\rINVALID VALUE\r> ");
    EXPECT_EQ(c.Ask("intensity=7\r"), "intensity=7\r> ");
  }
  // It exits by itself after the line.
  FILE* f = popen(TAVRIN_SIM_EXE " --version", "r");
  ASSERT_NE(f, nullptr);
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  // pclose sends no signal, it waits for the program to end, so the status is that of an exit of
  // its own.
  int status = pclose(f);
  EXPECT_EQ(std::string(line), std::string("tavrin-sim ") + TAVRIN_SIM_VERSION_EXPECTED + "\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SimProgramTest, EveryStopSignalRemovesTheLink) {
  for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    testkit::TempDir scratch;
    ASSERT_TRUE(scratch.ok());
    std::string link = scratch.Path("chopper");
    SimProcess p({"--link", link}, 1);
    ASSERT_EQ(p.lines().size(), 1u);
    struct stat st;
    // The link must be there once the line is printed; otherwise its absence at the end would
    // prove nothing.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    int status = p.Terminate(signal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
  }
}

// ---- The control channel: what a test under Wine drives the instrument with.

TEST(ControlText, EveryByteRoundTripsAsOneWord) {
  std::string all;
  // All 256 byte values, the zero byte, blanks and line ends among them.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The empty text must still give a word, and the control channel writes it as two quotes. A text
  // that really is two quotes must therefore come out differently, and a text that looks like an
  // escape must not be decoded into its character.
  const std::string cases[] = {all, "", "\"\"", "\"", "\\x41", "freq?\r100\r> ", " "};
  for (const std::string& text : cases) {
    SCOPED_TRACE(EscapeControlText(text));
    const std::string word = EscapeControlText(text);
    ASSERT_FALSE(word.empty());
    // The length of 5 keeps the zero byte in the set of characters searched for; as a C string the
    // set would stop before it.
    EXPECT_EQ(word.find_first_of(std::string(" \r\n\t\0", 5)), std::string::npos);
    std::string back = "unchanged";
    ASSERT_TRUE(UnescapeControlText(word, &back));
    EXPECT_EQ(back, text);
  }
  // A lone backslash, a single hex digit, an unknown escape, a digit that is not hex, and no
  // digits at all. The output must stay untouched on failure, so a caller never sees half a text.
  for (const char* bad : {"\\", "a\\x4", "\\y41", "\\x4g", "\\x"}) {
    SCOPED_TRACE(bad);
    std::string back = "unchanged";
    EXPECT_FALSE(UnescapeControlText(bad, &back));
    EXPECT_EQ(back, "unchanged");
  }
}

TEST(ControlChannel, EachCommandAnswersAndTakesEffect) {
  VirtualInstrument vi;
  ASSERT_TRUE(vi.Start());
  // The rows run in order on one instrument. The second sets -2147483648, and the sixth reads it
  // again to show that the two refusals between them changed nothing. No client is attached yet,
  // so nothing has been received and wait-commands runs into its 50 ms and answers 0.
  const struct {
    const char* line;
    const char* answer;
  } cases[] = {
      {"value freq", "ok 100"},
      {"set-value freq -2147483648", "ok"},
      {"value freq", "ok -2147483648"},
      {"set-value freq 2147483648", "error usage: set-value WORD N"},
      {"set-value freq", "error usage: set-value WORD N"},
      {"value freq", "ok -2147483648"},
      {"value nothing", "ok 0"},
      {"split 0 5", "error usage: split N MS"},
      {"split 2", "error usage: split N MS"},
      {"split 2 600001", "error usage: split N MS"},
      {"split 2 x", "error usage: split N MS"},
      {"delay -1", "error usage: delay MS"},
      {"delay 600001", "error usage: delay MS"},
      {"silent maybe", "error usage: silent on|off"},
      {"silent", "error usage: silent on|off"},
      {"prompt \\x2", "error usage: prompt TEXT"},
      {"prompt a b", "error usage: prompt TEXT"},
      {"script 5", "error usage: script MS TEXT [MS TEXT]..."},
      {"script x freq", "error usage: script MS TEXT [MS TEXT]..."},
      {"script", "error usage: script MS TEXT [MS TEXT]..."},
      {"send", "error usage: send TEXT"},
      {"send a b", "error usage: send TEXT"},
      {"received", "ok \"\""},
      {"command-count", "ok 0"},
      {"wait-commands 1 50", "ok 0"},
      {"wait-commands 1", "error usage: wait-commands N MS"},
      {"bogus", "error unknown command 'bogus'"},
      {"reset now", "error unknown command 'reset\\x20now'"},
      {"", "error empty command"},
      {"   ", "error empty command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ApplyControl(vi, c.line), c.answer);
  }
  // Refused commands changed nothing.
  Client client(vi.Path());
  ASSERT_TRUE(client.ok());
  // An ordinary reply shows that the refused prompt, silent and script lines left nothing behind.
  EXPECT_EQ(client.Ask("phase?\r"), "phase?\r0\r> ");

  // What each one sets is what the instrument then does.
  EXPECT_EQ(ApplyControl(vi, "id Bench\\x207"), "ok");
  EXPECT_EQ(ApplyControl(vi, "prompt <\\x20"), "ok");
  EXPECT_EQ(client.Ask("id?\r", "< "), "id?\rBench 7\r< ");
  EXPECT_EQ(ApplyControl(vi, "prompt \"\""), "ok");
  // With an empty prompt nothing marks the end of a reply, so the whole expected reply serves as
  // the suffix.
  EXPECT_EQ(client.Ask("freq?\r", "freq?\r-2147483648\r"), "freq?\r-2147483648\r");
  EXPECT_EQ(ApplyControl(vi, "echo off"), "ok");
  EXPECT_EQ(ApplyControl(vi, "prompt >"), "ok");
  EXPECT_EQ(client.Ask("phase?\r", ">"), "0\r>");
  // The words are pairs of delay and text: the echo, a 1 and a zero byte at once, then the rest 50
  // ms later. That makes 8 + 3 = 11 bytes. The expected literal is split after \0 so that the 2 is
  // not read as part of the octal escape.
  EXPECT_EQ(ApplyControl(vi, "script 0 freq?\\x0d1\\x00 50 2\\x0d>"), "ok");
  EXPECT_EQ(client.Ask("freq?\r", ">"), std::string("freq?\r1\0"
                                                    "2\r>",
                                                    11));
  EXPECT_EQ(ApplyControl(vi, "send \\x00unasked\\x0d"), "ok");
  // These 9 bytes answer no command; neither echo nor prompt comes with them.
  EXPECT_EQ(client.ReadUntil("\r", 2000), std::string("\0unasked\r", 9));
  // The five commands sent since the start, the scripted one included. What send put out is not
  // among them, since only the client's bytes are recorded.
  EXPECT_EQ(ApplyControl(vi, "received"), "ok phase?\\x0did?\\x0dfreq?\\x0dphase?\\x0dfreq?\\x0d");
  EXPECT_EQ(ApplyControl(vi, "command-count"), "ok 5");
  EXPECT_EQ(ApplyControl(vi, "wait-commands 5 50"), "ok 1");
  EXPECT_EQ(ApplyControl(vi, "clear-received"), "ok");
  EXPECT_EQ(ApplyControl(vi, "received"), "ok \"\"");
  EXPECT_EQ(ApplyControl(vi, "path"), "ok " + EscapeControlText(vi.Path()));
}

TEST(ControlChannel, ResetDropsWhatIsUnderWayAndServesAHungUpLineAgain) {
  testkit::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string link = dir.Path("chopper");
  VirtualInstrument vi;
  ASSERT_TRUE(vi.Start(link));
  {
    Client client(link);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(ApplyControl(vi, "set-value freq 5"), "ok");
    // Keeps the reply to the next command pending for 300 ms, long enough for the reset to arrive
    // first.
    EXPECT_EQ(ApplyControl(vi, "delay 300"), "ok");
    EXPECT_EQ(ApplyControl(vi, "silent off"), "ok");
    // A reply on its way, a line half sent, a script queued: reset drops all of them.
    client.Send("freq?\r");
    ASSERT_TRUE(vi.WaitForCommands(1, 1000));
    EXPECT_EQ(ApplyControl(vi, "script 0 never"), "ok");
    client.Send("fre");
    // Time for the instrument to read the half line, so that the reset has something to drop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ApplyControl(vi, "reset"), "ok");
    // Listens for 500 ms, past the 300 ms at which the dropped reply would have been due.
    EXPECT_EQ(client.ReadUntil("", 500), "") << "the reply of before the reset arrived";
    // A kept half line would turn this into "frefreq?", a kept script would answer "never", and a
    // kept setting would give 5 instead of 100.
    EXPECT_EQ(client.Ask("freq?\r"), "freq?\r100\r> ") << "not the defaults, or a line of before";
    EXPECT_EQ(ApplyControl(vi, "received"), "ok freq?\\x0d");
  }
  // Separates the two ways back from a hang-up: start keeps the settings, so 9 is still there,
  // while reset also serves the line again but returns freq to 100.
  EXPECT_EQ(ApplyControl(vi, "set-value freq 9"), "ok");
  EXPECT_EQ(ApplyControl(vi, "hang-up"), "ok");
  EXPECT_FALSE(vi.Serving());
  EXPECT_EQ(ApplyControl(vi, "start"), "ok");
  EXPECT_TRUE(vi.Serving());
  EXPECT_EQ(ApplyControl(vi, "value freq"), "ok 9") << "a fresh line, the same instrument";
  EXPECT_EQ(ApplyControl(vi, "hang-up"), "ok");
  EXPECT_EQ(ApplyControl(vi, "reset"), "ok");
  EXPECT_TRUE(vi.Serving());
  EXPECT_EQ(ApplyControl(vi, "value freq"), "ok 100");
  Client again(link);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.Ask("id?\r"), "id?\rTavrin Virtual Chopper 1.0\r> ");
}

// The channel on a pty of its own, as tavrin-sim --control puts it behind a link.
TEST(SimProgramTest, ControlOptionDrivesTheInstrumentAndGoesWithIt) {
  testkit::TempDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string link = scratch.Path("chopper"), control = scratch.Path("control");
  SimProcess p({"--link", link, "--control", control}, 1);
  ASSERT_EQ(p.lines().size(), 1u);
  {
    // The control channel is a terminal too, so the same Client can talk to it.
    Client channel(control);
    Client line(link);
    ASSERT_TRUE(channel.ok() && line.ok());
    // Line ends of either kind, and blank lines between commands.
    channel.Send("delay 300\r\n\n");
    // One answer for the command and none for the blank lines; an extra answer would turn up in
    // front of "ok 7" in the later read.
    EXPECT_EQ(channel.ReadUntil("\n", 2000), "ok\n");
    line.Send("freq=7\r");
    auto start = Clock::now();
    EXPECT_EQ(line.ReadUntil("> ", 2000), "freq=7\r> ");
    // The clock starts after the command is sent, so 20 ms are allowed off the 300.
    EXPECT_GE(MsSince(start), 280);
    channel.Send("value freq\nbogus\n");
    // Two commands in one write are answered in order. The suffix includes the closing quote
    // because the first answer also ends in a line feed and could end the read too soon.
    EXPECT_EQ(channel.ReadUntil("'\n", 2000), "ok 7\nerror unknown command 'bogus'\n");
  }
  int status = p.Terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat st;
  EXPECT_NE(lstat(control.c_str(), &st), 0) << "the control link was left behind";
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link was left behind";
}

// A ControlChannel needs no link, and Stop() ends it with a client still attached.
TEST(ControlChannel, StopsWithAClientAttached) {
  VirtualInstrument vi;
  ASSERT_TRUE(vi.Start());
  // Declared after the instrument it drives, so it is destroyed before it.
  ControlChannel channel(vi);
  ASSERT_TRUE(channel.Start());
  Client client(channel.Path());
  ASSERT_TRUE(client.ok());
  client.Send("received\n");
  // Having the answer first makes sure that the channel is really serving this client when Stop is
  // called.
  EXPECT_EQ(client.ReadUntil("\n", 2000), "ok \"\"\n");
  auto start = Clock::now();
  channel.Stop();
  EXPECT_LT(MsSince(start), 1000);
}

}  // namespace
