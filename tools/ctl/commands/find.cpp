// tavrinctl find [PORT...]: which ports an instrument answers on.
#include <algorithm>
#include <cstdio>

#include "../commands.h"
#include "../system.h"

namespace tavrinctl {
namespace {

// What find did with one port: the library's code and words ("answered", "silent: ...",
// "skipped: ...", "failed ..."), the words the bindings' probes give too.
struct Probe {
  std::string port;
  int32_t code;
  std::string result;
  std::string id;
  std::string byId;  // the port's stable name, when it has one (Linux: /dev/serial/by-id/...)
};

Probe ProbeOne(const Options& opt, const std::string& port) {
  char id[TAVRIN_ID_BUFFER_SIZE] = "";
  char words[TAVRIN_WORDS_BUFFER_SIZE] = "";
  int32_t code = ProbePort(port.c_str(), opt.baud, Milliseconds(opt.timeout), nullptr, id, words);
  return {port, code, words, id, ""};
}

// The ports to ask: the listed ones, or what the names and patterns given stand for.
bool Candidates(const std::vector<std::string>& patterns, std::vector<std::string>* candidates) {
  std::vector<std::pair<std::string, std::string>> listed;
  std::vector<std::string> listedNames;
  if (patterns.empty()) {
    if (!ListedPorts(&listed)) return false;
  } else if (!ListedPorts(&listed, true)) {
    // Patterns are matched against the list only where the system has no files to match
    // (Windows); without a list, names still stand for themselves.
    listed.clear();
  }
  for (const auto& entry : listed) listedNames.push_back(entry.first);
  if (patterns.empty()) {
    *candidates = listedNames;
  } else {
    for (const std::string& pattern : patterns) {
      // A network name's "?" starts its options, not a pattern.
      const std::vector<std::string> ports = IsNetworkName(pattern.c_str())
                                                 ? std::vector<std::string>{pattern}
                                                 : ExpandPortPattern(pattern, listedNames);
      for (const std::string& port : ports)
        if (std::find(candidates->begin(), candidates->end(), port) == candidates->end())
          candidates->push_back(port);
    }
  }
  candidates->erase(std::remove_if(candidates->begin(), candidates->end(),
                                   [](const std::string& port) {
                                     return port.empty() || port.size() > TAVRIN_MAX_NAME_LENGTH;
                                   }),
                    candidates->end());
  return true;
}

// PORT, then BY-ID when a port has one, RESULT and ID.
void PrintProbes(const std::vector<Probe>& probes) {
  size_t portWidth = 4, byIdWidth = 0, resultWidth = 6;
  for (const Probe& p : probes) {
    portWidth = std::max(portWidth, p.port.size());
    if (!p.byId.empty()) byIdWidth = std::max<size_t>({byIdWidth, 5, p.byId.size()});
    resultWidth = std::max(resultWidth, p.result.size());
  }
  auto row = [&](const std::string& port, const std::string& byId, const std::string& result,
                 const std::string& id) {
    std::string line = port + std::string(portWidth - port.size() + 2, ' ');
    if (byIdWidth > 0) line += byId + std::string(byIdWidth - byId.size() + 2, ' ');
    line += result;
    if (!id.empty()) line += std::string(resultWidth - result.size() + 2, ' ') + id;
    std::printf("%s\n", line.c_str());
  };
  row("PORT", "BY-ID", "RESULT", "ID");
  for (const Probe& p : probes) row(p.port, p.byId, p.result, p.id);
}

}  // namespace

const char kFindHelp[] =
    "Asks id? on every port of list that is free (ports another program holds are passed "
    "over), or on the PORTs given: names or shell-style patterns (/dev/ttyUSB* /dev/pts/* "
    "COM*; on Linux, pseudo-terminals, and so tavrin-sim, are not in the system's list, so name "
    "them; on Windows a pattern also reaches the COM ports that exist as devices but are not in "
    "the registry; a network name is never a pattern). All ports are asked at once, so silent "
    "ones cost one time-out in all. Prints a row for every port (PORT; BY-ID, a listed port's "
    "stable name on Linux, "
    "when one has it; RESULT; ID), in the "
    "library's words: answered with the identification, silent: no reply within N s, skipped: "
    "in use: <who holds it>, skipped: a session's terminal (a shell's or a login console's "
    "terminal is never written to), failed to open: <why> or failed: <why>; closes what it "
    "opened, and exits 0 when at least "
    "one answered, 9 when none did (the message counts the silent, skipped and failed ports).\n"
    "--json: an array of {\"port\": ..., \"by_id\": ... or null, \"result\": ..., \"id\": ... or "
    "null}, one per port.";

int RunFind(Invocation& inv) {
  const Options& opt = inv.options;
  const std::vector<std::string>& patterns = inv.args;
  std::vector<std::string> candidates;
  if (!Candidates(patterns, &candidates)) return kExitList;

  // All at once: silent ports cost one time-out in all. The library never opens a session's
  // terminal (someone typing at it), nor a port another program holds.
  std::vector<Probe> probes(candidates.size());
  RunInParallel(candidates.size(), [&](size_t k) { probes[k] = ProbeOne(opt, candidates[k]); });
  std::vector<PortDetails> listed;
  if (DetailedPorts(&listed, true)) {
    for (Probe& p : probes) {
      const std::string name = ListedName(p.port);  // ttyUSB0, a link: as the list has it
      for (PortDetails& d : listed)
        if (d["port"] == name) p.byId = d["by_id"];
    }
  }
  if (StopStatus() != 0) return kExitOk;  // the stop's status is returned

  size_t answered = 0;
  for (const Probe& p : probes) answered += p.code == TAVRIN_PROBE_ANSWERED;
  if (opt.json) {
    std::string json = "[";
    for (size_t i = 0; i < probes.size(); ++i)
      json += std::string(i ? ", " : "") + "{\"port\": " + JsonString(probes[i].port) +
              ", \"by_id\": " + (probes[i].byId.empty() ? "null" : JsonString(probes[i].byId)) +
              ", \"result\": " + JsonString(probes[i].result) +
              ", \"id\": " + (probes[i].id.empty() ? "null" : JsonString(probes[i].id)) + "}";
    PrintJson(json + "]");
  } else if (!probes.empty()) {
    PrintProbes(probes);
  }
  if (answered != 0) return kExitOk;
  size_t skipped = 0, silent = 0;
  for (const Probe& p : probes) {
    skipped += p.code == TAVRIN_PROBE_SKIPPED;
    silent += p.code == TAVRIN_PROBE_SILENT;
  }
  Message("find: no instrument answered on " + std::to_string(probes.size()) + " port(s) (" +
          std::to_string(silent) + " silent, " + std::to_string(skipped) + " skipped, " +
          std::to_string(probes.size() - silent - skipped) + " failed)" +
          (patterns.empty() ? UnlistedPortsHint() : ""));
  return kExitNoAnswer;
}

}  // namespace tavrinctl
