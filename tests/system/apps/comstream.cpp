// Streaming through a COM port with the Win32 API alone (see comstream.h).
#include "comstream.h"

#include <algorithm>
#include <cstdio>

namespace comstream {

uint8_t PatternByte(uint64_t i) { return uint8_t(i * 7 + 3); }

double SecondsSince(const LARGE_INTEGER& start)
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return double(now.QuadPart - start.QuadPart) / double(frequency.QuadPart);
}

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


static DWORD WINAPI StreamThread(LPVOID parameter)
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
