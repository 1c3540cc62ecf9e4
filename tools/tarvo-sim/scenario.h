// A scenario: what tarvo-sim plays on the simulated PC, read from a YAML file (the format
// is described in README.md next to this file). Reading checks everything that can be
// checked before the run, so a mistake refuses the file with its line instead of failing
// halfway through a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kwplat/user.h"

namespace tarvosim {

// A port as the file names it: channel `channel` of adapter `adapter` (indexes into the
// scenario's lists), with the COM name it will have.
struct PortRef {
    int adapter = -1;
    int channel = -1;
    std::string text;  // as written ("quad.B", "COM4")
    int line = 0;
};

struct AdapterSpec {
    std::string name;
    int channels = 4;
    int64_t plug = 0;
    std::optional<int64_t> unplug;
    int line = 0;
    int firstCom = 0;  // the COM number of its channel A
};

struct PeerStep {
    enum class Kind { Send, Expect, Delay, At, Break, Rts, Dtr, Ring, Drain } kind;
    std::vector<uint8_t> bytes;
    uint8_t flags = 0;  // kwsim::wire::CharacterFlags on sent bytes
    int64_t time = 0;   // Expect: within (0: no bound); Delay, At, Break: the time
    bool on = false;
    int line = 0;
};

struct CableSpec {
    enum class Kind { LoopBack, NullModem, Peer } kind;
    PortRef a, b;
    // A peer's line settings and script.
    uint32_t baud = 9600;
    uint8_t dataBits = 8;
    char parity = 'N';
    int stopBits = 1;
    std::vector<PeerStep> script;
    int line = 0;
};

struct Expectation {
    std::optional<bool> result;        // what the call returns (default: TRUE)
    std::optional<DWORD> error;        // GetLastError after a failure
    std::optional<std::vector<uint8_t>> data;  // what a read returned
    std::optional<DWORD> count;        // bytes written or read
    std::optional<DWORD> events;       // WaitCommEvent's mask
    std::optional<DWORD> errors;       // ClearCommError's errors
    std::optional<DWORD> lines;        // GetCommModemStatus's lines (MS_*_ON)
    std::optional<DWORD> inQueue;      // ClearCommError's cbInQue
    std::optional<int64_t> by;         // the call has returned by then
    std::optional<int64_t> after;      // ... and not before
};

struct AppStep {
    enum class Kind { Open, Close, Dcb, Timeouts, Mask, Write, Read, WaitEvent, Errors, Modem, Purge, SetBreak, ClearBreak,
                      Escape, Delay, At } kind;
    PortRef port;                // Open
    std::string text;            // Dcb: BuildCommDCB's text
    COMMTIMEOUTS timeouts = {};  // Timeouts
    DWORD value = 0;             // Mask: events; Read: bytes; Purge: flags; Escape: function
    std::vector<uint8_t> bytes;  // Write
    int64_t time = 0;            // Delay, At
    Expectation expect;
    int line = 0;
};

struct AppSpec {
    std::string name;
    std::vector<AppStep> steps;
    int line = 0;
};

struct Scenario {
    std::string file;
    std::string description;
    std::vector<AdapterSpec> adapters;
    std::vector<CableSpec> cables;
    std::vector<AppSpec> applications;
    int64_t runFor = 0;  // after the applications and scripts have ended
};

// Reads and checks the file. On a mistake returns false with "file:line: what is wrong;
// what was expected" lines in `errors`.
bool LoadScenario(const std::string& path, Scenario* scenario, std::vector<std::string>* errors);
// The same for a file's text, read already; `path` names it in the messages.
bool ParseScenario(const std::string& text, const std::string& path, Scenario* scenario, std::vector<std::string>* errors);

// "quad.B (COM4)".
std::string PortText(const Scenario& scenario, const PortRef& port);
std::string ComName(const Scenario& scenario, const PortRef& port);

}  // namespace tarvosim
