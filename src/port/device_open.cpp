#include <cstdio>

#include "device_kinds.h"
#include "platform.h"

namespace tavrin::device {
namespace {

bool StartsWithScheme(const char* name, const char* scheme) {
  for (; *scheme != '\0'; ++name, ++scheme) {
    const char c = *name >= 'A' && *name <= 'Z' ? static_cast<char>(*name - 'A' + 'a') : *name;
    if (c != *scheme) return false;
  }
  return true;
}

// The words for a name ClassifyName refused: of no scheme the library knows, or a network name
// that is not well formed.
const char* WhyRefused(const char* name) {
  if (!StartsWithScheme(name, "socket:") && !StartsWithScheme(name, "rfc2217:")) {
    return "no scheme but socket:// and rfc2217:// is known";
  }
  return "not socket://HOST:PORT or rfc2217://HOST:PORT with a port of 1 .. 65535 and known "
         "options";
}

}  // namespace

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
  snprintf(failure->detail, sizeof failure->detail, "%s", WhyRefused(name));
  return kNoHandle;
}

bool SameDevice(const char* a, const char* b) {
  NetworkName ignored;
  return ClassifyName(a, &ignored) == NameKind::kSerial &&
         ClassifyName(b, &ignored) == NameKind::kSerial && SameSerialDevice(a, b);
}

bool IsSessionTerminal(const char* name) {
  NetworkName ignored;
  return ClassifyName(name, &ignored) == NameKind::kSerial && IsSessionTerminalName(name);
}

}  // namespace tavrin::device
