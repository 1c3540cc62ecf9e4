// Measures of the package's COM ports as a Windows application sees them (not a test): the
// application below opens "\\.\COMn" and streams through the Win32 communications API
// alone, on a simulated PC with the package installed and a four-channel adapter plugged.
//
//   win32_bench utilisation [rate[:bytes] ...]   each rate on a fresh PC: `bytes` (1 MB
//                                                unless given) each way at once through a
//                                                loop-back plug; bytes per second over the
//                                                line's character rate
//   win32_bench four [seconds] [rate]            four ports streaming both ways at once,
//                                                each through its loop-back plug: each
//                                                line's use, virtual seconds per real second
//   win32_bench idle [seconds] [ports]           four ports (or `ports`) open and
//                                                configured, a read waiting on each,
//                                                nothing on the lines: virtual seconds per
//                                                real second
//
// The application keeps two overlapped writes and two overlapped reads of 16 KB in flight
// on a port with 64 KB queues, reads returning with what has arrived, as kwsystem_bench's
// application does with IRPs. It times itself with QueryPerformanceCounter (virtual time);
// the real time is the harness's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "comstream.h"
#include "kwplat/user.h"



// ---- The harness: the simulated PC, the plugs, the real clock ----

#include "jnmemorypool.h"
#include "serialstack.h"
#include "simkernel/app.h"
#include "simwire/cables.h"

namespace {

using namespace kwsim;
using kwsim::system::SerialAdapter;

double RealSeconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

[[noreturn]] void Fail(const std::string& what)
{
    fprintf(stderr, "%s\n", what.c_str());
    exit(1);
}

// A simulated PC with the package installed and a four-channel adapter plugged; its ports
// have been probed by the serial device enumerator when the constructor returns.
class Pc {
public:
    Pc()
    {
        BootOptions options;
        options.onReport = [](const Report& r) { fprintf(stderr, "report: %s\n", r.text.c_str()); };
        SetModuleDirectory(KWSIM_MODULE_DIR);
        Boot(options);
        CJnMemoryPool::sm_AddReference();
        adapter = std::make_unique<SerialAdapter>(4, nullptr, usb::UsbHost::Options{.logCapacity = 0});
        if (!adapter->Ready()) Fail(adapter->Error());
    }
    ~Pc()
    {
        for (HANDLE h : handles) CloseHandle(h);
        cables.clear();
        adapter.reset();
        while (CJnMemoryPool::sm_ReferenceCount()) CJnMemoryPool::sm_Release();
        for (const Report& r : Shutdown()) fprintf(stderr, "left behind: %s\n", r.text.c_str());
    }
    // The application opens channel k's port by its installed COM name.
    HANDLE Open(int k, DWORD baud, DWORD readWaitMs)
    {
        const std::u16string& name = adapter->Channel(k).portName;
        HANDLE h = comstream::OpenPort(std::string(name.begin(), name.end()), baud, readWaitMs);
        if (h == INVALID_HANDLE_VALUE)
            Fail("cannot open " + std::string(name.begin(), name.end()) + ": error " + std::to_string(GetLastError()));
        handles.push_back(h);
        return h;
    }
    void LoopBack(int k) { cables.push_back(wire::LoopBack::Plug(adapter->Chip().Channel(k))); }
    // Characters per second the chip's channel really runs at (8N1: ten bits each).
    double CharacterRate(int k) { return adapter->Chip().Channel(k).GetState().rate / 10.0; }

    std::unique_ptr<SerialAdapter> adapter;
    std::vector<HANDLE> handles;
    std::vector<std::shared_ptr<wire::Connection>> cables;
};

std::string Percent(double value)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f %%", value);
    return text;
}

const char* Intact(const comstream::StreamResult& r)
{
    if (r.error || r.outOfOrder) return "  (FAILED)";
    return r.intact ? "" : "  (DATA DIFFERS)";
}

void Utilisation(const std::vector<std::pair<DWORD, uint64_t>>& runs)
{
    printf("%-9s %-10s %-12s %-14s %-12s %-10s %s\n", "baud", "bytes", "line rate", "virtual time", "bytes/s",
           "utilised", "real time");
    for (auto [baud, total] : runs) {
        auto wall = std::chrono::steady_clock::now();
        Pc pc;
        HANDLE h = pc.Open(1, baud, 60000);
        pc.LoopBack(1);
        comstream::StreamResult r = comstream::Stream(h, total, 16384);
        const double perSecond = double(r.received) / r.seconds;
        printf("%-9lu %-10llu %-12.1f %-14.3f %-12.1f %-10s %.1f s%s\n", (unsigned long)baud,
               (unsigned long long)total, pc.CharacterRate(1) * 10, r.seconds, perSecond,
               Percent(100.0 * perSecond / pc.CharacterRate(1)).c_str(), RealSeconds(wall), Intact(r));
        if (r.error) fprintf(stderr, "error %lu\n", (unsigned long)r.error);
    }
}

void Four(double seconds, DWORD baud)
{
    auto wall = std::chrono::steady_clock::now();
    Pc pc;
    std::vector<comstream::Streamer> streamers;
    for (int k = 0; k < 4; k++) {
        HANDLE h = pc.Open(k, baud, 60000);
        pc.LoopBack(k);
        streamers.push_back({h, uint64_t(seconds * baud / 10), {}});
    }
    auto start = std::chrono::steady_clock::now();
    const double virtualSeconds = comstream::StreamAll(streamers);
    const double real = RealSeconds(start);
    printf("4 ports at %lu baud, loop-back both ways, %.0f character times each: %.3f virtual s in %.2f real s = "
           "%.2f virtual s per real s; with boot %.1f s\n",
           (unsigned long)baud, seconds * baud / 10, virtualSeconds, real, virtualSeconds / real, RealSeconds(wall));
    printf("%-6s %-10s %-14s %-10s\n", "port", "bytes", "virtual time", "utilised");
    for (int k = 0; k < 4; k++) {
        const comstream::StreamResult& r = streamers[k].result;
        const std::u16string& name = pc.adapter->Channel(k).portName;
        printf("%-6s %-10llu %-14.3f %-10s%s\n", std::string(name.begin(), name.end()).c_str(),
               (unsigned long long)r.received, r.seconds,
               Percent(100.0 * double(r.received) / r.seconds / pc.CharacterRate(k)).c_str(), Intact(r));
        if (r.error) fprintf(stderr, "%s: error %lu\n", std::string(name.begin(), name.end()).c_str(),
                             (unsigned long)r.error);
        if (r.outOfOrder) fprintf(stderr, "%s: a later read ended before an earlier one\n",
                                  std::string(name.begin(), name.end()).c_str());
    }
}

void IdlePc(double seconds, int open)
{
    Pc pc;
    std::vector<HANDLE> ports;
    // Reads waiting for a first byte up to twice the idle time.
    for (int k = 0; k < open; k++) ports.push_back(pc.Open(k, 115200, DWORD(seconds * 2000)));
    const int64_t t0 = Now();
    auto start = std::chrono::steady_clock::now();
    const int waiting = comstream::Idle(ports, DWORD(seconds * 1000));
    const double real = RealSeconds(start);
    const double virtualSeconds = double(Now() - t0) / kSec;
    printf("idle PC, %d ports open with a read waiting on each: %.3f virtual s in %.2f real s = %.0f virtual s per "
           "real s (%d of %d reads still waiting at the end)\n",
           open, virtualSeconds, real, virtualSeconds / real, waiting, open);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "utilisation") {
        std::vector<std::pair<DWORD, uint64_t>> runs;
        for (int i = 2; i < argc; i++) {
            char* end = nullptr;
            const DWORD baud = DWORD(std::strtoul(argv[i], &end, 10));
            runs.push_back({baud, *end == ':' ? std::strtoull(end + 1, nullptr, 10) : 1 << 20});
        }
        if (runs.empty()) runs = {{9600, 1 << 20}, {115200, 1 << 20}, {921600, 1 << 20}};
        Utilisation(runs);
    } else if (what == "four") {
        Four(argc > 2 ? std::strtod(argv[2], nullptr) : 10.0, argc > 3 ? DWORD(std::strtoul(argv[3], nullptr, 10)) : 921600);
    } else if (what == "idle") {
        IdlePc(argc > 2 ? std::strtod(argv[2], nullptr) : 60.0, argc > 3 ? std::atoi(argv[3]) : 4);
    } else {
        fprintf(stderr, "usage: %s utilisation [rate[:bytes] ...] | four [seconds] [rate] | idle [seconds] [ports]\n", argv[0]);
        return 2;
    }
    return 0;
}
