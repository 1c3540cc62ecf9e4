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

#include "kwplat/user.h"

namespace comstream {

// ---- The application: Win32 only ----

uint8_t PatternByte(uint64_t i) { return uint8_t(i * 7 + 3); }

double SecondsSince(const LARGE_INTEGER& start)
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return double(now.QuadPart - start.QuadPart) / double(frequency.QuadPart);
}

// "\\.\COMn" for overlapped I/O: 8N1 at `baud` without handshake, DTR and RTS on, 64 KB
// queues; a read returns as soon as data is there, or empty after `readWaitMs`.
HANDLE OpenPort(const std::string& name, DWORD baud, DWORD readWaitMs)
{
    const std::string path = "\\\\.\\" + name;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           NULL);
    if (h == INVALID_HANDLE_VALUE) return h;
    char mode[128];
    snprintf(mode, sizeof mode, "baud=%lu parity=N data=8 stop=1 xon=off odsr=off octs=off dtr=on rts=on idsr=off",
             (unsigned long)baud);
    DCB dcb;
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS timeouts = {MAXDWORD, MAXDWORD, readWaitMs, 0, 0};
    if (!SetupComm(h, 65536, 65536) || !GetCommState(h, &dcb) || !BuildCommDCBA(mode, &dcb) ||
        !SetCommState(h, &dcb) || !SetCommTimeouts(h, &timeouts)) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

struct StreamResult {
    DWORD error = 0;        // the first failure's GetLastError
    bool outOfOrder = false;  // a later read ended before an earlier one
    uint64_t written = 0;
    uint64_t received = 0;
    bool intact = true;     // every byte read back was the one written at its place
    double seconds = 0;     // from the first write to the last byte read back
};

// One overlapped request slot: its OVERLAPPED with a manual-reset event, its buffer.
struct Slot {
    OVERLAPPED ov{};
    std::vector<uint8_t> buffer;
    DWORD length = 0;
    bool busy = false;
    uint64_t sequence = 0;
};

// Streams `total` bytes of a counting pattern out of `h` and reads them back (a loop-back
// plug on the line): two writes and two reads of `chunk` bytes in flight, each issued again
// as it completes. The thread waits on the events of what is in flight.
StreamResult Stream(HANDLE h, uint64_t total, DWORD chunk)
{
    StreamResult result;
    Slot writes[2], reads[2];
    Slot* all[4] = {&writes[0], &writes[1], &reads[0], &reads[1]};
    for (Slot* s : all) {
        s->ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
        s->buffer.resize(chunk);
    }
    auto fail = [&result] {
        if (!result.error) result.error = GetLastError();
    };
    auto begin = [](Slot& s) {
        HANDLE event = s.ov.hEvent;
        s.ov = OVERLAPPED{};
        s.ov.hEvent = event;
    };
    uint64_t issued = 0;
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    while (!result.error && !result.outOfOrder) {
        for (Slot& s : writes) {
            if (s.busy || result.written >= total) continue;
            s.length = DWORD(std::min<uint64_t>(chunk, total - result.written));
            for (DWORD i = 0; i < s.length; i++) s.buffer[i] = PatternByte(result.written + i);
            begin(s);
            if (!WriteFile(h, s.buffer.data(), s.length, NULL, &s.ov) && GetLastError() != ERROR_IO_PENDING) {
                fail();
                break;
            }
            s.busy = true;
            result.written += s.length;
        }
        for (Slot& s : reads) {
            if (s.busy || result.received >= total) continue;
            begin(s);
            if (!ReadFile(h, s.buffer.data(), chunk, NULL, &s.ov) && GetLastError() != ERROR_IO_PENDING) {
                fail();
                break;
            }
            s.busy = true;
            s.sequence = ++issued;
        }
        const bool writing = writes[0].busy || writes[1].busy;
        if (result.received >= total && !writing) break;

        HANDLE events[4];
        DWORD n = 0;
        for (Slot* s : all)
            if (s->busy) events[n++] = s->ov.hEvent;
        if (WaitForMultipleObjects(n, events, FALSE, INFINITE) >= WAIT_OBJECT_0 + n) {
            fail();
            break;
        }
        bool progressed = false;
        for (Slot& s : writes) {
            if (!s.busy || !HasOverlappedIoCompleted(&s.ov)) continue;
            DWORD done = 0;
            if (!GetOverlappedResult(h, &s.ov, &done, FALSE)) fail();
            s.busy = false;
            progressed = true;
        }
        // Reads end in the order they were issued: take them in that order.
        for (;;) {
            Slot* oldest = nullptr;
            for (Slot& s : reads)
                if (s.busy && (!oldest || s.sequence < oldest->sequence)) oldest = &s;
            if (!oldest || !HasOverlappedIoCompleted(&oldest->ov)) break;
            DWORD done = 0;
            if (!GetOverlappedResult(h, &oldest->ov, &done, FALSE)) fail();
            for (DWORD i = 0; i < done; i++)
                result.intact &= oldest->buffer[i] == PatternByte(result.received + i);
            result.received += done;
            oldest->busy = false;
            progressed = true;
        }
        // An event stays set: a later read ended before an earlier one.
        if (!progressed) result.outOfOrder = true;
        if (result.received >= total) result.seconds = SecondsSince(start);
    }
    // The reads issued meanwhile wait for data that will not come.
    CancelIo(h);
    for (Slot* s : all) {
        DWORD done = 0;
        if (s->busy) GetOverlappedResult(h, &s->ov, &done, TRUE);
        CloseHandle(s->ov.hEvent);
    }
    result.intact &= result.received == total;
    return result;
}

// Four ports at once, each streamed by a thread of its own.
struct Streamer {
    HANDLE port;
    uint64_t total;
    StreamResult result;
};

DWORD WINAPI StreamThread(LPVOID parameter)
{
    Streamer& s = *static_cast<Streamer*>(parameter);
    s.result = Stream(s.port, s.total, 16384);
    return 0;
}

// Streams every port in `streamers` at once; the seconds they all took.
double StreamAll(std::vector<Streamer>& streamers)
{
    std::vector<HANDLE> threads;
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    for (Streamer& s : streamers) threads.push_back(CreateThread(NULL, 0, StreamThread, &s, 0, NULL));
    WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, INFINITE);
    const double seconds = SecondsSince(start);
    for (HANDLE t : threads) CloseHandle(t);
    return seconds;
}

// Ports open and idle: a one-byte read waits on each (its wait longer than `ms`) while the
// application sleeps `ms`. The number of reads still waiting afterwards (-1: a read could
// not be issued).
int Idle(const std::vector<HANDLE>& ports, DWORD ms)
{
    std::vector<OVERLAPPED> ov(ports.size());
    std::vector<uint8_t> bytes(ports.size());
    std::vector<bool> issued(ports.size());
    for (size_t i = 0; i < ports.size(); i++) {
        ov[i].hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
        issued[i] = ReadFile(ports[i], &bytes[i], 1, NULL, &ov[i]) || GetLastError() == ERROR_IO_PENDING;
    }
    Sleep(ms);
    int waiting = 0;
    for (size_t i = 0; i < ports.size(); i++) {
        if (!issued[i]) {
            waiting = -1;
        } else {
            if (!HasOverlappedIoCompleted(&ov[i]) && waiting >= 0) waiting++;
            CancelIo(ports[i]);
            DWORD done = 0;
            GetOverlappedResult(ports[i], &ov[i], &done, TRUE);
        }
        CloseHandle(ov[i].hEvent);
    }
    return waiting;
}

}  // namespace comstream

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
