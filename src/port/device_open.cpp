#include "device_kinds.h"

namespace tavrin::device {

// The kind is chosen by the name alone, before any platform rule for serial names (Windows'
// \\.\ prefix, Linux's /dev): "socket://h:1" is never a path.
Handle Open(const char* name, int32_t timeoutMs, Failure* failure) {
  Failure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = Failure{};
  NetworkName network;
  switch (ClassifyName(name, &network)) {
    case NameKind::kSerial:
      return OpenSerial(name, failure);
    case NameKind::kNetwork:
      return OpenNetwork(network, timeoutMs, failure);
    case NameKind::kRefused:
      break;
  }
  failure->kind = FailureKind::kBadName;
  return kNoHandle;
}

}  // namespace tavrin::device
