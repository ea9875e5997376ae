// The ports a run opens, so that a stop request can close them, and why one does not open.
#include <algorithm>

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

bool ListedPorts(std::vector<std::pair<std::string, std::string>>* ports, bool quiet) {
  char buffer[TAVRIN_LIST_BUFFER_SIZE + 1] = {};
  int32_t n = List(buffer);
  if (n < 0) {
    std::string why = ResultMessage(TAVRIN_FAMILY_LIST, n);
    if (why.empty()) why = "unexpected library result";
    if (!quiet) Message("list: " + why + " (" + std::to_string(n) + ")");
    return false;
  }
  // A trailing odd field would be a library fault, so keep it visible.
  std::vector<std::string> fields;
  std::string field;
  for (const char* p = buffer; *p; ++p) {
    if (*p == ',') {
      fields.push_back(field);
      field.clear();
    } else {
      field += *p;
    }
  }
  if (!field.empty()) fields.push_back(field);
  if (fields.size() % 2) fields.push_back("");
  for (size_t i = 0; i < fields.size(); i += 2) ports->emplace_back(fields[i], fields[i + 1]);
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
