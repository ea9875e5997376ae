#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TavrinCommandLibTables.h"
#include "system.h"

namespace tavrinctl {
namespace {

// The shell-style match of Windows port names: '*', '?', case-insensitive.
bool Matches(const char* pattern, const char* name) {
  for (; *pattern != '\0'; ++pattern, ++name) {
    if (*pattern == '*') {
      for (const char* rest = name;; ++rest) {
        if (Matches(pattern + 1, rest)) return true;
        if (*rest == '\0') return false;
      }
    }
    if (*name == '\0') return false;
    if (*pattern != '?' && std::toupper(static_cast<unsigned char>(*pattern)) !=
                               std::toupper(static_cast<unsigned char>(*name)))
      return false;
  }
  return *name == '\0';
}

struct Job {
  const std::function<void(size_t)>* task;
  size_t index;
};

// Whether a COM name is a device, listed in the registry or not (a driver that writes no
// SERIALCOMM entry; Wine's links in dosdevices, which QueryDosDevice does not know).
bool ComDeviceExists(const std::string& name) {
  char target[1024];
  if (QueryDosDeviceA(name.c_str(), target, sizeof target) != 0) return true;
  // Access 0 asks for the device's attributes only: nothing is read or written.
  HANDLE h = CreateFileA((TAVRIN_WINDOWS_DEVICE_PREFIX + name).c_str(), 0, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return true;
  }
  DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

std::vector<std::string> ComDevices() {
  std::vector<std::string> names;
  for (int n = 1; n <= 256; ++n) {
    std::string name = "COM" + std::to_string(n);
    if (ComDeviceExists(name)) names.push_back(name);
  }
  return names;
}

bool SameName(const std::string& a, const std::string& b) {
  return _stricmp(a.c_str(), b.c_str()) == 0;
}

LONG stopStatus = 0;
LONG stopDone = 0;
void (*stopAction)() = nullptr;

// Runs on a thread the system starts for it.
BOOL WINAPI OnConsoleControl(DWORD type) {
  LONG status = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT ? 130 : 143;
  LONG earlier = InterlockedCompareExchange(&stopStatus, status, 0);
  if (earlier != 0) ExitProcess(static_cast<UINT>(earlier));  // a second request
  stopAction();
  InterlockedExchange(&stopDone, 1);
  // main returns the status once it sees the closed ports; the process ends here otherwise
  // (and the system ends it anyway when a close handler returns).
  Sleep(2000);
  ExitProcess(static_cast<UINT>(status));
  return TRUE;
}

DWORD WINAPI RunJob(LPVOID arg) {
  auto* job = static_cast<Job*>(arg);
  (*job->task)(job->index);
  return 0;
}

}  // namespace

// Windows answers a port another program holds with "access denied": the library's words say
// so, and there is nothing to join.
std::string Advice(const std::string&, int32_t) {
  return "";
}

std::vector<std::string> ExpandPortPattern(const std::string& pattern,
                                           const std::vector<std::string>& listed) {
  if (pattern.find_first_of("*?") == std::string::npos) return {pattern};
  std::vector<std::string> known = listed;
  for (const std::string& name : ComDevices()) {
    bool seen = false;
    for (const std::string& other : known) seen = seen || SameName(name, other);
    if (!seen) known.push_back(name);
  }
  std::vector<std::string> ports;
  for (const std::string& name : known)
    if (Matches(pattern.c_str(), name.c_str())) ports.push_back(name);
  return ports;
}

std::string ListedName(const std::string& port) {
  return port;
}

std::string UnlistedPortsHint() {
  return "; COM ports the registry does not list are asked only when named: find COM*";
}

void RunInParallel(size_t count, const std::function<void(size_t)>& task) {
  std::vector<Job> jobs(count);
  std::vector<HANDLE> threads(count, nullptr);
  for (size_t i = 0; i < count; ++i) {
    jobs[i] = Job{&task, i};
    threads[i] = CreateThread(nullptr, 0, RunJob, &jobs[i], 0, nullptr);
    if (threads[i] == nullptr) task(i);  // out of threads: this one waits its turn
  }
  for (HANDLE t : threads) {
    if (t == nullptr) continue;
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
}

void SleepMs(int ms) {
  if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

void TraceToStandardError() {
  // _putenv sets the process's environment too, which the DLL reads.
  _putenv("TAVRIN_TRACE=-");
}

void HandleStopRequests(void (*stop)()) {
  stopAction = stop;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

int StopStatus() {
  return static_cast<int>(InterlockedCompareExchange(&stopStatus, 0, 0));
}

int ExitStatus(int status) {
  if (StopStatus() == 0) return status;
  while (InterlockedCompareExchange(&stopDone, 0, 0) == 0) Sleep(5);
  return StopStatus();
}

namespace {
SRWLOCK sharedLock = SRWLOCK_INIT;
}  // namespace

void LockShared() {
  AcquireSRWLockExclusive(&sharedLock);
}

void UnlockShared() {
  ReleaseSRWLockExclusive(&sharedLock);
}

}  // namespace tavrinctl
