// The machine's serial ports, as "port,device," text.
#ifndef TAVRIN_PORT_LIST_H
#define TAVRIN_PORT_LIST_H

#include <cstddef>
#include <cstdint>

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

}  // namespace tavrin::port

#endif  // TAVRIN_PORT_LIST_H
