// Names as the network has them, in the private namespace that private_net.py makes (its
// docstring lists the names): a name whose first address drops every packet, a name server
// that answers late, IPv6 zones. Option: --lab-file=PATH, the namespace's netlab.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "TavrinCommandLib.h"
#include "lab_client.h"

using netlab::Lab;
using testkit::NowMs;

namespace {

std::string labFile;

constexpr char kDefaultId[] = "Tavrin Virtual Chopper 1.0";

class Resolver : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lab_.Connect(labFile)) << lab_.error(); }

  void NewLab(const std::string& options, Lab* lab) {
    ASSERT_TRUE(lab_.NewLab(options, lab)) << lab_.error();
    ASSERT_FALSE(lab->ports.empty());
  }

  // Opens name, shows the instrument answers, closes it; the milliseconds Open took, or -1.
  static double OpenAndAsk(const std::string& name, int32_t timeoutSeconds) {
    double start = NowMs();
    int32_t index = Open(name.c_str(), 9600, timeoutSeconds);
    double ms = NowMs() - start;
    if (index < 0) return -1;
    char id[TAVRIN_ID_BUFFER_SIZE] = {};
    EXPECT_EQ(GetId(index, id), TAVRIN_OK) << name;
    EXPECT_STREQ(id, kDefaultId) << name;
    EXPECT_EQ(Close(index), 0);
    return ms;
  }

  netlab::LabClient lab_;
};

// The addresses of a name as the system's resolver gives them, as text.
std::vector<std::string> AddressesOf(const char* host) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  std::vector<std::string> text;
  if (getaddrinfo(host, "1", &hints, &found) != 0) return text;
  for (struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char buffer[INET6_ADDRSTRLEN] = "";
    const void* raw = a->ai_family == AF_INET6
                          ? static_cast<const void*>(
                                &reinterpret_cast<struct sockaddr_in6*>(a->ai_addr)->sin6_addr)
                          : &reinterpret_cast<struct sockaddr_in*>(a->ai_addr)->sin_addr;
    inet_ntop(a->ai_family, raw, buffer, sizeof buffer);
    text.push_back(buffer);
  }
  freeaddrinfo(found);
  return text;
}

// The usual dual-stack case: the first address (IPv6) drops every packet, the second serves.
// The second is tried a moment later, without waiting for the first to give up, and within
// a time-out much shorter than the first could take.
TEST_F(Resolver, ADeadFirstAddressHidesNoLiveSecondOne) {
  ASSERT_EQ(AddressesOf("dual.test"), (std::vector<std::string>{"2001:db8::1", "127.0.0.1"}))
      << "the namespace does not give the order this test needs";
  for (const char* scheme : {"socket", "rfc2217"}) {
    SCOPED_TRACE(scheme);
    Lab lab;
    ASSERT_NO_FATAL_FAILURE(NewLab(std::string(scheme) == "socket" ? "raw" : "rfc2217", &lab));
    double ms = OpenAndAsk(std::string(scheme) + "://dual.test:" + std::to_string(lab.ports[0]), 2);
    EXPECT_GE(ms, 0) << "the second address was never reached";
    EXPECT_LT(ms, 1500.0);
  }
}

// A name server that answers after 3.5 s: the port's 3 s time-out bounds the connection after
// the answer, not the answer.
TEST_F(Resolver, ALateNameServerTakesNothingFromTheTimeOut) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewLab("rfc2217", &lab));
  double ms = OpenAndAsk("rfc2217://late.test:" + std::to_string(lab.ports[0]), 3);
  EXPECT_GE(ms, 3400.0) << "the name server answered early: the case is not shown";
  EXPECT_LT(ms, 6000.0);
}

// IPv6 zones, which link-local addresses need: by name and by number, and in the URL form
// (fe80::1 on the loopback interface, which is interface 1 in a new namespace). A zone that
// names no interface is the resolver's to refuse; without a zone the address reaches nothing.
TEST_F(Resolver, ZonesReachTheResolver) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(NewLab("raw host=fe80::1%lo", &lab));
  const std::string port = std::to_string(lab.ports[0]);
  for (const char* host : {"[fe80::1%lo]", "[fe80::1%1]", "[fe80::1%25lo]"}) {
    SCOPED_TRACE(host);
    EXPECT_GE(OpenAndAsk(std::string("socket://") + host + ":" + port, 2), 0);
  }
  for (const char* host : {"[fe80::1%nosuch0]", "[fe80::1]"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Open((std::string("socket://") + host + ":" + port).c_str(), 9600, 1),
              TAVRIN_OPEN_FAILED);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!netlab::TakeLabFile(argc, argv, &labFile)) return 2;
  return RUN_ALL_TESTS();
}
