#include "device_kinds.h"

namespace tavrin::device {

// The kind is chosen by the name alone, before any platform rule for serial names (Windows'
// \\.\ prefix, Linux's /dev): "socket://h:1" is never a path.
Handle Open(const char* name, int32_t timeoutMs) {
  NetworkName network;
  switch (ClassifyName(name, &network)) {
    case NameKind::kSerial:
      return OpenSerial(name);
    case NameKind::kNetwork:
      return OpenNetwork(network, timeoutMs);
    case NameKind::kRefused:
      break;
  }
  return kNoHandle;
}

}  // namespace tavrin::device
