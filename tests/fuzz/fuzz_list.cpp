// EnumeratePortsIn and DescribePortsIn over a sysfs tree built from the input in a temporary
// folder: tty entries with or without a device link, driver links (plain, serial-base,
// arbitrary targets), subsystem links (usb, usb-serial, serial-base, pnp), parents, `type` files
// and attributes of any bytes, and a /dev/serial with links to the entries. Checks: a documented
// result; whole "port,device," pairs naming created entries, terminated within the buffer; a
// smaller buffer gives a prefix of a larger one; the order does not depend on the order the
// entries were created in; entries without a device or driver are never listed, and a plain
// port with a driver always is. The details: List's ports and result, every key in order on
// every line, values within 511 bytes and free of control characters, the size they need, whole
// lines only in a smaller buffer, stable names that are links to their port.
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

const char* const kAttributes[] = {"idVendor", "idProduct", "serial",         "manufacturer",
                                   "product",  "interface", "bNumInterfaces", "id"};
const char* const kKeys[] = {"port",      "driver",   "description",   "by_id",        "by_path",
                             "vid",       "pid",      "serial_number", "manufacturer", "product",
                             "interface", "location", "hardware_id"};

struct Entry {
  std::string name;
  int device = 0;  // 0 none, 1 link to a port folder, 2 plain folder, 3 dangling link
  Link port, parent, grand;
  bool hasType = false;
  std::string type;
  // The details' extras: each folder's bus ("" none), one attribute, stable names.
  std::string bus[3];
  int attributeFolder = 0;
  std::string attribute, attributeText;
  std::string byId, byPathTarget;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Any bytes, the zero and control characters too.
  std::string raw() {
    size_t n = byte() * 3u;
    std::string s;
    for (size_t k = 0; k < n && more(); ++k) s += static_cast<char>(byte());
    return s;
  }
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
    const fs::path folders[3] = {port, parent, grand};
    for (int f = 0; f < 3; ++f) {
      if (e.bus[f].empty()) continue;
      fs::create_directories(root / "bus" / e.bus[f]);
      std::string rel = std::string(f == 0   ? "../../../../"
                                    : f == 1 ? "../../../"
                                             : "../../") +
                        "bus/" + e.bus[f];
      if (symlink(rel.c_str(), (folders[f] / "subsystem").c_str()) != 0) Fail("symlink");
    }
    if (!e.attribute.empty()) {
      std::ofstream(folders[e.attributeFolder] / e.attribute, std::ios::binary) << e.attributeText;
    }
    fs::create_directories(root / "dev/serial/by-id");
    fs::create_directories(root / "dev/serial/by-path");
    if (!e.byId.empty()) {
      // A name already taken stays the first entry's.
      (void)symlink(("../../" + e.name).c_str(), (root / "dev/serial/by-id" / e.byId).c_str());
    }
    if (!e.byPathTarget.empty()) {
      std::string link = "p" + std::to_string(k);
      (void)symlink(e.byPathTarget.c_str(), (root / "dev/serial/by-path" / link).c_str());
    }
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

struct Details {
  int32_t result;
  size_t needed;
  std::string text;
};

Details Describe(const fs::path& root, size_t size) {
  std::vector<char> buffer(size + 1, '\x7f');
  size_t needed = 99;
  int32_t r = tavrin::port::DescribePortsIn(root.c_str(), (root / "dev").c_str(),
                                            size == 0 ? nullptr : buffer.data(), size, &needed);
  if (buffer[size] != '\x7f') Fail("details wrote past the buffer", static_cast<long>(size));
  if (size == 0) return {r, needed, {}};
  const char* end = static_cast<const char*>(memchr(buffer.data(), '\0', size));
  if (end == nullptr) Fail("details not terminated within the buffer", static_cast<long>(size));
  return {r, needed, std::string(buffer.data(), static_cast<size_t>(end - buffer.data()))};
}

// Each line's fields; fails on a line that is not every key in order with a clean value.
std::vector<std::vector<std::string>> DetailLines(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) Fail("a details line without its end");
    std::vector<std::string> values;
    for (const char* key : kKeys) {
      size_t stop = text.find(values.size() + 1 < std::size(kKeys) ? '\t' : '\n', at);
      if (stop == std::string::npos || stop > end) Fail("a details line lacks a field");
      std::string field = text.substr(at, stop - at);
      size_t length = strlen(key);
      if (field.compare(0, length, key) != 0 || field[length] != '=') Fail("a key out of order");
      std::string value = field.substr(length + 1);
      if (value.size() > 511) Fail("a value longer than 511 bytes");
      for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) Fail("a control character in a value", c);
      values.push_back(value);
      at = stop + 1;
    }
    if (at != end + 1) Fail("a details line with more fields");
    lines.push_back(values);
  }
  return lines;
}

void CheckDetails(const fs::path& root, const Listing& big, size_t small) {
  Details all = Describe(root, 1 << 20);
  if (all.result != big.result) Fail("details and List differ in result", all.result, big.result);
  if (all.result < 0) {
    if (all.needed != 0 || !all.text.empty()) Fail("a failed listing left details");
    return;
  }
  if (all.needed != all.text.size() + 1) Fail("needed is not the text's size");
  auto lines = DetailLines(all.text);
  if (lines.size() != static_cast<size_t>(all.result)) Fail("count differs from the lines");
  std::string pairs;
  for (const auto& line : lines) pairs += line[0] + "," + line[1] + ",";
  // A driver named by an arbitrary link may hold control characters: the details show spaces.
  std::string listed = big.text;
  for (char& c : listed) c = static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  if (pairs != listed) Fail("details and List differ in ports");
  for (const auto& line : lines) {
    const std::string name = line[0].substr(5);
    for (int k : {3, 4}) {
      if (line[k].empty()) continue;
      const std::string folder = k == 3 ? "/dev/serial/by-id/" : "/dev/serial/by-path/";
      if (line[k].compare(0, folder.size(), folder) != 0) Fail("a stable name elsewhere");
      char target[4096];
      fs::path link =
          root / "dev/serial" / (k == 3 ? "by-id" : "by-path") / line[k].substr(folder.size());
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) Fail("a stable name that is no link");
      target[n] = '\0';
      const char* slash = strrchr(target, '/');
      if (name != (slash != nullptr ? slash + 1 : target)) Fail("a stable name of another port");
    }
  }
  Details cut = Describe(root, small);
  if (cut.result < 0 || cut.needed != all.needed) Fail("a short buffer changes needed");
  if (all.text.compare(0, cut.text.size(), cut.text) != 0) Fail("short details are no prefix");
  if (!cut.text.empty() && cut.text.back() != '\n') Fail("short details cut a line");
  size_t next = all.text.find('\n', cut.text.size());
  if (next != std::string::npos && next + 2 <= small)
    Fail("short details left out a line that fits");
  if (DetailLines(cut.text).size() != static_cast<size_t>(cut.result)) Fail("short count");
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
    if (h2 & 0x80) {
      static const char* const kPortBus[] = {"", "usb-serial", "usb", "serial-base"};
      static const char* const kParentBus[] = {"", "usb", "serial-base", "pnp"};
      uint8_t x = in.byte();
      e.bus[0] = kPortBus[x & 3];
      e.bus[1] = kParentBus[(x >> 2) & 3];
      e.bus[2] = (x & 0x10) ? "usb" : "";
      if (x & 0x20) {
        uint8_t pick = in.byte();
        e.attributeFolder = pick % 3;
        e.attribute = kAttributes[(pick / 3) % 8];
        e.attributeText = in.raw();
      }
      if (x & 0x40) e.byId = in.text(true);
      if (x & 0x80) e.byPathTarget = in.text(false);
      if (e.byId == "." || e.byId == "..") e.byId.clear();
    }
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

  CheckDetails(root, big, small);

  Build(root, entries, true);
  Listing reversed = List(root, 65536);
  if (reversed.result != big.result || reversed.text != big.text)
    Fail("the order depends on creation order");
  return 0;
}
