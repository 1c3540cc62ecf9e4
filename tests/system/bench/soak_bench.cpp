// Soak (a measuring program, not a test): every channel of a four-channel adapter streams
// through a loop-back plug at 921,600 baud, written and read through the Win32 API by two
// threads per port. Channels A and B run RTS/CTS handshake, C and D Xon/Xoff; the reader
// takes random sizes under random timeouts and pauses at random, so the port's small
// receive buffer fills and the handshake (the port's own RTS, or its Xoff, looped back to
// it) pauses its transmitter again and again. Every byte is compared with what was written;
// the pool's live bytes are sampled to show that memory stays flat.
//
//   kwsystem_soak_bench [MB per port, default 16] [module directory]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "jnmemorypool.h"
#include "kwplat/user.h"
#include "serialstack.h"
#include "simkernel/app.h"
#include "simkernel/sim.h"
#include "simwire/cables.h"

namespace {

using namespace kwsim;

// The stream of a port: pseudo-random bytes without the Xon and Xoff characters (a port
// with Xon/Xoff cannot carry them as data), the same for writer and reader.
struct Pattern {
    std::mt19937 rng;
    explicit Pattern(uint32_t seed) : rng(seed) {}
    uint8_t Next()
    {
        for (;;) {
            uint8_t b = uint8_t(rng());
            if (b != 0x11 && b != 0x13) return b;
        }
    }
};

struct PortRun {
    HANDLE h = INVALID_HANDLE_VALUE;
    int index = 0;
    uint64_t total = 0;
    uint64_t written = 0, received = 0;
    uint64_t mismatchAt = UINT64_MAX;  // the first byte that differs
    DWORD error = 0;
};

BOOL Overlapped(HANDLE h, BOOL issued, OVERLAPPED& ov, DWORD* count)
{
    if (issued) return GetOverlappedResult(h, &ov, count, TRUE);
    if (GetLastError() != ERROR_IO_PENDING) return FALSE;
    return GetOverlappedResult(h, &ov, count, TRUE);
}

DWORD WINAPI Writer(LPVOID context)
{
    PortRun& r = *static_cast<PortRun*>(context);
    Pattern pattern(0x5eed0000u + r.index);
    std::mt19937 rng(0xa11ce + r.index);
    std::vector<uint8_t> chunk;
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    while (r.written < r.total) {
        size_t n = std::min<uint64_t>(1 + rng() % 16384, r.total - r.written);
        chunk.resize(n);
        for (auto& b : chunk) b = pattern.Next();
        DWORD done = 0;
        ResetEvent(ov.hEvent);
        if (!Overlapped(r.h, WriteFile(r.h, chunk.data(), DWORD(n), &done, &ov), ov, &done) || done != n) {
            r.error = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
            break;
        }
        r.written += n;
    }
    CloseHandle(ov.hEvent);
    return 0;
}

DWORD WINAPI Reader(LPVOID context)
{
    PortRun& r = *static_cast<PortRun*>(context);
    Pattern pattern(0x5eed0000u + r.index);
    std::mt19937 rng(0xbeef + r.index);
    std::vector<uint8_t> buffer(8192);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    int64_t idleSince = -1;
    while (r.received < r.total && !r.error) {
        if (rng() % 64 == 0) {
            // A new timeout now and then: from "return what is there" to waits of 50 ms.
            COMMTIMEOUTS t = {};
            switch (rng() % 3) {
            case 0: t = {MAXDWORD, 0, 0, 0, 0}; break;
            case 1: t = {0, 0, DWORD(1 + rng() % 50), 0, 0}; break;
            default: t = {DWORD(1 + rng() % 5), 0, DWORD(1 + rng() % 50), 0, 0}; break;
            }
            SetCommTimeouts(r.h, &t);
        }
        if (rng() % 16 == 0) Sleep(rng() % 20);  // the application is busy: the buffer fills
        DWORD want = 1 + rng() % buffer.size(), got = 0;
        ResetEvent(ov.hEvent);
        if (!Overlapped(r.h, ReadFile(r.h, buffer.data(), want, &got, &ov), ov, &got)) {
            r.error = GetLastError();
            break;
        }
        for (DWORD i = 0; i < got; i++)
            if (buffer[i] != pattern.Next() && r.mismatchAt == UINT64_MAX) r.mismatchAt = r.received + i;
        r.received += got;
        if (r.mismatchAt != UINT64_MAX) break;
        // Nothing for ten virtual seconds while the writer is done: bytes were lost.
        if (got) {
            idleSince = -1;
        } else if (r.written == r.total) {
            int64_t now = int64_t(GetTickCount64());
            if (idleSince < 0) idleSince = now;
            if (now - idleSince > 10000) {
                r.error = ERROR_SEM_TIMEOUT;
                break;
            }
        }
    }
    CloseHandle(ov.hEvent);
    return 0;
}

HANDLE Open(const std::u16string& name, bool xonXoff)
{
    std::string path = "\\\\.\\" + std::string(name.begin(), name.end());
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    SetupComm(h, 4096, 4096);
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    GetCommState(h, &dcb);
    dcb.BaudRate = 921600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = !xonXoff;
    dcb.fRtsControl = xonXoff ? RTS_CONTROL_ENABLE : RTS_CONTROL_HANDSHAKE;
    dcb.fOutX = dcb.fInX = xonXoff;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = 1024;
    dcb.XoffLim = 1024;
    SetCommState(h, &dcb);
    COMMTIMEOUTS t = {0, 0, 20, 0, 0};
    SetCommTimeouts(h, &t);
    return h;
}

}  // namespace

int main(int argc, char** argv)
{
    const uint64_t megabytes = argc > 1 ? strtoull(argv[1], nullptr, 10) : 16;
    BootOptions options;
    options.onReport = [](const Report& r) { fprintf(stderr, "report: %s\n", r.text.c_str()); };
    SetModuleDirectory(argc > 2 ? argv[2] : KWSIM_MODULE_DIR);
    Boot(options);
    CJnMemoryPool::sm_AddReference();
    int failures = 0;
    {
        auto adapter = std::make_unique<system::SerialAdapter>(4, nullptr, usb::UsbHost::Options{.logCapacity = 0});
        if (!adapter->Ready()) {
            fprintf(stderr, "%s\n", adapter->Error().c_str());
            return 1;
        }
        std::vector<std::shared_ptr<wire::Connection>> cables;
        std::vector<PortRun> runs(4);
        for (int k = 0; k < 4; k++) {
            cables.push_back(wire::LoopBack::Plug(adapter->Chip().Channel(k)));
            runs[k].index = k;
            runs[k].total = megabytes << 20;
            runs[k].h = Open(adapter->Channel(k).portName, k >= 2);
            if (runs[k].h == INVALID_HANDLE_VALUE) {
                fprintf(stderr, "cannot open channel %d: %lu\n", k, (unsigned long)GetLastError());
                return 1;
            }
        }
        const size_t liveAtStart = PoolStats().liveBytes;
        auto wall = std::chrono::steady_clock::now();
        const ULONGLONG start = GetTickCount64();
        std::vector<HANDLE> threads;
        for (PortRun& r : runs) {
            threads.push_back(CreateThread(nullptr, 0, Writer, &r, 0, nullptr));
            threads.push_back(CreateThread(nullptr, 0, Reader, &r, 0, nullptr));
        }
        // The pool sampled every virtual second until every thread is done.
        size_t peak = liveAtStart, lastSample = 0;
        std::vector<size_t> samples;
        while (WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, 1000) == WAIT_TIMEOUT) {
            lastSample = PoolStats().liveBytes;
            samples.push_back(lastSample);
            peak = std::max(peak, lastSample);
            uint64_t done = 0;
            for (PortRun& r : runs) done += r.received;
            if (samples.size() % 60 == 0)
                fprintf(stderr, "  %llu s virtual: %.1f MB received of %llu, pool %zu bytes live\n",
                        (unsigned long long)samples.size(), done / 1048576.0, (unsigned long long)(4 * megabytes),
                        lastSample);
        }
        const double virtualSeconds = (GetTickCount64() - start) / 1000.0;
        const double realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        for (HANDLE t : threads) CloseHandle(t);
        printf("soak: %llu MB per port, four ports at 921600 baud (A, B RTS/CTS; C, D Xon/Xoff)\n",
               (unsigned long long)megabytes);
        for (PortRun& r : runs) {
            DWORD errors = 0;
            COMSTAT stat = {};
            ClearCommError(r.h, &errors, &stat);
            const bool ok = !r.error && r.mismatchAt == UINT64_MAX && r.received == r.total;
            if (!ok) failures++;
            printf("  channel %c: written %llu, received %llu, first difference %s, error %lu, comm errors 0x%lx%s\n",
                   'A' + r.index, (unsigned long long)r.written, (unsigned long long)r.received,
                   r.mismatchAt == UINT64_MAX ? "none" : std::to_string(r.mismatchAt).c_str(), (unsigned long)r.error,
                   (unsigned long)errors, ok ? "" : "  (FAILED)");
            CloseHandle(r.h);
        }
        size_t firstTenth = 0, lastTenth = 0;
        if (samples.size() >= 10) {
            for (size_t i = 0; i < samples.size() / 10; i++) {
                firstTenth = std::max(firstTenth, samples[i]);
                lastTenth = std::max(lastTenth, samples[samples.size() - 1 - i]);
            }
        }
        printf("  virtual time %.1f s, real time %.1f s (%.2f virtual s per real s)\n", virtualSeconds, realSeconds,
               virtualSeconds / realSeconds);
        printf("  pool live bytes: %zu at the start, high-water %zu; highest in the first tenth %zu, in the last "
               "tenth %zu\n",
               liveAtStart, peak, firstTenth, lastTenth);
        cables.clear();
        adapter.reset();
    }
    while (CJnMemoryPool::sm_ReferenceCount()) CJnMemoryPool::sm_Release();
    for (const Report& r : Shutdown()) {
        fprintf(stderr, "left behind: %s\n", r.text.c_str());
        failures++;
    }
    return failures ? 1 : 0;
}
