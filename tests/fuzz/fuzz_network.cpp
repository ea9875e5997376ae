// What a network server sends, through the Telnet session in arbitrary pieces, against a
// reference decoder written as plain rules over the whole stream; and the same bytes as a port
// name through the name classifier. The data must come through whole and in order whatever the
// pieces, and the answers owed to the server must be well-formed option answers, bounded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "port/network_name.h"
#include "port/telnet.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_network: %s\n", what);
  std::abort();
}

// The line's data of a whole stream: IAC IAC is one 0xFF; IAC and an option verb take the
// option byte with them; a subnegotiation runs to IAC SE, and IAC followed by anything else
// but IAC ends it and starts that command; any other IAC pair is a command without data. A NUL
// right after a CR of data is no data while the server does not send binary (from its WILL
// BINARY to its WONT BINARY).
std::string ReferenceData(const std::string& s) {
  std::string data;
  size_t i = 0;
  bool inSub = false;
  bool binary = false;
  bool afterCr = false;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (inSub) {
      if (c != 0xFF) {
        ++i;
        continue;
      }
      if (i + 1 >= s.size()) break;
      unsigned char next = static_cast<unsigned char>(s[i + 1]);
      if (next == 0xFF) {
        i += 2;
        continue;
      }
      inSub = false;
      if (next == 0xF0) {
        i += 2;
        continue;
      }
      // The IAC stays: it starts the command that ended the subnegotiation.
      continue;
    }
    if (c != 0xFF) {
      if (c == 0 && afterCr && !binary) {
        afterCr = false;
      } else {
        data += s[i];
        afterCr = c == '\r';
      }
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) break;
    unsigned char verb = static_cast<unsigned char>(s[i + 1]);
    if (verb == 0xFF) {
      data += '\xff';
      afterCr = false;
      i += 2;
    } else if (verb >= 0xFB && verb <= 0xFE) {
      if (i + 2 < s.size() && s[i + 2] == 0 && (verb == 0xFB || verb == 0xFC)) {
        binary = verb == 0xFB;
      }
      i += 3;
    } else if (verb == 0xFA) {
      inSub = true;
      i += 2;
    } else {
      i += 2;
    }
  }
  return data;
}

void CheckOutgoing(const tavrin::telnet::Session& s) {
  size_t n = s.OutgoingLength();
  if (n > 256 || n % 3 != 0) Fail("answers of a bad length");
  for (size_t i = 0; i < n; i += 3) {
    unsigned char iac = static_cast<unsigned char>(s.Outgoing()[i]);
    unsigned char verb = static_cast<unsigned char>(s.Outgoing()[i + 1]);
    if (iac != 0xFF || verb < 0xFB || verb > 0xFE) Fail("an answer that is no option answer");
  }
}

void CheckName(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data),
                   strnlen(reinterpret_cast<const char*>(data), size));
  if (name.size() > TAVRIN_MAX_NAME_LENGTH) name.resize(TAVRIN_MAX_NAME_LENGTH);
  tavrin::device::NetworkName parsed;
  tavrin::device::NameKind kind = tavrin::device::ClassifyName(name.c_str(), &parsed);
  bool scheme = (name.size() >= 7 && strncasecmp(name.c_str(), "socket:", 7) == 0) ||
                (name.size() >= 8 && strncasecmp(name.c_str(), "rfc2217:", 8) == 0);
  if (kind == tavrin::device::NameKind::kSerial &&
      (scheme || name.find("://") != std::string::npos))
    Fail("a name with a scheme taken for a serial device");
  if (kind == tavrin::device::NameKind::kNetwork) {
    if (!scheme) Fail("a network name without its scheme");
    if (parsed.port == 0) Fail("port 0 accepted");
    std::string host = parsed.host;
    // A zone may be written in the name in the form of URLs, "%25" for the "%".
    std::string asUrl = host;
    if (size_t zone = asUrl.find('%'); zone != std::string::npos) asUrl.insert(zone + 1, "25");
    if (host.empty() ||
        (name.find(host) == std::string::npos && name.find(asUrl) == std::string::npos))
      Fail("a host not in the name");
    if (host.find('%') != std::string::npos && !parsed.numericHost) Fail("a zone on a name");
    if (parsed.telnet != (tolower(name[0]) == 'r')) Fail("the wrong scheme");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  CheckName(data + 1, size - 1);
  const size_t piece = 1 + data[0] % 16;
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

  tavrin::telnet::Session whole;
  whole.Start();
  whole.TakeOutgoing(whole.OutgoingLength());
  std::string buffer = stream;
  std::string wholeData = buffer.substr(0, whole.Decode(&buffer[0], buffer.size()));
  CheckOutgoing(whole);

  tavrin::telnet::Session pieces;
  pieces.Start();
  pieces.TakeOutgoing(pieces.OutgoingLength());
  std::string pieceData;
  for (size_t at = 0; at < stream.size(); at += piece) {
    std::string chunk = stream.substr(at, piece);
    pieceData += chunk.substr(0, pieces.Decode(&chunk[0], chunk.size()));
    CheckOutgoing(pieces);
    // The caller takes what is owed now and then, as the device does.
    if (data[0] & 0x80) pieces.TakeOutgoing(pieces.OutgoingLength());
  }
  if (pieceData != wholeData) Fail("the pieces gave other data than the whole");
  if (wholeData != ReferenceData(stream)) Fail("the data differs from the reference");
  for (uint8_t command = 0; command <= tavrin::telnet::kLastCommand; ++command) {
    if (whole.Answers(command) != pieces.Answers(command)) Fail("the pieces counted other answers");
  }
  return 0;
}
