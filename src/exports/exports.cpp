// The exported functions: validate at the edge, forward to one function of the layer.
#include "TavrinCommandLib.h"
#include "TavrinCommandLibTables.h"

#include "../command/transaction.h"
#include "../command/typed_commands.h"
#include "../port/port_list.h"
#include "../port/port_table.h"

namespace cmd = tavrin::command;
namespace port = tavrin::port;

// The tables header restates the numbers of the main header: a row that differs stops the build.
#define TAVRIN_SAME_CODE(name, value, family, message) \
  static_assert(name == (value), #name " differs between the two headers");
#define TAVRIN_SAME_CONSTANT(name, value) \
  static_assert(name == (value), #name " differs between the two headers");
TAVRIN_RESULT_CODES(TAVRIN_SAME_CODE)
TAVRIN_CONSTANTS(TAVRIN_SAME_CONSTANT)

extern "C" {

int32_t TAVRIN_CALL Open(const char* name, int32_t baudRate, int32_t timeoutSeconds) {
  return port::Open(name, baudRate, timeoutSeconds);
}
int32_t TAVRIN_CALL IsOpen(const char* name) {
  return port::IsOpen(name);
}
int32_t TAVRIN_CALL Close(int32_t index) {
  return port::Close(index);
}
int32_t TAVRIN_CALL SetTimeout(int32_t index, int32_t timeoutSeconds) {
  return port::SetTimeout(index, timeoutSeconds);
}

int32_t TAVRIN_CALL Write(int32_t index, const char* bytes, int32_t count) {
  return cmd::Write(index, bytes, count);
}
int32_t TAVRIN_CALL Read(int32_t index, char* buffer, int32_t count) {
  return cmd::Read(index, buffer, count);
}
int32_t TAVRIN_CALL Purge(int32_t index, int32_t flags) {
  return cmd::Purge(index, flags);
}

int32_t TAVRIN_CALL List(char* buffer) {
  return port::EnumeratePorts(buffer, TAVRIN_LIST_BUFFER_SIZE);
}

int32_t TAVRIN_CALL Set(int32_t index, const char* text) {
  return cmd::Set(index, text);
}
int32_t TAVRIN_CALL Get(int32_t index, const char* text, char* reply) {
  if (reply == nullptr) return TAVRIN_EXCHANGE_BAD_ARGUMENT;
  return cmd::Get(index, text, reply, TAVRIN_REPLY_BUFFER_SIZE);
}

#define TAVRIN_QUERY(Getter, word)                            \
  int32_t TAVRIN_CALL Getter(int32_t index, int32_t* value) { \
    return cmd::QueryValue(index, word "?", value);           \
  }
#define TAVRIN_APPLY(Setter, word)                           \
  int32_t TAVRIN_CALL Setter(int32_t index, int32_t value) { \
    return cmd::ApplyValue(index, word "=", value);          \
  }
#define TAVRIN_READ_WRITE(name, word, Getter, Setter) \
  TAVRIN_QUERY(Getter, word)                          \
  TAVRIN_APPLY(Setter, word)
#define TAVRIN_READ_ONLY(name, word, Getter) TAVRIN_QUERY(Getter, word)
#define TAVRIN_WRITE_ONLY(name, word, Setter) TAVRIN_APPLY(Setter, word)

TAVRIN_READ_WRITE_SETTINGS(TAVRIN_READ_WRITE)
TAVRIN_READ_ONLY_SETTINGS(TAVRIN_READ_ONLY)
TAVRIN_WRITE_ONLY_SETTINGS(TAVRIN_WRITE_ONLY)

int32_t TAVRIN_CALL GetId(int32_t index, char* text) {
  return cmd::GetId(index, text);
}
int32_t TAVRIN_CALL Restore(int32_t index) {
  return cmd::Restore(index);
}

}  // extern "C"
