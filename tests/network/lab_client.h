// The network tests' side of netlab.py (instruments behind ser2net); the thread and the clock
// they need come from tests/common. Built into the Linux test program and into the Windows one
// that runs under Wine.
#ifndef TAVRIN_TESTS_NETWORK_LAB_CLIENT_H
#define TAVRIN_TESTS_NETWORK_LAB_CLIENT_H

#ifdef _WIN32
// Winsock's headers come before windows.h, which would bring in the old ones.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "background.h"
#include "timing.h"

namespace netlab {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
inline void CloseSocket(Socket s) {
  closesocket(s);
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
inline void CloseSocket(Socket s) {
  close(s);
}
#endif

// One lab: a ser2net process, its ports and the instruments' links.
struct Lab {
  std::string id;
  std::vector<int> ports;
  std::vector<std::string> links;
};

// A connection to netlab.py. The labs it asks for end when it closes (also when the test
// program dies).
class LabClient {
 public:
  LabClient() = default;
  ~LabClient() {
    if (socket_ != kNoSocket) CloseSocket(socket_);
#ifdef _WIN32
    if (started_) WSACleanup();
#endif
  }
  LabClient(const LabClient&) = delete;
  LabClient& operator=(const LabClient&) = delete;

  // portFile: the lab.port that "netlab.py start" wrote. False (see error()) when there is no
  // server.
  bool Connect(const std::string& portFile) {
#ifdef _WIN32
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
#endif
    FILE* f = std::fopen(portFile.c_str(), "r");
    int port = 0;
    if (f == nullptr || std::fscanf(f, "%d", &port) != 1) {
      if (f != nullptr) std::fclose(f);
      error_ = "cannot read " + portFile + " (is the netlab fixture running?)";
      return false;
    }
    std::fclose(f);
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ == kNoSocket ||
        connect(socket_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
      error_ = "cannot connect to netlab on port " + std::to_string(port);
      return false;
    }
    return true;
  }

  // Sends a request; true for an "ok" answer, whose words after "ok" land in *words.
  bool Request(const std::string& line, std::vector<std::string>* words = nullptr) {
    std::string text = line + "\n";
    if (send(socket_, text.data(), static_cast<int>(text.size()), 0) !=
        static_cast<int>(text.size())) {
      error_ = "netlab: the request did not leave";
      return false;
    }
    std::string answer;
    char c = 0;
    while (recv(socket_, &c, 1, 0) == 1 && c != '\n') answer += c;
    std::istringstream in(answer);
    std::string first, word;
    in >> first;
    if (first != "ok") {
      error_ = "netlab: " + line + ": " + answer;
      return false;
    }
    if (words != nullptr) {
      words->clear();
      while (in >> word) words->push_back(word);
    }
    return true;
  }

  // "lab KIND OPTIONS...": ports = the accepters', links = the instruments'.
  bool NewLab(const std::string& kindAndOptions, Lab* lab) {
    std::vector<std::string> words;
    if (!Request("lab " + kindAndOptions, &words) || words.size() < 2) return false;
    lab->id = words[0];
    lab->ports.clear();
    lab->links.clear();
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i][0] == '/') {
        lab->links.push_back(words[i]);
      } else {
        lab->ports.push_back(std::stoi(words[i]));
      }
    }
    return true;
  }

  bool Do(const std::string& request, const Lab& lab, const std::string& options = "") {
    return Request(request + " " + lab.id + (options.empty() ? "" : " " + options));
  }

  const std::string& error() const {
    return error_;
  }

 private:
  Socket socket_ = kNoSocket;
  std::string error_;
#ifdef _WIN32
  bool started_ = false;
#endif
};

// The one argument of a test program after GoogleTest has taken its own: --lab-file=PATH, the
// lab.port of the netlab server. False, with the reason on standard error, for any other.
inline bool TakeLabFile(int argc, char** argv, std::string* labFile) {
  const std::string prefix = "--lab-file=";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).compare(0, prefix.size(), prefix) != 0) {
      std::fprintf(stderr, "unknown argument %s (expected %sPATH)\n", argv[i], prefix.c_str());
      return false;
    }
    *labFile = argv[i] + prefix.size();
  }
  return true;
}

}  // namespace netlab

#endif  // TAVRIN_TESTS_NETWORK_LAB_CLIENT_H
