// The exported functions: validate at the edge, forward to one function of the layer.
#include "TavrinCommandLib.h"

#include "../command/transaction.h"
#include "../command/typed_commands.h"
#include "../port/port_list.h"
#include "../port/port_table.h"
#include "../port/raw_io.h"

namespace cmd = tavrin::command;
namespace port = tavrin::port;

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
  return port::Write(index, bytes, count);
}
int32_t TAVRIN_CALL Read(int32_t index, char* buffer, int32_t count) {
  return port::Read(index, buffer, count);
}
int32_t TAVRIN_CALL Purge(int32_t index, int32_t flags) {
  return port::Purge(index, flags);
}

int32_t TAVRIN_CALL List(char* buffer) {
  return port::EnumeratePorts(buffer, TAVRIN_LIST_BUFFER_SIZE);
}

int32_t TAVRIN_CALL Set(int32_t index, const char* text) {
  return cmd::Set(index, text);
}
int32_t TAVRIN_CALL Get(int32_t index, const char* text, char* reply) {
  if (reply == nullptr) return cmd::kExchangeBadArgument;
  return cmd::Get(index, text, reply, TAVRIN_REPLY_BUFFER_SIZE);
}

#define TAVRIN_QUERY(Function, word)                            \
  int32_t TAVRIN_CALL Function(int32_t index, int32_t* value) { \
    return cmd::QueryValue(index, word, value);                 \
  }
#define TAVRIN_APPLY(Function, word)                           \
  int32_t TAVRIN_CALL Function(int32_t index, int32_t value) { \
    return cmd::ApplyValue(index, word, value);                \
  }

TAVRIN_QUERY(GetFrequency, "freq?")
TAVRIN_APPLY(SetFrequency, "freq=")
TAVRIN_QUERY(GetBladeType, "blade?")
TAVRIN_APPLY(SetBladeType, "blade=")
TAVRIN_QUERY(GetHarmonicMultiplier, "nharmonic?")
TAVRIN_APPLY(SetHarmonicMultiplier, "nharmonic=")
TAVRIN_QUERY(GetHarmonicDivider, "dharmonic?")
TAVRIN_APPLY(SetHarmonicDivider, "dharmonic=")
TAVRIN_QUERY(GetPhase, "phase?")
TAVRIN_APPLY(SetPhase, "phase=")
TAVRIN_QUERY(GetEnable, "enable?")
TAVRIN_APPLY(SetEnable, "enable=")
TAVRIN_QUERY(GetReference, "ref?")
TAVRIN_APPLY(SetReference, "ref=")
TAVRIN_QUERY(GetReferenceOutput, "output?")
TAVRIN_APPLY(SetReferenceOutput, "output=")
TAVRIN_QUERY(GetDisplayIntensity, "intensity?")
TAVRIN_APPLY(SetDisplayIntensity, "intensity=")
TAVRIN_QUERY(GetVerbose, "verbose?")
TAVRIN_APPLY(SetVerbose, "verbose=")
TAVRIN_QUERY(GetCycleAdjust, "oncycle?")
TAVRIN_APPLY(SetCycleAdjust, "oncycle=")
TAVRIN_QUERY(GetReferenceFrequency, "input?")
TAVRIN_QUERY(GetReferenceOutFrequency, "refoutfreq?")
TAVRIN_QUERY(GetLocked, "locked?")
TAVRIN_APPLY(SetLanguage, "text=")

int32_t TAVRIN_CALL GetId(int32_t index, char* text) {
  return cmd::GetId(index, text);
}
int32_t TAVRIN_CALL Restore(int32_t index) {
  return cmd::Restore(index);
}

}  // extern "C"
