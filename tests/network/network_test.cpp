// Network ports through the public header against tavrin-sim behind a real ser2net (netlab.py),
// the same cases on Linux and for each DLL under Wine. Option: --lab-file=PATH, the lab.port of
// the running netlab server.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/time.h>
#include <unistd.h>
#endif

#include "TavrinCommandLib.h"
#include "lab_client.h"
#include "settings_table.h"

using netlab::Lab;
using tavrin::testing::GetterCase;
using tavrin::testing::GetterFor;
using tavrin::testing::kSetters;
using tavrin::testing::SetterCase;
using tavrin::testing::WordOf;
using testkit::Background;
using testkit::NowMs;
using testkit::SleepMs;

namespace {

std::string labFile;
// The trace of this run (main sets TAVRIN_TRACE to it before the first call), and this
// program's own path, for the child process of the Windows case.
std::string traceFile;
std::string selfPath;

// The trace from byte `from` on: what the test's own calls wrote, however much the earlier
// tests of the run wrote (a traced 16 MiB write takes 64 MiB).
std::string ReadTrace(std::streamoff from) {
  std::ifstream in(traceFile, std::ios::binary);
  in.seekg(from);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::streamoff TraceSize() {
  std::ifstream in(traceFile, std::ios::binary | std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

constexpr char kDefaultId[] = "Tavrin Virtual Chopper 1.0";
// The banner netlab configures: the test's own copy of it.
constexpr char kBanner[] =
    "Tavrin lab: this server sends this line to every client before the data of the line; a "
    "client reads it as data, just as any other byte.\r\n";

std::string Url(const std::string& scheme, int port, const std::string& host = "127.0.0.1") {
  return scheme + "://" + host + ":" + std::to_string(port);
}

// The lab kind that serves a scheme.
std::string KindOf(const std::string& scheme) {
  return scheme == "socket" ? "raw" : "rfc2217";
}

class Network : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lab_.Connect(labFile)) << lab_.error(); }
  void TearDown() override {
    for (int32_t index : opened_) Close(index);
  }

  void NewLab(const std::string& options, Lab* lab) {
    ASSERT_TRUE(lab_.NewLab(options, lab)) << lab_.error();
    ASSERT_FALSE(lab->ports.empty());
  }

  int32_t OpenPort(const std::string& name, int32_t baud = 9600, int32_t timeoutSeconds = 1) {
    int32_t index = Open(name.c_str(), baud, timeoutSeconds);
    if (index >= 0) opened_.push_back(index);
    return index;
  }

  // Polls Read until the text (from `text` on) holds end or ms pass.
  static std::string ReadUntil(int32_t index, const std::string& end, int ms = 3000,
                               std::string text = "") {
    char buffer[4096];
    double deadline = NowMs() + ms;
    while (text.find(end) == std::string::npos && NowMs() < deadline) {
      int32_t got = Read(index, buffer, sizeof buffer);
      if (got < 0) {
        ADD_FAILURE() << "Read returned " << got;
        break;
      }
      text.append(buffer, static_cast<size_t>(got));
      if (got == 0) SleepMs(5);
    }
    return text;
  }

  static std::string GetText(int32_t index, const char* text, int32_t* code) {
    std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE, '\0');
    *code = Get(index, text, reply.data());
    return reply.data();
  }

  netlab::LabClient lab_;
  std::vector<int32_t> opened_;
};

// The same case over raw TCP (socket://) and over RFC 2217 (rfc2217://).
class NetworkKind : public Network, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string scheme() const { return GetParam(); }
  void NewKindLab(const std::string& options, Lab* lab) {
    NewLab(KindOf(scheme()) + (options.empty() ? "" : " " + options), lab);
  }
  std::string UrlOf(const Lab& lab, const std::string& host = "127.0.0.1") const {
    return Url(scheme(), lab.ports[0], host);
  }
};

TEST_P(NetworkKind, ExchangesAndEveryTypedCommand) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewKindLab("", &lab));
  const std::string name = UrlOf(lab);
  const int32_t index = OpenPort(name, 115200, 2);
  ASSERT_GE(index, 0) << name;
  EXPECT_EQ(IsOpen(name.c_str()), 1);
  EXPECT_EQ(Open(name.c_str(), 9600, 5), index) << "the same name gives the same port";

  char id[TAVRIN_ID_BUFFER_SIZE] = {};
  EXPECT_EQ(GetId(index, id), TAVRIN_OK);
  EXPECT_STREQ(id, kDefaultId);
  int32_t code = -1;
  EXPECT_EQ(GetText(index, "freq?\r", &code), "freq?\r100\r> ");
  EXPECT_EQ(code, TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(Set(index, "bogus?\r"), TAVRIN_EXCHANGE_NOT_DEFINED);
  EXPECT_EQ(GetText(index, "phase?\r", &code), "phase?\r0\r> ") << "left over from bogus?";

  const auto& defaults = tavrin::testing::kSimulatorDefaults;
  const auto settings = tavrin::testing::ReadWriteSettings();
  ASSERT_EQ(settings.size(), defaults.size());
  for (const auto& [s, g] : settings) {
    SCOPED_TRACE(s->sent);
    double start = NowMs();
    EXPECT_EQ(s->set(index, s->value), TAVRIN_OK);
    EXPECT_GE(NowMs() - start, 149.0) << "a setter settles for 150 ms";
  }
  for (const auto& [s, g] : settings) {
    SCOPED_TRACE(s->sent);
    int32_t value = -777777;
    EXPECT_EQ(g->get(index, &value), TAVRIN_OK);
    EXPECT_EQ(value, s->value);
  }
  int32_t locked = -1;
  EXPECT_EQ(GetLocked(index, &locked), TAVRIN_OK);
  EXPECT_EQ(locked, 1) << "enable=1 and ref set";
  EXPECT_EQ(SetLanguage(index, 1), TAVRIN_OK);
  EXPECT_EQ(Restore(index), TAVRIN_OK);
  for (const auto& [s, g] : settings) {
    SCOPED_TRACE(s->sent);
    int32_t value = -777777;
    EXPECT_EQ(g->get(index, &value), TAVRIN_OK);
    EXPECT_EQ(value, defaults.at(WordOf(s->sent)));
  }

  EXPECT_EQ(Close(index), 0);
  EXPECT_EQ(IsOpen(name.c_str()), 0);
  opened_.clear();
}

TEST_P(NetworkKind, ThreadsOnOnePortTakeTurns) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewKindLab("", &lab));
  const int32_t index = OpenPort(UrlOf(lab), 9600, 2);
  ASSERT_GE(index, 0);
  int failures[2] = {0, 0};
  auto exchanges = [index](int* failed, const char* command, const char* reply) {
    return [=] {
      std::vector<char> text(TAVRIN_REPLY_BUFFER_SIZE);
      for (int i = 0; i < 25; ++i) {
        if (Get(index, command, text.data()) != TAVRIN_EXCHANGE_OK ||
            strcmp(text.data(), reply) != 0) {
          ++*failed;
        }
      }
    };
  };
  {
    Background a(exchanges(&failures[0], "freq?\r", "freq?\r100\r> "));
    Background b(exchanges(&failures[1], "id?\r", "id?\rTavrin Virtual Chopper 1.0\r> "));
    ASSERT_TRUE(a.started() && b.started());
  }
  EXPECT_EQ(failures[0], 0);
  EXPECT_EQ(failures[1], 0);
}

TEST_P(NetworkKind, RawWriteReadAndPurge) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewKindLab("", &lab));
  const int32_t index = OpenPort(UrlOf(lab));
  ASSERT_GE(index, 0);
  const std::string reply = std::string("id?\r") + kDefaultId + "\r> ";
  EXPECT_EQ(Write(index, nullptr, 0), 0);
  EXPECT_EQ(Read(index, nullptr, 0), 0);
  ASSERT_EQ(Write(index, "id?\r", 4), 4);
  EXPECT_EQ(ReadUntil(index, "> "), reply);

  // A negative count waits for the first byte, then takes what has come.
  ASSERT_EQ(Write(index, "id?\r", 4), 4);
  char buffer[64];
  int32_t got = Read(index, buffer, -static_cast<int32_t>(sizeof buffer));
  ASSERT_GT(got, 0);
  EXPECT_EQ(ReadUntil(index, "> ", 3000, std::string(buffer, static_cast<size_t>(got))), reply);

  const struct {
    int32_t flags;
    bool discards;
  } purges[] = {{TAVRIN_PURGE_OUTPUT, false},
                {TAVRIN_PURGE_INPUT, true},
                {TAVRIN_PURGE_INPUT | TAVRIN_PURGE_OUTPUT, true}};
  for (const auto& p : purges) {
    SCOPED_TRACE(p.flags);
    ASSERT_EQ(Write(index, "id?\r", 4), 4);
    SleepMs(300);  // the whole reply is on the socket by now
    double start = NowMs();
    EXPECT_EQ(Purge(index, p.flags), 0);
    EXPECT_LT(NowMs() - start, 100.0) << "Purge waits for nothing";
    if (p.discards) {
      EXPECT_EQ(Read(index, buffer, sizeof buffer), 0);
    } else {
      EXPECT_EQ(ReadUntil(index, "> "), reply);
    }
  }
  int32_t code = -1;
  EXPECT_EQ(GetText(index, "freq?\r", &code), "freq?\r100\r> ");
  EXPECT_EQ(code, TAVRIN_EXCHANGE_OK);
}

TEST_P(NetworkKind, SecondClientIsRefused) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewKindLab("", &lab));
  const std::string first = UrlOf(lab);
  const std::string second = UrlOf(lab, "localhost");  // another name: another connection
  const int32_t index = OpenPort(first, 9600, 3);
  ASSERT_GE(index, 0);
  double start = NowMs();
  EXPECT_EQ(OpenPort(second, 9600, 3), TAVRIN_OPEN_FAILED);
  EXPECT_LT(NowMs() - start, 2000.0) << "a refusal waits out the time-out";
  EXPECT_EQ(IsOpen(second.c_str()), 0);
  char id[TAVRIN_ID_BUFFER_SIZE] = {};
  EXPECT_EQ(GetId(index, id), TAVRIN_OK) << "the first client keeps its port";
  EXPECT_EQ(Close(index), 0);
  opened_.clear();
  const int32_t again = OpenPort(second, 9600, 3);
  ASSERT_GE(again, 0) << "the port is free once the first client has gone";
  EXPECT_EQ(GetId(again, id), TAVRIN_OK);
  EXPECT_STREQ(id, kDefaultId);
}

TEST_P(NetworkKind, MissingDeviceBehindTheServerIsRefused) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewKindLab("missing", &lab));
  const std::string name = UrlOf(lab);
  double start = NowMs();
  EXPECT_EQ(OpenPort(name, 9600, 3), TAVRIN_OPEN_FAILED);
  EXPECT_LT(NowMs() - start, 1500.0);
  EXPECT_EQ(IsOpen(name.c_str()), 0);
}

// The server, or the instrument behind it, goes away in the middle of an exchange: that call
// reports it, the calls that may wait try to connect again within their bound, those that
// never wait report the loss, and once it is back the next call that may wait reconnects.
TEST_P(NetworkKind, LostConnectionComesBack) {
  const struct {
    const char* what;
    const char* kill;
    const char* restart;
  } losses[] = {{"server", "kill-server", "start-server"}, {"instrument", "kill-sim", "start-sim"}};
  for (const auto& loss : losses) {
    SCOPED_TRACE(loss.what);
    Lab lab;
    ASSERT_NO_FATAL_FAILURE(NewKindLab("sim=--delay,800", &lab));
    const std::string name = UrlOf(lab);
    const int32_t index = OpenPort(name, 19200, 2);
    ASSERT_GE(index, 0);
    bool killed = false;
    {
      Background killer([&] {
        SleepMs(300);
        killed = lab_.Do(loss.kill, lab);
      });
      double start = NowMs();
      int32_t code = -1;
      GetText(index, "freq?\r", &code);
      EXPECT_EQ(code, TAVRIN_EXCHANGE_READ_FAILED);
      EXPECT_LT(NowMs() - start, 790.0) << "the loss must end the wait before the reply is due";
    }
    ASSERT_TRUE(killed) << lab_.error();

    // Still gone: the typed command tries within its time-out of 2 s, then reports it.
    int32_t value = -1;
    double start = NowMs();
    EXPECT_EQ(GetFrequency(index, &value), TAVRIN_READ_ERROR);
    EXPECT_GE(NowMs() - start, 1500.0) << "reconnection is tried for the call's time-out";
    EXPECT_LT(NowMs() - start, 4000.0);
    EXPECT_EQ(value, -1);

    ASSERT_TRUE(lab_.Do(loss.restart, lab)) << lab_.error();
    // Calls that never wait do not reconnect.
    char buffer[16];
    start = NowMs();
    EXPECT_EQ(Read(index, buffer, sizeof buffer), TAVRIN_READ_FAILED);
    EXPECT_EQ(Purge(index, TAVRIN_PURGE_INPUT), 0);
    EXPECT_EQ(Read(index, buffer, sizeof buffer), TAVRIN_READ_FAILED);
    EXPECT_LT(NowMs() - start, 200.0);

    EXPECT_EQ(IsOpen(name.c_str()), 1);
    EXPECT_EQ(Open(name.c_str(), 9600, 1), index) << "the port keeps its index";
    EXPECT_EQ(GetFrequency(index, &value), TAVRIN_OK);
    EXPECT_EQ(value, 100);
    int32_t code = -1;
    EXPECT_EQ(GetText(index, "id?\r", &code), std::string("id?\r") + kDefaultId + "\r> ");
    EXPECT_EQ(code, TAVRIN_EXCHANGE_OK);
    EXPECT_EQ(Close(index), 0);
    opened_.clear();
  }
}

// A reconnection never reaches another instrument: once the port knows its instrument's
// identification (from GetId), a server that comes back with another instrument behind it is
// refused, every call failing as a lost connection and the trace saying why, until the
// instrument it knew answers there again.
TEST_P(NetworkKind, AServerThatComesBackWithAnotherInstrumentIsRefused) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewKindLab("", &lab));
  const std::string name = UrlOf(lab);
  const int32_t index = OpenPort(name, 9600, 2);
  ASSERT_GE(index, 0);
  char id[TAVRIN_ID_BUFFER_SIZE] = {};
  ASSERT_EQ(GetId(index, id), TAVRIN_OK);
  ASSERT_STREQ(id, kDefaultId);
  ASSERT_TRUE(lab_.Do("kill-sim", lab)) << lab_.error();
  int32_t value = -1;
  EXPECT_EQ(GetFrequency(index, &value), TAVRIN_READ_ERROR) << "the loss went unseen";
  ASSERT_TRUE(lab_.Do("start-sim", lab, "sim=--id,Tavrin.Bench.7")) << lab_.error();
  const std::streamoff traced = TraceSize();
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(testing::Message() << "call " << call);
    const double start = NowMs();
    EXPECT_EQ(SetFrequency(index, 4321), TAVRIN_READ_ERROR);
    EXPECT_EQ(GetFrequency(index, &value), TAVRIN_READ_ERROR);
    EXPECT_LT(NowMs() - start, 2000.0) << "a refusal waited";
  }
  EXPECT_EQ(value, -1);
  const std::string trace = ReadTrace(traced);
  EXPECT_NE(trace.find(name + " identity different id=\"Tavrin.Bench.7\" known=\"" +
                       std::string(kDefaultId) + "\""),
            std::string::npos)
      << trace;
  EXPECT_EQ(trace.find("sent=\"freq=4321\\r\" reply=\"freq"), std::string::npos)
      << "the other instrument answered a setting: " << trace;

  ASSERT_TRUE(lab_.Do("kill-sim", lab)) << lab_.error();
  ASSERT_TRUE(lab_.Do("start-sim", lab, "sim=")) << lab_.error();
  EXPECT_EQ(GetFrequency(index, &value), TAVRIN_OK) << "the instrument it knew was not reached";
  EXPECT_EQ(value, 100);
}

// A Read waiting for its first byte when the connection goes ends soon, with the code of a
// hang-up (before, it gave TAVRIN_READ_NOT_RXCHAR). Should the loss go unseen, Close ends the
// wait after 5 s, which the time check tells apart.
TEST_P(NetworkKind, AWaitingReadEndsWithAFailedReadWhenTheConnectionGoes) {
  const struct {
    const char* what;
    const char* kill;
  } losses[] = {{"server", "kill-server"}, {"instrument", "kill-sim"}};
  for (const auto& loss : losses) {
    SCOPED_TRACE(loss.what);
    Lab lab;
    ASSERT_NO_FATAL_FAILURE(NewKindLab("", &lab));
    const int32_t index = Open(UrlOf(lab).c_str(), 9600, 2);
    ASSERT_GE(index, 0);
    std::atomic<bool> ended{false};
    bool killed = false;
    double start = NowMs(), took = 0;
    int32_t got = 0;
    {
      Background killer([&] {
        SleepMs(300);
        killed = lab_.Do(loss.kill, lab);
        for (int i = 0; i < 500 && !ended; ++i) SleepMs(10);
        if (!ended) Close(index);
      });
      char buffer[64];
      got = Read(index, buffer, -static_cast<int32_t>(sizeof buffer));
      took = NowMs() - start;
      ended = true;
    }
    ASSERT_TRUE(killed) << lab_.error();
    EXPECT_EQ(got, TAVRIN_READ_FAILED);
    EXPECT_LT(took, 3000.0) << "the loss was not seen; Close ended the wait";
    Close(index);
  }
}

// Write reconnects (within its 5 s), and so does a Read that waits (within the time-out); the
// server's banner on the new connection shows that they did.
TEST_P(NetworkKind, WriteAndWaitingReadReconnect) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewKindLab("banner", &lab));
  const int32_t index = OpenPort(UrlOf(lab), 9600, 2);
  ASSERT_GE(index, 0);
  ASSERT_EQ(ReadUntil(index, "\r\n"), kBanner);
  const std::string reply = std::string("id?\r") + kDefaultId + "\r> ";
  char buffer[64];

  ASSERT_TRUE(lab_.Do("kill-server", lab)) << lab_.error();
  EXPECT_EQ(Read(index, buffer, sizeof buffer), TAVRIN_READ_FAILED) << "the end of the stream";
  ASSERT_TRUE(lab_.Do("start-server", lab)) << lab_.error();
  EXPECT_EQ(Write(index, "id?\r", 4), 4);
  EXPECT_EQ(ReadUntil(index, "> "), kBanner + reply);

  ASSERT_TRUE(lab_.Do("kill-server", lab)) << lab_.error();
  EXPECT_EQ(Read(index, buffer, sizeof buffer), TAVRIN_READ_FAILED);
  ASSERT_TRUE(lab_.Do("start-server", lab)) << lab_.error();
  int32_t got = Read(index, buffer, -static_cast<int32_t>(sizeof buffer));
  ASSERT_GT(got, 0);
  EXPECT_EQ(ReadUntil(index, "\r\n", 3000, std::string(buffer, static_cast<size_t>(got))), kBanner);
}

TEST_P(NetworkKind, BannerIsDataForReadButNotPartOfAReply) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewKindLab("banner", &lab));
  const std::string name = UrlOf(lab);
  int32_t index = OpenPort(name);
  ASSERT_GE(index, 0);
  EXPECT_EQ(ReadUntil(index, "\r\n", 2000), kBanner);
  Close(index);
  opened_.clear();

  index = OpenPort(name);
  ASSERT_GE(index, 0);
  int32_t code = -1;
  EXPECT_EQ(GetText(index, "id?\r", &code), std::string("id?\r") + kDefaultId + "\r> ");
  EXPECT_EQ(code, TAVRIN_EXCHANGE_OK);
  char id[TAVRIN_ID_BUFFER_SIZE] = {};
  EXPECT_EQ(GetId(index, id), TAVRIN_OK);
  EXPECT_STREQ(id, kDefaultId);
}

// 0xFF is Telnet's command byte: it must reach the instrument as itself, also when a write
// ends or begins with it, and come back as itself.
TEST_P(NetworkKind, EveryByteValueRoundTrips) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewKindLab("", &lab));
  const int32_t index = OpenPort(UrlOf(lab));
  ASSERT_GE(index, 0);
  const struct {
    const char* what;
    std::vector<std::string> writes;
  } cases[] = {
      {"0xFF inside",
       {"a\xff"
        "b\xff\xff"
        "c?\r"}},
      {"split across writes", {"x\xff", "\xff", "\xffy?\r"}},
      {"every byte but CR and LF", {[] {
         std::string all;
         for (int b = 1; b < 256; ++b)
           if (b != '\r' && b != '\n') all += static_cast<char>(b);
         return all + "\r";
       }()}},
      {"a long run of 0xFF", {std::string(3000, '\xff') + "\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string line;
    for (const auto& w : c.writes) {
      ASSERT_EQ(Write(index, w.data(), static_cast<int32_t>(w.size())),
                static_cast<int32_t>(w.size()));
      line += w;
    }
    // The instrument echoes the line and does not know it.
    const std::string expected = line + "CMD_NOT_DEFINED\r> ";
    EXPECT_EQ(ReadUntil(index, "CMD_NOT_DEFINED\r> "), expected);
  }
  int32_t code = -1;
  EXPECT_EQ(GetText(index, "freq?\r", &code), "freq?\r100\r> ");
}

TEST_P(NetworkKind, CloseFromAnotherThreadEndsWaits) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewKindLab("sim=--silent", &lab));
  const std::string name = UrlOf(lab);
  const struct {
    const char* what;
    int32_t expected;
  } waits[] = {{"exchange", TAVRIN_EXCHANGE_READ_FAILED}, {"negative Read", TAVRIN_READ_FAILED}};
  for (const auto& w : waits) {
    SCOPED_TRACE(w.what);
    const int32_t index = Open(name.c_str(), 9600, 20);
    ASSERT_GE(index, 0);
    int32_t result = -100;
    double ended = 0;
    Background waiter([&] {
      char buffer[64];
      std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
      result = w.expected == TAVRIN_READ_FAILED ? Read(index, buffer, -64)
                                                : Get(index, "freq?\r", reply.data());
      ended = NowMs();
    });
    ASSERT_TRUE(waiter.started());
    SleepMs(300);
    EXPECT_FALSE(waiter.done()) << "the wait ended by itself: " << result;
    double closing = NowMs();
    EXPECT_EQ(Close(index), 0);
    ASSERT_TRUE(waiter.WaitDone(5000));
    EXPECT_EQ(result, w.expected);
    EXPECT_LT(ended - closing, 250.0) << "the wait outlived Close";
    EXPECT_EQ(IsOpen(name.c_str()), 0);
  }
}

// A call that tries to reconnect to a server that is still gone waits up to its time-out; Close
// from another thread ends that wait as it ends any other.
TEST_P(NetworkKind, CloseEndsAReconnection) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewKindLab("", &lab));
  const int32_t index = Open(UrlOf(lab).c_str(), 9600, 20);
  ASSERT_GE(index, 0);
  ASSERT_TRUE(lab_.Do("kill-server", lab)) << lab_.error();
  char buffer[16];
  ASSERT_EQ(Read(index, buffer, sizeof buffer), TAVRIN_READ_FAILED) << "the loss is seen";
  int32_t value = -1, result = -100;
  double ended = 0;
  Background caller([&] {
    result = GetFrequency(index, &value);
    ended = NowMs();
  });
  ASSERT_TRUE(caller.started());
  SleepMs(400);
  EXPECT_FALSE(caller.done()) << "the reconnection gave up early: " << result;
  double closing = NowMs();
  EXPECT_EQ(Close(index), 0);
  ASSERT_TRUE(caller.WaitDone(5000));
  EXPECT_EQ(result, TAVRIN_READ_ERROR);
  EXPECT_LT(ended - closing, 250.0) << "the reconnection outlived Close";
  EXPECT_EQ(value, -1);
}

TEST_P(NetworkKind, SilentInstrumentTimesOutAfterThePortsTimeOut) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewKindLab("sim=--silent", &lab));
  const int32_t index = OpenPort(UrlOf(lab), 9600, 1);
  ASSERT_GE(index, 0);
  double start = NowMs();
  int32_t code = -1;
  GetText(index, "freq?\r", &code);
  EXPECT_EQ(code, TAVRIN_EXCHANGE_TIMEOUT);
  EXPECT_GE(NowMs() - start, 950.0);
  EXPECT_LT(NowMs() - start, 2500.0);
}

// A loss that only a Purge met (it has no code to report it) is not absorbed: the next call
// that may wait fails once with the codes of a loss, without reconnecting, even though the
// server is back; the trace says where it was met; the call after reconnects. Over RFC 2217,
// where the caller's Purge sends PURGE-DATA and so meets the connection's reset.
TEST_F(Network, ALossMetByPurgeFailsTheNextCallOnce) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewLab("rfc2217", &lab));
  const std::string name = Url("rfc2217", lab.ports[0]);
  const int32_t index = OpenPort(name, 9600, 2);
  ASSERT_GE(index, 0);
  char id[TAVRIN_ID_BUFFER_SIZE] = {};
  ASSERT_EQ(GetId(index, id), TAVRIN_OK);
  ASSERT_TRUE(lab_.Do("kill-server", lab)) << lab_.error();
  ASSERT_TRUE(lab_.Do("start-server", lab)) << lab_.error();
  const std::streamoff traced = TraceSize();
  EXPECT_EQ(Purge(index, TAVRIN_PURGE_INPUT), 0);
  SleepMs(50);  // the server's reset has come back by now
  EXPECT_EQ(Purge(index, TAVRIN_PURGE_INPUT), 0);
  const std::string lost = " " + name + " purge lost\n";
  EXPECT_NE(ReadTrace(traced).find(lost), std::string::npos)
      << "no Purge met the loss: " << traceFile;
  double start = NowMs();
  EXPECT_EQ(GetId(index, id), TAVRIN_READ_ERROR) << "the loss was absorbed";
  EXPECT_LT(NowMs() - start, 500.0) << "the failing call waited";
  EXPECT_EQ(GetId(index, id), TAVRIN_OK);
  EXPECT_STREQ(id, kDefaultId);
}

// A server that stops reading: an exchange's write has the port's time-out to leave, not raw
// Write's 5 s, and once it has not left the exchange ends (the reply would take another
// time-out).
TEST_F(Network, AnExchangesWriteEndsWithinThePortsTimeOut) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewLab("deaf", &lab));
  const int32_t index = OpenPort(Url("socket", lab.ports[0]), 9600, 1);
  ASSERT_GE(index, 0);
  // More than the socket's buffers hold: it ends short after its 5 s.
  const std::vector<char> flood(16 << 20, 'x');
  ASSERT_EQ(Write(index, flood.data(), static_cast<int32_t>(flood.size())), TAVRIN_WRITE_SHORT);
  // The buffers grow once more after they first fill (by about 100 KB here), without telling
  // a writer that waits: exchanges that wait for nothing (a negative time-out) take that room.
  ASSERT_EQ(SetTimeout(index, -1), 0);
  const std::string longest(TAVRIN_MAX_COMMAND_LENGTH - 1, 'y');
  for (int i = 0; i < 4000; ++i) {
    double start = NowMs();
    EXPECT_EQ(Set(index, (longest + "\r").c_str()), TAVRIN_EXCHANGE_TIMEOUT);
    if (NowMs() - start > 500) {
      ADD_FAILURE() << "an exchange with a negative time-out waited for its write";
      break;
    }
  }
  ASSERT_EQ(SetTimeout(index, 1), 0);
  double start = NowMs();
  EXPECT_EQ(Set(index, "freq=5\r"), TAVRIN_EXCHANGE_TIMEOUT);
  double ms = NowMs() - start;
  EXPECT_GE(ms, 900.0) << "the write did not wait for room";
  EXPECT_LT(ms, 2500.0) << "the exchange outlived its time-out";
}

// An RFC 2217 server that takes the connection but does not confirm the line settings (it
// answers no setting, or ends the connection when it is given a rate) cannot serve: Open
// fails and leaves nothing open, as pyserial's does.
TEST_F(Network, Rfc2217OpenFailsWhenTheLineIsNotConfirmed) {
  const struct {
    const char* kind;
    double minMs;
    double maxMs;
  } cases[] = {{"mute-telnet", 900, 2500}, {"telnet-closer", 0, 900}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Lab lab;
    ASSERT_NO_FATAL_FAILURE(NewLab(c.kind, &lab));
    const std::string name = Url("rfc2217", lab.ports[0]);
    double start = NowMs();
    EXPECT_EQ(Open(name.c_str(), 115200, 1), TAVRIN_OPEN_FAILED);
    double ms = NowMs() - start;
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.maxMs);
    EXPECT_EQ(IsOpen(name.c_str()), 0);
  }
}

#ifdef _WIN32
// A host that starts a child process with inheritance (CreateProcess, .NET's Process.Start):
// the child gets no copy of the port's socket, so after Close the server, which serves one
// client, takes the next Open at once instead of refusing it while the child lives.
TEST_F(Network, AChildProcessKeepsNoConnectionAfterClose) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewLab("raw", &lab));
  const std::string name = Url("socket", lab.ports[0]);
  int32_t index = Open(name.c_str(), 9600, 2);
  ASSERT_GE(index, 0);
  std::string command = "\"" + selfPath + "\" --child-sleep-ms=10000";
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child;
  ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &child))
      << GetLastError();
  EXPECT_EQ(Close(index), 0);
  index = Open(name.c_str(), 9600, 2);
  EXPECT_GE(index, 0) << "the server still serves the child's copy of the connection";
  char id[TAVRIN_ID_BUFFER_SIZE] = {};
  if (index >= 0) {
    EXPECT_EQ(GetId(index, id), TAVRIN_OK);
    EXPECT_EQ(Close(index), 0);
  }
  TerminateProcess(child.hProcess, 0);
  WaitForSingleObject(child.hProcess, 5000);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
}
#endif

INSTANTIATE_TEST_SUITE_P(Schemes, NetworkKind, ::testing::Values("socket", "rfc2217"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == "socket" ? "Raw" : "Rfc2217";
                         });

// A peer whose last words and the end of its stream arrive together (a server whose instrument
// hangs up while it answers): the exchange takes the words, sees the end, and fails at once.
// Winsock reports the end only once, with the words; a wait after them must not miss it.
TEST_F(Network, LastWordsWithTheEndOfTheStreamEndTheExchangeAtOnce) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewLab("closer", &lab));
  const int32_t index = OpenPort(Url("socket", lab.ports[0]), 9600, 3);
  ASSERT_GE(index, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    double start = NowMs();
    int32_t code = -1;
    GetText(index, "freq?\r", &code);
    EXPECT_EQ(code, TAVRIN_EXCHANGE_READ_FAILED);
    EXPECT_LT(NowMs() - start, 1500.0) << "the end of the stream was missed until the time-out";
  }
}

// A refusal later than Open watches for one (a loaded server): the connection counts as made,
// the refusal's text comes as data, and the command the client sent meanwhile makes the
// server's side reset the connection. The exchange ends on the reset, not at its time-out.
TEST_F(Network, AConnectionResetAfterTheServersWordsEndsTheExchangeAtOnce) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewLab("refuser", &lab));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int32_t index = OpenPort(Url("socket", lab.ports[0]), 9600, 3);
    ASSERT_GE(index, 0);
    double start = NowMs();
    int32_t code = -1;
    GetText(index, "freq?\r", &code);
    EXPECT_EQ(code, TAVRIN_EXCHANGE_READ_FAILED);
    EXPECT_LT(NowMs() - start, 1500.0) << "the reset was missed until the time-out";
    EXPECT_EQ(Close(index), 0);
    opened_.pop_back();
  }
}

// A Telnet server that does not send binary sends each CR as CR NUL: every exchange still
// finds its reply at once, and what Read hands out is the line's data without those NULs.
TEST_F(Network, ATelnetServerThatRefusesBinaryIsServedAtOnce) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewLab("peer telnet nobinary", &lab));
  const int32_t index = OpenPort(Url("rfc2217", lab.ports[0]), 9600, 2);
  ASSERT_GE(index, 0);
  for (int32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    double start = NowMs();
    int32_t code = -1;
    EXPECT_EQ(GetText(index, "freq?\r", &code), "freq?\r" + std::to_string(100 + k) + "\r> ");
    EXPECT_EQ(code, TAVRIN_EXCHANGE_OK);
    EXPECT_EQ(SetFrequency(index, 101 + k), TAVRIN_OK);
    char id[TAVRIN_ID_BUFFER_SIZE] = {};
    EXPECT_EQ(GetId(index, id), TAVRIN_OK);
    EXPECT_STREQ(id, kDefaultId);
    EXPECT_LT(NowMs() - start, 1500.0) << "an exchange waited out its time-out";
  }
  ASSERT_EQ(Write(index, "phase?\r", 7), 7);
  EXPECT_EQ(ReadUntil(index, "> "), "phase?\r7\r> ");
}

// A server's text that looks like a reply ("freq?\r4321\r> ") comes after Open's watch, and
// the instrument is busy 1.5 s on the first command: that text is no reply, the first exchange
// times out, and every one after it gets its own reply at once. Over either scheme.
TEST_F(Network, ALateBannerAndALateFirstReplyLeaveThePortInStep) {
  const struct {
    const char* peer;
    const char* scheme;
  } schemes[] = {{"raw", "socket"}, {"telnet", "rfc2217"}};
  for (const auto& s : schemes) {
    SCOPED_TRACE(s.scheme);
    Lab lab;
    ASSERT_NO_FATAL_FAILURE(
        NewLab(std::string("peer ") + s.peer + " banner=150 first-late=1500", &lab));
    const int32_t index = OpenPort(Url(s.scheme, lab.ports[0]), 9600, 1);
    ASSERT_GE(index, 0);
    SleepMs(400);
    int32_t value = -1;
    EXPECT_EQ(GetFrequency(index, &value), TAVRIN_TIMEOUT);
    EXPECT_EQ(value, -1);
    for (int32_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      int32_t code = -1;
      EXPECT_EQ(GetText(index, "phase?\r", &code), "phase?\r7\r> ");
      EXPECT_EQ(SetFrequency(index, 200 + k), TAVRIN_OK);
      EXPECT_EQ(GetFrequency(index, &value), TAVRIN_OK);
      EXPECT_EQ(value, 200 + k);
    }
    EXPECT_EQ(Close(index), 0);
    opened_.pop_back();
  }
}

// The rate given to Open reaches the device behind the server, as the device's own termios2
// shows it (stty cannot show rates outside its table), and again after a reconnection.
TEST_F(Network, Rfc2217RateReachesTheDevice) {
  const struct {
    int32_t baud;
    int custom;  // set by number: outside the Bnnn table
  } rates[] = {{19200, 0}, {115200, 0}, {250000, 1}, {12345, 1}};
  for (const auto& r : rates) {
    SCOPED_TRACE(r.baud);
    Lab lab;
    ASSERT_NO_FATAL_FAILURE(NewLab("rfc2217", &lab));
    const int32_t index = OpenPort(Url("rfc2217", lab.ports[0]), r.baud, 2);
    ASSERT_GE(index, 0);
    std::vector<std::string> rate;
    ASSERT_TRUE(lab_.Request("rate " + lab.id, &rate)) << lab_.error();
    EXPECT_EQ(rate, (std::vector<std::string>{std::to_string(r.baud), std::to_string(r.baud),
                                              std::to_string(r.custom)}));
    // A new server opens the device at its own 9600; the reconnection sets the rate again.
    ASSERT_TRUE(lab_.Do("kill-server", lab)) << lab_.error();
    ASSERT_TRUE(lab_.Do("start-server", lab)) << lab_.error();
    int32_t code = -1;
    GetText(index, "freq?\r", &code);
    EXPECT_EQ(code, TAVRIN_EXCHANGE_READ_FAILED) << "the call that meets the loss reports it";
    GetText(index, "freq?\r", &code);
    EXPECT_EQ(code, TAVRIN_EXCHANGE_OK);
    ASSERT_TRUE(lab_.Request("rate " + lab.id, &rate)) << lab_.error();
    EXPECT_EQ(rate[0], std::to_string(r.baud));
    EXPECT_EQ(Close(index), 0);
    opened_.clear();
  }
}

// Raw TCP carries no settings: the device keeps the server's rate.
TEST_F(Network, RawTcpLeavesTheServersRate) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewLab("raw", &lab));
  const int32_t index = OpenPort(Url("socket", lab.ports[0]), 250000);
  ASSERT_GE(index, 0);
  std::vector<std::string> rate;
  ASSERT_TRUE(lab_.Request("rate " + lab.id, &rate)) << lab_.error();
  EXPECT_EQ(rate, (std::vector<std::string>{"9600", "9600", "0"}));
}

// ser2net refuses a client for some milliseconds after the previous one of the same device
// left; Open tries again, so a Close followed by an Open never fails at random.
TEST_F(Network, CloseThenOpenThroughTheDevicesOtherPort) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewLab("both", &lab));
  ASSERT_EQ(lab.ports.size(), 2u);
  const std::string names[] = {Url("socket", lab.ports[0]), Url("rfc2217", lab.ports[1])};
  for (int round = 0; round < 16; ++round) {
    const std::string& name = names[round % 2];
    SCOPED_TRACE(name);
    const int32_t index = Open(name.c_str(), 9600, 2);
    ASSERT_GE(index, 0) << "round " << round;
    char id[TAVRIN_ID_BUFFER_SIZE] = {};
    EXPECT_EQ(GetId(index, id), TAVRIN_OK);
    EXPECT_EQ(Close(index), 0);
  }
}

// What cannot be reached gives -1 within the time-out and leaves nothing open.
TEST_F(Network, UnreachableNamesFailWithinTheTimeOut) {
  Lab raw;
  ASSERT_NO_FATAL_FAILURE(NewLab("raw", &raw));
  Lab closed;
  ASSERT_NO_FATAL_FAILURE(NewLab("raw", &closed));
  ASSERT_TRUE(lab_.Do("kill-server", closed)) << lab_.error();  // its port: nobody listens
  const struct {
    std::string name;
    double minMs;
    double maxMs;
  } cases[] = {
      {Url("socket", closed.ports[0]), 0, 1000},
      {Url("rfc2217", closed.ports[0]), 0, 1000},
      // Nothing listens on ::1 here (or the machine has no IPv6): refused at once either way.
      {Url("socket", closed.ports[0], "[::1]"), 0, 1000},
      // The resolver refuses an empty label without asking a name server.
      {"socket://a..b:2000", 0, 1000},
      {"rfc2217://a..b:2000", 0, 1000},
      // A Telnet client at a raw server never hears the negotiation answered.
      {Url("rfc2217", raw.ports[0]), 950, 2500},
      {"tcp://127.0.0.1:2000", 0, 100},
      {"socket://127.0.0.1", 0, 100},
      {"socket://127.0.0.1:65536", 0, 100},
      {"socket://:2000", 0, 100},
      {"rfc2217://127.0.0.1:2000?bogus", 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double start = NowMs();
    EXPECT_EQ(Open(c.name.c_str(), 9600, 1), TAVRIN_OPEN_FAILED);
    double ms = NowMs() - start;
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.maxMs);
    EXPECT_EQ(IsOpen(c.name.c_str()), 0);
  }
  // Nothing was left in a slot.
  Lab fresh;
  ASSERT_NO_FATAL_FAILURE(NewLab("rfc2217", &fresh));
  EXPECT_EQ(OpenPort(Url("rfc2217", fresh.ports[0])), 0);
}

#ifndef _WIN32
void Ignore(int) {}

// A wait interrupted by signals resumes with the time left, not the whole time-out again.
TEST_F(Network, SignalsDoNotStretchTheTimeOut) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewLab("rfc2217 sim=--silent", &lab));
  const int32_t index = OpenPort(Url("rfc2217", lab.ports[0]), 9600, 1);
  ASSERT_GE(index, 0);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = Ignore;
  sigaction(SIGALRM, &action, nullptr);
  struct itimerval every = {{0, 50000}, {0, 50000}};
  setitimer(ITIMER_REAL, &every, nullptr);
  double start = NowMs();
  int32_t code = -1;
  GetText(index, "freq?\r", &code);
  double ms = NowMs() - start;
  struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_EQ(code, TAVRIN_EXCHANGE_TIMEOUT);
  EXPECT_GE(ms, 950.0);
  EXPECT_LT(ms, 2000.0);
}
#endif

}  // namespace

// The trace goes to a file of this run, set before any call of the library reads the variable.
void TraceToOwnFile() {
#ifdef _WIN32
  char dir[MAX_PATH] = "";
  GetTempPathA(sizeof dir, dir);
  traceFile = std::string(dir) + "tavrin-network-trace-" + std::to_string(_getpid()) + ".txt";
  SetEnvironmentVariableA("TAVRIN_TRACE", traceFile.c_str());
  _putenv(("TAVRIN_TRACE=" + traceFile).c_str());
#else
  const char* dir = getenv("TMPDIR");
  traceFile = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") +
              "/tavrin-network-trace-" + std::to_string(getpid()) + ".txt";
  setenv("TAVRIN_TRACE", traceFile.c_str(), 1);
#endif
}

int main(int argc, char** argv) {
  selfPath = argv[0];
#ifdef _WIN32
  // The child process of AChildProcessKeepsNoConnectionAfterClose: it only lives a while.
  const char* childFlag = "--child-sleep-ms=";
  if (argc == 2 && strncmp(argv[1], childFlag, strlen(childFlag)) == 0) {
    Sleep(static_cast<DWORD>(atoi(argv[1] + strlen(childFlag))));
    return 0;
  }
  char path[MAX_PATH] = "";
  if (GetModuleFileNameA(nullptr, path, sizeof path) > 0) selfPath = path;
#endif
  TraceToOwnFile();
  ::testing::InitGoogleTest(&argc, argv);
  if (!netlab::TakeLabFile(argc, argv, &labFile)) return 2;
  int result = RUN_ALL_TESTS();
  remove(traceFile.c_str());
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    fprintf(stderr, "no test selected\n");
    return 1;
  }
  return result;
}
