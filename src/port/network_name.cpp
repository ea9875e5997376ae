#include "network_name.h"

#include <cstring>

namespace tavrin::device {
namespace {

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether text starts with prefix, letters compared without case.
bool StartsWith(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (Lower(*text) != *prefix) return false;
  }
  return true;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '.' ||
         c == '_';
}

bool IsIpv6Char(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// An interface's name or number after an IPv6 address's "%" (RFC 6874's unreserved
// characters).
bool IsZoneChar(char c) {
  return IsHostChar(c) || c == '~';
}

bool Equals(const char* text, size_t length, const char* word) {
  return strlen(word) == length && memcmp(text, word, length) == 0;
}

// A decimal number as Python's float() takes one here: digits, at most one full stop.
bool IsDecimal(const char* text, size_t length) {
  size_t digits = 0, stops = 0;
  for (size_t i = 0; i < length; ++i) {
    if (IsDigit(text[i])) {
      ++digits;
    } else if (text[i] == '.') {
      ++stops;
    } else {
      return false;
    }
  }
  // "5", "5." and ".5" pass; "." and an empty value do not.
  return digits > 0 && stops <= 1;
}

// One item of the query. The options pyserial takes are accepted whether or not they apply
// here (the header says which do nothing); anything else is refused, as pyserial does.
bool IsKnownOption(const char* item, size_t length) {
  const char* eq = static_cast<const char*>(memchr(item, '=', length));
  size_t keyLength = eq != nullptr ? static_cast<size_t>(eq - item) : length;
  const char* value = eq != nullptr ? eq + 1 : item + length;
  // The "=" belongs to neither part: "timeout=1.5" has length 11, a key of 7 and a value of 3.
  size_t valueLength = length - keyLength - (eq != nullptr ? 1 : 0);
  // These are flags: "poll_modem" and "poll_modem=" pass, "poll_modem=1" does not.
  if (Equals(item, keyLength, "ign_set_control") || Equals(item, keyLength, "poll_modem")) {
    return valueLength == 0;
  }
  if (Equals(item, keyLength, "timeout")) return eq != nullptr && IsDecimal(value, valueLength);
  if (Equals(item, keyLength, "logging")) {
    return eq != nullptr &&
           (Equals(value, valueLength, "debug") || Equals(value, valueLength, "info") ||
            Equals(value, valueLength, "warning") || Equals(value, valueLength, "error"));
  }
  return false;
}

// "a&b=1&c"; empty items are skipped, as pyserial's parser does.
bool AreKnownOptions(const char* query) {
  while (*query != '\0') {
    const char* end = strchr(query, '&');
    size_t length = end != nullptr ? static_cast<size_t>(end - query) : strlen(query);
    if (length > 0 && !IsKnownOption(query, length)) return false;
    query += length;
    if (*query == '&') ++query;
  }
  return true;
}

bool ParsePort(const char* text, size_t length, uint16_t* port) {
  // Five digits at most keep the sum within 99999, so it cannot overflow before the range check.
  // Leading zeros count: "00080" is 80, "000080" is refused.
  if (length == 0 || length > 5) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (!IsDigit(text[i])) return false;
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// HOST:PORT[?OPTIONS] after the scheme's "://". An IPv6 address may carry a zone, "%eth0" or
// "%1", or in the form of URLs "%25eth0" (RFC 6874); the host keeps it as the resolver takes
// it, with a bare "%".
NameKind ParseAuthority(const char* p, NetworkName* out) {
  char host[sizeof out->host];
  size_t hostLength = 0;
  if (*p == '[') {
    const char* address = ++p;
    while (IsIpv6Char(*p)) ++p;
    hostLength = static_cast<size_t>(p - address);
    if (hostLength == 0 || hostLength >= sizeof host) return NameKind::kRefused;
    memcpy(host, address, hostLength);
    if (*p == '%') {
      // "%25" before a zone is the URL form of "%"; "%25" alone names interface 25.
      const char* zone = p + 1;
      if (zone[0] == '2' && zone[1] == '5' && IsZoneChar(zone[2])) zone += 2;
      for (p = zone; IsZoneChar(*p); ++p) {
      }
      const size_t zoneLength = static_cast<size_t>(p - zone);
      if (zoneLength == 0 || hostLength + 1 + zoneLength >= sizeof host) return NameKind::kRefused;
      host[hostLength++] = '%';
      memcpy(host + hostLength, zone, zoneLength);
      hostLength += zoneLength;
    }
    if (*p++ != ']') return NameKind::kRefused;
    out->numericHost = true;
  } else {
    const char* start = p;
    while (IsHostChar(*p)) ++p;
    hostLength = static_cast<size_t>(p - start);
    if (hostLength >= sizeof host) return NameKind::kRefused;
    memcpy(host, start, hostLength);
  }
  if (hostLength == 0) return NameKind::kRefused;
  if (*p++ != ':') return NameKind::kRefused;
  const char* portStart = p;
  while (IsDigit(*p)) ++p;
  if (!ParsePort(portStart, static_cast<size_t>(p - portStart), &out->port)) {
    return NameKind::kRefused;
  }
  if (*p == '?') {
    if (!AreKnownOptions(p + 1)) return NameKind::kBadOption;
  } else if (*p != '\0') {
    return NameKind::kRefused;
  }
  memcpy(out->host, host, hostLength);
  out->host[hostLength] = '\0';
  return NameKind::kNetwork;
}

}  // namespace

NameKind ClassifyName(const char* name, NetworkName* out) {
  const char* rest = nullptr;
  bool telnet = false;
  if (StartsWith(name, "socket:")) {
    rest = name + strlen("socket:");
  } else if (StartsWith(name, "rfc2217:")) {
    rest = name + strlen("rfc2217:");
    telnet = true;
  } else {
    return strstr(name, "://") != nullptr ? NameKind::kRefused : NameKind::kSerial;
  }
  if (rest[0] != '/' || rest[1] != '/') return NameKind::kRefused;
  NetworkName parsed;
  parsed.telnet = telnet;
  NameKind kind = ParseAuthority(rest + 2, &parsed);
  if (kind == NameKind::kNetwork) *out = parsed;
  return kind;
}

}  // namespace tavrin::device
