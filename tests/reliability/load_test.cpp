// Every slot of the table in use at once, each port with its own instrument.
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinCommandLib.h"
#include "helpers.h"
#include "virtual_instrument.h"

using tavrin::sim::VirtualInstrument;
using testkit::TempDir;

namespace {

// Closing a pty takes milliseconds in the kernel: stop the instruments in parallel.
void StopAll(std::vector<std::unique_ptr<VirtualInstrument>>& instruments) {
  std::vector<std::thread> stoppers;
  for (size_t w = 0; w < 8; ++w) {
    stoppers.emplace_back([&instruments, w] {
      for (size_t k = w; k < instruments.size(); k += 8) instruments[k]->Stop();
    });
  }
  for (auto& t : stoppers) t.join();
}

TEST(Load, AllSlotsOpenAtOnceAnswerCorrectlyAndTheNextOneIsRefused) {
  constexpr int kPorts = TAVRIN_MAX_PORTS;
  // Per instrument: master, kept slave, eventfd; per port: the library's descriptor.
  ASSERT_TRUE(testkit::RaiseFileLimit(4 * (kPorts + 1) + 64));
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::vector<std::unique_ptr<VirtualInstrument>> instruments;
  std::vector<std::string> links;
  for (int i = 0; i <= kPorts; ++i) {  // one more than fits
    instruments.push_back(std::make_unique<VirtualInstrument>());
    links.push_back(dir.Path("chopper" + std::to_string(i)));
    ASSERT_TRUE(instruments.back()->Start(links.back())) << i;
    instruments.back()->SetValue("freq", 10 + 3 * i);
    instruments.back()->SetValue("phase", -i);
  }

  std::vector<int32_t> index(kPorts + 1, -100);
  std::set<int32_t> distinct;
  for (int i = 0; i < kPorts; ++i) {
    index[i] = Open(links[i].c_str(), 115200, 3);
    ASSERT_GE(index[i], 0) << "port " << i;
    distinct.insert(index[i]);
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kPorts));
  EXPECT_EQ(Open(links[kPorts].c_str(), 115200, 3), TAVRIN_OPEN_NO_SLOT);
  EXPECT_EQ(IsOpen(links[kPorts].c_str()), 0);

  int wrong = 0;
  for (int i = 0; i < kPorts; ++i) {
    int32_t freq = -1, phase = 1, nharmonic = -1;
    char id[TAVRIN_ID_BUFFER_SIZE] = "";
    if (GetFrequency(index[i], &freq) != TAVRIN_OK || freq != 10 + 3 * i) ++wrong;
    if (GetPhase(index[i], &phase) != TAVRIN_OK || phase != -i) ++wrong;
    if (GetHarmonicMultiplier(index[i], &nharmonic) != TAVRIN_OK || nharmonic != 1) ++wrong;
    if (GetId(index[i], id) != TAVRIN_OK || std::string(id) != "Tavrin Virtual Chopper 1.0")
      ++wrong;
  }
  EXPECT_EQ(wrong, 0);

  // The refused open must have let go of its device: it opens once a slot is free.
  ASSERT_EQ(Close(index[kPorts / 2]), 0);
  index[kPorts] = Open(links[kPorts].c_str(), 115200, 3);
  EXPECT_EQ(index[kPorts], index[kPorts / 2]);
  int32_t freq = -1;
  EXPECT_EQ(GetFrequency(index[kPorts], &freq), TAVRIN_OK);
  EXPECT_EQ(freq, 10 + 3 * kPorts);

  for (int i = 0; i <= kPorts; ++i) {
    if (i != kPorts / 2) {
      EXPECT_EQ(Close(index[i]), 0) << i;
    }
  }
  for (int32_t i = 0; i < kPorts; ++i) EXPECT_EQ(Close(i), TAVRIN_SLOT_EMPTY) << i;
  StopAll(instruments);
}

}  // namespace
