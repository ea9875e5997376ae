// The machine's serial ports, as "port,device," text (List) and as lines of details
// (ListPortDetails).
#ifndef TAVRIN_PORT_LIST_H
#define TAVRIN_PORT_LIST_H

#include <cstddef>
#include <cstdint>

#include "TavrinCommandLibTables.h"

namespace tavrin::port {

// Writes "port,device," for each serial port into buffer (size bytes, terminator included).
// Returns the number of ports listed (0 where the system has no table because it has no
// port), -1 when the system's table of ports cannot be opened,
// -2 when reading an entry fails, -3 when buffer is null (checked after the table is opened).
// An entry that would not fit whole is left out together with every entry after it, so the
// text holds whole pairs only and the result counts the pairs in it.
int32_t EnumeratePorts(char* buffer, size_t size);

// Writes the listing text into a caller's buffer, the same on every platform: whole
// "port,device," entries only, so the first entry that does not fit ends the text.
class ListWriter {
 public:
  // Empties the buffer.
  ListWriter(char* buffer, size_t size);
  // Appends prefix + port, ",", device, ","; false, with nothing written, when that and the
  // terminator do not fit.
  bool Add(const char* prefix, const char* port, const char* device);
  int32_t count() const { return count_; }

 private:
  char* buffer_;
  size_t size_;
  size_t used_ = 0;
  int32_t count_ = 0;
};

// Linux only (defined in list_linux.cpp): the same over a sysfs tree at sysfsRoot
// (normally "/sys").
int32_t EnumeratePortsIn(const char* sysfsRoot, char* buffer, size_t size);

// The fields of a details line, by their keys' place in TAVRIN_PORT_DETAILS.
constexpr const char* kDetailKeys[] = {
#define TAVRIN_DETAIL_KEY(key, what) key,
    TAVRIN_PORT_DETAILS(TAVRIN_DETAIL_KEY)
#undef TAVRIN_DETAIL_KEY
};
constexpr int kDetailCount = sizeof kDetailKeys / sizeof kDetailKeys[0];

constexpr bool SameKey(const char* a, const char* b) {
  return *a == *b && (*a == '\0' || SameKey(a + 1, b + 1));
}
// A key's place, -1 for a key the table lacks.
constexpr int DetailIndex(const char* key, int at = 0) {
  return at == kDetailCount ? -1 : SameKey(kDetailKeys[at], key) ? at : DetailIndex(key, at + 1);
}

// The fields the listings fill.
enum Detail : int {
  kPortName = DetailIndex("port"),
  kDriver = DetailIndex("driver"),
  kDescription = DetailIndex("description"),
  kById = DetailIndex("by_id"),
  kByPath = DetailIndex("by_path"),
  kVendorId = DetailIndex("vid"),
  kProductId = DetailIndex("pid"),
  kSerialNumber = DetailIndex("serial_number"),
  kManufacturer = DetailIndex("manufacturer"),
  kProduct = DetailIndex("product"),
  kInterface = DetailIndex("interface"),
  kLocation = DetailIndex("location"),
  kHardwareId = DetailIndex("hardware_id"),
};
static_assert(kPortName >= 0 && kDriver >= 0 && kDescription >= 0 && kById >= 0 && kByPath >= 0 &&
                  kVendorId >= 0 && kProductId >= 0 && kSerialNumber >= 0 && kManufacturer >= 0 &&
                  kProduct >= 0 && kInterface >= 0 && kLocation >= 0 && kHardwareId >= 0,
              "a field the listings fill is missing from TAVRIN_PORT_DETAILS");

// One port's details; every value starts empty.
struct PortDetails {
  static constexpr size_t kValueSize = 512;  // 511 bytes and the terminator
  char value[kDetailCount][kValueSize] = {};
  // Keeps text (length bytes, or up to its terminator when length is -1), cut at the end of
  // the last UTF-8 character that fits.
  void Set(Detail field, const char* text, ptrdiff_t length = -1);
};

// Writes details lines into a caller's buffer, the same on every platform: whole lines only,
// so the first that does not fit ends the text; counts what the whole text needs.
class DetailsWriter {
 public:
  // Empties the buffer (when size is at least 1).
  DetailsWriter(char* buffer, size_t size);
  // Appends the port's line when it and the terminator fit and no line before it was left out.
  void Add(const PortDetails& details);
  int32_t count() const { return count_; }
  // The whole text's bytes and its terminator.
  size_t needed() const { return needed_ + 1; }

 private:
  char* buffer_;
  size_t size_;
  size_t needed_ = 0;
  int32_t count_ = 0;
  bool full_ = false;
};

// The ports' details, one line each (ListPortDetails). needed: as DetailsWriter's, 0 when the
// listing fails. Returns the lines written, or List's codes.
int32_t DescribePorts(char* buffer, size_t size, size_t* needed);

// Linux only: the same over a sysfs tree at sysfsRoot and a /dev at devRoot.
int32_t DescribePortsIn(const char* sysfsRoot, const char* devRoot, char* buffer, size_t size,
                        size_t* needed);

}  // namespace tavrin::port

#endif  // TAVRIN_PORT_LIST_H
