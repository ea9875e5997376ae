// The worker's clocks and the floor on Windows; the worker runs under Wine.
// Winsock's headers come before windows.h, which would bring in the old ones.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "workers.h"

namespace tavrin::bench {
namespace {

struct LinuxRusage {
  int64_t userSeconds, userMicroseconds, systemSeconds, systemMicroseconds;
};

// Wine's GetProcessTimes counts in 10 ms ticks, too coarse for a fraction of a millisecond per
// exchange. Under Wine the worker is a Linux process, so it asks the kernel itself:
// getrusage(RUSAGE_SELF), every thread of the process, in microseconds. On real Windows this
// call does not exist; the worker is only ever run under Wine.
bool ReadLinuxRusage(LinuxRusage* out) {
#if defined(__x86_64__)
  int64_t u[18] = {};
  int64_t result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(int64_t{98}), "D"(int64_t{0}), "S"(u)
                   : "rcx", "r11", "memory");
  *out = {u[0], u[1], u[2], u[3]};
#elif defined(__i386__)
  int32_t u[18] = {};
  int32_t result;
  __asm__ volatile("int $0x80" : "=a"(result) : "a"(77), "b"(0), "c"(u) : "memory");
  *out = {u[0], u[1], u[2], u[3]};
#else
#error "the worker measures CPU time on x86 and x86-64 only"
#endif
  return result == 0;
}

int64_t GetProcessTimesNs() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
  auto ticks = [](const FILETIME& t) {
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) * 100;
}

// The floors' line: \\.\NAME opened with these flags at 115200 8N1, its handle kept in
// *handles (closed by the destructor) once opened; false when a step failed.
bool OpenLine(const std::string& name, DWORD flags, std::vector<HANDLE>* handles) {
  std::string path = "\\\\.\\" + name;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  handles->push_back(h);
  DCB dcb = {};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) return false;
  dcb.BaudRate = 115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  return SetCommState(h, &dcb);
}

// The exchange on a synchronous handle: PurgeComm of the input, WriteFile, a one-byte ReadFile
// under the comm time-outs {0, 0, time left}, then a ReadFile of the rest under {MAXDWORD, 0, 0}.
class Floor : public Contender {
 public:
  ~Floor() override {
    for (HANDLE h : handles_) CloseHandle(h);
  }
  bool Open(const std::string& name) override {
    return OpenLine(name, FILE_ATTRIBUTE_NORMAL, &handles_) &&
           PurgeComm(handles_.back(), PURGE_RXCLEAR | PURGE_TXCLEAR);
  }
  int Exchange(size_t port) override {
    HANDLE h = handles_[port];
    char* reply = ReplyBuffer();
    DWORD done = 0;
    if (!PurgeComm(h, PURGE_RXCLEAR)) return kFailed;
    if (!WriteFile(h, kCommand, kCommandLength, &done, nullptr) || done != kCommandLength) {
      return kFailed;
    }
    const int64_t deadline = NowNs() + int64_t{kTimeoutMs} * 1000000;
    size_t length = 0;
    for (;;) {
      // Rounded up, so the wait never ends before the deadline; never 0, which means forever.
      int64_t leftMs = (deadline - NowNs() + 999999) / 1000000;
      if (leftMs <= 0) return kTimedOut;
      // One byte under a total time-out returns at the first byte, under Wine too.
      COMMTIMEOUTS wait = {0, 0, static_cast<DWORD>(leftMs), 0, 0};
      if (!SetCommTimeouts(h, &wait) || !ReadFile(h, reply + length, 1, &done, nullptr)) {
        return kFailed;
      }
      if (done == 0) return kTimedOut;
      length += done;
      COMMTIMEOUTS queued = {MAXDWORD, 0, 0, 0, 0};
      if (!SetCommTimeouts(h, &queued) ||
          !ReadFile(h, reply + length, static_cast<DWORD>(kReplyBufferSize - 1 - length), &done,
                    nullptr)) {
        return kFailed;
      }
      length += done;
      if (HasPrompt(reply, length)) return static_cast<int>(length);
    }
  }

 private:
  std::vector<HANDLE> handles_;
};

// The same exchange on a handle opened with FILE_FLAG_OVERLAPPED, as the library's is: the
// command written, then a one-byte read that ends at the first byte (its event waited for with
// the time left), then exactly what ClearCommError says is queued. The time-outs are set once.
// Under Wine each overlapped ReadFile costs a few wineserver round trips more than a
// synchronous one; on Windows the two cost alike.
class OverlappedFloor : public Contender {
 public:
  ~OverlappedFloor() override {
    for (HANDLE h : handles_) CloseHandle(h);
    if (event_ != nullptr) CloseHandle(event_);
  }
  bool Open(const std::string& name) override {
    if (event_ == nullptr) event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event_ == nullptr) return false;
    if (!OpenLine(name, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, &handles_)) return false;
    // One byte, or nothing after the whole time-out; never 0, which means forever.
    COMMTIMEOUTS wait = {0, 0, static_cast<DWORD>(kTimeoutMs), 0, 0};
    return SetCommTimeouts(handles_.back(), &wait) &&
           PurgeComm(handles_.back(), PURGE_RXCLEAR | PURGE_TXCLEAR);
  }
  int Exchange(size_t port) override {
    HANDLE h = handles_[port];
    char* reply = ReplyBuffer();
    DWORD done = 0;
    if (!PurgeComm(h, PURGE_RXCLEAR)) return kFailed;
    if (!Finish(h, WriteFile(h, kCommand, kCommandLength, nullptr, Overlapped()), INFINITE,
                &done) ||
        done != kCommandLength) {
      return kFailed;
    }
    const int64_t deadline = NowNs() + int64_t{kTimeoutMs} * 1000000;
    size_t length = 0;
    for (;;) {
      int64_t leftMs = (deadline - NowNs() + 999999) / 1000000;
      if (leftMs <= 0) return kTimedOut;
      if (!Finish(h, ReadFile(h, reply + length, 1, nullptr, Overlapped()),
                  static_cast<DWORD>(leftMs), &done)) {
        return kFailed;
      }
      if (done == 0) return kTimedOut;
      length += done;
      COMSTAT status = {};
      DWORD errors = 0;
      if (!ClearCommError(h, &errors, &status)) return kFailed;
      DWORD queued = status.cbInQue;
      if (queued > kReplyBufferSize - 1 - length) queued = kReplyBufferSize - 1 - length;
      if (queued > 0) {
        if (!Finish(h, ReadFile(h, reply + length, queued, nullptr, Overlapped()), INFINITE,
                    &done)) {
          return kFailed;
        }
        length += done;
      }
      if (HasPrompt(reply, length)) return static_cast<int>(length);
    }
  }

 private:
  OVERLAPPED* Overlapped() {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_;
    return &overlapped_;
  }
  // Waits up to ms for the I/O just started, cancelling it after that. False when it failed;
  // a read that ended by its time-out (ERROR_TIMEOUT under Wine) gives done 0.
  bool Finish(HANDLE h, BOOL started, DWORD ms, DWORD* done) {
    *done = 0;
    if (!started && GetLastError() != ERROR_IO_PENDING) return false;
    if (!started && WaitForSingleObject(event_, ms) != WAIT_OBJECT_0) CancelIoEx(h, &overlapped_);
    if (GetOverlappedResult(h, &overlapped_, done, TRUE)) return true;
    DWORD error = GetLastError();
    return error == ERROR_TIMEOUT || error == ERROR_OPERATION_ABORTED;
  }

  std::vector<HANDLE> handles_;
  HANDLE event_ = nullptr;
  OVERLAPPED overlapped_ = {};
};

// A minimal Winsock client: send, then select and recv until the prompt.
class NetworkFloor : public Contender {
 public:
  NetworkFloor() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~NetworkFloor() override {
    for (SOCKET s : sockets_) closesocket(s);
    if (started_) WSACleanup();
  }
  bool Open(const std::string& name) override {
    int port = 0;
    bool telnet = false;
    if (!started_ || !ParseNetworkName(name, &port, &telnet)) return false;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockets_.push_back(s);
    strips_.emplace_back();
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(s, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  }
  int Exchange(size_t port) override {
    SOCKET s = sockets_[port];
    char* reply = ReplyBuffer();
    if (send(s, kCommand, static_cast<int>(kCommandLength), 0) !=
        static_cast<int>(kCommandLength)) {
      return kFailed;
    }
    const int64_t deadline = NowNs() + int64_t{kTimeoutMs} * 1000000;
    size_t length = 0;
    for (;;) {
      int64_t leftUs = (deadline - NowNs()) / 1000;
      if (leftUs <= 0) return kTimedOut;
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(s, &readable);
      struct timeval wait = {static_cast<long>(leftUs / 1000000),
                             static_cast<long>(leftUs % 1000000)};
      int ready = select(0, &readable, nullptr, nullptr, &wait);
      if (ready < 0) return kFailed;
      if (ready == 0) return kTimedOut;
      int n = recv(s, reply + length, static_cast<int>(kReplyBufferSize - 1 - length), 0);
      if (n <= 0) return kFailed;
      length += strips_[port].Strip(reply + length, static_cast<size_t>(n));
      if (HasPrompt(reply, length)) return static_cast<int>(length);
    }
  }

 private:
  bool started_ = false;
  std::vector<SOCKET> sockets_;
  std::vector<TelnetStrip> strips_;
};

}  // namespace

int64_t NowNs() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const int64_t t = static_cast<int64_t>(now.QuadPart);
  return t / frequency * 1000000000 + t % frequency * 1000000000 / frequency;
}

int64_t CpuNs() {
  LinuxRusage u;
  if (!ReadLinuxRusage(&u)) return -1;
  const int64_t ns = (u.userSeconds + u.systemSeconds) * 1000000000 +
                     (u.userMicroseconds + u.systemMicroseconds) * 1000;
  // A check that the kernel's figure is this process's: Windows' own, in its coarse ticks,
  // must agree to within a few of them.
  const int64_t windows = GetProcessTimesNs();
  if (windows < 0 || ns + 50000000 < windows || windows + 50000000 < ns) return -1;
  return ns;
}

int64_t VmRssKiB() {
  return -1;
}

namespace {

struct Start {
  void (*task)(int, void*);
  void* context;
  int i;
};

DWORD WINAPI RunStart(void* p) {
  auto* s = static_cast<Start*>(p);
  s->task(s->i, s->context);
  return 0;
}

}  // namespace

bool RunThreads(int n, void (*task)(int, void*), void* context) {
  std::vector<Start> starts(static_cast<size_t>(n));
  std::vector<HANDLE> threads;
  bool all = true;
  for (int i = 0; i < n; ++i) {
    starts[static_cast<size_t>(i)] = {task, context, i};
    HANDLE t = CreateThread(nullptr, 0, RunStart, &starts[static_cast<size_t>(i)], 0, nullptr);
    if (t == nullptr) {
      all = false;
      break;
    }
    threads.push_back(t);
  }
  for (HANDLE t : threads) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  return all;
}

std::unique_ptr<Contender> MakeFloor(const std::string& kind) {
  if (kind == "floor") return std::make_unique<Floor>();
  if (kind == "floor-overlapped") return std::make_unique<OverlappedFloor>();
  return nullptr;
}

std::unique_ptr<Contender> MakeNetworkFloor() {
  return std::make_unique<NetworkFloor>();
}

}  // namespace tavrin::bench
