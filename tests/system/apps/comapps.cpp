// The serial programs: Win32 only, as they would be written for Windows.
#include "comapps.h"

namespace comapps {

namespace {

// Queried on each call, so every Microseconds conversion uses the current counter frequency.
LARGE_INTEGER Frequency()
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
}

HANDLE OpenPort(const char* port, bool overlapped)
{
    std::string path = std::string("\\\\.\\") + port;
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                       overlapped ? FILE_FLAG_OVERLAPPED : 0, NULL);
}

// Rate and frame from the port's current state; no handshake.
bool SetRate(HANDLE h, DWORD baud)
{
    // Starting from GetCommState leaves every field not set below at the driver's value. DCBlength
    // must be set before the call.
    DCB dcb;
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) return false;
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    // DTR and RTS stay raised while the port is open, and neither drives flow control.
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = dcb.fInX = FALSE;
    return SetCommState(h, &dcb) != FALSE;
}

bool SetTimeouts(HANDLE h, DWORD interval, DWORD multiplier, DWORD constant, DWORD writeConstant = 0)
{
    // The fields in order are read interval, read multiplier, read constant, write multiplier
    // (always 0 here) and write constant. With (MAXDWORD, 0, 0), ReadFile returns at once with
    // whatever is queued.
    COMMTIMEOUTS t = {interval, multiplier, constant, 0, writeConstant};
    return SetCommTimeouts(h, &t) != FALSE;
}

struct Reader {
    HANDLE port;
    LineReaderResult* result;
    Stopwatch* clock;
};

DWORD WINAPI ReaderThread(LPVOID parameter)
{
    // The Reader lives in ReadLine's frame, which joins this thread before returning.
    Reader& r = *static_cast<Reader*>(parameter);
    for (;;) {
        DWORD events = 0;
        // The port is not overlapped, so this blocks until an event. Any failure records
        // GetLastError and ends the thread with status 1.
        if (!WaitCommEvent(r.port, &events, NULL)) {
            r.result->error = GetLastError();
            return 1;
        }
        if (!(events & EV_RXCHAR)) continue;
        r.result->events++;
        DWORD errors;
        COMSTAT status;
        // ClearCommError reports how many bytes wait in the input queue and clears the port's
        // error state.
        if (!ClearCommError(r.port, &errors, &status)) {
            r.result->error = GetLastError();
            return 1;
        }
        while (status.cbInQue > 0) {
            char buffer[256];
            // Reads in chunks of at most 256. For example, 600 queued bytes become reads of 256,
            // 256 and 88, each stamped in arrivals.
            DWORD want = status.cbInQue < sizeof buffer ? status.cbInQue : DWORD(sizeof buffer), got = 0;
            if (!ReadFile(r.port, buffer, want, &got, NULL)) {
                r.result->error = GetLastError();
                return 1;
            }
            r.result->arrivals.push_back(r.clock->Microseconds());
            r.result->line.append(buffer, got);
            status.cbInQue -= got;
        }
        // Stops only when the last byte collected so far is a line feed.
        if (!r.result->line.empty() && r.result->line.back() == '\n') return 0;
    }
}

struct Waiter {
    HANDLE port;
    AbortedWaitResult* result;
};

DWORD WINAPI WaiterThread(LPVOID parameter)
{
    Waiter& w = *static_cast<Waiter*>(parameter);
    OVERLAPPED ov = {};
    // A manual-reset event, unsignalled. The overlapped wait signals it on completion.
    ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    Stopwatch clock;
    // `events` and `ov` must outlive the pending wait, because the system fills them when it
    // completes.
    DWORD events = 0;
    if (WaitCommEvent(w.port, &events, &ov)) {
        w.result->events = events;
    } else {
        w.result->waitError = GetLastError();
        DWORD ignored;
        // A pending wait is waited out on the event. Its events are taken only if
        // GetOverlappedResult succeeds.
        if (w.result->waitError == ERROR_IO_PENDING && WaitForSingleObject(ov.hEvent, INFINITE) == WAIT_OBJECT_0 &&
            GetOverlappedResult(w.port, &ov, &ignored, FALSE))
            w.result->events = events;
        else
            w.result->error = GetLastError();
    }
    w.result->waited = clock.Microseconds();
    CloseHandle(ov.hEvent);
    return 0;
}

}  // namespace

Stopwatch::Stopwatch() { QueryPerformanceCounter(&start); }

int64_t Stopwatch::Microseconds() const
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Multiplying before dividing keeps sub-tick resolution: 25,000 ticks at 10 MHz give 2,500 µs.
    return (now.QuadPart - start.QuadPart) * 1000000 / Frequency().QuadPart;
}

LineReaderResult ReadLine(const char* port, const char* mode)
{
    LineReaderResult result;
    // Started before CreateFile, so arrivals count from before the port was opened.
    Stopwatch clock;
    HANDLE h = OpenPort(port, false);
    if (h == INVALID_HANDLE_VALUE) {
        result.error = GetLastError();
        return result;
    }
    DCB dcb;
    dcb.DCBlength = sizeof dcb;
    // BuildCommDCBA overlays `mode` on the current state. Any failed step closes the handle and
    // returns that step's error.
    if (!GetCommState(h, &dcb) || !BuildCommDCBA(mode, &dcb) || !SetCommState(h, &dcb) ||
        !SetTimeouts(h, MAXDWORD, 0, 0) || !SetCommMask(h, EV_RXCHAR)) {
        result.error = GetLastError();
        CloseHandle(h);
        return result;
    }
    Reader reader = {h, &result, &clock};
    // The reader thread is joined at once, so ReadLine blocks until a line feed or an error.
    HANDLE thread = CreateThread(NULL, 0, ReaderThread, &reader, 0, NULL);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(h);
    return result;
}

OverlappedWriteResult WriteOverlapped(const char* port, DWORD baud, const std::vector<uint8_t>& data)
{
    OverlappedWriteResult result;
    HANDLE h = OpenPort(port, true);
    if (h == INVALID_HANDLE_VALUE || !SetRate(h, baud) || !SetTimeouts(h, 0, 0, 0)) {
        result.error = GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        return result;
    }
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(NULL, TRUE, TRUE, NULL);  // signalled: WriteFile resets it
    Stopwatch clock;
    // Returning FALSE with ERROR_IO_PENDING is the usual outcome. The state is sampled right away,
    // before waiting.
    if (!WriteFile(h, data.data(), DWORD(data.size()), NULL, &ov)) {
        result.writeError = GetLastError();
        result.completedEarly = HasOverlappedIoCompleted(&ov);
        DWORD early = 0;
        // Without waiting, a still-running write makes this fail, normally with
        // ERROR_IO_INCOMPLETE.
        if (!GetOverlappedResult(h, &ov, &early, FALSE)) result.earlyResultError = GetLastError();
        WaitForSingleObject(ov.hEvent, INFINITE);
        result.elapsed = clock.Microseconds();
        if (!GetOverlappedResult(h, &ov, &result.written, FALSE)) result.error = GetLastError();
    } else {
        result.elapsed = clock.Microseconds();
        // On synchronous completion, InternalHigh holds the number of bytes transferred.
        result.written = DWORD(ov.InternalHigh);
    }
    CloseHandle(ov.hEvent);
    CloseHandle(h);
    return result;
}

PollingReadResult PollRead(const char* port, DWORD baud, size_t expected, DWORD pollMs, DWORD giveUpMs)
{
    PollingReadResult result;
    HANDLE h = OpenPort(port, false);
    if (h == INVALID_HANDLE_VALUE || !SetRate(h, baud) || !SetTimeouts(h, MAXDWORD, 0, 0)) {
        result.error = GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        return result;
    }
    const ULONGLONG deadline = GetTickCount64() + giveUpMs;
    // Each read asks for 64 bytes, so data may exceed `expected` by up to 63.
    while (result.data.size() < expected && GetTickCount64() < deadline) {
        uint8_t buffer[64];
        DWORD got = 0;
        Stopwatch clock;
        if (!ReadFile(h, buffer, sizeof buffer, &got, NULL)) {
            result.error = GetLastError();
            break;
        }
        int64_t took = clock.Microseconds();
        if (took > result.longestRead) result.longestRead = took;
        result.reads++;
        result.data.insert(result.data.end(), buffer, buffer + got);
        // It sleeps only after an empty read, so data that keeps arriving is read back to back.
        if (got == 0) {
            result.emptyReads++;
            Sleep(pollMs);
        }
    }
    CloseHandle(h);
    return result;
}

HeldWriteResult WriteUnderCts(const char* port, const std::vector<uint8_t>& data, DWORD writeTimeoutMs, DWORD probeMs)
{
    HeldWriteResult result;
    HANDLE h = OpenPort(port, true);
    DCB dcb;
    dcb.DCBlength = sizeof dcb;
    // octs=on makes the port hold transmission while CTS is off.
    if (h == INVALID_HANDLE_VALUE || !GetCommState(h, &dcb) ||
        !BuildCommDCBA("baud=115200 parity=n data=8 stop=1 octs=on rts=on dtr=on", &dcb) ||
        !SetCommState(h, &dcb) || !SetTimeouts(h, 0, 0, 0, writeTimeoutMs)) {
        result.error = GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        return result;
    }
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    Stopwatch clock;
    // Both synchronous completion and a pending write go on to the probe.
    if (WriteFile(h, data.data(), DWORD(data.size()), NULL, &ov) || GetLastError() == ERROR_IO_PENDING) {
        Sleep(probeMs);
        DWORD errors;
        // Taken `probeMs` into the write, the COMSTAT and modem status show CTS and any hold at
        // that moment.
        if (!ClearCommError(h, &errors, &result.heldStatus) || !GetCommModemStatus(h, &result.modemStatus))
            result.error = GetLastError();
        // TRUE waits until the write ends, by timeout or by CTS coming on.
        result.writeResult = GetOverlappedResult(h, &ov, &result.written, TRUE);
        result.elapsed = clock.Microseconds();
        if (!result.writeResult) result.error = GetLastError();
    } else {
        result.error = GetLastError();
    }
    CloseHandle(ov.hEvent);
    CloseHandle(h);
    return result;
}

AbortedWaitResult AbortWaitBySetCommMask(const char* port, DWORD abortMs)
{
    AbortedWaitResult result;
    HANDLE h = OpenPort(port, true);
    if (h == INVALID_HANDLE_VALUE || !SetRate(h, 9600) || !SetCommMask(h, EV_RXCHAR | EV_CTS)) {
        result.error = GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        return result;
    }
    // The Waiter stays in this frame until the thread is joined below.
    Waiter waiter = {h, &result};
    HANDLE thread = CreateThread(NULL, 0, WaiterThread, &waiter, 0, NULL);
    Sleep(abortMs);
    // Changing the mask while a WaitCommEvent is pending completes that wait with no event.
    if (!SetCommMask(h, EV_RXCHAR)) result.error = GetLastError();
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(h);
    return result;
}

EchoResult Echo(LPCWSTR port, const char* mode, const std::vector<uint8_t>& data)
{
    EchoResult result;
    HANDLE h = CreateFileW(port, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    COMMTIMEOUTS timeouts;
    DCB dcb;
    dcb.DCBlength = sizeof dcb;
    if (h == INVALID_HANDLE_VALUE || !GetCommState(h, &dcb) || !BuildCommDCBAndTimeoutsA(mode, &dcb, &timeouts) ||
        !SetCommState(h, &dcb) || !PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR)) {
        result.error = GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        return result;
    }
    // The read waits for the whole length, up to twice the line's time and a second.
    const DWORD lineMs = DWORD(uint64_t(data.size()) * 10 * 1000 / dcb.BaudRate);
    // This replaces the timeouts BuildCommDCBAndTimeoutsA produced. With interval and multiplier
    // 0, the read ends at full length or at the total.
    timeouts = {0, 0, 2 * lineMs + 1000, 0, 0};
    if (!SetCommTimeouts(h, &timeouts)) {
        result.error = GetLastError();
        CloseHandle(h);
        return result;
    }
    // The read is posted first, then the write; both run at once.
    OVERLAPPED reading = {}, writing = {};
    reading.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    writing.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    // Sized before ReadFile because the overlapped read writes into this storage later. It must
    // not move while the read is pending.
    result.back.resize(data.size());
    Stopwatch clock;
    // If the read cannot be posted, the write is never attempted.
    bool started = (ReadFile(h, result.back.data(), DWORD(data.size()), NULL, &reading) ||
                    GetLastError() == ERROR_IO_PENDING) &&
                   (WriteFile(h, data.data(), DWORD(data.size()), NULL, &writing) || GetLastError() == ERROR_IO_PENDING);
    DWORD read = 0, written = 0;
    if (!started) {
        result.error = GetLastError();
        // Cancels a read that was posted before the write failed.
        CancelIo(h);
    }
    HANDLE both[2] = {reading.hEvent, writing.hEvent};
    if (started) WaitForMultipleObjects(2, both, TRUE, INFINITE);
    result.elapsed = clock.Microseconds();
    if (started && (!GetOverlappedResult(h, &writing, &written, FALSE) ||
                    !GetOverlappedResult(h, &reading, &read, FALSE) || written != data.size()))
        result.error = GetLastError();
    // Shrinks to what was read, or to empty when nothing started.
    result.back.resize(read);
    // An earlier error takes precedence over a ClearCommError failure.
    if (!ClearCommError(h, &result.errors, &result.status) && !result.error) result.error = GetLastError();
    CloseHandle(reading.hEvent);
    CloseHandle(writing.hEvent);
    CloseHandle(h);
    return result;
}

}  // namespace comapps
