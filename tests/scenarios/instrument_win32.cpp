// Under Wine: the tavrin-sim the fixture started behind the COM port --instrument= names, and
// its control channel behind the COM port --instrument-control= names, reached with the comm
// calls themselves (the library under test keeps out of it).
#include <windows.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "instrument.h"
#include "timing.h"

namespace scenario {

namespace {

// Far above the longest wait a command asks the channel for.
constexpr long kAnswerLimitMs = 30000;

class WineHost : public Host {
 public:
  ~WineHost() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  std::string Start() override {
    const std::string port = wine_test::RequiredOption("instrument");
    const std::string control = wine_test::RequiredOption("instrument-control");
    if (port.empty() || control.empty()) return "";
    const std::string device = "\\\\.\\" + control;
    handle_ = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          0, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "cannot open the control channel " << control << " (error " << GetLastError()
                    << ")";
      return "";
    }
    COMMTIMEOUTS timeouts = {0, 0, 1000, 0, 0};
    if (!SetCommTimeouts(handle_, &timeouts)) {
      ADD_FAILURE() << "cannot set the time-outs of " << control;
      return "";
    }
    return port;
  }

  // One byte per read: with {0, 0, N} time-outs the read returns at the byte's arrival.
  bool Ask(const std::string& command, std::string* answer) override {
    const std::string line = command + "\n";
    DWORD written = 0;
    if (!WriteFile(handle_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
        written != line.size()) {
      return false;
    }
    answer->clear();
    auto start = testkit::Clock::now();
    for (;;) {
      if (testkit::MsSince(start) > kAnswerLimitMs) return false;
      char c = 0;
      DWORD got = 0;
      if (!ReadFile(handle_, &c, 1, &got, nullptr)) return false;
      if (got == 0) continue;
      if (c == '\n' || c == '\r') {
        if (!answer->empty()) return true;
      } else {
        *answer += c;
      }
    }
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace

std::unique_ptr<Host> MakeHost() {
  return std::make_unique<WineHost>();
}

}  // namespace scenario
