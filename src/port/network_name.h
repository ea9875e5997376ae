// Port names that reach an instrument over the network, in the forms pyserial gives them:
// socket://HOST:PORT (raw TCP) and rfc2217://HOST:PORT (Telnet with the COM-PORT-OPTION).
#ifndef TAVRIN_NETWORK_NAME_H
#define TAVRIN_NETWORK_NAME_H

#include <cstddef>
#include <cstdint>

#include "TavrinCommandLib.h"

namespace tavrin::device {

enum class NameKind {
  kSerial,     // no scheme: a serial device of the platform
  kNetwork,    // a well-formed network name
  kRefused,    // a scheme, but no name this library can open
  kBadOption,  // a well-formed network name but for an option after "?" that is not known
};

struct NetworkName {
  bool telnet = false;  // rfc2217:// rather than socket://
  // The host as the resolver takes it: an IPv6 address without its brackets, its zone after
  // a bare "%" ("fe80::1%eth0").
  char host[TAVRIN_MAX_NAME_LENGTH + 1] = {};
  bool numericHost = false;  // a bracketed IPv6 address: never sent to a name server
  uint16_t port = 0;
};

// Sorts a port name. A name that starts with socket: or rfc2217: (in any case) is a network
// name and must be well formed; any other name that holds "://" is refused; the rest are
// serial devices. *out is filled for kNetwork only.
NameKind ClassifyName(const char* name, NetworkName* out);

}  // namespace tavrin::device

#endif  // TAVRIN_NETWORK_NAME_H
