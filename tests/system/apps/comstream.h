// A streaming application written against the Win32 communications API alone: it pushes
// a counting pattern through a COM port with a loop-back plug and reads it back, two
// overlapped writes and two overlapped reads in flight. The Win32 benchmark measures
// with it, and a system test runs it on four ports at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kwplat/user.h"

namespace comstream {

uint8_t PatternByte(uint64_t i);
// Seconds of QueryPerformanceCounter since `start`.
double SecondsSince(const LARGE_INTEGER& start);

// "\\.\COMn" for overlapped I/O: 8N1 at `baud` without handshake, DTR and RTS on, 64 KB
// queues; a read returns as soon as data is there, or empty after `readWaitMs`.
HANDLE OpenPort(const std::string& name, DWORD baud, DWORD readWaitMs);

struct StreamResult {
    DWORD error = 0;        // the first failure's GetLastError
    bool outOfOrder = false;  // a later read ended before an earlier one
    uint64_t written = 0;
    uint64_t received = 0;
    bool intact = true;     // every byte read back was the one written at its place
    double seconds = 0;     // from the first write to the last byte read back
};

// Streams `total` bytes out of `h` and reads them back in `chunk`-byte requests; the
// thread waits on the events of what is in flight and takes reads in the order issued.
StreamResult Stream(HANDLE h, uint64_t total, DWORD chunk);

// Four ports at once, each streamed by a thread of its own.
struct Streamer {
    HANDLE port;
    uint64_t total;
    StreamResult result;
};

// Streams every port in `streamers` at once, each by a thread of its own (16 KB requests);
// the seconds they all took.
double StreamAll(std::vector<Streamer>& streamers);

// Ports open and idle: a one-byte read waits on each (its wait longer than `ms`) while the
// application sleeps `ms`. The number of reads still waiting afterwards (-1: a read could
// not be issued).
int Idle(const std::vector<HANDLE>& ports, DWORD ms);

}  // namespace comstream
