// The ports a run opens, so that a stop request can close them, and why one does not open.
#include <algorithm>
#include <vector>

#include "cli.h"
#include "system.h"

namespace tavrinctl {
namespace {

// Once stopping, a port that opens late is closed at once.
std::vector<int32_t> openPorts;
bool stopping = false;

}  // namespace

void StopEveryCall() {
  std::vector<int32_t> ports;
  LockShared();
  stopping = true;
  ports.swap(openPorts);
  UnlockShared();
  // The waits of the ports a probe opened too, which no list here holds.
  InterruptWaits();
  for (int32_t index : ports) Close(index);
}

int32_t OpenTracked(const std::string& port, int32_t baud, int32_t timeout, OpenFailure* why) {
  OpenFailure ignored;
  if (why == nullptr) why = &ignored;
  char words[TAVRIN_WORDS_BUFFER_SIZE] = "";
  int32_t index =
      ::OpenPort(port.c_str(), baud, Milliseconds(timeout), &why->reason, &why->systemCode, words);
  why->words = words;
  if (index < 0) return index;
  LockShared();
  bool late = stopping;
  if (!late) openPorts.push_back(index);
  UnlockShared();
  if (!late) return index;
  Close(index);
  return TAVRIN_OPEN_FAILED;
}

// Its index may be another port's now, if a stop request closed it.
void CloseTracked(int32_t index) {
  LockShared();
  auto at = std::find(openPorts.begin(), openPorts.end(), index);
  bool mine = at != openPorts.end();
  if (mine) openPorts.erase(at);
  UnlockShared();
  if (mine) Close(index);
}

bool DetailedPorts(std::vector<PortDetails>* ports, bool quiet) {
  int32_t needed = 64 * 1024;
  std::vector<char> text;
  int32_t n = 0;
  // The ports may grow between two calls: again with the size the last one asked for.
  do {
    text.assign(static_cast<size_t>(needed), '\0');
    n = ListPortDetails(text.data(), needed, &needed);
  } while (n >= 0 && needed > static_cast<int32_t>(text.size()));
  if (n < 0) {
    std::string why = ResultMessage(TAVRIN_FAMILY_LIST, n);
    if (why.empty()) why = "unexpected library result";
    if (!quiet) Message("list: " + why + " (" + std::to_string(n) + ")");
    return false;
  }
  PortDetails port;
  std::string field;
  for (const char* p = text.data(); *p; ++p) {
    if (*p != '\t' && *p != '\n') {
      field += *p;
      continue;
    }
    const size_t eq = field.find('=');
    if (eq != std::string::npos) port[field.substr(0, eq)] = field.substr(eq + 1);
    field.clear();
    if (*p == '\n') {
      ports->push_back(port);
      port.clear();
    }
  }
  return true;
}

bool ListedPorts(std::vector<std::pair<std::string, std::string>>* ports, bool quiet) {
  std::vector<PortDetails> detailed;
  if (!DetailedPorts(&detailed, quiet)) return false;
  for (PortDetails& p : detailed) ports->emplace_back(p["port"], p["driver"]);
  return true;
}

int32_t OpenPort(const Options& opt, const std::string& port) {
  OpenFailure why;
  int32_t index = OpenTracked(port, opt.baud, opt.timeout, &why);
  if (index >= 0 || StopStatus() != 0) return index;
  Message("cannot open port " + port + ": " + why.words + Advice(port, why.reason));
  return -1;
}

}  // namespace tavrinctl
