// The Telnet layer of an rfc2217:// port: the option negotiation, the COM-PORT-OPTION
// messages (RFC 2217) and the escaping of 0xFF in data, without any I/O. The device feeds it
// what the server sent and sends what it asks for.
#ifndef TAVRIN_TELNET_H
#define TAVRIN_TELNET_H

#include <cstddef>
#include <cstdint>

namespace tavrin::telnet {

constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;

constexpr uint8_t kBinary = 0;
constexpr uint8_t kEcho = 1;
constexpr uint8_t kSuppressGoAhead = 3;
constexpr uint8_t kComPort = 44;

// COM-PORT-OPTION commands of the client; the server answers each with the command + 100.
enum ComPortCommand : uint8_t {
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kPurgeData = 12,
};
constexpr uint8_t kServerReply = 100;
constexpr uint8_t kLastCommand = kPurgeData;

// PURGE-DATA values: the server's buffer of bytes from the device, of bytes to it, or both.
constexpr uint8_t kPurgeReceived = 1;
constexpr uint8_t kPurgeToSend = 2;
constexpr uint8_t kPurgeBoth = 3;

// A subnegotiation's longest encoding: IAC SB 44 command, four value bytes each doubled when
// 0xFF, IAC SE.
constexpr size_t kMaxMessageLength = 4 + 2 * 4 + 2;

// Copies data into out with every 0xFF doubled, as far as out has room for whole bytes.
// Returns the bytes written to out; *consumed receives the data bytes they carry.
size_t Escape(const char* data, size_t count, char* out, size_t outSize, size_t* consumed);

// IAC SB COM-PORT-OPTION command value IAC SE, with the value's 0xFF bytes doubled; out holds
// kMaxMessageLength bytes. Returns its length.
size_t ComPortMessage(uint8_t command, const uint8_t* value, size_t valueLength, char* out);
// SET-BAUDRATE carries the rate in four bytes, most significant first; 0 asks for the rate.
size_t SetBaudRate(uint32_t rate, char* out);
size_t SetDataSize(uint8_t bits, char* out);
size_t PurgeData(uint8_t which, char* out);

// One connection's Telnet state: which options each side has, the answers the server gave,
// and the answers owed to it. Options this client takes: BINARY and SUPPRESS-GO-AHEAD both
// ways, COM-PORT-OPTION on its own side; every other option is declined.
class Session {
 public:
  // For a new connection: forgets everything and queues the client's own option requests.
  void Start();

  // Decodes bytes from the server in place: what is left at the front of buffer is the line's
  // data, and the count of it is returned. Commands are taken out and acted on; a command cut
  // between two calls is finished by the next.
  size_t Decode(char* buffer, size_t length);

  // Bytes owed to the server (option answers and requests), oldest first.
  const char* Outgoing() const { return outgoing_; }
  size_t OutgoingLength() const { return outgoingLength_; }
  void TakeOutgoing(size_t count);

  // The server agreed to COM-PORT-OPTION (DO 44), or refused it (DONT 44).
  bool ComPortAccepted() const { return local_[kComPort] == kYes; }
  bool ComPortRefused() const { return comPortRefused_; }
  // How many answers to a command have arrived on this connection, and the value of the last
  // SET-BAUDRATE answer.
  uint32_t Answers(uint8_t command) const {
    return command <= kLastCommand ? answers_[command] : 0;
  }
  uint32_t AnsweredBaudRate() const { return answeredBaudRate_; }

 private:
  enum OptionState : uint8_t { kNo, kYes, kWantYes };
  enum Phase : uint8_t { kData, kCommand, kOption, kSub, kSubIac };

  void Queue(uint8_t verb, uint8_t option);
  void Negotiate(uint8_t verb, uint8_t option);
  void Step(uint8_t byte, char* buffer, size_t* data);
  void KeepSubByte(uint8_t byte);
  void EndSubnegotiation();

  OptionState local_[256] = {};   // options this side performs
  OptionState remote_[256] = {};  // options the server performs
  bool comPortRefused_ = false;
  uint32_t answers_[kLastCommand + 1] = {};
  uint32_t answeredBaudRate_ = 0;

  Phase phase_ = kData;
  bool afterCr_ = false;  // the last byte of data was a CR
  uint8_t verb_ = 0;
  uint8_t sub_[16] = {};
  size_t subLength_ = 0;
  bool subTooLong_ = false;

  char outgoing_[256] = {};
  size_t outgoingLength_ = 0;
};

}  // namespace tavrin::telnet

#endif  // TAVRIN_TELNET_H
