// The Linux port listing over fake sysfs trees laid out like the kernel's.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinCommandLib.h"
#include "detail_lines.h"
#include "port/port_list.h"

namespace tavrin::port {
namespace {

// A field counts only once its comma is seen: "/dev/ttyS0,serial," gives two fields, "a,b" gives
// just "a", and an empty text gives none. Text after the last comma is dropped, so callers that
// care about a cut entry check the end of the text themselves.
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
  // Each entry is a port and a driver, so a count of 3 needs 6 fields. This ties the returned
  // number to the text, which the library produces separately.
  EXPECT_EQ(fields.size(), 2 * static_cast<size_t>(count)) << text;
  for (size_t i = 0; i < fields.size(); i += 2) {
    EXPECT_EQ(fields[i].rfind("/dev/", 0), 0u) << fields[i];
    EXPECT_FALSE(fields[i + 1].empty()) << text;
  }
  return fields;
}

// Public so table cases can build their trees through a FakeSysfs*.
class FakeSysfs : public ::testing::Test {
 public:
  // mkdtemp replaces the X's in place, so the template has to be a writable array and not a string
  // literal. Table tests also call TearDown and SetUp by hand between cases, to start each case
  // from an empty tree.
  void SetUp() override {
    char tmpl[] = "/tmp/list_linux_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload reports a failure as a value instead of throwing. Symbolic links are
    // removed themselves and not followed, so links that loop or lead out of the tree do no harm
    // here.
    std::error_code error;
    std::filesystem::remove_all(root_, error);
    ASSERT_FALSE(error) << error.message();
  }

  // Creates each level of the path in turn: "bus/usb" makes bus, then bus/usb. The results of
  // mkdir are ignored because parents usually exist from an earlier call; the stat at the end is
  // what proves that the whole path is there.
  void MakeDirs(const std::string& rel) {
    std::string path = root_;
    size_t pos = 0;
    while (pos != std::string::npos) {
      size_t next = rel.find('/', pos);
      path += "/" + rel.substr(pos, next == std::string::npos ? next : next - pos);
      mkdir(path.c_str(), 0755);
      pos = next == std::string::npos ? next : next + 1;
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  }
  // The target is stored as given and need not exist. A relative target is resolved from the
  // folder that holds the link, not from root_. The folder of rel must exist already.
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + rel).c_str()), 0) << rel;
  }
  // The folder must exist before the call. Mode "w" replaces earlier contents, which lets a test
  // overwrite an attribute that SetUp wrote.
  void WriteFile(const std::string& rel, const std::string& text) {
    FILE* f = fopen((root_ + "/" + rel).c_str(), "w");
    ASSERT_NE(f, nullptr) << rel;
    fputs(text.c_str(), f);
    fclose(f);
  }

  // devices/<dev> on bus/<bus>, bound to bus/<bus>/drivers/<driver> (no driver link when
  // driver is empty).
  void Device(const std::string& dev, const std::string& bus, const std::string& driver) {
    MakeDirs("devices/" + dev);
    MakeDirs("bus/" + bus);
    struct stat st;
    // Several ttys can share one device, so this may run again for a device that is already there,
    // and a second symlink of the same name would fail. lstat looks at the link itself, so the
    // test holds wherever the link points.
    if (lstat((root_ + "/devices/" + dev + "/subsystem").c_str(), &st) != 0) {
      Link(root_ + "/bus/" + bus, "devices/" + dev + "/subsystem");
    }
    // The first driver given to a device stays; a later call with another driver changes nothing.
    if (driver.empty() || lstat((root_ + "/devices/" + dev + "/driver").c_str(), &st) == 0) return;
    MakeDirs("bus/" + bus + "/drivers/" + driver);
    Link(root_ + "/bus/" + bus + "/drivers/" + driver, "devices/" + dev + "/driver");
  }
  // class/tty/<name> -> devices/<dev>/tty/<name>, with a `device` link back to devices/<dev>
  // unless dev is empty (a virtual terminal). type == nullptr: no type attribute.
  void Tty(const std::string& name, const std::string& dev, const char* type = nullptr) {
    // With dev "platform/a" and name "ttyX0" the tty lives in devices/platform/a/tty/ttyX0. That
    // folder has to be made first, as the device link and the type attribute go inside it.
    std::string home = (dev.empty() ? "devices/virtual" : "devices/" + dev) + "/tty/" + name;
    MakeDirs(home);
    MakeDirs("class/tty");
    // Resolved from class/tty, "../../" leads back to root_, so the link stays inside the fake
    // tree.
    Link("../../" + home, "class/tty/" + name);
    if (!dev.empty()) Link(root_ + "/devices/" + dev, home + "/device");
    if (type != nullptr) WriteFile(home + "/type", type);
  }
  // The tty hangs off a usb-serial device named after it, one level below the interface 1-1:1.0.
  // All such ports share that one interface, which has neither a driver nor a subsystem link here.
  void UsbSerial(const std::string& name) {
    Device("pci0000:00/usb1/1-1/1-1:1.0/" + name, "usb-serial", "ftdi_sio");
    Tty(name, "pci0000:00/usb1/1-1/1-1:1.0/" + name);
  }

  struct Result {
    int32_t count;
    std::string text;
  };
  // The buffer is one byte longer than the size the library is told, and the extra 'X' shows any
  // write past the bound. With size 0 not even a terminator may be written, so there is no string
  // to read back.
  Result List(size_t size = 255) {
    std::vector<char> buffer(size + 1, 'X');
    int32_t count = EnumeratePortsIn(root_.c_str(), buffer.data(), size);
    EXPECT_EQ(buffer[size], 'X') << "wrote past size";
    if (size == 0) return {count, ""};
    EXPECT_NE(std::memchr(buffer.data(), '\0', size), nullptr) << "not terminated";
    return {count, std::string(buffer.data())};
  }

  // Absolute path of this test's own temporary tree; the rel arguments of the helpers are taken
  // from here.
  std::string root_;
};

// A plain text comparison would put ttyUSB10 before ttyUSB2; the expected order compares 2 with
// 10. The three names without a device link must not appear.
TEST_F(FakeSysfs, ListsUsbAndModemPortsInNaturalOrderAndLeavesOutVirtualTerminals) {
  UsbSerial("ttyUSB10");
  UsbSerial("ttyUSB2");
  Device("pci0000:00/usb1/1-2/1-2:1.0", "usb", "cdc_acm");
  Tty("ttyACM0", "pci0000:00/usb1/1-2/1-2:1.0");
  Tty("console", "");
  Tty("ptmx", "");
  Tty("tty0", "");

  Result r = List();
  EXPECT_EQ(r.text, "/dev/ttyACM0,cdc_acm,/dev/ttyUSB2,ftdi_sio,/dev/ttyUSB10,ftdi_sio,");
  EXPECT_EQ(r.count, 3);
}

// Runs of digits compare by value, leading zeros aside; equal values fall back to the text.
TEST_F(FakeSysfs, ZeroPaddedNumbersSortByValue) {
  // ttyUSB01 and ttyUSB1 both have the value 1, and the tie is settled by the text, where '0'
  // comes before '1'. ttyUSB002 has the value 2, so it follows both, although its text would sort
  // first.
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
  // Also used as the suffix of the test's name, where GoogleTest takes only letters, digits and
  // underscores.
  const char* label;
  bool serialBase;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as raw bytes, pointer included.
void PrintTo(const Layout8250& layout, std::ostream* os) {
  *os << layout.label;
}

class Placeholder8250 : public FakeSysfs, public ::testing::WithParamInterface<Layout8250> {
 protected:
  // A port of the hardware device hw (bound to bus/driver); returns the tty's parent device.
  std::string Port(const std::string& hw, const std::string& bus, const std::string& driver,
                   int index) {
    Device(hw, bus, driver);
    // The hardware device is made in both layouts, because its driver is the one the listing must
    // report; only the tty's parent differs.
    if (!GetParam().serialBase) return hw;
    // For hw "platform/serial8250" and index 1, ctrl is "platform/serial8250/serial8250:0" and
    // port is "platform/serial8250/serial8250:0/serial8250:0.1".
    std::string ctrl = hw + "/" + hw.substr(hw.rfind('/') + 1) + ":0";
    std::string port = ctrl + "/" + ctrl.substr(ctrl.rfind('/') + 1) + "." + std::to_string(index);
    Device(ctrl, "serial-base", "ctrl");
    Device(port, "serial-base", "port");
    return port;
  }
};

TEST_P(Placeholder8250, LeavesOutType0PlaceholdersAndKeepsRealUarts) {
  Tty("ttyS0", Port("pnp0/00:00", "pnp", "serial", 0), "4\n");
  // ttyS1, ttyS2 and ttyS3 share one platform device and driver, so only the type attribute can
  // tell the real UART from the placeholders.
  Tty("ttyS1", Port("platform/serial8250", "platform", "serial8250", 1), "0\n");
  Tty("ttyS2", Port("platform/serial8250", "platform", "serial8250", 2), "4\n");
  Tty("ttyS3", Port("platform/serial8250", "platform", "serial8250", 3), "0\n");
  Device("platform/fe201000.serial", "amba", "uart-pl011");
  Tty("ttyAMA0", "platform/fe201000.serial", "0\n");  // type 0 is a placeholder for 8250 only

  Result r = List();
  // The same text is expected in both layouts. With serial-base the nearest driver above the tty
  // is "port", so the listing has to go on up to the hardware device to find "serial" and
  // "serial8250".
  EXPECT_EQ(r.text, "/dev/ttyAMA0,uart-pl011,/dev/ttyS0,serial,/dev/ttyS2,serial8250,");
  EXPECT_EQ(r.count, 3);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Placeholder8250,
                         ::testing::Values(Layout8250{"TtyOnHardware", false},
                                           Layout8250{"TtyOnSerialBase", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(FakeSysfs, EmptyMissingAndNullBuffer) {
  char buffer[16];
  std::memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(EnumeratePortsIn(root_.c_str(), buffer, sizeof buffer), -1) << "no class/tty yet";
  // The buffer holds no terminator when the call leaves it alone, so the length is given
  // explicitly. A missing class/tty must leave every byte untouched.
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'X'));
  // Without class/tty a null buffer still gives -1; once the folder exists the same call gives -3.
  // The missing table is therefore reported ahead of the null buffer.
  EXPECT_EQ(EnumeratePortsIn(root_.c_str(), nullptr, 255), -1);
  EXPECT_EQ(EnumeratePortsIn(nullptr, buffer, sizeof buffer), -1);

  MakeDirs("class/tty");
  EXPECT_EQ(EnumeratePortsIn(root_.c_str(), nullptr, 255), -3);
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
  // Entries 0 to 9 take fields 0 to 19, so field 20 is the port of the eleventh and last entry
  // that fits.
  EXPECT_EQ(fields[20], "/dev/ttyUSB10");
}

TEST_F(FakeSysfs, BoundCountsTheTerminator) {
  UsbSerial("ttyUSB0");  // "/dev/ttyUSB0,ftdi_sio," is 22 bytes
  UsbSerial("ttyUSB1");
  // One entry needs 22 + 1 bytes and two need 44 + 1, so each pair of sizes 22 and 23, 44 and 45
  // stands on either side of a limit. At size 1 there is room for the terminator alone.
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
    // Both passes need an empty tree. GoogleTest's own TearDown then removes the tree of the last
    // pass.
    TearDown();
    SetUp();
    for (int i = 0; i < 300; ++i) UsbSerial("ttyUSB" + std::to_string(ascending ? i : 299 - i));

    // Ports 0 to 254 need 6010 bytes of text, far less than this buffer, so it is the limit on
    // ports that ends the list and not the size.
    Result r = List(64 * 1024);
    ASSERT_EQ(r.count, 255);
    std::vector<std::string> fields = ExpectWellFormed(r.text, r.count);
    // The ports kept must be 0 to 254 whatever order they were read in; keeping the first 255 met
    // would fail for at least one order.
    for (int i = 0; i < 255; ++i) EXPECT_EQ(fields[2 * i], "/dev/ttyUSB" + std::to_string(i));
  }
}

TEST_F(FakeSysfs, BrokenEntries) {
  struct Case {
    const char* label;
    // A lambda without captures converts to this plain function pointer; the fixture comes in as
    // the argument instead.
    void (*make)(FakeSysfs*);
    // -2 goes with an empty text even though the sound ttyUSB0 is in every tree: an entry that
    // cannot be read fails the whole list, while one that is merely gone or unbound is skipped.
    int32_t count;
    const char* text;
  } cases[] = {
      {"driver is a directory, not a link",
       [](FakeSysfs* f) {
         // The empty driver leaves the name free for a directory. Something there that is not a
         // link is an error, unlike no driver at all, which only leaves the port out.
         f->Device("platform/a", "platform", "");
         f->MakeDirs("devices/platform/a/driver");
         f->Tty("ttyX0", "platform/a");
       },
       -2, ""},
      {"type of an 8250 port cannot be read",
       [](FakeSysfs* f) {
         f->Device("platform/serial8250", "platform", "serial8250");
         f->Tty("ttyS0", "platform/serial8250");
         // A directory in place of the attribute exists but cannot be read as a file. The driver
         // has to be serial8250, since the type matters for 8250 ports only.
         f->MakeDirs("devices/platform/serial8250/tty/ttyS0/type");
       },
       -2, ""},
      {"device link loops",
       [](FakeSysfs* f) {
         f->MakeDirs("devices/platform/b/tty/ttyX1");
         // A link to itself makes any path through it fail with ELOOP, which must not be taken for
         // a missing device. The entry is built by hand because Tty would make a working device
         // link.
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
    UsbSerial("ttyUSB0");
    c.make(this);
    // A fatal assertion in a helper returns from that helper only, so a tree that was built
    // halfway has to be caught here before it is listed.
    if (HasFatalFailure()) return;
    Result r = List();
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.text, c.text);
  }
}

using testkit::DetailLines;
using testkit::kDetailKeys;
using Line = testkit::DetailLine;

// USB adapters of three shapes, a modem, built-in UARTs, and the names udev keeps for them.
class FakeSysfsAndDev : public FakeSysfs {
 protected:
  struct Details {
    int32_t count;
    size_t needed;
    std::string text;
  };
  Details Describe(size_t size = 64 * 1024) {
    std::vector<char> buffer(size + 1, 'X');
    // An arbitrary start value, so that a call which never stores the size is noticed.
    size_t needed = 12345;
    // Size 0 goes with a null buffer, the way a caller asks for the needed size alone.
    int32_t count = DescribePortsIn(root_.c_str(), (root_ + "/dev").c_str(),
                                    size == 0 ? nullptr : buffer.data(), size, &needed);
    EXPECT_EQ(buffer[size], 'X') << "wrote past size";
    if (size == 0) return {count, needed, ""};
    EXPECT_NE(std::memchr(buffer.data(), '\0', size), nullptr) << "not terminated";
    return {count, needed, std::string(buffer.data())};
  }

  void UsbDevice(const std::string& dev, const std::string& vid, const std::string& pid,
                 int interfaces) {
    Device(dev, "usb", "usb");
    WriteFile("devices/" + dev + "/idVendor", vid + "\n");
    WriteFile("devices/" + dev + "/idProduct", pid + "\n");
    // The kernel pads this number to two columns, so the leading space is part of what the reader
    // must accept.
    WriteFile("devices/" + dev + "/bNumInterfaces", " " + std::to_string(interfaces) + "\n");
  }
  // A usb-serial port (ftdi_sio, pl2303, ...) under interface if of a USB device.
  void UsbSerialPort(const std::string& name, const std::string& interface) {
    // The interface gets a driver name of its own, so a driver read one level too high would show
    // up as "ftdi_sio_if" in the results.
    Device(interface, "usb", "ftdi_sio_if");
    Device(interface + "/" + name, "usb-serial", "ftdi_sio");
    Tty(name, interface + "/" + name);
  }
  // The device nodes themselves are never made under root_/dev, so these links dangle. A port can
  // be matched only by the name its link holds.
  void StableName(const std::string& folder, const std::string& link, const std::string& target) {
    MakeDirs("dev/serial/" + folder);
    Link(target, "dev/serial/" + folder + "/" + link);
  }

  void SetUp() override {
    // The base makes root_, which everything below writes into. In each block the device comes
    // before its attributes, since WriteFile needs the folder.
    FakeSysfs::SetUp();
    const std::string hub = "pci0000:00/0000:00:14.0/usb1/1-1";
    // One interface: the device's bus path is its location; the product string describes it.
    UsbDevice(hub + "/1-1.2", "f1e0", "00a5", 1);
    WriteFile("devices/" + hub + "/1-1.2/serial", "A10K3ZQX\n");
    WriteFile("devices/" + hub + "/1-1.2/manufacturer", "Bridgeworks\n");
    WriteFile("devices/" + hub + "/1-1.2/product", "USB-Serial Bridge\n");
    UsbSerialPort("ttyUSB0", hub + "/1-1.2/1-1.2:1.0");
    // Two interfaces, a port each: the interface's path, and its own string.
    UsbDevice(hub + "/1-1.3", "f1e0", "00b2", 2);
    WriteFile("devices/" + hub + "/1-1.3/product", "Dual Bridge\n");
    UsbSerialPort("ttyUSB1", hub + "/1-1.3/1-1.3:1.0");
    WriteFile("devices/" + hub + "/1-1.3/1-1.3:1.0/interface", "Channel A\n");
    UsbSerialPort("ttyUSB2", hub + "/1-1.3/1-1.3:1.1");
    WriteFile("devices/" + hub + "/1-1.3/1-1.3:1.1/interface", "Channel B\n");
    // A modem (cdc_acm): the tty hangs off the interface itself.
    UsbDevice(hub + "/1-1.4", "1209", "c0de", 2);
    WriteFile("devices/" + hub + "/1-1.4/serial", "TVR-0042\n");
    WriteFile("devices/" + hub + "/1-1.4/manufacturer", "Tavrin\tLab\n");
    Device(hub + "/1-1.4/1-1.4:1.0", "usb", "cdc_acm");
    Tty("ttyACM0", hub + "/1-1.4/1-1.4:1.0");
    // A PNP UART behind the serial-base devices of 6.5+ kernels, its ids one a line.
    Device("pnp0/00:01", "pnp", "serial");
    WriteFile("devices/pnp0/00:01/id", "PNP0501\nPNP0500\n");
    Device("pnp0/00:01/00:01:0", "serial-base", "ctrl");
    Device("pnp0/00:01/00:01:0/00:01:0.0", "serial-base", "port");
    Tty("ttyS0", "pnp0/00:01/00:01:0/00:01:0.0", "4\n");
    Device("platform/fe201000.serial", "amba", "uart-pl011");
    Tty("ttyAMA0", "platform/fe201000.serial");

    StableName("by-id", "usb-Bridgeworks_USB-Serial_Bridge_A10K3ZQX-if00-port0", "../../ttyUSB0");
    // Two links to one port: the first in name order.
    StableName("by-id", "usb-Dual_Bridge-if00-port0-b", "../../ttyUSB1");
    StableName("by-id", "usb-Dual_Bridge-if00-port0-a", "../../ttyUSB1");
    StableName("by-id", "usb-Tavrin_Lab_TVR-0042-if00", "../../ttyACM0");
    StableName("by-id", "usb-gone-if00-port0", "../../ttyUSB9");   // no such port
    StableName("by-id", "usb-prefix-if00-port0", "../../ttyUSB");  // a prefix of the names
    // An ordinary file among the links has to be passed over without failing the listing.
    WriteFile("dev/serial/by-id/not-a-link", "");
    StableName("by-path", "pci-0000:00:14.0-usb-0:1.2:1.0-port0", "../../ttyUSB0");
    StableName("by-path", "pci-0000:00:14.0-usb-0:1.4:1.0", "/dev/ttyACM0");  // absolute too
  }
};

TEST_F(FakeSysfsAndDev, SaysWhatIsBehindEachPort) {
  Details d = Describe();
  std::vector<Line> lines = DetailLines(d.text);
  ASSERT_EQ(d.count, 6);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(d.needed, d.text.size() + 1);

  // The ports are List's, in List's order.
  Result listed = List(4096);
  std::vector<std::string> fields = ExpectWellFormed(listed.text, listed.count);
  ASSERT_EQ(fields.size(), 2 * lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["port"], fields[2 * i]);
    EXPECT_EQ(lines[i]["driver"], fields[2 * i + 1]);
  }

  struct Expected {
    const char* port;
    // The stable names are expected under /dev, although the links are read from root_/dev: the
    // folder passed in does not appear in the results.
    std::map<std::string, std::string> fields;  // the rest stay ""
  } expected[] = {
      {"/dev/ttyACM0",
       {{"driver", "cdc_acm"},
        {"by_id", "/dev/serial/by-id/usb-Tavrin_Lab_TVR-0042-if00"},
        {"by_path", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4:1.0"},
        {"vid", "1209"},
        {"pid", "c0de"},
        {"serial_number", "TVR-0042"},
        {"manufacturer", "Tavrin Lab"},  // the tab became a space
        {"location", "1-1.4:1.0"}}},
      {"/dev/ttyAMA0", {{"driver", "uart-pl011"}}},
      {"/dev/ttyS0", {{"driver", "serial"}, {"hardware_id", "PNP0501"}}},
      {"/dev/ttyUSB0",
       {{"driver", "ftdi_sio"},
        {"description", "USB-Serial Bridge"},
        {"by_id", "/dev/serial/by-id/usb-Bridgeworks_USB-Serial_Bridge_A10K3ZQX-if00-port0"},
        {"by_path", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0"},
        {"vid", "f1e0"},
        {"pid", "00a5"},
        {"serial_number", "A10K3ZQX"},
        {"manufacturer", "Bridgeworks"},
        {"product", "USB-Serial Bridge"},
        {"location", "1-1.2"}}},
      {"/dev/ttyUSB1",
       {{"driver", "ftdi_sio"},
        {"description", "Channel A"},
        {"by_id", "/dev/serial/by-id/usb-Dual_Bridge-if00-port0-a"},
        {"vid", "f1e0"},
        {"pid", "00b2"},
        {"product", "Dual Bridge"},
        {"interface", "Channel A"},
        {"location", "1-1.3:1.0"}}},
      {"/dev/ttyUSB2",
       {{"driver", "ftdi_sio"},
        {"description", "Channel B"},
        {"vid", "f1e0"},
        {"pid", "00b2"},
        {"product", "Dual Bridge"},
        {"interface", "Channel B"},
        {"location", "1-1.3:1.1"}}},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(expected[i].port);
    Line want;
    // Starting from every key with an empty value makes the comparison strict both ways: a value
    // that turns up in a field not named above fails too.
    for (const char* key : kDetailKeys) want[key] = "";
    want["port"] = expected[i].port;
    for (const auto& [key, value] : expected[i].fields) want[key] = value;
    EXPECT_EQ(lines[i], want);
  }
  // A line itself, byte for byte: tabs between fields, a newline at its end.
  EXPECT_NE(d.text.find("\nport=/dev/ttyAMA0\tdriver=uart-pl011\tdescription=\tby_id=\tby_path="
                        "\tvid=\tpid=\tserial_number=\tmanufacturer=\tproduct=\tinterface="
                        "\tlocation=\thardware_id=\n"),
            std::string::npos)
      << d.text;
}

TEST_F(FakeSysfsAndDev, WholeLinesOnlyAndTheSizeTheyNeed) {
  const Details all = Describe();
  std::vector<size_t> ends;  // the size that holds the first k lines, k = 1 ..
  // A newline at index 99 ends 100 bytes of text, and the terminator makes 101, hence at + 2.
  for (size_t at = all.text.find('\n'); at != std::string::npos; at = all.text.find('\n', at + 1))
    ends.push_back(at + 2);
  ASSERT_EQ(ends.size(), 6u);
  // The sizes lie one byte below and exactly at the first and last limits, and in the middle of
  // the fourth line, where ends[2] + 5 must still give three lines.
  for (size_t size :
       {size_t{0}, size_t{1}, ends[0] - 1, ends[0], ends[2] + 5, ends[5] - 1, ends[5]}) {
    SCOPED_TRACE("size " + std::to_string(size));
    Details d = Describe(size);
    // The needed size is that of the full text, however little of it fitted.
    EXPECT_EQ(d.needed, all.needed);
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= size) ++whole;
    EXPECT_EQ(d.count, static_cast<int32_t>(whole));
    // ends counts the terminator, so the text of the whole lines is one byte shorter.
    EXPECT_EQ(d.text, whole == 0 ? "" : all.text.substr(0, ends[whole - 1] - 1));
  }
}

TEST_F(FakeSysfsAndDev, ValuesAreCutAtACharactersEndAndHoldNoControlCharacters) {
  const std::string hub = "pci0000:00/0000:00:14.0/usb1/1-1";
  std::string e300;  // 300 two-byte characters: 600 bytes
  // Values hold at most 511 bytes. The 256th of these characters would end at byte 512, so the cut
  // falls after 255 characters, at 510.
  for (int i = 0; i < 300; ++i) e300 += "\xc3\xa9";
  WriteFile("devices/" + hub + "/1-1.2/product", e300 + "\n");
  // The literal is split because a hex escape takes every hex digit that follows: "\x01b" would be
  // the single byte 0x1b. Each control character inside the value becomes a space, and the line
  // end is dropped.
  WriteFile("devices/" + hub + "/1-1.2/manufacturer",
            "a\x01"
            "b\x7f"
            "c\r\n");
  std::string x600(600, 'x');  // one-byte characters: cut at 511
  WriteFile("devices/" + hub + "/1-1.2/serial", x600);

  std::vector<Line> lines = DetailLines(Describe().text);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3]["port"], "/dev/ttyUSB0");
  EXPECT_EQ(lines[3]["product"], e300.substr(0, 510));
  // This device has one interface, so its description is the product string and is cut in the same
  // way.
  EXPECT_EQ(lines[3]["description"], e300.substr(0, 510));
  EXPECT_EQ(lines[3]["manufacturer"], "a b c");
  EXPECT_EQ(lines[3]["serial_number"], x600.substr(0, 511));
}

TEST_F(FakeSysfsAndDev, NoStableNamesWithoutDevSerialAndNoTableWithoutClassTty) {
  std::filesystem::remove_all(root_ + "/dev/serial");
  // A missing dev/serial is no error: the ports are all listed, with the two stable names empty
  // and the other fields as before.
  std::vector<Line> lines = DetailLines(Describe().text);
  ASSERT_EQ(lines.size(), 6u);
  for (const Line& line : lines) {
    EXPECT_EQ(line.at("by_id"), "") << line.at("port");
    EXPECT_EQ(line.at("by_path"), "") << line.at("port");
  }
  EXPECT_EQ(lines[3]["serial_number"], "A10K3ZQX");

  std::filesystem::remove_all(root_ + "/class");
  Details d = Describe(64);
  EXPECT_EQ(d.count, TAVRIN_LIST_NO_TABLE);
  // Without the table the size is set to 0, not left at the 12345 Describe starts from, and the
  // buffer still gets an empty string.
  EXPECT_EQ(d.needed, 0u);
  EXPECT_EQ(d.text, "");
}

// The export: what it refuses before it reads anything, and the real machine's ports.
TEST(ListPortDetails, RefusesBadBuffersAndListsWhatListLists) {
  char buffer[8] = "XXXXXXX";
  // The start value 7 shows that a refused call sets the size to 0, while the text of the buffer
  // stays as it was. The size pointer itself may be null.
  int32_t needed = 7;
  EXPECT_EQ(::ListPortDetails(nullptr, 1, &needed), TAVRIN_LIST_NULL_BUFFER);
  EXPECT_EQ(needed, 0);
  EXPECT_EQ(::ListPortDetails(buffer, -1, nullptr), TAVRIN_LIST_NULL_BUFFER);
  EXPECT_STREQ(buffer, "XXXXXXX");

  // The first call only asks for the size, which is at least 1 because the terminator is counted
  // even when the machine has no ports.
  ASSERT_GE(::ListPortDetails(nullptr, 0, &needed), 0);
  ASSERT_GE(needed, 1);
  std::vector<char> text(static_cast<size_t>(needed));
  // needed is passed by value as the size and again as the place for the result; the size is
  // copied before the call can change it.
  int32_t count = ::ListPortDetails(text.data(), needed, &needed);
  ASSERT_EQ(static_cast<size_t>(needed), std::strlen(text.data()) + 1);
  std::vector<Line> lines = DetailLines(text.data());
  ASSERT_EQ(lines.size(), static_cast<size_t>(count));
  char listed[TAVRIN_LIST_BUFFER_SIZE];
  int32_t listCount = ::List(listed);
  std::vector<std::string> fields = Fields(listed);
  // List works within a buffer of fixed size and may stop earlier, so only the ports that both
  // calls gave are compared.
  for (size_t i = 0; i < fields.size() / 2 && i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["port"], fields[2 * i]);
  }
  EXPECT_GE(count, listCount);
  std::printf("real /sys: %d: %s", count, text.data());
}

TEST(EnumeratePorts, RealSysfsGivesWellFormedText) {
  char buffer[256];
  std::memset(buffer, 'X', sizeof buffer);
  // One byte less than the buffer holds is offered, which leaves the last byte as a guard.
  int32_t count = EnumeratePorts(buffer, 255);
  ASSERT_GE(count, 0);
  EXPECT_EQ(buffer[255], 'X');
  ASSERT_NE(std::memchr(buffer, '\0', 255), nullptr);
  std::vector<std::string> fields = ExpectWellFormed(buffer, count);
  for (size_t i = 0; i < fields.size(); i += 2) {
    // substr(5) drops "/dev/", so "/dev/ttyS0" is looked up as /sys/class/tty/ttyS0/device. That
    // link is what separates a port from a virtual terminal.
    std::string entry = "/sys/class/tty/" + fields[i].substr(5) + "/device";
    struct stat st;
    EXPECT_EQ(lstat(entry.c_str(), &st), 0) << entry;
  }
  std::printf("real /sys: %d: %s\n", count, buffer);
}

}  // namespace
}  // namespace tavrin::port
