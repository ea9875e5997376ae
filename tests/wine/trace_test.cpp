// The DLL's trace under Wine, against tavrin-sim on COM ports. The script starts this program
// with TAVRIN_TRACE naming the file that --trace-file names too, so the library writes there
// from its first call. Options: --port=COM5 (a sim with the default id), --silent-port=COM7,
// --late-port=COM24 (a sim whose every second reply comes 1.5 s late),
// --trace-file=Z:\...\trace.txt. The FifoReader cases run alone, with TAVRIN_TRACE naming a FIFO
// (trace_fifo.sh); TraceSetAtRunTime runs alone too, and sets TAVRIN_TRACE itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TavrinCommandLib.h"
#include "harness.h"

using wine_test::RequiredOption;

namespace {

// Returns the bytes of the file as they are; a file that cannot be opened gives "", the same as an
// empty one. Binary mode keeps the text's length equal to the byte count, which start_ relies on
// as an offset.
std::string Slurp(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

// Each test looks only at the lines written while it ran.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = RequiredOption("trace-file");
    ASSERT_FALSE(file_.empty());
    // A trace file that does not exist yet counts as length 0, so its first line is then a new
    // one.
    start_ = Slurp(file_).size();
  }

  std::vector<std::string> NewLines() {
    std::string text = Slurp(file_);
    std::vector<std::string> lines;
    // substr throws when the start lies beyond the end, so the offset is capped at the size: a
    // file that became shorter gives no lines instead of an exception.
    std::istringstream in(text.substr(start_ < text.size() ? start_ : text.size()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static bool Matches(const std::string& line, const std::string& pattern) {
    // regex_match needs the whole line to fit, so extra text at either end, such as an unexpected
    // leftover= field, fails the match.
    return std::regex_match(line, std::regex(pattern));
  }

  std::string file_;
  size_t start_ = 0;
};

TEST_F(TraceTest, ExchangesOpenAndClose) {
  std::string port = RequiredOption("port");
  int32_t index = Open(port.c_str(), 9600, 1);
  ASSERT_GE(index, 0);
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
  EXPECT_EQ(Get(index, "id?\r", reply.data()), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(Set(index, "bogus?\r"), TAVRIN_EXCHANGE_NOT_DEFINED);
  EXPECT_EQ(Close(index), 0);

  std::vector<std::string> lines = NewLines();
  // Open, two exchanges and close make four lines. A wrong count must end the test here, because
  // the checks below index up to lines[3].
  ASSERT_EQ(lines.size(), 4u) << Slurp(file_);
  std::string head = "[0-9]+ " + port + " ";
  EXPECT_TRUE(Matches(lines[0], head + "open result=" + std::to_string(index))) << lines[0];
  EXPECT_TRUE(Matches(lines[1], head + R"(exchange sent="id\?\\r" )"
                                       R"(reply="id\?\\rTavrin Virtual Chopper 1\.0\\r> " )"
                                       "code=0 ms=[0-9]+"))
      << lines[1];
  EXPECT_TRUE(Matches(lines[2], head +
                                    R"(exchange sent="bogus\?\\r" )"
                                    R"(reply="bogus\?\\rCMD_NOT_DEFINED\\r> " code=234 ms=[0-9]+)"))
      << lines[2];
  EXPECT_TRUE(Matches(lines[3], head + "close index=" + std::to_string(index) + " result=0"))
      << lines[3];
}

TEST_F(TraceTest, ATimeOutShowsItsCodeAndLength) {
  std::string port = RequiredOption("silent-port");
  int32_t index = Open(port.c_str(), 9600, 1);
  ASSERT_GE(index, 0);
  EXPECT_EQ(Set(index, "freq?\r"), TAVRIN_EXCHANGE_TIMEOUT);
  Close(index);
  std::vector<std::string> lines = NewLines();
  ASSERT_EQ(lines.size(), 3u) << Slurp(file_);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines[1], m,
      std::regex("[0-9]+ " + port + R"( exchange sent="freq\?\\r" reply="" code=235 ms=([0-9]+))")))
      << lines[1];
  // The port was opened with a time-out of 1 s, so the exchange must have waited about that long;
  // 900 ms allows 100 ms for coarse timing.
  EXPECT_GE(std::stoi(m[1]), 900);
}

TEST_F(TraceTest, RawWriteAndRead) {
  std::string port = RequiredOption("port");
  int32_t index = Open(port.c_str(), 9600, 1);
  ASSERT_GE(index, 0);
  EXPECT_EQ(Write(index, "id?\r", 4), 4);
  std::string text;
  char buffer[64];
  // A Read may return any part of the reply, so the pieces are joined until the prompt is there.
  // Sleeping 10 ms after an empty Read, at most 300 times, bounds the idle wait at about 3 s if no
  // prompt comes.
  for (int i = 0; i < 300 && text.find("> ") == std::string::npos; ++i) {
    int32_t got = Read(index, buffer, sizeof buffer);
    if (got < 0) break;
    text.append(buffer, static_cast<size_t>(got));
    if (got == 0) Sleep(10);
  }
  Close(index);
  std::vector<std::string> lines = NewLines();
  // Open, write, at least one read, close; the number of read lines depends on how the bytes
  // arrive.
  ASSERT_GE(lines.size(), 4u) << Slurp(file_);
  EXPECT_TRUE(Matches(lines[1], "[0-9]+ " + port + R"( write bytes="id\?\\r" result=4)"))
      << lines[1];
  std::string read;
  // The result must start with 1 to 9, so a Read that got nothing must leave no line, however
  // often the loop above polled. The re delimiter is needed because the pattern itself contains
  // )", which would end a plain raw string.
  std::regex piece("[0-9]+ " + port + R"re( read bytes="(.*)" result=[1-9][0-9]*)re");
  // Starts after open and write and stops before the last line, which is the close. The joined
  // pieces must give the full reply wherever it was split.
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, piece)) << lines[i];
    read += m[1];
  }
  EXPECT_EQ(read, R"(id?\rTavrin Virtual Chopper 1.0\r> )");
}

TEST_F(TraceTest, SettersAreTraced) {
  std::string port = RequiredOption("port");
  int32_t index = Open(port.c_str(), 9600, 1);
  ASSERT_GE(index, 0);
  EXPECT_EQ(SetFrequency(index, 5), TAVRIN_OK);
  EXPECT_EQ(SetLanguage(index, 1), TAVRIN_OK);
  EXPECT_EQ(Restore(index), TAVRIN_OK);
  Close(index);
  std::vector<std::string> lines = NewLines();
  // Each setter must cost exactly one exchange: three lines between open and close.
  ASSERT_EQ(lines.size(), 5u) << Slurp(file_);
  std::string head = "[0-9]+ " + port + " exchange ";
  EXPECT_TRUE(Matches(lines[1], head + R"(sent="freq=5\\r" reply="freq=5\\r> " code=0 ms=[0-9]+)"))
      << lines[1];
  EXPECT_TRUE(Matches(lines[2], head + R"(sent="text=1\\r" reply="text=1\\r> " code=0 ms=[0-9]+)"))
      << lines[2];
  EXPECT_TRUE(
      Matches(lines[3], head + R"(sent="restore\\r" reply="restore\\r> " code=0 ms=[0-9]+)"))
      << lines[3];
}

TEST_F(TraceTest, TextLeftOverFromAnEarlierExchangeIsMarked) {
  std::string port = RequiredOption("late-port");
  int32_t index = Open(port.c_str(), 9600, 1);
  ASSERT_GE(index, 0);
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
  // On time, late, on time: the late reply comes during the third exchange.
  EXPECT_EQ(Get(index, "id?\r", reply.data()), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(Get(index, "freq?\r", reply.data()), TAVRIN_EXCHANGE_TIMEOUT);
  EXPECT_EQ(Get(index, "phase?\r", reply.data()), TAVRIN_EXCHANGE_OK);
  Close(index);
  std::vector<std::string> lines = NewLines();
  ASSERT_EQ(lines.size(), 5u) << Slurp(file_);
  EXPECT_TRUE(
      Matches(lines[3], "[0-9]+ " + port +
                            R"( exchange sent="phase\?\\r" reply="phase\?\\r0\\r> " )"
                            R"(code=0 ms=[0-9]+ leftover="freq\?\\r100\\r> " leftover_bytes=12)"))
      << lines[3];
}

// The program sets TAVRIN_TRACE after it has started, before its first Open, as a host does:
// --set-with=SetEnvironmentVariableA, or _putenv of the MSVC run time (ucrtbase.dll), which
// LabVIEW, .NET and MSVC-built programs use. The program's own getenv (msvcrt's, as the DLL's)
// sees neither, so the test shows that the library reads the process's environment.
TEST(TraceSetAtRunTime, IsSeenByTheFirstOpen) {
  const std::string how = RequiredOption("set-with");
  const std::string file = RequiredOption("trace-file");
  const std::string port = RequiredOption("port");
  char before[8];
  ASSERT_EQ(GetEnvironmentVariableA("TAVRIN_TRACE", before, sizeof before), 0u)
      << "the environment names a trace already";
  DeleteFileA(file.c_str());
  if (how == "SetEnvironmentVariableA") {
    ASSERT_TRUE(SetEnvironmentVariableA("TAVRIN_TRACE", file.c_str()));
  } else if (how == "_putenv") {
    HMODULE ucrt = LoadLibraryA("ucrtbase.dll");
    ASSERT_NE(ucrt, nullptr) << "no ucrtbase.dll";
    using PutEnv = int(__cdecl*)(const char*);
    // Through void (*)(), the generic function pointer, as FARPROC's own type differs.
    auto putEnv =
        reinterpret_cast<PutEnv>(reinterpret_cast<void (*)()>(GetProcAddress(ucrt, "_putenv")));
    ASSERT_NE(putEnv, nullptr);
    ASSERT_EQ(putEnv(("TAVRIN_TRACE=" + file).c_str()), 0);
  } else {
    FAIL() << "--set-with=" << how << ": SetEnvironmentVariableA or _putenv";
  }
  ASSERT_EQ(std::getenv("TAVRIN_TRACE"), nullptr) << "msvcrt's copy saw it: the test shows nothing";

  int32_t index = Open(port.c_str(), 9600, 1);
  ASSERT_GE(index, 0);
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
  EXPECT_EQ(Get(index, "freq?\r", reply.data()), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(Close(index), 0);
  std::istringstream text(Slurp(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << Slurp(file);
  const std::string head = "[0-9]+ " + port + " ";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + "open result=[0-9]+"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(head + R"(exchange sent="freq\?\\r" .*)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(head + "close index=[0-9]+ result=0")))
      << lines[2];
}

// A reader that is missing, stops reading or goes away holds up no exchange and no Close.
TEST(FifoReader, HoldsUpNothing) {
  // Uses no TraceTest fixture, so it reads no trace and judges the results of the calls alone.
  std::string port = RequiredOption("port");
  int32_t index = Open(port.c_str(), 9600, 2);
  ASSERT_GE(index, 0);
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
  // Failures are added up and checked once, so a broken run gives one message instead of up to
  // 3000.
  int failures = 0;
  // Far more lines than a pipe holds.
  for (int i = 0; i < 3000; ++i) failures += Get(index, "freq?\r", reply.data()) != 0;
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Close(index), 0);
}

}  // namespace
