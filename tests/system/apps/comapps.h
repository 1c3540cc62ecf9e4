// Serial programs written against the Win32 communications API only, the way Windows
// applications use a COM port. The system tests run them on the simulated PC against the
// package's ports; they know nothing of the simulated PC or of the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kwplat/user.h"

namespace comapps {

// Elapsed time as an application measures it, in microseconds of QueryPerformanceCounter.
struct Stopwatch {
    Stopwatch();
    int64_t Microseconds() const;
    LARGE_INTEGER start;
};

// A terminal's receiver: opens `port` synchronously with `mode` (BuildCommDCB's text), and
// a reader thread waits with WaitCommEvent(EV_RXCHAR), asks ClearCommError how much is
// there and reads it, until a line feed arrives.
struct LineReaderResult {
    DWORD error = 0;                   // the first failure's GetLastError, 0 when none
    std::string line;                  // what arrived, the line feed included
    int events = 0;                    // EV_RXCHAR events seen
    std::vector<int64_t> arrivals;     // when each read returned data, microseconds from open
};
LineReaderResult ReadLine(const char* port, const char* mode);

// An overlapped writer: writes `data` with an OVERLAPPED and an event, tries the result
// without waiting while it runs, then waits for the event.
struct OverlappedWriteResult {
    DWORD error = 0;
    DWORD writeError = 0;       // GetLastError of WriteFile (ERROR_IO_PENDING while it runs)
    DWORD earlyResultError = 0; // GetLastError of GetOverlappedResult(FALSE) right after
    bool completedEarly = true; // HasOverlappedIoCompleted right after WriteFile
    DWORD written = 0;
    int64_t elapsed = 0;        // microseconds from WriteFile to the event
};
OverlappedWriteResult WriteOverlapped(const char* port, DWORD baud, const std::vector<uint8_t>& data);

// A polling reader: read timeouts (MAXDWORD, 0, 0) make ReadFile return at once with what
// is there; it polls every `pollMs` until `expected` bytes came or `giveUpMs` passed.
struct PollingReadResult {
    DWORD error = 0;
    std::vector<uint8_t> data;
    int reads = 0;
    int emptyReads = 0;
    int64_t longestRead = 0;  // microseconds a single ReadFile took
};
PollingReadResult PollRead(const char* port, DWORD baud, size_t expected, DWORD pollMs, DWORD giveUpMs);

// A sender under CTS handshake: an overlapped write waits while CTS is off; the status
// shows why; with a write timeout the write ends by it, else when CTS comes on.
struct HeldWriteResult {
    DWORD error = 0;
    COMSTAT heldStatus{};      // ClearCommError `probeMs` after the write started
    DWORD modemStatus = 0;     // GetCommModemStatus at the same time
    BOOL writeResult = FALSE;  // GetOverlappedResult of the write
    DWORD written = 0;
    int64_t elapsed = 0;       // microseconds from WriteFile to its end
};
HeldWriteResult WriteUnderCts(const char* port, const std::vector<uint8_t>& data, DWORD writeTimeoutMs, DWORD probeMs);

// A waiting thread stopped from another one: a thread waits with an overlapped
// WaitCommEvent; after `abortMs` the main thread calls SetCommMask, which ends the wait
// with no event.
struct AbortedWaitResult {
    DWORD error = 0;
    DWORD waitError = 0;   // GetLastError of WaitCommEvent (ERROR_IO_PENDING)
    DWORD events = 0xFFFFFFFF;
    int64_t waited = 0;    // microseconds the thread waited
};
AbortedWaitResult AbortWaitBySetCommMask(const char* port, DWORD abortMs);

// A loop-back check: opens `port` for overlapped I/O, sets it from `mode`
// (BuildCommDCBAndTimeouts), posts a read of the whole length and writes `data`; waits for
// both, then asks ClearCommError.
struct EchoResult {
    DWORD error = 0;
    std::vector<uint8_t> back;
    int64_t elapsed = 0;  // microseconds from the write to the end of the read
    DWORD errors = 0;     // ClearCommError afterwards
    COMSTAT status{};
};
EchoResult Echo(LPCWSTR port, const char* mode, const std::vector<uint8_t>& data);

}  // namespace comapps
