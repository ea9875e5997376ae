// The Linux port listing over fake sysfs trees laid out like the kernel's.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/port_list.h"

namespace tavrin::port {
namespace {

// A field counts only when a comma ends it: "a,b,c" gives "a" and "b", and the unfinished "c" is
// dropped. That is why ExpectWellFormed checks the last character separately.
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Expects whole "port,device," pairs only and returns the fields.
std::vector<std::string> ExpectWellFormed(const std::string& text, int32_t count) {
  std::vector<std::string> fields = Fields(text);
  if (!text.empty()) {
    EXPECT_EQ(text.back(), ',') << text;
  }
  EXPECT_EQ(fields.size(), 2 * static_cast<size_t>(count)) << text;
  for (size_t i = 0; i < fields.size(); i += 2) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(fields[i].rfind("/dev/", 0), 0u) << fields[i];
    EXPECT_FALSE(fields[i + 1].empty()) << text;
  }
  return fields;
}

// Public so table cases can build their trees through a FakeSysfs*.
class FakeSysfs : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the unique suffix into the array itself, so it cannot be a string constant.
    char tmpl[] = "/tmp/list_linux_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code error;
    // Does not follow symbolic links, so the links between parts of the tree cause neither loops
    // nor deletions elsewhere. The error_code form reports a failure instead of throwing.
    std::filesystem::remove_all(root_, error);
    ASSERT_FALSE(error) << error.message();
  }

  void MakeDirs(const std::string& rel) {
    std::string path = root_;
    size_t pos = 0;
    // Creates one level per pass: "a/b" makes root_/a, then root_/a/b. The result of mkdir is
    // ignored because a level may exist already; the stat at the end catches a path that could not
    // be made.
    while (pos != std::string::npos) {
      size_t next = rel.find('/', pos);
      path += "/" + rel.substr(pos, next == std::string::npos ? next : next - pos);
      mkdir(path.c_str(), 0755);
      pos = next == std::string::npos ? next : next + 1;
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  }
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + rel).c_str()), 0) << rel;
  }
  void WriteFile(const std::string& rel, const std::string& text) {
    FILE* f = fopen((root_ + "/" + rel).c_str(), "w");
    ASSERT_NE(f, nullptr) << rel;
    fputs(text.c_str(), f);
    fclose(f);
  }

  // devices/<dev>, bound to bus/<bus>/drivers/<driver> (no driver link when driver is empty).
  void Device(const std::string& dev, const std::string& bus, const std::string& driver) {
    MakeDirs("devices/" + dev);
    struct stat st;
    // Several ttys may share one device, so a second call with the same path must not try to link
    // the driver again. lstat sees the link itself, whatever its target.
    if (driver.empty() || lstat((root_ + "/devices/" + dev + "/driver").c_str(), &st) == 0) return;
    MakeDirs("bus/" + bus + "/drivers/" + driver);
    Link(root_ + "/bus/" + bus + "/drivers/" + driver, "devices/" + dev + "/driver");
  }
  // class/tty/<name> -> devices/<dev>/tty/<name>, with a `device` link back to devices/<dev>
  // unless dev is empty (a virtual terminal). type == nullptr: no type attribute.
  void Tty(const std::string& name, const std::string& dev, const char* type = nullptr) {
    std::string home = (dev.empty() ? "devices/virtual" : "devices/" + dev) + "/tty/" + name;
    MakeDirs(home);
    MakeDirs("class/tty");
    // Relative to class/tty, so the two steps up lead to root_, as in the kernel's own links.
    Link("../../" + home, "class/tty/" + name);
    if (!dev.empty()) Link(root_ + "/devices/" + dev, home + "/device");
    if (type != nullptr) WriteFile(home + "/type", type);
  }
  void UsbSerial(const std::string& name) {
    // The serial device has a directory of its own, named like the tty, below the USB interface.
    // In the cdc_acm case of the first test the tty sits on the interface itself.
    Device("pci0000:00/usb1/1-1/1-1:1.0/" + name, "usb-serial", "ftdi_sio");
    Tty(name, "pci0000:00/usb1/1-1/1-1:1.0/" + name);
  }

  struct Result {
    int32_t count;
    std::string text;
  };
  Result List(size_t size = 255) {
    // One byte more than the size passed on: buffer[size] is a guard that must still be 'X'
    // afterwards.
    std::vector<char> buffer(size + 1, 'X');
    int32_t count = EnumeratePortsIn(root_.c_str(), buffer.data(), size);
    EXPECT_EQ(buffer[size], 'X') << "wrote past size";
    // With size 0 there is no room even for a terminator, so the buffer must not be read as a
    // string.
    if (size == 0) return {count, ""};
    EXPECT_NE(std::memchr(buffer.data(), '\0', size), nullptr) << "not terminated";
    return {count, std::string(buffer.data())};
  }

  std::string root_;
};

TEST_F(FakeSysfs, ListsUsbAndModemPortsInNaturalOrderAndLeavesOutVirtualTerminals) {
  // Made in the reverse of the expected order. Plain text order would also put ttyUSB10 before
  // ttyUSB2.
  UsbSerial("ttyUSB10");
  UsbSerial("ttyUSB2");
  Device("pci0000:00/usb1/1-2/1-2:1.0", "usb", "cdc_acm");
  Tty("ttyACM0", "pci0000:00/usb1/1-2/1-2:1.0");
  // An empty device path leaves out the `device` link, which marks these as virtual.
  Tty("console", "");
  Tty("ptmx", "");
  Tty("tty0", "");

  Result r = List();
  EXPECT_EQ(r.text, "/dev/ttyACM0,cdc_acm,/dev/ttyUSB2,ftdi_sio,/dev/ttyUSB10,ftdi_sio,");
  EXPECT_EQ(r.count, 3);
}

// Runs of digits compare by value, leading zeros aside; equal values fall back to the text.
TEST_F(FakeSysfs, ZeroPaddedNumbersSortByValue) {
  // 01 and 1 have the same value, so the text decides and '0' sorts before '1'. 002 counts as 2
  // and comes before 10.
  for (const char* name : {"ttyUSB10", "ttyUSB002", "ttyUSB1", "ttyUSB01"}) UsbSerial(name);
  Result r = List();
  EXPECT_EQ(r.text,
            "/dev/ttyUSB01,ftdi_sio,/dev/ttyUSB1,ftdi_sio,/dev/ttyUSB002,ftdi_sio,"
            "/dev/ttyUSB10,ftdi_sio,");
  EXPECT_EQ(r.count, 4);
}

// 8250 ports as older kernels lay them out (tty on the platform device) and as 6.5+ do (tty on
// a serial-base port device under a ctrl device; this machine's ttyS0 looks like that).
struct Layout8250 {
  const char* label;
  bool serialBase;
};

// Found by GoogleTest through the argument's type, so a failure shows the label instead of raw
// bytes.
void PrintTo(const Layout8250& layout, std::ostream* os) {
  *os << layout.label;
}

class Placeholder8250 : public FakeSysfs, public ::testing::WithParamInterface<Layout8250> {
 protected:
  // A port of the hardware device hw (bound to bus/driver); returns the tty's parent device.
  std::string Port(const std::string& hw, const std::string& bus, const std::string& driver,
                   int index) {
    Device(hw, bus, driver);
    if (!GetParam().serialBase) return hw;
    // For hw "pnp0/00:00" and index 0, ctrl is "pnp0/00:00/00:00:0" and port is
    // "pnp0/00:00/00:00:0/00:00:0.0". The tty then hangs two levels below the hardware.
    std::string ctrl = hw + "/" + hw.substr(hw.rfind('/') + 1) + ":0";
    std::string port = ctrl + "/" + ctrl.substr(ctrl.rfind('/') + 1) + "." + std::to_string(index);
    Device(ctrl, "serial-base", "ctrl");
    Device(port, "serial-base", "port");
    return port;
  }
};

TEST_P(Placeholder8250, LeavesOutType0PlaceholdersAndKeepsRealUarts) {
  Tty("ttyS0", Port("pnp0/00:00", "pnp", "serial", 0), "4\n");
  // These three share one hardware device, and only the type tells the placeholders, 0, from the
  // real port, 4.
  Tty("ttyS1", Port("platform/serial8250", "platform", "serial8250", 1), "0\n");
  Tty("ttyS2", Port("platform/serial8250", "platform", "serial8250", 2), "4\n");
  Tty("ttyS3", Port("platform/serial8250", "platform", "serial8250", 3), "0\n");
  Device("platform/fe201000.serial", "amba", "uart-pl011");
  Tty("ttyAMA0", "platform/fe201000.serial", "0\n");  // type 0 is a placeholder for 8250 only

  Result r = List();
  // The same text is expected for both layouts, so with serial-base the driver named must be that
  // of the hardware, not "port" or "ctrl".
  EXPECT_EQ(r.text, "/dev/ttyAMA0,uart-pl011,/dev/ttyS0,serial,/dev/ttyS2,serial8250,");
  EXPECT_EQ(r.count, 3);
}

// The labels become part of the test names, so they may hold only letters, digits and underscores,
// and must differ.
INSTANTIATE_TEST_SUITE_P(Layouts, Placeholder8250,
                         ::testing::Values(Layout8250{"TtyOnHardware", false},
                                           Layout8250{"TtyOnSerialBase", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(FakeSysfs, EmptyMissingAndNullBuffer) {
  char buffer[16];
  std::memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(EnumeratePortsIn(root_.c_str(), buffer, sizeof buffer), -1) << "no class/tty yet";
  // Compared with an explicit length, since the failed call must have left the buffer untouched
  // and so without a terminator.
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'X'));
  // The missing directory is reported ahead of the null buffer: the same call gives -3 once
  // class/tty exists.
  EXPECT_EQ(EnumeratePortsIn(root_.c_str(), nullptr, 255), -1);
  EXPECT_EQ(EnumeratePortsIn(nullptr, buffer, sizeof buffer), -1);

  MakeDirs("class/tty");
  EXPECT_EQ(EnumeratePortsIn(root_.c_str(), nullptr, 255), -3);
  // An empty directory is a success with no ports, and the buffer then gets its terminator.
  EXPECT_EQ(EnumeratePortsIn(root_.c_str(), buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
}

TEST_F(FakeSysfs, KeepsWholeEntriesOnlyWithin255Bytes) {
  for (int i = 0; i < 40; ++i) UsbSerial("ttyUSB" + std::to_string(i));

  Result r = List(255);
  std::vector<std::string> fields = ExpectWellFormed(r.text, r.count);
  // 10 entries of 22 bytes and ttyUSB10 of 23 use 243 bytes; the next would need 266 + 1.
  EXPECT_EQ(r.count, 11);
  EXPECT_EQ(r.text.size(), 243u);
  ASSERT_EQ(fields.size(), 22u);
  // Names sit at even indexes, so 20 is the eleventh port, which in natural order follows ttyUSB9.
  EXPECT_EQ(fields[20], "/dev/ttyUSB10");
}

TEST_F(FakeSysfs, BoundCountsTheTerminator) {
  UsbSerial("ttyUSB0");  // "/dev/ttyUSB0,ftdi_sio," is 22 bytes
  UsbSerial("ttyUSB1");
  struct Case {
    size_t size;
    int32_t count;
    const char* text;
  } cases[] = {
      {0, 0, ""},
      {1, 0, ""},
      {22, 0, ""},
      {23, 1, "/dev/ttyUSB0,ftdi_sio,"},
      {44, 1, "/dev/ttyUSB0,ftdi_sio,"},
      {45, 2, "/dev/ttyUSB0,ftdi_sio,/dev/ttyUSB1,ftdi_sio,"},
  };
  // 22 bytes hold the first entry but not its terminator, so nothing is listed; 23 is enough. A
  // second entry needs 2 * 22 + 1 = 45, so 44 still gives one.
  for (const Case& c : cases) {
    Result r = List(c.size);
    EXPECT_EQ(r.count, c.count) << "size " << c.size;
    EXPECT_EQ(r.text, c.text) << "size " << c.size;
  }
}

TEST_F(FakeSysfs, ListsNoMoreThan255PortsAndKeepsTheFirstInOrder) {
  // Both creation orders, so that whatever order readdir gives, some ports arrive after the
  // kept ones are full and some before.
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    // Each pass needs an empty tree, so the fixture is taken down and set up by hand. GoogleTest's
    // own calls handle the first tree and the last.
    TearDown();
    SetUp();
    for (int i = 0; i < 300; ++i) UsbSerial("ttyUSB" + std::to_string(ascending ? i : 299 - i));

    // 300 entries of at most 24 bytes take 7200, so here the limit on ports applies and not the
    // size.
    Result r = List(64 * 1024);
    // Fatal, because the loop below reads names up to index 508.
    ASSERT_EQ(r.count, 255);
    std::vector<std::string> fields = ExpectWellFormed(r.text, r.count);
    // Ports 0 to 254 must be kept and 255 to 299 dropped, in whichever order they were found.
    for (int i = 0; i < 255; ++i) EXPECT_EQ(fields[2 * i], "/dev/ttyUSB" + std::to_string(i));
  }
}

TEST_F(FakeSysfs, BrokenEntries) {
  struct Case {
    const char* label;
    // A plain function pointer, so the lambdas capture nothing and get the fixture as an argument.
    void (*make)(FakeSysfs*);
    int32_t count;
    const char* text;
  } cases[] = {
      {"driver is a directory, not a link",
       [](FakeSysfs* f) {
         f->Device("platform/a", "platform", "");
         // A directory stands where the link should be, so the name exists but cannot be read as a
         // link.
         f->MakeDirs("devices/platform/a/driver");
         f->Tty("ttyX0", "platform/a");
       },
       -2, ""},
      {"type of an 8250 port cannot be read",
       [](FakeSysfs* f) {
         f->Device("platform/serial8250", "platform", "serial8250");
         f->Tty("ttyS0", "platform/serial8250");
         // Opening a directory for reading works but reading it fails, even for root, whom file
         // permissions would not stop.
         f->MakeDirs("devices/platform/serial8250/tty/ttyS0/type");
       },
       -2, ""},
      {"device link loops",
       [](FakeSysfs* f) {
         f->MakeDirs("devices/platform/b/tty/ttyX1");
         // The link names itself, so resolving `device` through it can never end and the system
         // reports a loop.
         f->Link("loop", "devices/platform/b/tty/ttyX1/loop");
         f->Link("loop/x", "devices/platform/b/tty/ttyX1/device");
         f->MakeDirs("class/tty");
         f->Link("../../devices/platform/b/tty/ttyX1", "class/tty/ttyX1");
       },
       -2, ""},
      {"device without a driver (unbound or being unplugged) is left out",
       [](FakeSysfs* f) {
         f->Device("platform/c", "platform", "");
         f->Tty("ttyX2", "platform/c");
       },
       1, "/dev/ttyUSB0,ftdi_sio,"},
      {"dangling class entry (removed meanwhile) is left out",
       [](FakeSysfs* f) { f->Link("../../devices/gone/tty/ttyX3", "class/tty/ttyX3"); }, 1,
       "/dev/ttyUSB0,ftdi_sio,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    // A good port stands beside each broken one. The -2 cases must fail the whole listing with
    // empty text, while the others must still list this port. It also creates class/tty, which the
    // dangling link needs.
    UsbSerial("ttyUSB0");
    c.make(this);
    // A fatal assertion in a helper leaves only that helper, so the test has to stop itself.
    if (HasFatalFailure()) return;
    Result r = List();
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST(EnumeratePorts, RealSysfsGivesWellFormedText) {
  char buffer[256];
  std::memset(buffer, 'X', sizeof buffer);
  // The call is told 255 of the 256 bytes, which leaves the last as a guard.
  int32_t count = EnumeratePorts(buffer, 255);
  // Fatal, since ExpectWellFormed turns the count into an unsigned size. A machine without ports
  // passes with 0.
  ASSERT_GE(count, 0);
  EXPECT_EQ(buffer[255], 'X');
  ASSERT_NE(std::memchr(buffer, '\0', 255), nullptr);
  std::vector<std::string> fields = ExpectWellFormed(buffer, count);
  for (size_t i = 0; i < fields.size(); i += 2) {
    // Dropping the five characters of "/dev/" turns "/dev/ttyS0" into "ttyS0", the name of its
    // class entry.
    std::string entry = "/sys/class/tty/" + fields[i].substr(5) + "/device";
    struct stat st;
    EXPECT_EQ(lstat(entry.c_str(), &st), 0) << entry;
  }
  std::printf("real /sys: %d: %s\n", count, buffer);
}

}  // namespace
}  // namespace tavrin::port
