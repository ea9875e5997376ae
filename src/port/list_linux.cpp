// Serial ports on Linux, read from sysfs (class/tty).
//
// An entry of class/tty is a port when it has a `device` link: virtual terminals, ptys and the
// console have none. The device name is the kernel driver of the hardware behind the port.
// Since Linux 6.5 the tty's parent is a "port" device on the serial-base bus, whose parent is a
// "ctrl" device on the same bus; those drivers say nothing about the hardware, so the walk climbs
// past serial-base devices to the first other driver (e.g. ttyS0 -> port -> ctrl -> serial8250),
// which gives the same name as older kernels where the tty hung off the hardware directly.
//
// Left out:
//  - serial8250 placeholders (the driver's spare ports with no UART): their `type` reads 0
//    (PORT_UNKNOWN); real 8250 ports read 4 (16550A) and so on.
//  - entries whose device has no driver link (unbound, or being unplugged right now): such a
//    port cannot be used, and an unplug race must not fail the whole listing.
//  - entries that vanish between readdir and the look-up (ENOENT/ENOTDIR).
// Any other failure (readdir, readlink, reading `type`, an over-long link) gives -2 and an empty
// text, since the text is written only once the whole folder has been read and sorted.
//
// Order: natural, so ttyS2 < ttyS10 and ttyUSB9 < ttyUSB10 (runs of digits compare by value).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "TavrinCommandLib.h"
#include "port_list.h"

namespace tavrin::port {
namespace {

constexpr size_t kMaxPorts = 255;
constexpr size_t kNameSize = 256;  // NAME_MAX + 1
// serial-base devices between the tty and the hardware: port, then ctrl; a little slack.
constexpr int kMaxClimb = 4;
constexpr char kDevPrefix[] = "/dev/";

struct Port {
  char name[kNameSize];
  char driver[kNameSize];
};

enum class Step { kOk, kAbsent, kFailed };

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Natural order; falls back to strcmp so that "ttyS01" and "ttyS1" still order strictly.
int NaturalCompare(const char* a, const char* b) {
  const char* p = a;
  const char* q = b;
  while (*p != '\0' && *q != '\0') {
    if (IsDigit(*p) && IsDigit(*q)) {
      while (*p == '0') ++p;
      while (*q == '0') ++q;
      size_t lp = 0;
      size_t lq = 0;
      while (IsDigit(p[lp])) ++lp;
      while (IsDigit(q[lq])) ++lq;
      if (lp != lq) return lp < lq ? -1 : 1;
      int c = std::strncmp(p, q, lp);
      if (c != 0) return c;
      p += lp;
      q += lq;
      continue;
    }
    if (*p != *q) return static_cast<unsigned char>(*p) < static_cast<unsigned char>(*q) ? -1 : 1;
    ++p;
    ++q;
  }
  if (*p != *q) return *p == '\0' ? -1 : 1;
  return std::strcmp(a, b);
}

bool Join(char* out, size_t size, const char* a, const char* b) {
  int n = std::snprintf(out, size, "%s%s", a, b);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Reads the link at rel (relative to dir) and returns its last component and, when the target
// has the form .../<bus>/drivers/<driver>, whether bus is serial-base.
Step ReadDriverLink(int dir, const char* rel, char* driver, bool* serialBase) {
  char target[4096];
  ssize_t n = readlinkat(dir, rel, target, sizeof target);
  if (n < 0) return (errno == ENOENT || errno == ENOTDIR) ? Step::kAbsent : Step::kFailed;
  if (static_cast<size_t>(n) >= sizeof target) return Step::kFailed;  // cut short
  target[n] = '\0';
  while (n > 1 && target[n - 1] == '/') target[--n] = '\0';
  const char* slash = std::strrchr(target, '/');
  const char* base = slash ? slash + 1 : target;
  size_t len = std::strlen(base);
  if (len == 0 || len >= kNameSize) return Step::kFailed;
  std::memcpy(driver, base, len + 1);
  *serialBase = false;
  static constexpr char kSerialBase[] = "/serial-base/drivers/";
  size_t tail = sizeof kSerialBase - 1;
  size_t head = static_cast<size_t>(base - target);
  if (head >= tail && std::strncmp(base - tail, kSerialBase, tail) == 0) *serialBase = true;
  if (head == tail - 1 && std::strncmp(target, kSerialBase + 1, tail - 1) == 0) *serialBase = true;
  return Step::kOk;
}

// The driver of the hardware behind class/tty/<name>; kAbsent when it is not a usable port.
Step ResolveDriver(int dir, const char* name, char* driver) {
  char rel[4096];
  if (!Join(rel, sizeof rel, name, "/device")) return Step::kFailed;
  struct stat st;
  if (fstatat(dir, rel, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return (errno == ENOENT || errno == ENOTDIR) ? Step::kAbsent : Step::kFailed;
  for (int level = 0; level < kMaxClimb; ++level) {
    char link[4096];
    if (!Join(link, sizeof link, rel, "/driver")) return Step::kFailed;
    char found[kNameSize];
    bool serialBase = false;
    Step s = ReadDriverLink(dir, link, found, &serialBase);
    if (s == Step::kAbsent) return level == 0 ? Step::kAbsent : Step::kOk;  // keep the last one
    if (s == Step::kFailed) return s;
    std::memcpy(driver, found, std::strlen(found) + 1);
    if (!serialBase) return Step::kOk;
    char parent[4096];
    if (!Join(parent, sizeof parent, rel, "/..")) return Step::kFailed;
    std::memcpy(rel, parent, std::strlen(parent) + 1);
  }
  return Step::kOk;
}

// kOk with *placeholder set when `type` reads 0; a missing file is not a placeholder.
Step IsPlaceholder(int dir, const char* name, bool* placeholder) {
  *placeholder = false;
  char rel[4096];
  if (!Join(rel, sizeof rel, name, "/type")) return Step::kFailed;
  int fd = openat(dir, rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? Step::kOk : Step::kFailed;
  char text[32];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return Step::kFailed;
  text[n] = '\0';
  size_t i = 0;
  while (text[i] == ' ') ++i;
  if (text[i] != '0') return Step::kOk;
  ++i;
  while (text[i] == ' ' || text[i] == '\n') ++i;
  *placeholder = text[i] == '\0';
  return Step::kOk;
}

// Keeps the kMaxPorts first ports in natural order; ports[0..*count) stays sorted.
void Insert(Port* ports, size_t* count, const char* name, const char* driver) {
  size_t pos = *count;
  while (pos > 0 && NaturalCompare(name, ports[pos - 1].name) < 0) --pos;
  if (pos >= kMaxPorts) return;
  size_t last = *count < kMaxPorts ? *count : kMaxPorts - 1;
  for (size_t i = last; i > pos; --i) ports[i] = ports[i - 1];
  std::memcpy(ports[pos].name, name, std::strlen(name) + 1);
  std::memcpy(ports[pos].driver, driver, std::strlen(driver) + 1);
  if (*count < kMaxPorts) ++*count;
}

int32_t Scan(DIR* dir, Port* ports, size_t* count) {
  int fd = dirfd(dir);
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(dir);
    if (e == nullptr) return errno == 0 ? 0 : TAVRIN_LIST_FAILED;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (std::strlen(e->d_name) >= kNameSize) return TAVRIN_LIST_FAILED;
    char driver[kNameSize];
    Step s = ResolveDriver(fd, e->d_name, driver);
    if (s == Step::kFailed) return TAVRIN_LIST_FAILED;
    if (s == Step::kAbsent) continue;
    if (std::strcmp(driver, "serial8250") == 0) {
      bool placeholder = false;
      if (IsPlaceholder(fd, e->d_name, &placeholder) != Step::kOk) return TAVRIN_LIST_FAILED;
      if (placeholder) continue;
    }
    Insert(ports, count, e->d_name, driver);
  }
}

// The ports of sysfsRoot's class/tty, sorted, in *ports; 0 or List's code.
int32_t ScanPorts(const char* sysfsRoot, bool haveBuffer, std::unique_ptr<Port[]>* ports,
                  size_t* count) {
  if (sysfsRoot == nullptr) return TAVRIN_LIST_NO_TABLE;
  char path[4096];
  if (!Join(path, sizeof path, sysfsRoot, "/class/tty")) return TAVRIN_LIST_NO_TABLE;
  DIR* dir = opendir(path);
  if (dir == nullptr) return TAVRIN_LIST_NO_TABLE;
  if (!haveBuffer) {
    closedir(dir);
    return TAVRIN_LIST_NULL_BUFFER;
  }
  ports->reset(new (std::nothrow) Port[kMaxPorts]);
  if (!*ports) {
    closedir(dir);
    return TAVRIN_LIST_FAILED;
  }
  *count = 0;
  int32_t result = Scan(dir, ports->get(), count);
  closedir(dir);
  return result;
}

// The first line of a sysfs attribute into text (size bytes), trailing blanks cut; returns its
// length, 0 when there is none.
size_t ReadFirstLine(const char* folder, const char* attribute, char* text, size_t size) {
  char path[4096];
  ssize_t n = -1;
  if (std::snprintf(path, sizeof path, "%s/%s", folder, attribute) <
      static_cast<int>(sizeof path)) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      do {
        n = read(fd, text, size);
      } while (n < 0 && errno == EINTR);
      close(fd);
    }
  }
  if (n <= 0) return 0;
  const char* end = static_cast<const char*>(std::memchr(text, '\n', static_cast<size_t>(n)));
  size_t length = end != nullptr ? static_cast<size_t>(end - text) : static_cast<size_t>(n);
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\r')) --length;
  return length;
}

void ReadDetail(const char* folder, const char* attribute, PortDetails* details, Detail field) {
  // One byte more than a value keeps, so that a longer one is cut at a character's end.
  char text[PortDetails::kValueSize];
  details->Set(field, text, ReadFirstLine(folder, attribute, text, sizeof text));
}

// The last component of path, in place.
const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Cuts the last component of path; false when nothing is left.
bool ToParent(char* path) {
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path) return false;
  *slash = '\0';
  return true;
}

// What sysfs says of the hardware behind class/tty/<name>. A USB serial adapter's tty hangs
// off a usb-serial port device under the USB interface (ftdi_sio, pl2303, cp210x); a modem's
// (cdc_acm) off the interface itself; the USB device is the interface's parent.
void ReadHardware(const char* sysfsRoot, const char* name, PortDetails* details) {
  char link[4096];
  char device[PATH_MAX];
  if (std::snprintf(link, sizeof link, "%s/class/tty/%s/device", sysfsRoot, name) >=
          static_cast<int>(sizeof link) ||
      realpath(link, device) == nullptr) {
    return;
  }
  // Past the serial-base devices of 6.5+ kernels, as for the driver.
  char target[4096];
  for (int level = 0;; ++level) {
    char subsystem[4096];
    ssize_t n = -1;
    if (Join(subsystem, sizeof subsystem, device, "/subsystem")) {
      n = readlink(subsystem, target, sizeof target - 1);
    }
    target[n > 0 ? n : 0] = '\0';
    if (std::strcmp(BaseName(target), "serial-base") != 0 || level == kMaxClimb) break;
    if (!ToParent(device)) return;
  }
  const char* bus = BaseName(target);
  char interface[PATH_MAX];
  std::memcpy(interface, device, std::strlen(device) + 1);
  if (std::strcmp(bus, "usb-serial") == 0) {
    if (!ToParent(interface)) return;
  } else if (std::strcmp(bus, "usb") != 0) {
    ReadDetail(device, "id", details, kHardwareId);  // a PNP device's, none elsewhere
    return;
  }
  char usb[PATH_MAX];
  std::memcpy(usb, interface, std::strlen(interface) + 1);
  if (!ToParent(usb)) return;
  ReadDetail(usb, "idVendor", details, kVendorId);
  ReadDetail(usb, "idProduct", details, kProductId);
  ReadDetail(usb, "serial", details, kSerialNumber);
  ReadDetail(usb, "manufacturer", details, kManufacturer);
  ReadDetail(usb, "product", details, kProduct);
  ReadDetail(interface, "interface", details, kInterface);
  const char* described =
      details->value[kInterface][0] != '\0' ? details->value[kInterface] : details->value[kProduct];
  details->Set(kDescription, described);
  // As pyserial has it: the device's bus path, the interface's on a device of several.
  char count[16];
  count[ReadFirstLine(usb, "bNumInterfaces", count, sizeof count - 1)] = '\0';
  details->Set(kLocation, BaseName(std::atoi(count) > 1 ? interface : usb));
}

// The names udev keeps in devRoot/serial/<folder> for each port: the first link in name order
// whose target is the port. links[i] is ports[i]'s, "" when it has none.
void ReadStableNames(const char* devRoot, const char* folder, const Port* ports, size_t count,
                     char (*links)[kNameSize]) {
  for (size_t i = 0; i < count; ++i) links[i][0] = '\0';
  char path[4096];
  if (std::snprintf(path, sizeof path, "%s/serial/%s", devRoot, folder) >=
      static_cast<int>(sizeof path)) {
    return;
  }
  DIR* dir = opendir(path);
  if (dir == nullptr) return;
  for (struct dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
    char target[4096];
    ssize_t n = readlinkat(dirfd(dir), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    for (size_t i = 0; i < count; ++i) {
      if (std::strcmp(BaseName(target), ports[i].name) != 0) continue;
      if (links[i][0] == '\0' || std::strcmp(e->d_name, links[i]) < 0) {
        std::memcpy(links[i], e->d_name, std::strlen(e->d_name) + 1);
      }
      break;
    }
  }
  closedir(dir);
}

}  // namespace

int32_t EnumeratePortsIn(const char* sysfsRoot, char* buffer, size_t size) {
  std::unique_ptr<Port[]> ports;
  size_t count = 0;
  int32_t result = ScanPorts(sysfsRoot, buffer != nullptr, &ports, &count);
  if (result == TAVRIN_LIST_NO_TABLE || result == TAVRIN_LIST_NULL_BUFFER) return result;
  ListWriter writer(buffer, size);  // empty also when the scan failed
  if (result != 0) return result;
  for (size_t i = 0; i < count && writer.Add(kDevPrefix, ports[i].name, ports[i].driver); ++i) {
  }
  return writer.count();
}

int32_t EnumeratePorts(char* buffer, size_t size) {
  return EnumeratePortsIn("/sys", buffer, size);
}

int32_t DescribePortsIn(const char* sysfsRoot, const char* devRoot, char* buffer, size_t size,
                        size_t* needed) {
  *needed = 0;
  if (devRoot == nullptr) return TAVRIN_LIST_NO_TABLE;
  std::unique_ptr<Port[]> ports;
  size_t count = 0;
  int32_t result = ScanPorts(sysfsRoot, true, &ports, &count);
  if (result != 0) {
    if (size > 0) buffer[0] = '\0';
    return result;
  }
  // Both folders' links, and one port's details, at a time.
  std::unique_ptr<char[][kNameSize]> byId(new (std::nothrow) char[kMaxPorts][kNameSize]);
  std::unique_ptr<char[][kNameSize]> byPath(new (std::nothrow) char[kMaxPorts][kNameSize]);
  std::unique_ptr<PortDetails> details(new (std::nothrow) PortDetails);
  if (!byId || !byPath || !details) {
    if (size > 0) buffer[0] = '\0';
    return TAVRIN_LIST_FAILED;
  }
  ReadStableNames(devRoot, "by-id", ports.get(), count, byId.get());
  ReadStableNames(devRoot, "by-path", ports.get(), count, byPath.get());
  DetailsWriter writer(buffer, size);
  for (size_t i = 0; i < count; ++i) {
    *details = PortDetails{};
    char path[kNameSize + sizeof "/dev/serial/by-path/"];
    std::snprintf(path, sizeof path, "%s%s", kDevPrefix, ports[i].name);
    details->Set(kPortName, path);
    details->Set(kDriver, ports[i].driver);
    if (byId[i][0] != '\0') {
      std::snprintf(path, sizeof path, "%sserial/by-id/%s", kDevPrefix, byId[i]);
      details->Set(kById, path);
    }
    if (byPath[i][0] != '\0') {
      std::snprintf(path, sizeof path, "%sserial/by-path/%s", kDevPrefix, byPath[i]);
      details->Set(kByPath, path);
    }
    ReadHardware(sysfsRoot, ports[i].name, details.get());
    writer.Add(*details);
  }
  *needed = writer.needed();
  return writer.count();
}

int32_t DescribePorts(char* buffer, size_t size, size_t* needed) {
  return DescribePortsIn("/sys", "/dev", buffer, size, needed);
}

}  // namespace tavrin::port
