#include "device_kinds.h"

namespace tavrin::device {

Handle Open(const char* name, int32_t /*timeoutMs*/) {
  return OpenSerial(name);
}

}  // namespace tavrin::device
