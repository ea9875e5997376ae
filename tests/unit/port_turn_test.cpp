// The turns of the calls on one port: first come, first served. The fake platform shows when a
// call has taken its place in the queue, so the order in which the calls asked is known without
// measuring time, and a setter's settle, held as long as the test wants, keeps the port busy
// meanwhile.
#include <future>
#include <string>
#include <vector>

#include "test_support.h"

namespace tavrin::testing {
namespace {

class PortTurns : public FakeSerialTest {};

// Declared after the futures, it lets go of the settle before they wait for their calls.
struct LetGo {
  ~LetGo() { fake::HoldSleeps(false); }
};

// Five calls ask one after another while a setter holds the port, and the setter's thread asks
// again the moment its call ends, as a loop of calls does. Each gets the port in the order it
// asked: the thread that just had it does not take it again before the five (a lock of the
// system's would usually let it, while the first of the five is still waking up).
TEST_F(PortTurns, GoInTheOrderTheyWereAskedFor) {
  int32_t index = OpenDevice("dev");
  fake::Reply("dev", "phase=12\r> ");
  const std::string asked = "12345";
  std::vector<std::future<int32_t>> calls;
  std::future<bool> holder;
  LetGo letGo;
  fake::HoldSleeps(true);
  holder = std::async(std::launch::async, [index] {
    const int32_t set = ::SetPhase(index, 12);
    const int32_t again = ::Write(index, "H", 1);
    return set == TAVRIN_OK && again == 1;
  });
  ASSERT_TRUE(fake::WaitForHeldSleeps(1, 5000)) << "the setter never reached its settle";
  for (size_t i = 0; i < asked.size(); ++i) {
    const char* byte = &asked[i];
    calls.push_back(
        std::async(std::launch::async, [index, byte] { return ::Write(index, byte, 1); }));
    ASSERT_TRUE(fake::WaitForTurnWaits(i + 1, 5000)) << "call " << *byte << " never waited";
  }
  fake::HoldSleeps(false);
  EXPECT_TRUE(holder.get());
  for (auto& call : calls) EXPECT_EQ(call.get(), 1);
  EXPECT_EQ(fake::Written("dev"), "phase=12\r" + asked + "H");
}

}  // namespace
}  // namespace tavrin::testing
