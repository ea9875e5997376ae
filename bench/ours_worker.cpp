// TavrinCommandLib as a contender: Get(index, "freq?\r", reply).
#include <cstring>

#include "TavrinCommandLib.h"
#include "workers.h"

namespace tavrin::bench {
namespace {

// Exchange passes no size to Get, so the buffer's size is checked here at compile time.
static_assert(kReplyBufferSize >= TAVRIN_REPLY_BUFFER_SIZE, "Get needs a full-size buffer");

class Ours : public Contender {
 public:
  ~Ours() override {
    for (int32_t index : indices_) Close(index);
  }
  bool Open(const std::string& path) override {
    // The leading :: picks the library's Open; a plain call would find this member instead.
    int32_t index = ::Open(path.c_str(), 115200, kTimeoutMs / 1000);
    if (index < 0) return false;
    indices_.push_back(index);
    return true;
  }
  int Exchange(size_t port) override {
    // The order of successful Open calls sets the port number, since each one adds a single entry
    // to indices_.
    int32_t rc = Get(indices_[port], kCommand, ReplyBuffer());
    if (rc == TAVRIN_EXCHANGE_OK) return static_cast<int>(strlen(ReplyBuffer()));
    return rc == TAVRIN_EXCHANGE_TIMEOUT ? kTimedOut : kFailed;
  }

 private:
  std::vector<int32_t> indices_;
};

}  // namespace

std::unique_ptr<Contender> MakeContender(const std::string& kind) {
  if (kind == "ours") return std::make_unique<Ours>();
  return nullptr;
}

}  // namespace tavrin::bench
