// Every reply belongs to its command, on the DLL's real comm calls under Wine.
// Options: --late-port=COM3 (a sim started with --late-every 2:1500: every second reply comes
// 1.5 s late, after a 1 s exchange has given up), --no-echo-port=COM4 (--no-echo),
// --byte-port=COM2 (--split 1000:1: a byte at a time).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TavrinCommandLib.h"
#include "harness.h"

using wine_test::RequiredOption;

namespace {

class Port {
 public:
  explicit Port(const std::string& option)
      : index_(Open(RequiredOption(option).c_str(), 9600, 1)) {}
  ~Port() {
    if (index_ >= 0) Close(index_);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  int32_t index() const { return index_; }
  int32_t Get(const char* command, std::string* text) {
    std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
    int32_t code = ::Get(index_, command, reply.data());
    *text = reply.data();
    return code;
  }

 private:
  int32_t index_;
};

// The instrument's lines alternate: on time, late. Each late reply arrives during the exchange
// after it, which must still get its own reply.
TEST(Framing, LateRepliesAreNotTakenForTheNextCommands) {
  Port port("late-port");
  ASSERT_GE(port.index(), 0);
  std::string text;
  // 1: on time; the port has shown its echo.
  ASSERT_EQ(port.Get("id?\r", &text), TAVRIN_EXCHANGE_OK);
  // 2 late, 3 on time.
  EXPECT_EQ(port.Get("freq?\r", &text), TAVRIN_EXCHANGE_TIMEOUT);
  EXPECT_EQ(port.Get("phase?\r", &text), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(text, "phase?\r0\r> ");
  // 4 late, 5: a typed getter.
  EXPECT_EQ(port.Get("freq?\r", &text), TAVRIN_EXCHANGE_TIMEOUT);
  int32_t value = -1;
  EXPECT_EQ(GetPhase(port.index(), &value), TAVRIN_OK);
  EXPECT_EQ(value, 0);
  // 6 late (an unknown command), 7: a typed setter.
  EXPECT_EQ(port.Get("bogus?\r", &text), TAVRIN_EXCHANGE_TIMEOUT);
  EXPECT_EQ(SetFrequency(port.index(), 5), TAVRIN_OK);
  // 8 late, 9: Set.
  EXPECT_EQ(port.Get("id?\r", &text), TAVRIN_EXCHANGE_TIMEOUT);
  EXPECT_EQ(Set(port.index(), "phase=3\r"), TAVRIN_EXCHANGE_OK);
  // 10 late, 11: the settings took.
  EXPECT_EQ(port.Get("id?\r", &text), TAVRIN_EXCHANGE_TIMEOUT);
  EXPECT_EQ(port.Get("freq?\r", &text), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(text, "freq?\r5\r> ");
  EXPECT_EQ(port.Get("id?\r", &text), TAVRIN_EXCHANGE_TIMEOUT);
  EXPECT_EQ(port.Get("phase?\r", &text), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(text, "phase?\r3\r> ");
  EXPECT_EQ(Restore(port.index()), TAVRIN_TIMEOUT);
  EXPECT_EQ(port.Get("id?\r", &text), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(text, "id?\rTavrin Virtual Chopper 1.0\r> ");
}

TEST(Framing, TheBlankAfterAPromptDoesNotStartTheNextReply) {
  Port port("byte-port");
  ASSERT_GE(port.index(), 0);
  for (const char* word : {"freq", "phase", "id", "freq"}) {
    SCOPED_TRACE(word);
    std::string command = std::string(word) + "?\r";
    std::string text;
    EXPECT_EQ(port.Get(command.c_str(), &text), TAVRIN_EXCHANGE_OK);
    EXPECT_EQ(text.rfind(std::string(word) + "?\r", 0), 0u) << text;
  }
}

TEST(Framing, AnInstrumentWithoutEchoIsServedAsBefore) {
  Port port("no-echo-port");
  ASSERT_GE(port.index(), 0);
  for (int round = 0; round < 2; ++round) {
    std::string text;
    EXPECT_EQ(port.Get("freq?\r", &text), TAVRIN_EXCHANGE_OK);
    EXPECT_EQ(text, "100\r> ");
  }
}

}  // namespace
