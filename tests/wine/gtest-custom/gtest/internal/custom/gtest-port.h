// GoogleTest's hook for platform overrides, found before its own empty one.
// Its Notification uses std::mutex, which mingw's win32 thread model lacks; this one is a Win32
// event. Everything else of GoogleTest's Windows threading is already Win32.
#ifndef TAVRIN_WINE_GTEST_CUSTOM_PORT_H
#define TAVRIN_WINE_GTEST_CUSTOM_PORT_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
 public:
  Notification() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~Notification() { CloseHandle(event_); }
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() { SetEvent(event_); }
  void WaitForNotification() { WaitForSingleObject(event_, INFINITE); }

 private:
  HANDLE event_;
};

}  // namespace internal
}  // namespace testing

#endif  // TAVRIN_WINE_GTEST_CUSTOM_PORT_H
