// The Telnet layer of rfc2217:// ports: escaping, COM-PORT-OPTION messages, and a session fed
// what a server sends (ser2net's own opening bytes among them), whole and in pieces.
#include <gtest/gtest.h>

#include <string>

#include "port/telnet.h"

namespace {

using tavrin::telnet::Session;

// Bytes written as a string of hex pairs for readability: "ff fb 2c".
std::string Bytes(const char* hex) {
  std::string out;
  unsigned value = 0;
  int digits = 0;
  for (const char* p = hex; *p != '\0'; ++p) {
    if (*p == ' ') continue;
    value = value * 16 + static_cast<unsigned>(*p <= '9' ? *p - '0' : *p - 'a' + 10);
    if (++digits == 2) {
      out += static_cast<char>(value);
      value = 0;
      digits = 0;
    }
  }
  return out;
}

std::string Escaped(const std::string& data, size_t outSize, size_t* consumed) {
  std::string out(outSize, '\0');
  size_t n = tavrin::telnet::Escape(data.data(), data.size(), &out[0], outSize, consumed);
  out.resize(n);
  return out;
}

TEST(Telnet, EscapeDoublesEveryFFAndNeverSplitsAPair) {
  const struct {
    std::string data;
    size_t room;
    std::string out;
    size_t consumed;
  } cases[] = {
      {"abc", 16, "abc", 3},
      {Bytes("ff"), 16, Bytes("ff ff"), 1},
      {Bytes("61 ff ff 62"), 16, Bytes("61 ff ff ff ff 62"), 4},
      {Bytes("00 0d 0a fe"), 16, Bytes("00 0d 0a fe"), 4},
      // Not enough room for both halves of a 0xFF: it waits for the next call.
      {Bytes("61 ff"), 2, "a", 1},
      {Bytes("ff ff"), 3, Bytes("ff ff"), 1},
      {"", 4, "", 0},
  };
  for (const auto& c : cases) {
    size_t consumed = 99;
    EXPECT_EQ(Escaped(c.data, c.room, &consumed), c.out);
    EXPECT_EQ(consumed, c.consumed);
  }
}

TEST(Telnet, ComPortMessagesEscapeTheirValues) {
  char out[tavrin::telnet::kMaxMessageLength];
  const struct {
    uint32_t rate;
    std::string message;
  } rates[] = {
      {9600, Bytes("ff fa 2c 01 00 00 25 80 ff f0")},
      {0, Bytes("ff fa 2c 01 00 00 00 00 ff f0")},
      {250000, Bytes("ff fa 2c 01 00 03 d0 90 ff f0")},
      // A rate with 0xFF bytes: each is doubled inside the subnegotiation.
      {255, Bytes("ff fa 2c 01 00 00 00 ff ff ff f0")},
      {0xFFFFFFFFu, Bytes("ff fa 2c 01 ff ff ff ff ff ff ff ff ff f0")},
  };
  for (const auto& r : rates) {
    SCOPED_TRACE(r.rate);
    size_t n = tavrin::telnet::SetBaudRate(r.rate, out);
    ASSERT_LE(n, sizeof out);
    EXPECT_EQ(std::string(out, n), r.message);
  }
  EXPECT_EQ(std::string(out, tavrin::telnet::SetDataSize(8, out)), Bytes("ff fa 2c 02 08 ff f0"));
  EXPECT_EQ(std::string(out, tavrin::telnet::PurgeData(3, out)), Bytes("ff fa 2c 0c 03 ff f0"));
}

// Feeds text to the session in pieces of `piece` bytes; returns the data it let through.
std::string Feed(Session* s, const std::string& text, size_t piece) {
  std::string data;
  for (size_t at = 0; at < text.size(); at += piece) {
    std::string chunk = text.substr(at, piece);
    size_t n = s->Decode(&chunk[0], chunk.size());
    data += chunk.substr(0, n);
  }
  return data;
}

std::string TakeOutgoing(Session* s) {
  std::string out(s->Outgoing(), s->OutgoingLength());
  s->TakeOutgoing(out.size());
  return out;
}

TEST(Telnet, SessionAsksForItsOptionsFirst) {
  Session s;
  s.Start();
  // WILL BINARY, WILL SUPPRESS-GO-AHEAD, WILL COM-PORT-OPTION, DO BINARY, DO SUPPRESS-GO-AHEAD.
  EXPECT_EQ(TakeOutgoing(&s), Bytes("ff fb 00 ff fb 03 ff fb 2c ff fd 00 ff fd 03"));
  EXPECT_FALSE(s.ComPortAccepted());
}

// What ser2net sends on connect, then its answers, with data between them; in every piece
// size the data comes through whole and the commands are taken out.
TEST(Telnet, Ser2netsNegotiationInAnyPieces) {
  const std::string stream =
      Bytes("ff fb 03 ff fd 03 ff fb 01 ff fe 01 ff fd 00 ff fb 00 ff fd 2c") + "ab" +
      Bytes("ff fa 2c 6b 00 ff f0") +                         // NOTIFY-MODEMSTATE
      Bytes("ff fa 2c 65 00 01 c2 00 ff f0") + "c" +          // SET-BAUDRATE answered: 115200
      Bytes("ff ff") + "d" + Bytes("ff fa 2c 66 08 ff f0") +  // IAC IAC is one 0xFF of data
      Bytes("ff fa 2c 65 00 00 00 ff ff ff f0") +             // a rate whose 0xFF is doubled
      Bytes("ff f1") + "e" + Bytes("ff fa 2c 70 03 ff f0");   // NOP; PURGE-DATA answered
  for (size_t piece : {stream.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
    SCOPED_TRACE(piece);
    Session s;
    s.Start();
    TakeOutgoing(&s);
    EXPECT_EQ(Feed(&s, stream, piece), "abc" + Bytes("ff") + "de");
    EXPECT_TRUE(s.ComPortAccepted());
    EXPECT_FALSE(s.ComPortRefused());
    EXPECT_EQ(s.Answers(tavrin::telnet::kSetBaudRate), 2u);
    EXPECT_EQ(s.AnsweredBaudRate(), 255u);
    EXPECT_EQ(s.Answers(tavrin::telnet::kSetDataSize), 1u);
    EXPECT_EQ(s.Answers(tavrin::telnet::kNotifyModemState), 1u);
    EXPECT_EQ(s.Answers(tavrin::telnet::kPurgeData), 1u);
    // ECHO is declined; what was asked for is not answered again; nothing else is owed.
    EXPECT_EQ(TakeOutgoing(&s), Bytes("ff fe 01"));
  }
}

// A server that does not send binary sends a bare CR as CR NUL: the NUL is no data, in any
// pieces; once the server sends binary, a NUL after a CR is data like any other.
TEST(Telnet, CrNulIsACrUnlessTheServerSendsBinary) {
  using namespace std::string_literals;
  // Each CR with its NUL, a NUL of data after another byte, a CR cut from its NUL at the end.
  const std::string text =
      "freq?\r\0"
      "100\r\0"
      "> a\0b\r\r\0"s;
  const std::string lines = "freq?\r100\r> a\0b\r\r"s;
  for (size_t piece : {text.size(), size_t{1}, size_t{2}, size_t{5}}) {
    SCOPED_TRACE(piece);
    Session refused;
    refused.Start();
    EXPECT_EQ(Feed(&refused, Bytes("ff fc 00"), 1), "");  // WONT BINARY
    EXPECT_EQ(Feed(&refused, text, piece), lines);
    Session binary;
    binary.Start();
    EXPECT_EQ(Feed(&binary, Bytes("ff fb 00") + text, piece), text);  // WILL BINARY
  }
}

TEST(Telnet, OptionAnswersChangeStateOnlyOnce) {
  const struct {
    const char* what;
    std::string in;
    std::string answers;
  } cases[] = {
      {"unknown WILL declined", Bytes("ff fb 18"), Bytes("ff fe 18")},
      {"unknown DO declined", Bytes("ff fd 18"), Bytes("ff fc 18")},
      {"a refusal of a refused option is not answered", Bytes("ff fc 18 ff fe 18"), ""},
      {"repeated offers after agreement", Bytes("ff fb 00 ff fb 00 ff fd 00 ff fd 00"), ""},
      {"a WONT of what was agreed is acknowledged once", Bytes("ff fb 03 ff fc 03 ff fc 03"),
       Bytes("ff fe 03")},
      {"agreed again after a WONT", Bytes("ff fb 03 ff fc 03 ff fb 03"),
       Bytes("ff fe 03 ff fd 03")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    s.Start();
    TakeOutgoing(&s);
    EXPECT_EQ(Feed(&s, c.in, c.in.size()), "");
    EXPECT_EQ(TakeOutgoing(&s), c.answers);
  }
}

TEST(Telnet, RefusedComPortOptionIsSeen) {
  Session s;
  s.Start();
  TakeOutgoing(&s);
  Feed(&s, Bytes("ff fe 2c"), 3);
  EXPECT_TRUE(s.ComPortRefused());
  EXPECT_FALSE(s.ComPortAccepted());
  EXPECT_EQ(TakeOutgoing(&s), "");
}

TEST(Telnet, MalformedSubnegotiationsCostNoData) {
  const struct {
    const char* what;
    std::string in;
    std::string data;
    uint32_t baudAnswers;
  } cases[] = {
      // IAC then a command inside a subnegotiation ends it: the command is a command.
      {"ended by IAC WILL", Bytes("ff fa 2c 65 00 ff fb 00") + "x", "x", 0},
      {"too long to be an answer",
       Bytes("ff fa 2c 65") + std::string(40, 'z') + Bytes("ff f0") + "y", "y", 0},
      {"short baud answer", Bytes("ff fa 2c 65 00 01 ff f0") + "w", "w", 0},
      {"another option's", Bytes("ff fa 18 65 00 00 25 80 ff f0") + "v", "v", 0},
      {"an answer code out of range", Bytes("ff fa 2c 7f 00 ff f0") + "u", "u", 0},
      {"a client command from the server", Bytes("ff fa 2c 01 00 00 25 80 ff f0") + "t", "t", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    s.Start();
    EXPECT_EQ(Feed(&s, c.in, 1), c.data);
    EXPECT_EQ(s.Answers(tavrin::telnet::kSetBaudRate), c.baudAnswers);
  }
}

}  // namespace
