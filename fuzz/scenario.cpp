// tarvo-sim's scenario reader on any text: reading checks a scenario completely before
// anything runs, so whatever the file holds, reading it must end in either a refusal with
// "file:line: ..." messages or a scenario the runner can use as it is: adapters with 1, 2
// or 4 channels and distinct names, times that are not negative (an unplug after its
// plug), every port a channel of an adapter of the file, peers' frames the line can
// carry. No exception leaves the reader.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "scenario.h"

using namespace tarvosim;

namespace {

void Check(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "scenario fuzz: %s\n", what);
        abort();
    }
}

void CheckPort(const Scenario& s, const PortRef& p)
{
    Check(p.adapter >= 0 && size_t(p.adapter) < s.adapters.size(), "a port of no adapter");
    Check(p.channel >= 0 && p.channel < s.adapters[size_t(p.adapter)].channels, "a port beyond its adapter's channels");
    Check(!PortText(s, p).empty() && ComName(s, p).rfind("COM", 0) == 0, "a port without its names");
}

void CheckExpectation(const Expectation& e)
{
    Check(!e.by || *e.by >= 0, "a negative 'by' time");
    Check(!e.after || *e.after >= 0, "a negative 'after' time");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384) return -1;
    const std::string text(reinterpret_cast<const char*>(data), size);
    Scenario s;
    std::vector<std::string> errors;
    const bool ok = ParseScenario(text, "fuzz.yaml", &s, &errors);
    if (!ok) {
        Check(!errors.empty(), "refused without a reason");
        for (const std::string& e : errors) Check(e.rfind("fuzz.yaml:", 0) == 0, "a message that does not name the file");
        return 0;
    }
    Check(errors.empty(), "accepted with errors");
    Check(!s.adapters.empty(), "accepted without adapters");
    Check(s.runFor >= 0, "a negative run-for");
    std::set<std::string> names;
    std::set<int> coms;
    for (const AdapterSpec& a : s.adapters) {
        Check(a.channels == 1 || a.channels == 2 || a.channels == 4, "an adapter with a channel count no chip has");
        Check(names.insert(a.name).second, "two adapters of one name");
        Check(a.plug >= 0, "a negative plug time");
        Check(!a.unplug || *a.unplug > a.plug, "an unplug before its plug");
        Check(a.firstCom >= 3, "an adapter on the PC's own COM1 or COM2");
        for (int k = 0; k < a.channels; k++) Check(coms.insert(a.firstCom + k).second, "two ports of one COM name");
    }
    std::set<std::pair<int, int>> cabled;
    for (const CableSpec& c : s.cables) {
        CheckPort(s, c.a);
        Check(cabled.insert({c.a.adapter, c.a.channel}).second, "two cables on one port");
        if (c.kind == CableSpec::Kind::NullModem) {
            CheckPort(s, c.b);
            Check(cabled.insert({c.b.adapter, c.b.channel}).second, "two cables on one port");
        }
        if (c.kind == CableSpec::Kind::Peer) {
            Check(c.baud >= 50 && c.baud <= 3'000'000, "a peer's rate the line cannot carry");
            Check(c.dataBits >= 5 && c.dataBits <= 8, "a peer's data bits");
            Check(c.parity && strchr("NOEMS", c.parity), "a peer's parity");
            Check(c.stopBits == 1 || c.stopBits == 2, "a peer's stop bits");
            for (const PeerStep& step : c.script) Check(step.time >= 0, "a negative time in a peer's step");
        }
    }
    for (const AppSpec& app : s.applications) {
        for (const AppStep& step : app.steps) {
            Check(step.time >= 0, "a negative time in an application's step");
            CheckExpectation(step.expect);
            if (step.kind == AppStep::Kind::Open) CheckPort(s, step.port);
        }
    }
    return 0;
}
