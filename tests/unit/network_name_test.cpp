// Which names are network names, and what a network name holds.
#include <gtest/gtest.h>

#include <string>

#include "port/network_name.h"

namespace {

using tavrin::device::ClassifyName;
using tavrin::device::NameKind;
using tavrin::device::NetworkName;

// One row of the classification table: a name to pass to ClassifyName and what should come back.
// The fields after kind are compared only when kind is kNetwork, so rows of another kind fill them
// with false, "", 0 and false. Rows are initialised by position, so a change in field order has to
// be made in every row too.
struct NameCase {
  const char* name;
  NameKind kind;
  // True in the network rows with the rfc2217 scheme and false in those with socket, whatever the
  // letter case of the scheme.
  bool telnet;
  // The host without its brackets. A zone written after "%25" loses the "25": "[fe80::1%25eth0]"
  // gives "fe80::1%eth0" and "%2525" gives "%25". With nothing after it, "%25" is zone 25 itself
  // and stays as written.
  const char* host;
  // Accepted ports run from 1 to 65535 in at most five digits, leading zeros included: "00080"
  // gives 80, while "000001" is refused although its value would be 1.
  int port;
  bool numeric;
};

// Runs every row through the same checks, with a fresh result each time, so rows don't depend on
// their order and a new case needs only a new row.
TEST(NetworkName, Classification) {
  const NameCase cases[] = {
      // Serial names stay serial, whatever they look like.
      {"COM3", NameKind::kSerial, false, "", 0, false},
      {"/dev/ttyUSB0", NameKind::kSerial, false, "", 0, false},
      {"ttyS0", NameKind::kSerial, false, "", 0, false},
      {"socketry", NameKind::kSerial, false, "", 0, false},
      {"./socket/x", NameKind::kSerial, false, "", 0, false},
      // The two schemes, with every kind of host.
      {"socket://127.0.0.1:2000", NameKind::kNetwork, false, "127.0.0.1", 2000, false},
      {"rfc2217://lab-pc.example:7000", NameKind::kNetwork, true, "lab-pc.example", 7000, false},
      {"rfc2217://[::1]:1", NameKind::kNetwork, true, "::1", 1, true},
      {"socket://[fe80::1:2]:65535", NameKind::kNetwork, false, "fe80::1:2", 65535, true},
      {"socket://[::ffff:127.0.0.1]:80", NameKind::kNetwork, false, "::ffff:127.0.0.1", 80, true},
      {"SOCKET://host_1:00080", NameKind::kNetwork, false, "host_1", 80, false},
      {"RFC2217://h:9", NameKind::kNetwork, true, "h", 9, false},
      // pyserial's options, alone and together; empty items are skipped as pyserial does.
      {"rfc2217://h:9?ign_set_control", NameKind::kNetwork, true, "h", 9, false},
      {"rfc2217://h:9?poll_modem&timeout=3&logging=debug", NameKind::kNetwork, true, "h", 9, false},
      {"rfc2217://h:9?timeout=0.5&&logging=error&", NameKind::kNetwork, true, "h", 9, false},
      {"socket://h:9?logging=warning", NameKind::kNetwork, false, "h", 9, false},
      {"socket://h:9?logging=info&timeout=.5", NameKind::kNetwork, false, "h", 9, false},
      {"socket://h:9?", NameKind::kNetwork, false, "h", 9, false},
      // Other schemes, and the two schemes spelt wrong, are refused.
      {"tcp://127.0.0.1:2000", NameKind::kRefused, false, "", 0, false},
      {"loop://", NameKind::kRefused, false, "", 0, false},
      {"COM3://x", NameKind::kRefused, false, "", 0, false},
      {"sockets://h:1", NameKind::kRefused, false, "", 0, false},
      {"socket:h:1", NameKind::kRefused, false, "", 0, false},
      {"socket:/h:1", NameKind::kRefused, false, "", 0, false},
      {"rfc2217:", NameKind::kRefused, false, "", 0, false},
      // Ports: missing, empty, zero, too large, not decimal, too long.
      {"socket://h", NameKind::kRefused, false, "", 0, false},
      {"socket://h:", NameKind::kRefused, false, "", 0, false},
      {"socket://h:0", NameKind::kRefused, false, "", 0, false},
      {"socket://h:65536", NameKind::kRefused, false, "", 0, false},
      {"socket://h:99999", NameKind::kRefused, false, "", 0, false},
      {"socket://h:000001", NameKind::kRefused, false, "", 0, false},
      {"socket://h:+1", NameKind::kRefused, false, "", 0, false},
      {"socket://h:1x", NameKind::kRefused, false, "", 0, false},
      {"socket://h:1 ", NameKind::kRefused, false, "", 0, false},
      // Hosts: empty, unbracketed IPv6, open bracket, credentials, paths.
      {"socket://:2000", NameKind::kRefused, false, "", 0, false},
      {"socket://[]:2000", NameKind::kRefused, false, "", 0, false},
      {"socket://::1:2000", NameKind::kRefused, false, "", 0, false},
      {"socket://[::1:2000", NameKind::kRefused, false, "", 0, false},
      {"socket://[::1]2000", NameKind::kRefused, false, "", 0, false},
      {"socket://user:secret@h:1", NameKind::kRefused, false, "", 0, false},
      {"socket://h:1/", NameKind::kRefused, false, "", 0, false},
      {"socket://h/x:1", NameKind::kRefused, false, "", 0, false},
      {"socket://h h:1", NameKind::kRefused, false, "", 0, false},
      // Options: unknown ones, values where none belongs, bad values; a bad name stays bad.
      {"rfc2217://h:9?bogus", NameKind::kBadOption, false, "", 0, false},
      {"rfc2217://h:9?ign_set_control=1", NameKind::kBadOption, false, "", 0, false},
      {"rfc2217://h:9?timeout", NameKind::kBadOption, false, "", 0, false},
      {"rfc2217://h:9?timeout=", NameKind::kBadOption, false, "", 0, false},
      {"rfc2217://h:9?timeout=1.2.3", NameKind::kBadOption, false, "", 0, false},
      {"rfc2217://h:9?timeout=-1", NameKind::kBadOption, false, "", 0, false},
      {"rfc2217://h:9?logging=loud", NameKind::kBadOption, false, "", 0, false},
      {"rfc2217://h:9?logging=DEBUG", NameKind::kBadOption, false, "", 0, false},
      {"rfc2217://h:9?poll_modem&x", NameKind::kBadOption, false, "", 0, false},
      {"rfc2217://h?bogus", NameKind::kRefused, false, "", 0, false},
      {"rfc2217://h:9/x?bogus", NameKind::kRefused, false, "", 0, false},
      // IPv6 zones, by name or number, bare or in the URL form; the resolver gets a bare "%".
      {"socket://[::1%1]:2000", NameKind::kNetwork, false, "::1%1", 2000, true},
      {"socket://[fe80::1%eth0]:2000", NameKind::kNetwork, false, "fe80::1%eth0", 2000, true},
      {"rfc2217://[fe80::1%25eth0]:7", NameKind::kNetwork, true, "fe80::1%eth0", 7, true},
      {"socket://[fe80::1%251]:7", NameKind::kNetwork, false, "fe80::1%1", 7, true},
      {"socket://[fe80::1%25]:7", NameKind::kNetwork, false, "fe80::1%25", 7, true},
      {"socket://[fe80::1%en-0.a_b~]:7", NameKind::kNetwork, false, "fe80::1%en-0.a_b~", 7, true},
      {"socket://[fe80::1%]:7", NameKind::kRefused, false, "", 0, false},
      {"socket://[fe80::1%2525]:7", NameKind::kNetwork, false, "fe80::1%25", 7, true},
      {"socket://[%eth0]:7", NameKind::kRefused, false, "", 0, false},
      {"socket://[fe80::1%eth 0]:7", NameKind::kRefused, false, "", 0, false},
      {"socket://[fe80::1%eth0%1]:7", NameKind::kRefused, false, "", 0, false},
      {"socket://[fe80::1%e/1]:7", NameKind::kRefused, false, "", 0, false},
      {"socket://host%eth0:7", NameKind::kRefused, false, "", 0, false},
  };
  for (const auto& c : cases) {
    // All rows fail at the same source lines, so the trace adds the name to the message to show
    // which one it was.
    SCOPED_TRACE(c.name);
    NetworkName parsed;
    // A marker that no row expects as its port. If it is still there after a network name, the
    // port was not filled in; after any other name it has to be there.
    parsed.port = 4321;
    NameKind kind = ClassifyName(c.name, &parsed);
    // EXPECT rather than ASSERT, so one wrong row doesn't hide the results of those after it.
    EXPECT_EQ(kind, c.kind);
    // Branches on the expected kind, not the returned one, so a network name that is misclassified
    // still has its fields checked.
    if (c.kind == NameKind::kNetwork) {
      EXPECT_EQ(parsed.telnet, c.telnet);
      // Compares the characters; EXPECT_EQ on C strings would compare addresses.
      EXPECT_STREQ(parsed.host, c.host);
      EXPECT_EQ(parsed.port, c.port);
      EXPECT_EQ(parsed.numericHost, c.numeric);
    } else {
      EXPECT_EQ(parsed.port, 4321) << "only a network name fills the result";
    }
  }
}

// The longest name the port table takes still holds its whole host.
TEST(NetworkName, HostAsLongAsTheNameLimitAllows) {
  std::string host(79 - std::string("socket://:1").size(), 'h');
  std::string name = "socket://" + host + ":1";
  // Guards the sum above: if the text here and the text measured there drift apart, the test stops
  // instead of trying a shorter name.
  ASSERT_EQ(name.size(), 79u);
  NetworkName parsed;
  // Stops here on any other kind, since the host is worth comparing only after kNetwork.
  ASSERT_EQ(ClassifyName(name.c_str(), &parsed), NameKind::kNetwork);
  // Compares the full text, so a host cut short by even one character fails. Holding it takes 69
  // characters, counting the terminating null.
  EXPECT_EQ(std::string(parsed.host), host);
}

}  // namespace
