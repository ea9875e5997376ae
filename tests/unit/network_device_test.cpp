// Network ports through the public header against a scripted server (fake_link.cpp): what the
// library sends to an RFC 2217 server and when, how it takes a server's refusals, and that
// escaping survives writes cut short.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "TavrinCommandLib.h"
#include "fake_link.h"
#include "port/device_kinds.h"

namespace tavrin::device {
// No serial devices in this program.
Handle OpenSerial(const char*, Failure*) {
  return kNoHandle;
}
bool SameSerialDevice(const char*, const char*) {
  return false;
}
bool IsSessionTerminalName(const char*) {
  return false;
}
}  // namespace tavrin::device

namespace {

using fakenet::Connection;
using fakenet::Script;
using tavrin::device::Failure;
using tavrin::device::FailureKind;
using tavrin::device::Handle;

// A string literal whole, zero bytes included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

const std::string kIac = "\xff";
// What ser2net offers when a client connects.
const std::string kOffers = Bytes(
    "\xff\xfb\x03\xff\xfd\x03\xff\xfb\x01\xff\xfe\x01"
    "\xff\xfd\x00\xff\xfb\x00\xff\xfd\x2c");

std::string Sb(uint8_t command, const std::string& value) {
  std::string escaped;
  for (char c : value) escaped += c == '\xff' ? kIac + kIac : std::string(1, c);
  return "\xff\xfa\x2c" + std::string(1, static_cast<char>(command)) + escaped + "\xff\xf0";
}

// The client's stream taken apart as an RFC 2217 server sees it: the line's data, and each
// COM-PORT-OPTION subnegotiation as command and value.
struct Parsed {
  std::string data;
  std::vector<std::pair<int, std::string>> commands;
};

Parsed Parse(const std::string& stream) {
  Parsed p;
  for (size_t i = 0; i < stream.size();) {
    if (stream[i] != '\xff') {
      p.data += stream[i++];
      continue;
    }
    unsigned char verb = static_cast<unsigned char>(stream[i + 1]);
    if (verb == 0xff) {
      p.data += '\xff';
      i += 2;
    } else if (verb == 0xfa) {
      std::string value;
      size_t j = i + 4;
      for (; !(stream[j] == '\xff' && stream[j + 1] == '\xf0'); ++j) {
        value += stream[j];
        if (stream[j] == '\xff') ++j;
      }
      p.commands.push_back({static_cast<unsigned char>(stream[i + 3]), value});
      i = j + 2;
    } else {
      i += 3;
    }
  }
  return p;
}

// An RFC 2217 server as ser2net is one: it offers its options on connect, answers every
// COM-PORT-OPTION command but SET-CONTROL, and an instrument behind it answers each line.
Script Rfc2217Server(bool answers = true) {
  Script s;
  s.onConnect = [](Connection& c) { c.toClient += kOffers; };
  s.onSend = [answers](Connection& c, const std::string&) {
    Parsed p = Parse(c.sent);
    for (; c.commandsAnswered < p.commands.size(); ++c.commandsAnswered) {
      auto [command, value] = p.commands[c.commandsAnswered];
      if (answers && command != 5) c.toClient += Sb(static_cast<uint8_t>(command + 100), value);
    }
    std::vector<std::string> lines;
    for (size_t begin = 0, end; (end = p.data.find('\r', begin)) != std::string::npos;
         begin = end + 1) {
      lines.push_back(p.data.substr(begin, end - begin + 1));
    }
    for (; c.linesAnswered < lines.size(); ++c.linesAnswered) {
      c.toClient += lines[c.linesAnswered] + "ok\r> ";
    }
  };
  return s;
}

Script RawServer() {
  Script s;
  s.onSend = [](Connection& c, const std::string& piece) {
    if (piece.find('\r') != std::string::npos) c.toClient += piece + "ok\r> ";
  };
  return s;
}

class NetworkDevice : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int32_t i = 0; i < TAVRIN_MAX_PORTS; ++i) Close(i);
  }
  static double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  }
};

TEST_F(NetworkDevice, Rfc2217OpenAsksTheRateThenSetsTheLine) {
  fakenet::Reset(Rfc2217Server());
  int32_t index = Open("rfc2217://lab:7000", 250000, 1);
  ASSERT_GE(index, 0);
  ASSERT_EQ(fakenet::Connections().size(), 1u);
  const std::string& sent = fakenet::Connections()[0].sent;
  // The options first, each a request: WILL/DO BINARY, SUPPRESS-GO-AHEAD, WILL COM-PORT-OPTION.
  EXPECT_EQ(sent.substr(0, 15),
            Bytes("\xff\xfb\x00\xff\xfb\x03\xff\xfb\x2c\xff\xfd\x00\xff\xfd\x03"));
  Parsed p = Parse(sent);
  // A request for the rate, whose answer shows the server opened the device; then the line.
  const std::vector<std::pair<int, std::string>> expected = {
      {1, std::string(4, '\0')}, {1, std::string("\x00\x03\xd0\x90", 4)}, {2, "\x08"}};
  EXPECT_EQ(p.commands, expected) << "SET-CONTROL is never sent: ser2net does not answer it";
  EXPECT_EQ(p.data, "");

  char reply[TAVRIN_REPLY_BUFFER_SIZE];
  EXPECT_EQ(Get(index, "id?\r", reply), TAVRIN_EXCHANGE_OK);
  EXPECT_STREQ(reply, "id?\rok\r> ");
}

TEST_F(NetworkDevice, Rfc2217OpenNeedsTheServersAnswers) {
  const struct {
    const char* what;
    Script script;
    double minMs;
    double maxMs;
  } cases[] = {
      {"no answers", Rfc2217Server(false), 950, 2500},
      {"COM-PORT-OPTION refused",
       [] {
         Script s;
         s.onConnect = [](Connection& c) { c.toClient += "\xff\xfe\x2c"; };
         return s;
       }(),
       0, 500},
      {"no Telnet at all", RawServer(), 950, 2500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakenet::Reset(c.script);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Open("rfc2217://lab:7000", 9600, 1), TAVRIN_OPEN_FAILED);
    EXPECT_GE(MsSince(start), c.minMs);
    EXPECT_LT(MsSince(start), c.maxMs);
    EXPECT_EQ(fakenet::ConnectAttempts(), 1);
  }
}

// The caller's Purge reaches the server's queues; the one before every exchange does not, and
// no Purge waits for the server's answer.
TEST_F(NetworkDevice, PurgeDataOnlyForTheCallersPurge) {
  Script server = Rfc2217Server();
  auto answer = server.onSend;
  server.onSend = [answer](Connection& c, const std::string& piece) {
    if (piece.find("\xff\xfa\x2c\x0c") == std::string::npos) answer(c, piece);  // never answered
  };
  fakenet::Reset(server);
  int32_t index = Open("rfc2217://lab:7000", 9600, 1);
  ASSERT_GE(index, 0);
  char reply[TAVRIN_REPLY_BUFFER_SIZE];
  ASSERT_EQ(Get(index, "freq?\r", reply), TAVRIN_EXCHANGE_OK);
  ASSERT_EQ(SetFrequency(index, 5), TAVRIN_OK);
  const auto purges = [] {
    std::vector<std::string> values;
    for (const auto& [command, value] : Parse(fakenet::Connections()[0].sent).commands) {
      if (command == 12) values.push_back(value);
    }
    return values;
  };
  EXPECT_EQ(purges(), std::vector<std::string>{}) << "an exchange sent PURGE-DATA";
  const struct {
    int32_t flags;
    const char* value;  // nullptr: nothing is sent
  } cases[] = {{TAVRIN_PURGE_INPUT, "\x01"},
               {TAVRIN_PURGE_OUTPUT, "\x02"},
               {TAVRIN_PURGE_INPUT | TAVRIN_PURGE_OUTPUT, "\x03"},
               {0, nullptr},
               {8, nullptr},
               {-1, "\x03"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    size_t before = purges().size();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Purge(index, c.flags), 0);
    EXPECT_LT(MsSince(start), 50.0);
    auto now = purges();
    ASSERT_EQ(now.size(), before + (c.value != nullptr ? 1 : 0));
    if (c.value != nullptr) {
      EXPECT_EQ(now.back(), c.value);
    }
  }
  EXPECT_EQ(Get(index, "freq?\r", reply), TAVRIN_EXCHANGE_OK);
  EXPECT_STREQ(reply, "freq?\rok\r> ");
}

TEST_F(NetworkDevice, RawPurgeSendsNothing) {
  fakenet::Reset(RawServer());
  int32_t index = Open("socket://lab:7000", 9600, 1);
  ASSERT_GE(index, 0);
  EXPECT_EQ(Purge(index, TAVRIN_PURGE_INPUT | TAVRIN_PURGE_OUTPUT), 0);
  EXPECT_EQ(fakenet::Connections()[0].sent, "");
}

// A server that cannot serve says so on the stream and ends it. Refusals for a port or device
// in use (and those without a word) are tried again for a while; others end Open at once.
// Their text is never data.
TEST_F(NetworkDevice, RefusalsOnTheStream) {
  const struct {
    const char* what;
    const char* text;
    int refusals;  // connections refused before one is served (-1: all)
    int32_t result;
    int minAttempts;
    int maxAttempts;
    double maxMs;
  } cases[] = {
      {"device busy a moment", "Port's device already in use\r\n", 2, 0, 3, 3, 500},
      {"port busy a moment", "Port already in use\r\n", 3, 0, 4, 4, 500},
      {"closed without a word", "", 2, 0, 3, 3, 500},
      {"port busy for good", "Port already in use\r\n", -1, TAVRIN_OPEN_FAILED, 3, 200, 1000},
      {"device missing", "Device open failure: Value or file not found\r\n", -1, TAVRIN_OPEN_FAILED,
       1, 1, 300},
      {"another server's words", "Sorry, no.\r\n", -1, TAVRIN_OPEN_FAILED, 1, 1, 300},
  };
  for (const char* scheme : {"socket", "rfc2217"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(scheme) + ": " + c.what);
      bool telnet = std::string(scheme) == "rfc2217";
      Script server = telnet ? Rfc2217Server() : RawServer();
      auto serve = server.onConnect;
      const int refusals = c.refusals;
      const std::string text = c.text;
      server.onConnect = [=](Connection& conn) {
        if (refusals < 0 || conn.number <= refusals) {
          if (telnet) conn.toClient += kOffers;
          conn.toClient += text;
          conn.closed = true;
        } else if (serve) {
          serve(conn);
        }
      };
      fakenet::Reset(server);
      auto start = std::chrono::steady_clock::now();
      int32_t index = Open((std::string(scheme) + "://lab:7000").c_str(), 9600, 3);
      double ms = MsSince(start);
      EXPECT_EQ(index < 0 ? index : 0, c.result);
      EXPECT_GE(fakenet::ConnectAttempts(), c.minAttempts);
      EXPECT_LE(fakenet::ConnectAttempts(), c.maxAttempts);
      EXPECT_LT(ms, c.maxMs + (telnet ? 0 : 60.0 * fakenet::ConnectAttempts()));
      if (index >= 0) {
        char buffer[256];
        EXPECT_EQ(Read(index, buffer, sizeof buffer), 0) << "a refusal's text came through";
        EXPECT_EQ(Close(index), 0);
      }
    }
  }
}

TEST_F(NetworkDevice, NoServerAndNoNameFailAtOnce) {
  Script none;
  none.noServer = 1000;
  fakenet::Reset(none);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Open("socket://lab:7000", 9600, 3), TAVRIN_OPEN_FAILED);
  EXPECT_EQ(Open("rfc2217://unresolvable:7000", 9600, 3), TAVRIN_OPEN_FAILED);
  EXPECT_LT(MsSince(start), 200.0);
  EXPECT_EQ(fakenet::ConnectAttempts(), 1) << "a name that does not resolve connects nowhere";
}

// Data the server sends before the first call (a banner, the instrument's output) is the
// line's, whether it comes during a raw Open's watch or during the Telnet negotiation.
TEST_F(NetworkDevice, WhatTheServerSentFirstIsData) {
  for (const char* scheme : {"socket", "rfc2217"}) {
    SCOPED_TRACE(scheme);
    bool telnet = std::string(scheme) == "rfc2217";
    Script server = telnet ? Rfc2217Server() : RawServer();
    server.onConnect = [telnet](Connection& c) {
      c.toClient += (telnet ? kOffers : "") + "Welcome\xff" + (telnet ? kIac : "") + "!\r\n";
    };
    fakenet::Reset(server);
    int32_t index = Open((std::string(scheme) + "://lab:7000").c_str(), 9600, 1);
    ASSERT_GE(index, 0);
    char buffer[64];
    int32_t got = Read(index, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "Welcome\xff!\r\n");
    EXPECT_EQ(Close(index), 0);
  }
}

// 0xFF goes out doubled; a write cut short never leaves half a pair behind for good: the
// owed half leaves before anything else.
TEST_F(NetworkDevice, WritesCutShortKeepTheStreamWhole) {
  Script server = Rfc2217Server();
  fakenet::Reset(server);
  int32_t index = Open("rfc2217://lab:7000", 9600, 1);
  ASSERT_GE(index, 0);
  fakenet::CurrentScript().sendLimit = 1;
  EXPECT_EQ(Write(index, "\xff\x01\xff", 3), 3);
  auto dataSent = [] { return Parse(fakenet::Connections()[0].sent).data; };
  EXPECT_EQ(dataSent(), "\xff\x01\xff");
  EXPECT_EQ(fakenet::Connections()[0].sent.substr(fakenet::Connections()[0].sent.size() - 5),
            "\xff\xff\x01\xff\xff");

  // One byte leaves, then the server takes no more: the write is short, half a pair out.
  auto& script = fakenet::CurrentScript();
  script.sendLimit = 1;
  script.onSend = [&script](Connection&, const std::string&) { script.sendStuck = true; };
  EXPECT_EQ(Write(index, "\xff\x02", 2), TAVRIN_WRITE_SHORT);
  script.sendStuck = false;
  script.sendLimit = static_cast<size_t>(-1);
  script.onSend = nullptr;
  EXPECT_EQ(Write(index, "z", 1), 1);
  const std::string& sent = fakenet::Connections()[0].sent;
  EXPECT_EQ(sent.substr(sent.size() - 3),
            "\xff\xff"
            "z")
      << "the owed half went first";
  EXPECT_EQ(dataSent(), "\xff\x01\xff\xffz");
}

// Why a network open failed, for each way it can: the kind, and the system's (here the fake
// link's) code where there is one. Through the device layer, which says it; the port table
// gives -1 for all of them.
TEST_F(NetworkDevice, EveryFailedOpenSaysWhy) {
  auto refusing = [](const char* text) {
    Script s = Rfc2217Server();
    s.onConnect = [text](Connection& c) {
      c.toClient += kOffers + std::string(text);
      c.closed = true;
    };
    return s;
  };
  Script noServer;
  noServer.noServer = 1000;
  Script hangs;
  hangs.connectHangs = true;
  Script noResources;
  noResources.noResources = true;
  Script comPortRefused;
  comPortRefused.onConnect = [](Connection& c) { c.toClient += "\xff\xfe\x2c"; };
  const struct {
    const char* what;
    const char* name;
    Script script;
    FailureKind kind;
    int32_t code;
  } cases[] = {
      {"malformed", "socket://lab", RawServer(), FailureKind::kBadName, 0},
      {"another scheme", "tcp://lab:7000", RawServer(), FailureKind::kBadName, 0},
      {"unknown option", "socket://lab:7000?bogus", RawServer(), FailureKind::kBadOption, 0},
      {"no such host", "socket://unresolvable:7000", RawServer(), FailureKind::kNoSuchHost,
       fakenet::kUnresolvable},
      {"nobody listens", "rfc2217://lab:7000", noServer, FailureKind::kRefused,
       fakenet::kRefusedCode},
      {"connect times out", "socket://lab:7000", hangs, FailureKind::kTimedOut, 0},
      {"no answer to the rate", "rfc2217://lab:7000", Rfc2217Server(false), FailureKind::kTimedOut,
       0},
      {"in use", "rfc2217://lab:7000", refusing("Port already in use\r\n"), FailureKind::kInUse, 0},
      {"device missing", "rfc2217://lab:7000",
       refusing("Device open failure: Value or file not found\r\n"), FailureKind::kServerRefused,
       0},
      {"closed without a word", "rfc2217://lab:7000", refusing(""), FailureKind::kServerRefused, 0},
      {"COM-PORT-OPTION refused", "rfc2217://lab:7000", comPortRefused, FailureKind::kServerRefused,
       0},
      {"no resources", "socket://lab:7000", noResources, FailureKind::kNoMemory, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakenet::Reset(c.script);
    Failure failure{FailureKind::kOther, -1};
    Handle opening{};
    EXPECT_FALSE(tavrin::device::Open(c.name, 200, &failure, &opening).IsOpen());
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.systemCode, c.code);
    EXPECT_FALSE(opening.IsOpen()) << "the record of a failed open still names a device";
  }
}

// An RFC 2217 server that opens the device but does not confirm the line settings: it answers
// no setting, or ends the connection at the rate. The configuration fails and says why, and
// through the port table Open fails with nothing left open.
TEST_F(NetworkDevice, LineSettingsUnconfirmedFailTheOpen) {
  auto answersOnly = [](bool rateQuery, bool closesAtRate) {
    Script s = Rfc2217Server(false);
    s.onSend = [=](Connection& c, const std::string&) {
      Parsed p = Parse(c.sent);
      for (; c.commandsAnswered < p.commands.size(); ++c.commandsAnswered) {
        auto [command, value] = p.commands[c.commandsAnswered];
        if (command != 1) continue;
        if (value == std::string(4, '\0') && rateQuery) {
          c.toClient += Sb(101, std::string("\x00\x00\x25\x80", 4));
        } else if (value != std::string(4, '\0') && closesAtRate) {
          c.closed = true;
        }
      }
    };
    return s;
  };
  const struct {
    const char* what;
    Script script;
    FailureKind kind;
  } cases[] = {{"no setting answered", answersOnly(true, false), FailureKind::kTimedOut},
               {"closes at the rate", answersOnly(true, true), FailureKind::kServerRefused}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakenet::Reset(c.script);
    Handle handle = tavrin::device::Open("rfc2217://lab:7000", 300, nullptr, nullptr);
    ASSERT_TRUE(handle.IsOpen()) << "the server answered the request for the rate";
    Failure failure;
    EXPECT_FALSE(tavrin::device::ConfigureLine(handle, 19200, &failure));
    EXPECT_EQ(failure.kind, c.kind);
    tavrin::device::Close(handle);

    fakenet::Reset(c.script);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Open("rfc2217://lab:7000", 19200, 1), TAVRIN_OPEN_FAILED);
    EXPECT_LT(MsSince(start), 2500.0);
    EXPECT_EQ(IsOpen("rfc2217://lab:7000"), 0);
    EXPECT_EQ(fakenet::ConnectAttempts(), 1);
  }
}

// A loss that a call which cannot report it met (the caller's Purge) is reported by the next
// call that may wait, without reconnecting; the call after it reconnects. A loss that a
// failing call reported is not reported twice.
TEST_F(NetworkDevice, NoLossIsAbsorbed) {
  fakenet::Reset(Rfc2217Server());
  int32_t index = Open("rfc2217://lab:7000", 9600, 1);
  ASSERT_GE(index, 0);
  char reply[TAVRIN_REPLY_BUFFER_SIZE];
  char buffer[16];
  const struct {
    const char* what;
    std::function<int32_t()> call;
    int32_t lost;
  } nextCalls[] = {
      {"Get", [&] { return Get(index, "id?\r", reply); }, TAVRIN_EXCHANGE_READ_FAILED},
      {"Write", [&] { return Write(index, "id?\r", 4); }, TAVRIN_WRITE_FAILED},
      {"waiting Read", [&] { return Read(index, buffer, -16); }, TAVRIN_READ_FAILED},
      {"Read", [&] { return Read(index, buffer, 16); }, TAVRIN_READ_FAILED},
  };
  for (const auto& next : nextCalls) {
    SCOPED_TRACE(next.what);
    fakenet::Connections().back().closed = true;
    EXPECT_EQ(Purge(index, TAVRIN_PURGE_INPUT), 0);  // PURGE-DATA meets the end
    const int attempts = fakenet::ConnectAttempts();
    EXPECT_EQ(next.call(), next.lost);
    EXPECT_EQ(fakenet::ConnectAttempts(), attempts) << "the failing call reconnected";
    EXPECT_EQ(Get(index, "id?\r", reply), TAVRIN_EXCHANGE_OK) << "the loss was reported twice";
    EXPECT_EQ(fakenet::ConnectAttempts(), attempts + 1);
  }
}

// A lost connection comes back with the line settings it had, not with a request for them.
TEST_F(NetworkDevice, ReconnectionSetsTheLineAgain) {
  Script server = Rfc2217Server();
  fakenet::Reset(server);
  int32_t index = Open("rfc2217://lab:7000", 57600, 1);
  ASSERT_GE(index, 0);
  fakenet::Connections()[0].closed = true;
  char reply[TAVRIN_REPLY_BUFFER_SIZE];
  EXPECT_EQ(Get(index, "id?\r", reply), TAVRIN_EXCHANGE_READ_FAILED);
  EXPECT_EQ(fakenet::ConnectAttempts(), 1) << "the call that met the loss reports it";
  EXPECT_EQ(Get(index, "id?\r", reply), TAVRIN_EXCHANGE_OK);
  EXPECT_STREQ(reply, "id?\rok\r> ");
  ASSERT_EQ(fakenet::Connections().size(), 2u);
  Parsed p = Parse(fakenet::Connections()[1].sent);
  const std::vector<std::pair<int, std::string>> expected = {
      {1, std::string("\x00\x00\xe1\x00", 4)}, {2, "\x08"}};
  EXPECT_EQ(p.commands, expected);
  EXPECT_EQ(p.data, "id?\r");
}

// While the server refuses the reconnection (the instrument behind it is still gone), the calls
// that may wait try within their bound and report the loss; what the server said is not data
// for the calls that never wait.
TEST_F(NetworkDevice, RefusedReconnectionLeavesNoData) {
  for (const char* scheme : {"socket", "rfc2217"}) {
    SCOPED_TRACE(scheme);
    bool telnet = std::string(scheme) == "rfc2217";
    Script server = telnet ? Rfc2217Server() : RawServer();
    auto serve = server.onConnect;
    server.onConnect = [=](Connection& c) {
      if (c.number == 1) {
        if (serve) serve(c);
        return;
      }
      if (telnet) c.toClient += kOffers;
      c.toClient += "Device open failure: Value or file not found\r\n";
      c.closed = true;
    };
    fakenet::Reset(server);
    int32_t index = Open((std::string(scheme) + "://lab:7000").c_str(), 9600, 1);
    ASSERT_GE(index, 0);
    fakenet::Connections()[0].closed = true;
    int32_t value = 0, reason = -1;
    EXPECT_EQ(GetFrequency(index, &value), TAVRIN_READ_ERROR);
    EXPECT_EQ(GetReason(index, &reason, nullptr, nullptr), 0);
    EXPECT_EQ(reason, TAVRIN_REASON_LOST);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GetFrequency(index, &value), TAVRIN_READ_ERROR);
    EXPECT_GE(MsSince(start), 950.0) << "tried for the time-out";
    EXPECT_GT(fakenet::ConnectAttempts(), 3);
    // GetReason says why it could not connect again, once: the next failure is a loss again.
    char words[TAVRIN_WORDS_BUFFER_SIZE];
    EXPECT_EQ(GetReason(index, &reason, nullptr, words), 0);
    EXPECT_EQ(reason, TAVRIN_REASON_SERVER_REFUSED) << words;
    char buffer[64];
    EXPECT_EQ(Read(index, buffer, sizeof buffer), TAVRIN_READ_FAILED);
    EXPECT_EQ(GetReason(index, &reason, nullptr, nullptr), 0);
    EXPECT_EQ(reason, TAVRIN_REASON_LOST);
    EXPECT_EQ(Close(index), 0);
  }
}

// A banner that comes late, after the exchange's purge (a slow server, a reconnection), is
// text before the command's echo: once the port has shown that it echoes, it stays out of the
// reply. (Not id?, whose reply would have the reconnection ask id? first.)
TEST_F(NetworkDevice, LateBannerStaysOutOfTheReply) {
  Script server = RawServer();
  auto answer = server.onSend;
  server.onSend = [answer](Connection& c, const std::string& piece) {
    if (c.sent.size() == piece.size()) c.toClient += "Welcome to the lab\r\n";
    answer(c, piece);
  };
  fakenet::Reset(server);
  int32_t index = Open("socket://lab:7000", 9600, 1);
  ASSERT_GE(index, 0);
  char reply[TAVRIN_REPLY_BUFFER_SIZE];
  ASSERT_EQ(Get(index, "ver?\r", reply), TAVRIN_EXCHANGE_OK);  // the banner, then the reply
  ASSERT_EQ(Get(index, "ver?\r", reply), TAVRIN_EXCHANGE_OK);
  EXPECT_STREQ(reply, "ver?\rok\r> ") << "this one begins with its echo";
  fakenet::Connections()[0].closed = true;
  EXPECT_EQ(Get(index, "ver?\r", reply), TAVRIN_EXCHANGE_READ_FAILED);
  EXPECT_EQ(Get(index, "ver?\r", reply), TAVRIN_EXCHANGE_OK);
  ASSERT_EQ(fakenet::Connections().size(), 2u);
  EXPECT_EQ(fakenet::Connections()[1].sent, "ver?\r");
  EXPECT_STREQ(reply, "ver?\rok\r> ") << "the late banner came through";
}

}  // namespace
