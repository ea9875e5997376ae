// Bad input to every exported function: each gives its documented code and nothing breaks.
#include <dirent.h>

#include <climits>
#include <functional>
#include <vector>

#include "settings_table.h"
#include "test_support.h"

namespace tavrin::testing {
namespace {

// One call with the result it must give. When noDeviceCall is true, the call must be refused
// before it reaches the device; false only skips that check and does not demand a device call.
struct BadCase {
  std::string label;
  std::function<int32_t()> call;
  int32_t expected;
  bool noDeviceCall;
};

class BadInput : public FakeSerialTest {
 protected:
  // Leaves three kinds of index for the cases: one open, one opened and then closed, and one past
  // both that no test has opened. The slot cases expect the "empty" code for never_, so closed_ +
  // 1 must still be inside the table.
  void SetUp() override {
    FakeSerialTest::SetUp();
    // A negative time-out makes the exchanges that do reach the device end at once.
    live_ = OpenDevice("live", -1);
    closed_ = OpenDevice("gone");
    ASSERT_EQ(::Close(closed_), 0);
    never_ = closed_ + 1;
  }

  // The dead indices, taken in turn so every function meets several kinds.
  int32_t Dead(size_t n) const {
    // Mixes indices outside the table with empty slots inside it. The count wraps, so any n will
    // do: Dead(7) takes 7 % 6 = 1 and gives TAVRIN_MAX_PORTS.
    const int32_t dead[] = {-1, TAVRIN_MAX_PORTS, closed_, never_, INT32_MIN, INT32_MAX};
    return dead[n % (sizeof dead / sizeof dead[0])];
  }

  int32_t live_ = -1, closed_ = -1, never_ = -1;
  char buffer_[64] = {};
  // The cases keep a raw pointer into this buffer, so it must not be resized while they exist.
  std::vector<char> reply_ = std::vector<char>(TAVRIN_REPLY_BUFFER_SIZE);
  std::string name80_ = std::string(80, 'n');
  // One character over the longest text accepted, which is 254.
  std::string text255_ = std::string(255, 't');
};

TEST_F(BadInput, EveryFunctionGivesItsCode) {
  // These locals are copied into the lambdas, which run long after they are built. Lambdas that
  // name closed_ or never_ hold the fixture pointer instead and read the member when called.
  int32_t l = live_;
  char* buf = buffer_;
  char* rep = reply_.data();
  const char* n80 = name80_.c_str();
  const char* t255 = text255_.c_str();
  DIR* sys = opendir("/sys/class/tty");
  // The right answer depends on the machine: where the directory cannot be opened, List must
  // report the missing table even though the buffer is null too.
  int32_t listNull = sys == nullptr ? TAVRIN_LIST_NO_TABLE : TAVRIN_LIST_NULL_BUFFER;
  if (sys != nullptr) closedir(sys);

  // Each row should have a single cause for its result, so bad arguments go with the live port and
  // dead indices mostly go with good arguments. "Read never" is an exception: it pairs an empty
  // slot with a count of -1 and shows that the slot decides. Opening a name that is already open
  // must return its existing index and ignore the odd numbers. "Set empty" is a valid text, so it
  // reaches the device and ends in a time-out.
  std::vector<BadCase> cases = {
      {"Open null", [] { return ::Open(nullptr, 9600, 1); }, TAVRIN_OPEN_FAILED, true},
      {"Open empty", [] { return ::Open("", 9600, 1); }, TAVRIN_OPEN_FAILED, true},
      {"Open 80", [=] { return ::Open(n80, 9600, 1); }, TAVRIN_OPEN_FAILED, true},
      {"Open unknown", [] { return ::Open("nosuch", 9600, 1); }, TAVRIN_OPEN_FAILED, false},
      {"Open open name odd args", [] { return ::Open("live", INT32_MIN, INT32_MIN); }, l, true},
      {"IsOpen null", [] { return ::IsOpen(nullptr); }, 0, true},
      {"IsOpen empty", [] { return ::IsOpen(""); }, 0, true},
      {"IsOpen 80", [=] { return ::IsOpen(n80); }, 0, true},
      {"IsOpen closed", [] { return ::IsOpen("gone"); }, 0, true},
      {"Close -1", [] { return ::Close(-1); }, TAVRIN_SLOT_OUT_OF_RANGE, true},
      {"Close 256", [] { return ::Close(256); }, TAVRIN_SLOT_OUT_OF_RANGE, true},
      {"Close min", [] { return ::Close(INT32_MIN); }, TAVRIN_SLOT_OUT_OF_RANGE, true},
      {"Close max", [] { return ::Close(INT32_MAX); }, TAVRIN_SLOT_OUT_OF_RANGE, true},
      {"Close closed", [this] { return ::Close(closed_); }, TAVRIN_SLOT_EMPTY, true},
      {"Close never", [this] { return ::Close(never_); }, TAVRIN_SLOT_EMPTY, true},
      {"Write -1", [] { return ::Write(-1, "x", 1); }, TAVRIN_SLOT_OUT_OF_RANGE, true},
      {"Write 256", [] { return ::Write(256, "x", 1); }, TAVRIN_SLOT_OUT_OF_RANGE, true},
      {"Write closed", [this] { return ::Write(closed_, "x", 1); }, TAVRIN_SLOT_EMPTY, true},
      {"Write never", [this] { return ::Write(never_, "x", 1); }, TAVRIN_SLOT_EMPTY, true},
      {"Write null", [=] { return ::Write(l, nullptr, 1); }, TAVRIN_WRITE_FAILED, true},
      {"Write null max", [=] { return ::Write(l, nullptr, INT32_MAX); }, TAVRIN_WRITE_FAILED, true},
      {"Write -1 count", [=] { return ::Write(l, "x", -1); }, TAVRIN_WRITE_FAILED, true},
      {"Write min count", [=] { return ::Write(l, "x", INT32_MIN); }, TAVRIN_WRITE_FAILED, true},
      {"Read -1", [=] { return ::Read(-1, buf, 1); }, TAVRIN_SLOT_OUT_OF_RANGE, true},
      {"Read 256", [=] { return ::Read(256, buf, 1); }, TAVRIN_SLOT_OUT_OF_RANGE, true},
      {"Read closed", [=] { return ::Read(closed_, buf, 1); }, TAVRIN_SLOT_EMPTY, true},
      {"Read never", [=] { return ::Read(never_, buf, -1); }, TAVRIN_SLOT_EMPTY, true},
      {"Read null", [=] { return ::Read(l, nullptr, 1); }, TAVRIN_READ_FAILED, true},
      {"Read null wait", [=] { return ::Read(l, nullptr, -1); }, TAVRIN_READ_FAILED, true},
      {"Read null min", [=] { return ::Read(l, nullptr, INT32_MIN); }, TAVRIN_READ_FAILED, true},
      {"Purge -1", [] { return ::Purge(-1, 3); }, 0, true},
      {"Purge closed", [this] { return ::Purge(closed_, 3); }, 0, true},
      {"Purge never", [this] { return ::Purge(never_, 3); }, 0, true},
      {"Purge all bits", [=] { return ::Purge(l, -1); }, 0, false},
      {"Purge high bit", [=] { return ::Purge(l, INT32_MIN); }, 0, false},
      {"Purge other bits", [=] { return ::Purge(l, 0x7FFFFFFC); }, 0, false},
      {"SetTimeout -1", [] { return ::SetTimeout(-1, 5); }, 0, true},
      {"SetTimeout 256", [] { return ::SetTimeout(256, 5); }, 0, true},
      {"SetTimeout closed", [this] { return ::SetTimeout(closed_, 5); }, 0, true},
      {"SetTimeout min", [] { return ::SetTimeout(INT32_MIN, INT32_MIN); }, 0, true},
      {"List null", [] { return ::List(nullptr); }, listNull, true},
      {"Set null", [=] { return ::Set(l, nullptr); }, TAVRIN_EXCHANGE_BAD_ARGUMENT, true},
      {"Set 255", [=] { return ::Set(l, t255); }, TAVRIN_EXCHANGE_BAD_ARGUMENT, true},
      {"Set empty", [=] { return ::Set(l, ""); }, TAVRIN_EXCHANGE_TIMEOUT, false},
      {"Get null text", [=] { return ::Get(l, nullptr, rep); }, TAVRIN_EXCHANGE_BAD_ARGUMENT, true},
      {"Get null reply", [=] { return ::Get(l, "x\r", nullptr); }, TAVRIN_EXCHANGE_BAD_ARGUMENT,
       true},
      {"Get 255", [=] { return ::Get(l, t255, rep); }, TAVRIN_EXCHANGE_BAD_ARGUMENT, true},
      {"GetId null", [=] { return ::GetId(l, nullptr); }, TAVRIN_BAD_ARGUMENT, true},
  };
  // Six is the number of entries in Dead, so Set and Get both meet every kind. They give one code
  // for all of them, unlike Close, Write and Read, which tell an index out of range from an empty
  // slot.
  for (size_t i = 0; i < 6; ++i) {
    int32_t dead = Dead(i);
    std::string at = " at " + std::to_string(dead);
    cases.push_back(
        {"Set" + at, [=] { return ::Set(dead, "x\r"); }, TAVRIN_EXCHANGE_READ_FAILED, true});
    cases.push_back(
        {"Get" + at, [=] { return ::Get(dead, "x\r", rep); }, TAVRIN_EXCHANGE_READ_FAILED, true});
  }
  // Dead(2) is closed_ and Dead(3) is never_; both are looked up when the case runs, not here.
  cases.push_back({"GetId dead", [=] { return ::GetId(Dead(2), buf); }, TAVRIN_READ_ERROR, true});
  cases.push_back({"Restore dead", [=] { return ::Restore(Dead(3)); }, TAVRIN_READ_ERROR, true});
  // Runs on through both loops, so the setters continue the rotation where the getters stopped.
  // After 14 getters the first setter takes 14 % 6 = 2, which is closed_.
  size_t n = 0;
  for (const auto& g : kGetters) {
    Getter get = g.get;
    int32_t dead = Dead(n++);
    // The port is live here, so the null pointer alone can cause the refusal.
    cases.push_back({std::string(g.function) + " null", [=] { return get(l, nullptr); },
                     TAVRIN_BAD_ARGUMENT, true});
    cases.push_back({std::string(g.function) + " dead",
                     [=] {
                       // A valid place for the result, so that the dead index is the only thing
                       // wrong.
                       int32_t value = 0;
                       return get(dead, &value);
                     },
                     TAVRIN_READ_ERROR, true});
  }
  for (const auto& s : kSetters) {
    Setter set = s.set;
    int32_t dead = Dead(n++);
    // A setter takes no pointer, so a dead index is the only bad input tried on it.
    cases.push_back(
        {std::string(s.function) + " dead", [=] { return set(dead, 1); }, TAVRIN_READ_ERROR, true});
  }

  // All cases share one fixture and run in table order, so a case that closed or changed the live
  // port would upset those after it. Failures do not stop the loop; the label tells them apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this the device calls of SetUp and of earlier cases would count against this one.
    fake::ClearCalls();
    EXPECT_EQ(c.call(), c.expected);
    if (c.noDeviceCall) {
      EXPECT_EQ(fake::CallCount(), 0u);
    }
  }

  // The table is as it was: the live port alone, and still working.
  EXPECT_EQ(::IsOpen("live"), 1);
  // A case that opened a slot by mistake would show here or in the Close below, which would then
  // find something to close.
  EXPECT_EQ(::IsOpen("gone"), 0);
  EXPECT_EQ(::Close(closed_), TAVRIN_SLOT_EMPTY);
  // The answer is arranged before the call because live_ still has its negative time-out and Get
  // will not wait for one.
  fake::Reply("live", "x\r>");
  EXPECT_EQ(::Get(live_, "x\r", rep), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(std::string(rep), "x\r>");
}

}  // namespace
}  // namespace tavrin::testing
