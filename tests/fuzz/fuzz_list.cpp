// EnumeratePortsIn over a sysfs tree built from the input in a temporary folder: tty entries
// with or without a device link, driver links (plain, serial-base, arbitrary targets), parents
// and `type` files. Checks: a documented result; whole "port,device," pairs naming created
// entries, terminated within the buffer; a smaller buffer gives a prefix of a larger one; the
// order does not depend on the order the entries were created in; entries without a device or
// driver are never listed, and a plain port with a driver always is.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "port/port_list.h"

namespace fs = std::filesystem;

namespace {

const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.";
const char* const kDrivers[] = {"serial8250", "ftdi_sio", "port", "ctrl", "pl2303", "cdc_acm"};

[[noreturn]] void Fail(const char* what, long a = 0, long b = 0) {
  std::fprintf(stderr, "fuzz_list: %s (%ld, %ld)\n", what, a, b);
  std::abort();
}

struct Link {
  int kind = 0;  // 0 none, 1 plain driver, 2 serial-base driver, 3 raw target
  std::string target;
};

struct Entry {
  std::string name;
  int device = 0;  // 0 none, 1 link to a port folder, 2 plain folder, 3 dangling link
  Link port, parent, grand;
  bool hasType = false;
  std::string type;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string text(bool mapped) {
    size_t n = byte();
    std::string s;
    for (size_t k = 0; k < n && more(); ++k) {
      uint8_t b = byte();
      // Raw targets keep any byte but the zero and the comma, which no kernel name holds.
      s += mapped ? kAlphabet[b % (sizeof kAlphabet - 1)]
                  : static_cast<char>(b == 0     ? '/'
                                      : b == ',' ? '_'
                                                 : b);
    }
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

Link ReadLink(Reader& in, int kind) {
  Link link;
  link.kind = kind;
  if (kind == 1) {
    uint8_t pick = in.byte();
    std::string drv = pick < 200 ? kDrivers[pick % 6] : in.text(true);
    link.target = "../../../bus/platform/drivers/" + drv;
  } else if (kind == 2) {
    link.target =
        std::string("../../../bus/serial-base/drivers/") + (in.byte() & 1 ? "ctrl" : "port");
  } else if (kind == 3) {
    link.target = in.text(false);
  }
  return link;
}

std::string Base(const std::string& target) {
  std::string t = target;
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  size_t slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

void MakeLink(const Link& link, const fs::path& at) {
  if (link.kind == 0 || link.target.empty()) return;
  if (symlink(link.target.c_str(), at.c_str()) != 0) {
    // An over-long target cannot be made; the entry simply has no driver.
  }
}

void Build(const fs::path& root, const std::vector<Entry>& entries, bool reverse) {
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "class/tty");
  fs::create_directories(root / "bus");
  for (size_t n = 0; n < entries.size(); ++n) {
    size_t k = reverse ? entries.size() - 1 - n : n;
    const Entry& e = entries[k];
    fs::path tty = root / "class/tty" / e.name;
    fs::create_directory(tty);
    fs::path grand = root / "devices" / ("g" + std::to_string(k));
    fs::path parent = grand / "p";
    fs::path port = parent / "port";
    fs::create_directories(port);
    MakeLink(e.port, port / "driver");
    MakeLink(e.parent, parent / "driver");
    MakeLink(e.grand, grand / "driver");
    if (e.device == 1) {
      std::string rel = "../../../devices/g" + std::to_string(k) + "/p/port";
      if (symlink(rel.c_str(), (tty / "device").c_str()) != 0) Fail("symlink");
    } else if (e.device == 2) {
      fs::create_directory(tty / "device");
    } else if (e.device == 3) {
      if (symlink("../../../devices/nowhere", (tty / "device").c_str()) != 0) Fail("symlink");
    }
    if (e.hasType) std::ofstream(tty / "type", std::ios::binary) << e.type;
  }
}

struct Listing {
  int32_t result;
  std::string text;
};

Listing List(const fs::path& root, size_t size) {
  std::vector<char> buffer(size + 1, '\x7f');  // one spare byte to see writes past size
  int32_t r = tavrin::port::EnumeratePortsIn(root.c_str(), buffer.data(), size);
  if (buffer[size] != '\x7f') Fail("wrote past the buffer", static_cast<long>(size));
  if (r < 0) return {r, {}};
  if (size == 0) return {r, {}};
  const char* end = static_cast<const char*>(memchr(buffer.data(), '\0', size));
  if (end == nullptr) Fail("listing not terminated within the buffer", static_cast<long>(size));
  return {r, std::string(buffer.data(), static_cast<size_t>(end - buffer.data()))};
}

// name -> driver of each pair; fails on anything that is not whole pairs of known entries.
std::map<std::string, std::string> Pairs(const Listing& l, const std::set<std::string>& names) {
  std::map<std::string, std::string> pairs;
  size_t at = 0;
  int32_t count = 0;
  while (at < l.text.size()) {
    size_t comma = l.text.find(',', at);
    size_t comma2 = comma == std::string::npos ? comma : l.text.find(',', comma + 1);
    if (comma2 == std::string::npos) Fail("a pair is cut short", count);
    std::string port = l.text.substr(at, comma - at);
    std::string driver = l.text.substr(comma + 1, comma2 - comma - 1);
    if (port.compare(0, 5, "/dev/") != 0) Fail("port without /dev/", count);
    std::string name = port.substr(5);
    if (!names.count(name)) Fail("listed a name that was never created", count);
    if (driver.empty() || driver.find('/') != std::string::npos) Fail("bad driver", count);
    if (!pairs.emplace(name, driver).second) Fail("a port listed twice", count);
    at = comma2 + 1;
    ++count;
  }
  if (count != l.result) Fail("count differs from the pairs", l.result, count);
  return pairs;
}

// The temporary folder lives as long as the process and goes with it.
class TempRoot {
 public:
  TempRoot() {
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string pattern = std::string(base) + "/tavrin-fuzz-list-XXXXXX";
      if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
        return;
      }
    }
    Fail("mkdtemp");
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& Root() {
  static TempRoot root;
  return root.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  size_t small = in.byte();
  small = small == 255 ? 0 : small;  // 0 is a valid size that must leave the buffer alone
  std::vector<Entry> entries;
  std::set<std::string> names;
  while (in.more() && entries.size() < 12) {
    uint8_t h = in.byte();
    uint8_t h2 = in.byte();
    Entry e;
    e.name = (h & 0x80) ? in.text(true) : "ttyS" + std::to_string(entries.size());
    if (e.name.size() > 255) e.name.resize(255);
    e.device = h & 3;
    e.port = ReadLink(in, (h >> 2) & 3);
    e.parent = ReadLink(in, (h >> 4) & 3);
    e.grand = ReadLink(in, h2 & 3);
    e.hasType = (h & 0x40) != 0;
    if (e.hasType) e.type = in.text(false);
    if (e.name.empty() || e.name == "." || e.name == ".." || !names.insert(e.name).second) continue;
    entries.push_back(e);
  }
  const fs::path root = Root() / "sys";

  Build(root, entries, false);
  if (tavrin::port::EnumeratePortsIn(root.c_str(), nullptr, 255) != -3) Fail("null buffer");
  Listing big = List(root, 65536);
  if (!(big.result == -2 || (big.result >= 0 && big.result <= 255))) Fail("result", big.result);
  Listing again = List(root, 65536);
  if (again.result != big.result || again.text != big.text) Fail("two listings differ");
  Listing cut = List(root, small);
  if (big.result < 0) {
    if (cut.result != big.result) Fail("a failure depends on the buffer size", cut.result);
  } else {
    if (big.text.compare(0, cut.text.size(), cut.text) != 0) Fail("a short listing is no prefix");
    if (cut.result > big.result) Fail("a short listing has more pairs");
    auto pairs = Pairs(big, names);
    if (small > 0) Pairs(cut, names);
    // Pairs left out of the short listing would not have fitted.
    if (cut.result < big.result && small > 0) {
      size_t next = big.text.find(',', big.text.find(',', cut.text.size()) + 1);
      if (cut.text.size() + (next - cut.text.size() + 1) + 1 <= small) Fail("a pair that fits");
    }
    for (const Entry& e : entries) {
      bool listed = pairs.count(e.name) != 0;
      if ((e.device == 0 || e.device == 2 || e.device == 3 || e.port.kind == 0) && listed)
        Fail("listed an entry without a device or driver");
      if (e.device == 1 && e.port.kind == 1 && Base(e.port.target) != "serial8250") {
        if (!listed) Fail("a plain port with a driver is missing");
        if (pairs[e.name] != Base(e.port.target)) Fail("wrong driver for a plain port");
      }
    }
  }

  Build(root, entries, true);
  Listing reversed = List(root, 65536);
  if (reversed.result != big.result || reversed.text != big.text)
    Fail("the order depends on creation order");
  return 0;
}
