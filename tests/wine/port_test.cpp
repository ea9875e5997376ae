// The DLL on real Windows comm calls (Wine) against tavrin-sim on a pseudo-terminal.
// Options: --port=COM5 (a sim with the default id), --long-port=COM12 and --long-port-id=TEXT
// (a second sim, reached through \\.\), --silent-port=COM7 (a sim started with --silent),
// --missing-ports=COM9,COM99 (names mapped to nothing), --delayed-port=COM8 (a sim started with
// --delay 1), --late-port=COM6 (a sim started with --delay 1500).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TavrinCommandLib.h"
#include "harness.h"
#include "settings_table.h"

using tavrin::testing::GetterCase;
using tavrin::testing::GetterFor;
using tavrin::testing::kSetters;
using tavrin::testing::SetterCase;
using tavrin::testing::WordOf;
using wine_test::RequiredOption;

namespace {

constexpr char kDefaultId[] = "Tavrin Virtual Chopper 1.0";
constexpr char kIdReply[] = "id?\rTavrin Virtual Chopper 1.0\r> ";

double NowSeconds() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double ProcessCpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
  auto ticks = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

class SimPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = RequiredOption("port");
    ASSERT_FALSE(name_.empty());
    index_ = Open(name_.c_str(), 9600, kTimeoutSeconds);
    ASSERT_GE(index_, 0) << "cannot open " << name_;
  }
  void TearDown() override {
    if (index_ >= 0) Close(index_);
  }

  // Polls Read with a positive count until the prompt arrives or ms pass.
  std::string ReadUntilPrompt(int32_t chunk, int ms = 3000) {
    std::string text;
    std::vector<char> buffer(chunk);
    double deadline = NowSeconds() + ms / 1000.0;
    while (text.find("> ") == std::string::npos && NowSeconds() < deadline) {
      int32_t got = Read(index_, buffer.data(), chunk);
      if (got < 0 || got > chunk) {
        ADD_FAILURE() << "Read(" << chunk << ") returned " << got;
        break;
      }
      text.append(buffer.data(), static_cast<size_t>(got));
      if (got == 0) Sleep(10);
    }
    return text;
  }

  // Short, because under Wine every exchange lasts its whole time-out (see
  // ThePromptEndsTheWaitLongBeforeTheTimeOut); the sim answers within milliseconds.
  static constexpr int32_t kTimeoutSeconds = 1;
  std::string name_;
  int32_t index_ = -1;
};

TEST_F(SimPortTest, SecondOpenSharesTheIndexAndCloseEndsIt) {
  EXPECT_EQ(IsOpen(name_.c_str()), 1);
  std::string lower = name_;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Windows treats com5 and COM5 alike; the port table compares exactly.
  EXPECT_EQ(IsOpen(lower.c_str()), 0);
  // Wine does not enforce share mode 0 (a second CreateFile succeeds), so exclusivity of the
  // handle is not tested here; only that the library hands back the index it has.
  EXPECT_EQ(Open(name_.c_str(), 19200, 7), index_);

  EXPECT_EQ(Close(index_), 0);
  EXPECT_EQ(IsOpen(name_.c_str()), 0);
  EXPECT_EQ(Close(index_), TAVRIN_SLOT_EMPTY);
  char byte = 0;
  EXPECT_EQ(Write(index_, "x", 1), TAVRIN_SLOT_EMPTY);
  EXPECT_EQ(Read(index_, &byte, 1), TAVRIN_SLOT_EMPTY);

  int32_t first = index_;
  index_ = Open(name_.c_str(), 9600, kTimeoutSeconds);
  EXPECT_EQ(index_, first) << "the freed index is the lowest free one";
  char id[TAVRIN_ID_BUFFER_SIZE] = {};
  EXPECT_EQ(GetId(index_, id), TAVRIN_OK) << "a reopened port must work";
  EXPECT_STREQ(id, kDefaultId);
}

TEST(Slots, CodesForIndicesThatNameNoPort) {
  const struct {
    int32_t index;
    int32_t code;
  } cases[] = {{-1, TAVRIN_SLOT_OUT_OF_RANGE},
               {INT32_MIN, TAVRIN_SLOT_OUT_OF_RANGE},
               {TAVRIN_MAX_PORTS, TAVRIN_SLOT_OUT_OF_RANGE},
               {TAVRIN_MAX_PORTS - 1, TAVRIN_SLOT_EMPTY}};
  char byte = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(Close(c.index), c.code);
    EXPECT_EQ(Write(c.index, "x", 1), c.code);
    EXPECT_EQ(Read(c.index, &byte, 1), c.code);
  }
}

TEST_F(SimPortTest, WriteThenReadReturnsTheReplyByteForByte) {
  EXPECT_EQ(Write(index_, "id?\r", 4), 4);
  // A small count makes the reply come in several reads; ReadUntilPrompt checks each <= 5.
  EXPECT_EQ(ReadUntilPrompt(5), kIdReply) << "carriage returns must pass untranslated";
}

TEST_F(SimPortTest, ZeroCountsSendAndTakeNothing) {
  EXPECT_EQ(Write(index_, nullptr, 0), 0);
  EXPECT_EQ(Read(index_, nullptr, 0), 0);
  Sleep(200);
  char buffer[64];
  EXPECT_EQ(Read(index_, buffer, sizeof buffer), 0) << "an empty write must not reach the sim";
}

// The wait itself, and Close ending it, are in wait_test.cpp.
TEST_F(SimPortTest, NegativeCountWithTheReplyWaitingReadsItWhole) {
  char buffer[64];
  constexpr int32_t kCount = -static_cast<int32_t>(sizeof buffer);
  EXPECT_EQ(Write(index_, "id?\r", 4), 4);
  Sleep(300);
  int32_t got = Read(index_, buffer, kCount);
  ASSERT_EQ(got, static_cast<int32_t>(sizeof kIdReply - 1));
  EXPECT_EQ(std::string(buffer, got), kIdReply);
}

TEST_F(SimPortTest, PurgeDiscardsOnlyWhatItsFlagsSay) {
  const struct {
    int32_t flags;
    bool discardsReply;
  } cases[] = {
      {0, false},
      {TAVRIN_PURGE_OUTPUT, false},
      {TAVRIN_PURGE_INPUT, true},
      {TAVRIN_PURGE_INPUT | TAVRIN_PURGE_OUTPUT, true},
      {~(TAVRIN_PURGE_INPUT | TAVRIN_PURGE_OUTPUT), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    ASSERT_EQ(Write(index_, "id?\r", 4), 4);
    Sleep(300);  // the whole reply is in the input queue by now
    EXPECT_EQ(Purge(index_, c.flags), 0);
    if (c.discardsReply) {
      char buffer[64];
      EXPECT_EQ(Read(index_, buffer, sizeof buffer), 0);
    } else {
      EXPECT_EQ(ReadUntilPrompt(64), kIdReply);
    }
  }
}

TEST(Ports, LongNameReachesItsOwnInstrumentBesideAShortOne) {
  std::string shortName = RequiredOption("port");
  std::string longName = RequiredOption("long-port");
  std::string longId = RequiredOption("long-port-id");
  ASSERT_GT(longName.size(), 4u) << "the long port must be COM10 or above";
  int32_t a = Open(shortName.c_str(), 9600, 1);
  int32_t b = Open(longName.c_str(), 9600, 1);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0) << longName << " must open through \\\\.\\";
  EXPECT_NE(a, b);
  char id[TAVRIN_ID_BUFFER_SIZE] = {};
  EXPECT_EQ(GetId(b, id), TAVRIN_OK);
  EXPECT_EQ(std::string(id), longId) << "the long name reached the wrong instrument";
  EXPECT_EQ(GetId(a, id), TAVRIN_OK);
  EXPECT_STREQ(id, kDefaultId);
  EXPECT_EQ(Close(b), 0);
  EXPECT_EQ(Close(a), 0);
}

TEST(Ports, NamesMappedToNothingDoNotOpen) {
  std::stringstream names(RequiredOption("missing-ports"));
  std::string name;
  int checked = 0;
  while (std::getline(names, name, ',')) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Open(name.c_str(), 9600, 1), TAVRIN_OPEN_FAILED);
    EXPECT_EQ(IsOpen(name.c_str()), 0);
    ++checked;
  }
  EXPECT_GT(checked, 0) << "--missing-ports= named no port";
}

std::string ReadWholeFile(const std::string& path) {
  std::string text;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<cannot open>";
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(h);
  return text;
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == text.size();
}

// Files, and NUL, open through the same call as a port; only a communications device may be
// taken for one, or a Write would overwrite the file.
TEST(Ports, FilesAndNulAreNotPorts) {
  char folder[MAX_PATH];
  ASSERT_GT(GetTempPathA(sizeof folder, folder), 0u);
  const std::string contents = "keep these lines\r\n";
  const std::string longPath =
      std::string(folder) + "tavrin-victim-" + std::to_string(GetCurrentProcessId()) + ".txt";
  const std::string shortName = "v" + std::to_string(GetCurrentProcessId() % 100) + ".t";
  for (const std::string& path : {longPath, shortName}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(WriteWholeFile(path, contents));
    int32_t index = Open(path.c_str(), 9600, 1);
    EXPECT_EQ(index, TAVRIN_OPEN_FAILED);
    EXPECT_EQ(IsOpen(path.c_str()), 0);
    if (index >= 0) {
      Write(index, "freq=1\r", 7);
      Close(index);
    }
    EXPECT_EQ(ReadWholeFile(path), contents);
    DeleteFileA(path.c_str());
  }
  int32_t nul = Open("NUL", 9600, 1);
  EXPECT_EQ(nul, TAVRIN_OPEN_FAILED);
  if (nul >= 0) Close(nul);
}

class ExchangeTest : public SimPortTest {
 protected:
  void SetUp() override {
    SimPortTest::SetUp();
    if (!HasFatalFailure()) {
      ASSERT_EQ(Restore(index_), TAVRIN_OK);
    }
  }
};

using Getter = int32_t(TAVRIN_CALL*)(int32_t, int32_t*);
using Setter = int32_t(TAVRIN_CALL*)(int32_t, int32_t);

TEST_F(ExchangeTest, EverySettingRoundTripsAndRestoreBringsBackTheDefaults) {
  // tavrin-sim's defaults; every value of the table differs from them.
  const std::map<std::string, int32_t> defaults = {
      {"freq", 100},    {"blade", 0},   {"nharmonic", 1}, {"dharmonic", 1},
      {"phase", 0},     {"enable", 0},  {"ref", 0},       {"output", 0},
      {"intensity", 5}, {"verbose", 1}, {"oncycle", 50},
  };
  std::vector<std::pair<const SetterCase*, const GetterCase*>> settings;
  for (const auto& s : kSetters) {
    if (const GetterCase* g = GetterFor(WordOf(s.sent))) settings.push_back({&s, g});
  }
  ASSERT_EQ(settings.size(), defaults.size());
  constexpr int32_t kUntouched = -777777;
  for (const auto& [s, g] : settings) {
    SCOPED_TRACE(s->sent);
    EXPECT_EQ(s->set(index_, s->value), TAVRIN_OK);
  }
  // Read back only after all are set, so a setter that sends the wrong word shows.
  for (const auto& [s, g] : settings) {
    SCOPED_TRACE(s->sent);
    int32_t value = kUntouched;
    EXPECT_EQ(g->get(index_, &value), TAVRIN_OK);
    EXPECT_EQ(value, s->value);
  }
  EXPECT_EQ(Restore(index_), TAVRIN_OK);
  for (const auto& [s, g] : settings) {
    SCOPED_TRACE(s->sent);
    int32_t value = kUntouched;
    EXPECT_EQ(g->get(index_, &value), TAVRIN_OK);
    EXPECT_EQ(value, defaults.at(WordOf(s->sent)));
  }
}

TEST_F(ExchangeTest, ReadOnlyValuesFollowTheInstrument) {
  // tavrin-sim derives refoutfreq = freq * nharmonic / dharmonic and locked = enable and ref.
  const struct {
    const char* word;
    Getter get;
    int32_t atDefaults;
    int32_t afterSettings;
  } values[] = {{"input", GetReferenceFrequency, 0, 0},
                {"refoutfreq", GetReferenceOutFrequency, 100, 300},
                {"locked", GetLocked, 0, 1}};
  for (const auto& v : values) {
    SCOPED_TRACE(v.word);
    int32_t value = 12345;
    EXPECT_EQ(v.get(index_, &value), TAVRIN_OK);
    EXPECT_EQ(value, v.atDefaults);
  }
  ASSERT_EQ(SetFrequency(index_, 200), TAVRIN_OK);
  ASSERT_EQ(SetHarmonicMultiplier(index_, 3), TAVRIN_OK);
  ASSERT_EQ(SetHarmonicDivider(index_, 2), TAVRIN_OK);
  ASSERT_EQ(SetEnable(index_, 1), TAVRIN_OK);
  ASSERT_EQ(SetReference(index_, 1), TAVRIN_OK);
  for (const auto& v : values) {
    SCOPED_TRACE(v.word);
    int32_t value = 12345;
    EXPECT_EQ(v.get(index_, &value), TAVRIN_OK);
    EXPECT_EQ(value, v.afterSettings);
  }
}

TEST_F(ExchangeTest, ThePromptEndsTheWaitLongBeforeTheTimeOut) {
  EXPECT_EQ(SetTimeout(index_, 3), 0);
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  double start = NowSeconds();
  EXPECT_EQ(Get(index_, "freq?\r", reply.data()), TAVRIN_EXCHANGE_OK);
  double wall = NowSeconds() - start;
  std::printf("exchange with a prompt, 3 s time-out: %.3f s\n", wall);
  EXPECT_LT(wall, 0.5) << "the reply came at once; the wait must end with it";
}

TEST_F(ExchangeTest, RawGetAndTheWriteOnlyLanguageKeepTheLineInStep) {
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  EXPECT_EQ(SetLanguage(index_, 1), TAVRIN_OK);
  // A language command left unterminated or unanswered would spoil this reply.
  EXPECT_EQ(Get(index_, "freq?\r", reply.data()), TAVRIN_EXCHANGE_OK);
  EXPECT_STREQ(reply.data(), "freq?\r100\r> ");
  EXPECT_EQ(Set(index_, "freq=5\r"), TAVRIN_EXCHANGE_OK);
  int32_t value = 0;
  EXPECT_EQ(GetFrequency(index_, &value), TAVRIN_OK);
  EXPECT_EQ(value, 5);
  char id[TAVRIN_ID_BUFFER_SIZE] = {};
  EXPECT_EQ(GetId(index_, id), TAVRIN_OK);
  EXPECT_STREQ(id, kDefaultId);
}

TEST_F(ExchangeTest, UnknownCommandIsNotDefinedAndLeavesTheReplyAlone) {
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  std::strcpy(reply.data(), "unchanged");
  EXPECT_EQ(Get(index_, "bogus?\r", reply.data()), TAVRIN_EXCHANGE_NOT_DEFINED);
  EXPECT_STREQ(reply.data(), "unchanged");
}

// The wait must end when the first byte arrives, not at the end of some polling slice: a reply
// 1 ms after the command then ends the exchange within about a millisecond more. 5 ms leaves
// room for a loaded machine and is still half of a 10 ms slice.
TEST(ReplyTiming, AReplyOneMillisecondLateEndsTheExchangeWithinMilliseconds) {
  std::string name = RequiredOption("delayed-port");
  int32_t index = Open(name.c_str(), 115200, 1);
  ASSERT_GE(index, 0) << "cannot open " << name;
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    double start = NowSeconds();
    int32_t rc = Get(index, "freq?\r", reply.data());
    ms.push_back(1000.0 * (NowSeconds() - start));
    ASSERT_EQ(rc, TAVRIN_EXCHANGE_OK) << "exchange " << i;
    ASSERT_STREQ(reply.data(), "freq?\r100\r> ") << "exchange " << i;
  }
  std::sort(ms.begin(), ms.end());
  const double median = (ms[24] + ms[25]) / 2;
  std::printf("exchange with a reply 1 ms late: median %.2f ms, fastest %.2f ms, slowest %.2f ms\n",
              median, ms.front(), ms.back());
  EXPECT_GE(ms.front(), 0.9) << "the sim's delay did not hold the reply back";
  EXPECT_LT(median, 5.0) << "the wait does not end when the reply arrives";
  EXPECT_EQ(Close(index), 0);
}

TEST(ReplyTiming, AReplyLateInALongTimeOutStillCompletes) {
  std::string name = RequiredOption("late-port");
  int32_t index = Open(name.c_str(), 115200, 3);
  ASSERT_GE(index, 0) << "cannot open " << name;
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  double cpuStart = ProcessCpuSeconds();
  double start = NowSeconds();
  EXPECT_EQ(Get(index, "freq?\r", reply.data()), TAVRIN_EXCHANGE_OK);
  double wall = NowSeconds() - start;
  double cpu = ProcessCpuSeconds() - cpuStart;
  EXPECT_STREQ(reply.data(), "freq?\r100\r> ");
  std::printf("exchange with a reply 1.5 s late, 3 s time-out: wall %.3f s, CPU %.4f s\n", wall,
              cpu);
  EXPECT_GE(wall, 1.45) << "the reply cannot have come before the sim's delay";
  EXPECT_LT(wall, 2.5) << "the wait outlasted the reply";
  EXPECT_LT(cpu, 0.10 * wall) << "the exchange spins while it waits";
  // The next exchange finds the line in step: nothing of the late reply is left over.
  int32_t value = 0;
  EXPECT_EQ(GetFrequency(index, &value), TAVRIN_OK);
  EXPECT_EQ(value, 100);
  EXPECT_EQ(Close(index), 0);
}

// Runs one exchange with the silent instrument; returns wall and CPU seconds.
void TimeSilentGet(int32_t index, double* wall, double* cpu) {
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  double cpuStart = ProcessCpuSeconds();
  double start = NowSeconds();
  EXPECT_EQ(Get(index, "freq?\r", reply.data()), TAVRIN_EXCHANGE_TIMEOUT);
  *wall = NowSeconds() - start;
  *cpu = ProcessCpuSeconds() - cpuStart;
}

TEST(SilentInstrument, TimesOutOnTimeWithoutSpinning) {
  std::string name = RequiredOption("silent-port");
  int32_t index = Open(name.c_str(), 9600, 1);
  ASSERT_GE(index, 0) << "cannot open " << name;
  // The time-out given first stays; this one must be ignored.
  EXPECT_EQ(Open(name.c_str(), 9600, 5), index);

  // The CPU figure below proves nothing unless the clock sees a busy loop.
  double cpuStart = ProcessCpuSeconds();
  double spinEnd = NowSeconds() + 0.3;
  volatile unsigned sink = 0;
  while (NowSeconds() < spinEnd) sink = sink + 1;
  double spun = ProcessCpuSeconds() - cpuStart;
  ASSERT_GT(spun, 0.15) << "GetProcessTimes does not see CPU use here";

  double wall = 0, cpu = 0;
  TimeSilentGet(index, &wall, &cpu);
  EXPECT_GE(wall, 0.9);
  EXPECT_LE(wall, 2.5);
  EXPECT_LT(cpu, 0.10 * wall) << "the exchange spins while it waits";
  std::printf("silent exchange, 1 s time-out: wall %.3f s, CPU %.4f s (%.2f %%)\n", wall, cpu,
              100.0 * cpu / wall);
  ::testing::Test::RecordProperty("cpu_percent", static_cast<int>(100.0 * cpu / wall + 0.5));

  int32_t value = 4242;
  EXPECT_EQ(GetFrequency(index, &value), TAVRIN_TIMEOUT);
  EXPECT_EQ(value, 4242);

  EXPECT_EQ(SetTimeout(index, 2), 0);
  TimeSilentGet(index, &wall, &cpu);
  EXPECT_GE(wall, 1.9);
  EXPECT_LE(wall, 3.5);
  std::printf("silent exchange, 2 s time-out: wall %.3f s, CPU %.4f s\n", wall, cpu);
  EXPECT_EQ(Close(index), 0);
}

struct ClosedWait {
  int32_t index;
  int32_t result;
  double end;
};

DWORD WINAPI ExchangeUntilClosed(void* arg) {
  auto* wait = static_cast<ClosedWait*>(arg);
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  wait->result = Get(wait->index, "freq?\r", reply.data());
  wait->end = NowSeconds();
  return 0;
}

// Close from another thread ends an exchange that waits for a silent instrument.
TEST(SilentInstrument, CloseFromAnotherThreadEndsTheExchange) {
  std::string name = RequiredOption("silent-port");
  ClosedWait wait = {Open(name.c_str(), 9600, 20), -100, 0};
  ASSERT_GE(wait.index, 0) << "cannot open " << name;
  HANDLE thread = CreateThread(nullptr, 0, ExchangeUntilClosed, &wait, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  Sleep(300);
  EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  double closing = NowSeconds();
  EXPECT_EQ(Close(wait.index), 0);
  ASSERT_EQ(WaitForSingleObject(thread, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(thread);
  EXPECT_EQ(wait.result, TAVRIN_EXCHANGE_READ_FAILED);
  EXPECT_LT(wait.end - closing, 0.25) << "the wait outlived Close";
  std::printf("exchange ended %.1f ms after Close\n", 1000.0 * (wait.end - closing));
  EXPECT_EQ(IsOpen(name.c_str()), 0);
}

}  // namespace
