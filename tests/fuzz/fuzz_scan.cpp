// ScanValue, ScanId and ScanRefusal on arbitrary replies, against references built on
// std::from_chars and plain loops: the echoed word, white space, then a signed decimal that fits
// 32 bits, or the longest run (at most 255) of letters, digits, spaces and full stops; or what a
// setting's answer holds before the first prompt, blanks trimmed.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command/extended.h"
#include "command/typed_commands.h"

namespace {

const char* const kWords[] = {"freq?",    "blade?", "nharmonic?",  "dharmonic?", "phase?",
                              "enable?",  "ref?",   "output?",     "intensity?", "verbose?",
                              "oncycle?", "input?", "refoutfreq?", "locked?",    "id?"};

[[noreturn]] void Fail(const char* what, const std::string& reply) {
  std::fprintf(stderr, "fuzz_scan: %s for reply of %zu bytes\n", what, reply.size());
  std::abort();
}

bool Space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IdChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' ||
         c == '.';
}

// Where the value starts after the echo, or npos.
size_t AfterEcho(const std::string& reply, const std::string& word) {
  size_t start = 0;
  while (start < reply.size() && Space(reply[start])) ++start;
  if (reply.compare(start, word.size(), word) != 0) return std::string::npos;
  size_t p = start + word.size();
  while (p < reply.size() && Space(reply[p])) ++p;
  return p;
}

bool ReferenceValue(const std::string& reply, const std::string& word, int32_t* out) {
  size_t p = AfterEcho(reply, word);
  if (p == std::string::npos) return false;
  if (p < reply.size() && reply[p] == '+') {
    ++p;
    if (p < reply.size() && reply[p] == '-') return false;
  }
  const char* first = reply.data() + p;
  const char* last = reply.data() + reply.size();
  if (first == last || !(*first == '-' || (*first >= '0' && *first <= '9'))) return false;
  auto r = std::from_chars(first, last, *out);
  return r.ec == std::errc();
}

// The echo of the setting whose answer the refusal is looked for in.
constexpr char kSettingEcho[] = "freq=5";
constexpr size_t kRefusalSize = 256;

// What the answer from begin holds up to its first prompt, blanks trimmed.
std::string ReferenceRefusal(const std::string& reply, size_t begin) {
  size_t end = reply.find_first_of("><", begin);
  if (end == std::string::npos) end = reply.size();
  while (begin < end && Space(reply[begin])) ++begin;
  while (end > begin && Space(reply[end - 1])) --end;
  return reply.substr(begin, end - begin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string word = kWords[data[0] % (sizeof kWords / sizeof *kWords)];
  // The library sees a C string: the reply ends at its first zero byte.
  std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  reply = reply.substr(0, reply.find('\0'));
  std::vector<char> text(reply.begin(), reply.end());
  text.push_back('\0');

  int32_t want = 0;
  bool wantFound = ReferenceValue(reply, word, &want);
  int32_t got = 0x5a5a5a5a;
  bool found = tavrin::command::ScanValue(text.data(), word.c_str(), &got);
  if (found != wantFound)
    Fail(found ? "ScanValue found a value" : "ScanValue missed a value", reply);
  if (found && got != want) Fail("ScanValue read a different value", reply);
  if (!found && got != 0x5a5a5a5a) Fail("ScanValue stored a value it did not find", reply);

  std::string wantId;
  size_t p = AfterEcho(reply, "id?");
  bool idFound = p != std::string::npos && p < reply.size() && IdChar(reply[p]);
  if (idFound) {
    while (p < reply.size() && wantId.size() < 255 && IdChar(reply[p])) wantId += reply[p++];
  }
  // Exactly 256 bytes, so a write past them is an address-sanitizer report.
  std::vector<char> id(tavrin::command::kIdMaxLength + 1, '\x7f');
  bool gotId = tavrin::command::ScanId(text.data(), id.data());
  if (gotId != idFound) Fail(gotId ? "ScanId found an id" : "ScanId missed an id", reply);
  if (gotId && (memchr(id.data(), '\0', id.size()) == nullptr || wantId != id.data()))
    Fail("ScanId gave a different id", reply);
  if (!gotId && id[0] != '\x7f') Fail("ScanId changed the text without an id", reply);

  // Exactly the words' buffer, so a write past it is an address-sanitizer report.
  // The answer begins after the setting's echo, when the reply holds it.
  const size_t echoAt = reply.find(kSettingEcho);
  const size_t answerAt = echoAt == std::string::npos ? 0 : echoAt + sizeof kSettingEcho - 1;
  const std::string wantRefusal = ReferenceRefusal(reply, answerAt);
  std::vector<char> refusal(kRefusalSize, '\x7f');
  size_t length =
      tavrin::command::ScanRefusal(text.data() + answerAt, refusal.data(), kRefusalSize);
  if (length != wantRefusal.size()) Fail("ScanRefusal measured other words", reply);
  if (memchr(refusal.data(), '\0', kRefusalSize) == nullptr ||
      wantRefusal.substr(0, kRefusalSize - 1) != refusal.data())
    Fail("ScanRefusal gave other words", reply);
  return 0;
}
