// How text travels on the simulator's control channel (control_channel.h): as one word, every
// byte outside '!'..'~', the backslash and the double quote written \xHH, and the empty text
// as "". Header-only and free of threads, so that a Windows test program builds it too.
#ifndef TAVRIN_SIM_CONTROL_TEXT_H
#define TAVRIN_SIM_CONTROL_TEXT_H

#include <string>

namespace tavrin {
namespace sim {

inline std::string EscapeControlText(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  if (text.empty()) return "\"\"";
  std::string out;
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b > ' ' && b < 0x7f && b != '\\' && b != '"') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// False for a backslash that does not start \xHH.
inline bool UnescapeControlText(const std::string& word, std::string* text) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  if (word == "\"\"") {
    text->clear();
    return true;
  }
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\\') {
      out += word[i];
      continue;
    }
    if (i + 3 >= word.size() || word[i + 1] != 'x') return false;
    int high = digit(word[i + 2]);
    int low = digit(word[i + 3]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 3;
  }
  *text = out;
  return true;
}

}  // namespace sim
}  // namespace tavrin

#endif  // TAVRIN_SIM_CONTROL_TEXT_H
