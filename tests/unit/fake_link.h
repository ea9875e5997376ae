// A scripted network server behind network_link.h, for unit tests of network ports: what the
// server sends on each connection, how it answers what the client sends, and a record of all
// the client sent. Nothing leaves the process.
#ifndef TAVRIN_TESTS_FAKE_LINK_H
#define TAVRIN_TESTS_FAKE_LINK_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace fakenet {

// One connection as the server sees it.
struct Connection {
  int number = 0;        // 1 for the first accepted connection
  std::string toClient;  // queued for the client
  bool closed = false;   // the end of the stream follows toClient
  std::string sent;      // everything the client sent on it
  // For the script's own bookkeeping: how much of `sent` it has answered.
  size_t commandsAnswered = 0;
  size_t linesAnswered = 0;
};

// The codes the fake resolver and connect give for their failures.
constexpr int32_t kUnresolvable = 8001;
constexpr int32_t kRefusedCode = 8002;

struct Script {
  int noServer = 0;           // this many connects are refused before one is accepted
  bool connectHangs = false;  // connects never end: they time out
  bool noResources = false;   // CreateLink fails, as without memory or descriptors
  std::function<void(Connection&)> onConnect;
  // Called after each piece the client sends, with the piece (also in Connection::sent).
  std::function<void(Connection&, const std::string& piece)> onSend;
  size_t sendLimit = static_cast<size_t>(-1);  // the most one Send takes
  bool sendStuck = false;                      // Send takes nothing and its waits time out
};

void Reset(Script script);
Script& CurrentScript();
int ConnectAttempts();
// The connections accepted so far, oldest first; a test may change what they will do.
std::vector<Connection>& Connections();

}  // namespace fakenet

#endif  // TAVRIN_TESTS_FAKE_LINK_H
