// TavrinCommandLib as a contender: Get(index, "freq?\r", reply).
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "TavrinCommandLib.h"
#include "workers.h"

namespace tavrin::bench {
namespace {

// Get is handed a bare pointer with no length, so the buffer size can only be checked here, at
// compile time.
static_assert(kReplyBufferSize >= TAVRIN_REPLY_BUFFER_SIZE, "Get needs a full-size buffer");

struct TurnRun {
  int32_t index;
  int64_t end;
  // Thread t appends only to callNs[t] and sets only failed[t], so the threads share no element
  // and need no lock.
  std::vector<int64_t> callNs[kTurnThreads];
  bool failed[kTurnThreads];
};

// The deadline is looked at only between calls: a call begun just before end runs to its finish
// and is recorded whole. A failing call is timed too, but its flag makes Turns drop the run.
void TakeTurns(int t, void* context) {
  auto* turns = static_cast<TurnRun*>(context);
  std::vector<char> reply(kReplyBufferSize);
  while (NowNs() < turns->end) {
    const int64_t start = NowNs();
    const int32_t rc = Get(turns->index, kCommand, reply.data());
    turns->callNs[t].push_back(NowNs() - start);
    if (rc != TAVRIN_EXCHANGE_OK || strcmp(reply.data(), "freq?\r100\r> ") != 0) {
      turns->failed[t] = true;
      return;
    }
  }
}

class Ours : public Contender {
 public:
  ~Ours() override {
    for (int32_t index : indices_) Close(index);
  }
  bool Open(const std::string& path) override {
    // The :: is needed, since plain Open would name this member function. The time-out goes over
    // in seconds.
    int32_t index = ::Open(path.c_str(), 115200, kTimeoutMs / 1000);
    if (index < 0) return false;
    indices_.push_back(index);
    return true;
  }
  int Exchange(size_t port) override {
    int32_t rc = Get(indices_[port], kCommand, ReplyBuffer());
    if (rc == TAVRIN_EXCHANGE_OK) return static_cast<int>(strlen(ReplyBuffer()));
    return rc == TAVRIN_EXCHANGE_TIMEOUT ? kTimedOut : kFailed;
  }
  // Uses the first port only, so Open must have succeeded before.
  int Turns(int durationMs) override {
    auto turns = std::make_unique<TurnRun>();
    turns->index = indices_[0];
    // Widened before multiplying: 5000 ms is 5,000,000,000 ns, too large for 32 bits.
    turns->end = NowNs() + int64_t{durationMs} * 1000000;
    const bool started = RunThreads(kTurnThreads, TakeTurns, turns.get());
    std::vector<int64_t> all;
    for (int t = 0; t < kTurnThreads; ++t) {
      if (turns->failed[t]) {
        fprintf(stderr, "ours: turns: an exchange failed or gave a wrong reply\n");
        return 1;
      }
      all.insert(all.end(), turns->callNs[t].begin(), turns->callNs[t].end());
    }
    if (!started || all.empty()) {
      fprintf(stderr, "ours: turns: the threads did not run\n");
      return 1;
    }
    printf("latency_ns");
    for (int64_t ns : all) printf(" %lld", static_cast<long long>(ns));
    printf("\n");
    return 0;
  }

 private:
  // In order of opening; Exchange's port number is a position in this list.
  std::vector<int32_t> indices_;
};

}  // namespace

std::unique_ptr<Contender> MakeContender(const std::string& kind) {
  if (kind == "ours") return std::make_unique<Ours>();
  return nullptr;
}

}  // namespace tavrin::bench
