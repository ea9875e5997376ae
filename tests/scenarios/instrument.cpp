/*
 * Turns each call a scenario makes into one text line on the simulator's control channel and
 * checks the answer that comes back. Every call but Start() goes through Command(), which adds a
 * test failure for a refusal or a missing answer, so setters need no result of their own. Start()
 * has to come first, since it has the host open the channel that the other calls write to.
 */
#include "instrument.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "control_text.h"

namespace scenario {

using tavrin::sim::EscapeControlText;
using tavrin::sim::UnescapeControlText;

namespace {

// The leading space separates the argument from the command word: "silent" becomes "silent on".
const char* Switch(bool on) {
  return on ? " on" : " off";
}

}  // namespace

Instrument::Instrument() : host_(MakeHost()) {}

Instrument::~Instrument() = default;

bool Instrument::Start() {
  // A port name already held means the host is running, so a repeated Start() only resets the
  // instrument; after a failed start the name is still empty and the host is tried again.
  if (port_.empty()) port_ = host_->Start();
  if (port_.empty()) return false;
  std::string answer;
  if (!host_->Ask("reset", &answer) || answer != "ok") {
    ADD_FAILURE() << "the instrument behind " << port_ << " did not reset: " << answer;
    return false;
  }
  return true;
}

std::string Instrument::Command(const std::string& line) {
  std::string answer;
  if (!host_->Ask(line, &answer)) {
    ADD_FAILURE() << "the instrument's control channel did not answer '" << line << "'";
    return "";
  }
  if (answer == "ok") return "";
  // The space is part of the match: "ok 100" yields "100", while "okay" counts as a refusal.
  if (answer.compare(0, 3, "ok ") == 0) return answer.substr(3);
  ADD_FAILURE() << "the instrument refused '" << line << "': " << answer;
  return "";
}

void Instrument::SetSilent(bool silent) {
  Command(std::string("silent") + Switch(silent));
}

void Instrument::SetSplit(int pieces, int pauseMs) {
  Command("split " + std::to_string(pieces) + " " + std::to_string(pauseMs));
}

void Instrument::SetPrompt(const std::string& prompt) {
  Command("prompt " + EscapeControlText(prompt));
}

void Instrument::SetReplyDelayMs(int ms) {
  Command("delay " + std::to_string(ms));
}

void Instrument::SetEcho(bool on) {
  Command(std::string("echo") + Switch(on));
}

void Instrument::SetRanges(bool on) {
  Command(std::string("ranges") + Switch(on));
}

void Instrument::SetLateEvery(int n, int ms) {
  Command("late-every " + std::to_string(n) + " " + std::to_string(ms));
}

void Instrument::SetLongReply(size_t fillerBytes) {
  Command("long-reply " + std::to_string(fillerBytes));
}

void Instrument::SetFlood(size_t fillerBytes) {
  Command("flood " + std::to_string(fillerBytes));
}

void Instrument::SetStopReading(bool on) {
  Command(std::string("stop-reading") + Switch(on));
}

void Instrument::SetHangUpAfter(size_t commands) {
  Command("hang-up-after " + std::to_string(commands));
}

void Instrument::QueueScript(const std::vector<ReplyPiece>& pieces) {
  std::string line = "script";
  for (const ReplyPiece& piece : pieces) {
    // Each piece adds two words, delay first: delays of 0 and 250 give "script 0 <bytes> 250
    // <bytes>".
    line += " " + std::to_string(piece.delayMsBefore) + " " + EscapeControlText(piece.bytes);
  }
  Command(line);
}

void Instrument::Send(const std::string& bytes) {
  Command("send " + EscapeControlText(bytes));
}

void Instrument::HangUp() {
  Command("hang-up");
}

void Instrument::ServeAgain() {
  Command("start");
}

void Instrument::SetId(const std::string& id) {
  Command("id " + EscapeControlText(id));
}

int Instrument::Value(const std::string& word) {
  // A failed command yields "", which atoi turns into 0, so a 0 may come with a test failure
  // already recorded.
  return std::atoi(Command("value " + word).c_str());
}

void Instrument::SetValue(const std::string& word, int value) {
  Command("set-value " + word + " " + std::to_string(value));
}

std::string Instrument::Received() {
  std::string text;
  if (!UnescapeControlText(Command("received"), &text)) ADD_FAILURE() << "a garbled answer";
  return text;
}

void Instrument::ClearReceived() {
  Command("clear-received");
}

size_t Instrument::CommandCount() {
  return static_cast<size_t>(std::strtoul(Command("command-count").c_str(), nullptr, 10));
}

bool Instrument::WaitForCommands(size_t n, int timeoutMs) {
  // The wait happens before the answer is sent, so timeoutMs must stay below the host's 30000 ms
  // answer limit.
  return Command("wait-commands " + std::to_string(n) + " " + std::to_string(timeoutMs)) == "1";
}

}  // namespace scenario
