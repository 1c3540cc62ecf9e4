// The INF reader on any text: a driver package's INF file comes from whoever made the
// package. Parsing must refuse or accept without fault; an accepted file's lines are
// what the reader promises (substituted, numbered within the file); a model matched for
// a device is one the file lists for one of its IDs; and installing it writes the
// simulated PC's registry without a fault and without leaving anything behind (the
// kernel's report when it shuts down, every 256 installations, is empty).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "simkernel/sim.h"
#include "simmachine/inf.h"

using kwsim::machine::Inf;
using kwsim::machine::InfLine;

namespace {

void Check(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "inf fuzz: %s\n", what);
        abort();
    }
}

std::u16string Wide(const std::string& s) { return kwsim::machine::InfText(s); }

void Boot()
{
    kwsim::BootOptions options;
    options.watchdogSeconds = 0;
    kwsim::Boot(options);
}

void Reboot()
{
    if (!kwsim::IsBooted()) return Boot();
    const std::vector<kwsim::Report> reports = kwsim::Shutdown();
    for (const kwsim::Report& r : reports) fprintf(stderr, "inf fuzz: report: %s\n", r.text.c_str());
    Check(reports.empty(), "the installations left reports");
    Boot();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192) return -1;
    const std::string text(reinterpret_cast<const char*>(data), size);
    Inf inf;
    std::string error;
    const bool ok = inf.Parse(text, &error);
    Check(ok || !error.empty(), "a refused file without a reason");
    // The same text reads the same way.
    Inf again;
    std::string error2;
    Check(again.Parse(text, &error2) == ok && error2 == error, "parsing is not deterministic");
    kwsim::machine::InfText(text);
    if (!ok) return 0;
    Check(inf.HasSection("Version"), "accepted without [Version]");
    inf.ClassName();
    inf.ClassGuid();

    // The IDs the file's models name become the device's: the first as its hardware ID,
    // the last as a compatible one, and one that no model names.
    std::vector<std::u16string> hardware, compatible;
    std::vector<std::string> modelIds;
    const std::vector<std::string> models = inf.ModelsSections();
    for (const std::string& m : models) {
        for (const InfLine& l : inf.Section(m)) {
            Check(l.number >= 1, "a line without its number");
            for (size_t f = 1; f < l.fields.size(); f++) modelIds.push_back(l.fields[f]);
        }
    }
    if (!modelIds.empty()) {
        hardware.push_back(Wide(modelIds.front()));
        compatible.push_back(Wide(modelIds.back()));
    }
    hardware.push_back(u"NO\\SUCH_DEVICE");
    auto match = inf.Match(hardware, compatible);
    if (!match) return 0;
    // The match is a line of a models section this platform installs from, naming the
    // matched ID.
    bool listed = false;
    for (const std::string& m : models) {
        if (m != match->modelsSection) continue;
        for (const InfLine& l : inf.Section(m)) {
            if (l.key != match->description || l.fields.size() < 2) continue;
            for (size_t f = 1; f < l.fields.size(); f++) listed |= l.fields[f] == match->matchedId;
        }
    }
    Check(listed, "the match is no line of the file");
    // Two hardware IDs, one compatible one.
    Check(match->rank == 0 || match->rank == 1 || match->rank == 0x1000, "a rank beyond the IDs given");

    // Installing writes the simulated PC's registry. The PC boots again every 256
    // installations (the class keys they add stay bounded) and must shut down clean.
    static int installs = 0;
    if (installs++ % 256 == 0) Reboot();
    kwsim::machine::InstallFromInf(inf, *match, u"FUZZ\\DEV\\1&2&3", hardware, compatible);
    return 0;
}
