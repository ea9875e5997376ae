#include "device_kinds.h"
#include "platform.h"

namespace tavrin::device {

// The kind is chosen by the name alone, before any platform rule for serial names (Windows'
// \\.\ prefix, Linux's /dev): "socket://h:1" is never a path.
Handle Open(const char* name, int32_t timeoutMs, Failure* failure, Handle* opening) {
  Failure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = Failure{};
  NetworkName network;
  switch (ClassifyName(name, &network)) {
    case NameKind::kSerial: {
      // A serial open waits for nothing: it is recorded in the same change.
      platform::BeginDescriptorChange();
      Handle handle = OpenSerial(name, failure);
      if (opening != nullptr) *opening = handle;
      platform::EndDescriptorChange();
      return handle;
    }
    case NameKind::kNetwork:
      return OpenNetwork(network, timeoutMs, failure, opening);
    case NameKind::kBadOption:
      failure->kind = FailureKind::kBadOption;
      return kNoHandle;
    case NameKind::kRefused:
      break;
  }
  failure->kind = FailureKind::kBadName;
  return kNoHandle;
}

}  // namespace tavrin::device
