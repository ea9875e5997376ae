// The kinds of device behind the seam, for the one place that chooses among them by name.
#ifndef TAVRIN_DEVICE_KINDS_H
#define TAVRIN_DEVICE_KINDS_H

#include "device.h"
#include "network_name.h"

namespace tavrin::device {

// A serial device of this platform: "COM3" (Windows), "/dev/ttyUSB0" or "ttyUSB0" (Linux).
Handle OpenSerial(const char* name, Failure* failure);
// SameDevice and IsSessionTerminal (device.h) for two serial names, or one.
bool SameSerialDevice(const char* a, const char* b);
bool IsSessionTerminalName(const char* name);

// An instrument behind a network server, connected within timeoutMs once the name is
// resolved; *opening as for Open (device.h).
Handle OpenNetwork(const NetworkName& name, int32_t timeoutMs, Failure* failure, Handle* opening);

}  // namespace tavrin::device

#endif  // TAVRIN_DEVICE_KINDS_H
