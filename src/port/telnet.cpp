#include "telnet.h"

#include <cstring>

namespace tavrin::telnet {
namespace {

bool WeTake(uint8_t option) {
  return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}

bool TheyMayTake(uint8_t option) {
  return option == kBinary || option == kSuppressGoAhead;
}

}  // namespace

size_t Escape(const char* data, size_t count, char* out, size_t outSize, size_t* consumed) {
  size_t in = 0, written = 0;
  for (; in < count; ++in) {
    bool iac = static_cast<uint8_t>(data[in]) == kIac;
    if (written + (iac ? 2 : 1) > outSize) break;
    out[written++] = data[in];
    if (iac) out[written++] = static_cast<char>(kIac);
  }
  *consumed = in;
  return written;
}

size_t ComPortMessage(uint8_t command, const uint8_t* value, size_t valueLength, char* out) {
  size_t n = 0;
  out[n++] = static_cast<char>(kIac);
  out[n++] = static_cast<char>(kSb);
  out[n++] = static_cast<char>(kComPort);
  out[n++] = static_cast<char>(command);
  for (size_t i = 0; i < valueLength && i < 4; ++i) {
    out[n++] = static_cast<char>(value[i]);
    if (value[i] == kIac) out[n++] = static_cast<char>(kIac);
  }
  out[n++] = static_cast<char>(kIac);
  out[n++] = static_cast<char>(kSe);
  return n;
}

size_t SetBaudRate(uint32_t rate, char* out) {
  const uint8_t value[4] = {static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16),
                            static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate)};
  return ComPortMessage(kSetBaudRate, value, 4, out);
}

size_t SetDataSize(uint8_t bits, char* out) {
  return ComPortMessage(kSetDataSize, &bits, 1, out);
}

size_t PurgeData(uint8_t which, char* out) {
  return ComPortMessage(kPurgeData, &which, 1, out);
}

void Session::Start() {
  *this = Session();
  // Asked at once rather than answered later, so that binary mode holds before any data.
  static const uint8_t kOurs[] = {kBinary, kSuppressGoAhead, kComPort};
  static const uint8_t kTheirs[] = {kBinary, kSuppressGoAhead};
  for (uint8_t option : kOurs) {
    local_[option] = kWantYes;
    Queue(kWill, option);
  }
  for (uint8_t option : kTheirs) {
    remote_[option] = kWantYes;
    Queue(kDo, option);
  }
}

void Session::Queue(uint8_t verb, uint8_t option) {
  // A server that floods requests gets no more answers once the queue is full; it can only be
  // misbehaving, as every option is answered at most once per change.
  if (outgoingLength_ + 3 > sizeof outgoing_) return;
  outgoing_[outgoingLength_++] = static_cast<char>(kIac);
  outgoing_[outgoingLength_++] = static_cast<char>(verb);
  outgoing_[outgoingLength_++] = static_cast<char>(option);
}

void Session::TakeOutgoing(size_t count) {
  if (count >= outgoingLength_) {
    outgoingLength_ = 0;
    return;
  }
  memmove(outgoing_, outgoing_ + count, outgoingLength_ - count);
  outgoingLength_ -= count;
}

// Each side's state changes only on a request that changes it, and only a change is answered,
// so two peers never answer each other in a loop (the rule of RFC 1143, without its queue).
void Session::Negotiate(uint8_t verb, uint8_t option) {
  switch (verb) {
    case kWill:
      if (remote_[option] == kNo) {
        remote_[option] = TheyMayTake(option) ? kYes : kNo;
        Queue(TheyMayTake(option) ? kDo : kDont, option);
      } else {
        remote_[option] = kYes;
      }
      break;
    case kWont:
      if (remote_[option] == kYes) Queue(kDont, option);
      remote_[option] = kNo;
      break;
    case kDo:
      if (local_[option] == kNo) {
        local_[option] = WeTake(option) ? kYes : kNo;
        Queue(WeTake(option) ? kWill : kWont, option);
      } else {
        local_[option] = kYes;
      }
      break;
    case kDont:
      if (local_[option] == kYes) Queue(kWont, option);
      if (option == kComPort) comPortRefused_ = true;
      local_[option] = kNo;
      break;
    default:
      break;
  }
}

void Session::EndSubnegotiation() {
  if (subTooLong_ || subLength_ < 2 || sub_[0] != kComPort) return;
  uint8_t code = sub_[1];
  if (code < kServerReply || code > kServerReply + kLastCommand) return;
  uint8_t command = static_cast<uint8_t>(code - kServerReply);
  if (command == kSetBaudRate) {
    if (subLength_ != 6) return;
    answeredBaudRate_ = (static_cast<uint32_t>(sub_[2]) << 24) |
                        (static_cast<uint32_t>(sub_[3]) << 16) |
                        (static_cast<uint32_t>(sub_[4]) << 8) | static_cast<uint32_t>(sub_[5]);
  }
  ++answers_[command];
}

void Session::Step(uint8_t byte, char* buffer, size_t* data) {
  switch (phase_) {
    case kData:
      if (byte == kIac) {
        phase_ = kCommand;
      } else if (byte == '\0' && afterCr_ && remote_[kBinary] != kYes) {
        // A server that does not send binary sends a bare CR as CR NUL (RFC 854).
        afterCr_ = false;
      } else {
        buffer[(*data)++] = static_cast<char>(byte);
        afterCr_ = byte == '\r';
      }
      break;
    case kCommand:
      phase_ = kData;
      if (byte == kIac) {
        buffer[(*data)++] = static_cast<char>(kIac);
        afterCr_ = false;
      } else if (byte >= kWill && byte <= kDont) {
        verb_ = byte;
        phase_ = kOption;
      } else if (byte == kSb) {
        subLength_ = 0;
        subTooLong_ = false;
        phase_ = kSub;
      }
      // NOP, GA, BRK and the like carry nothing for the line.
      break;
    case kOption:
      Negotiate(verb_, byte);
      phase_ = kData;
      break;
    case kSub:
      if (byte == kIac) {
        phase_ = kSubIac;
      } else {
        KeepSubByte(byte);
      }
      break;
    case kSubIac:
      if (byte == kIac) {
        KeepSubByte(byte);
        phase_ = kSub;
        break;
      }
      // IAC SE ends it; IAC and anything else ends it too, and is a command of its own.
      EndSubnegotiation();
      phase_ = kCommand;
      if (byte == kSe) {
        phase_ = kData;
      } else {
        Step(byte, buffer, data);
      }
      break;
  }
}

void Session::KeepSubByte(uint8_t byte) {
  if (subLength_ < sizeof sub_) {
    sub_[subLength_++] = byte;
  } else {
    subTooLong_ = true;
  }
}

size_t Session::Decode(char* buffer, size_t length) {
  size_t data = 0;
  // Data only ever moves towards the front, so decoding in place never overtakes the input.
  for (size_t i = 0; i < length; ++i) Step(static_cast<uint8_t>(buffer[i]), buffer, &data);
  return data;
}

}  // namespace tavrin::telnet
