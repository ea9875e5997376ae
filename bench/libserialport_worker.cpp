// libserialport as a contender, in a program of its own because of modem_shim.c.
#include <libserialport.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "workers.h"

extern "C" unsigned long tavrin_bench_made_up_modem_answers;

namespace tavrin::bench {
namespace {

// Written as its documentation suggests: sp_blocking_write, then sp_blocking_read_next, which
// returns as soon as anything has arrived, against one deadline for the whole reply.
class LibSerialPort : public Contender {
 public:
  ~LibSerialPort() override {
    for (sp_port* port : ports_) {
      sp_close(port);
      sp_free_port(port);
    }
    for (const auto& link : links_) unlink(link.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  bool Open(const std::string& path) override {
    std::string name;
    if (!Name(path, &name)) return false;
    sp_port* port = nullptr;
    if (sp_get_port_by_name(name.c_str(), &port) != SP_OK) return false;
    if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
      sp_free_port(port);
      return false;
    }
    ports_.push_back(port);
    return sp_set_baudrate(port, 115200) == SP_OK && sp_set_bits(port, 8) == SP_OK &&
           sp_set_parity(port, SP_PARITY_NONE) == SP_OK && sp_set_stopbits(port, 1) == SP_OK &&
           sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE) == SP_OK &&
           sp_flush(port, SP_BUF_BOTH) == SP_OK;
  }

  int Exchange(size_t index) override {
    sp_port* port = ports_[index];
    char* reply = ReplyBuffer();
    if (sp_blocking_write(port, kCommand, kCommandLength, kTimeoutMs) !=
        static_cast<int>(kCommandLength)) {
      return kFailed;
    }
    const int64_t deadline = NowNs() + int64_t{kTimeoutMs} * 1000000;
    size_t length = 0;
    for (;;) {
      int64_t left = (deadline - NowNs()) / 1000000;
      // A time-out of 0 would wait for ever.
      if (left <= 0) return kTimedOut;
      int n = sp_blocking_read_next(port, reply + length, kReplyBufferSize - 1 - length,
                                    static_cast<unsigned>(left));
      if (n < 0) return kFailed;
      if (n == 0) return kTimedOut;
      length += static_cast<size_t>(n);
      if (HasPrompt(reply, length)) return static_cast<int>(length);
    }
  }

  void BeginMeasuring() override { madeUpBefore_ = tavrin_bench_made_up_modem_answers; }
  std::string Fault() const override {
    if (tavrin_bench_made_up_modem_answers == madeUpBefore_) return "";
    return "modem-line answers were made up while measuring";
  }

 private:
  // sp_get_port_by_name() wants /sys/class/tty/<name less "/dev/"> to exist, which no pty
  // has. "/dev/../../../DIR/pN" names the same link DIR/pN -> pty from /dev and from
  // /sys/class/tty, and the port is opened by that name.
  bool Name(const std::string& path, std::string* name) {
    if (dir_.empty()) {
      char pattern[] = "/tmp/tavrin-bench-lsp-XXXXXX";
      if (mkdtemp(pattern) == nullptr) return false;
      dir_ = pattern;
    }
    std::string link = dir_ + "/p" + std::to_string(links_.size());
    if (symlink(path.c_str(), link.c_str()) != 0) return false;
    links_.push_back(link);
    *name = "/dev/../../.." + link;
    return true;
  }

  std::vector<sp_port*> ports_;
  std::vector<std::string> links_;
  std::string dir_;
  unsigned long madeUpBefore_ = 0;
};

}  // namespace

std::unique_ptr<Contender> MakeContender(const std::string& kind) {
  if (kind == "libserialport") return std::make_unique<LibSerialPort>();
  return nullptr;
}

}  // namespace tavrin::bench

int main(int argc, char** argv) {
  return tavrin::bench::WorkerMain(argc, argv);
}
