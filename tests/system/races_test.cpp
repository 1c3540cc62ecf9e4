// Races at the application's handle, each played under many seeds: a fresh simulated PC
// per seed (the seed decides how its threads interleave at every switch point) and a
// timing offset drawn from the seed as well, spread over the moments where the two
// actions meet and weighted onto the very instant (where only the interleaving decides).
// Whatever the order, every request ends, with a status that agrees with what its call
// returned and with the bytes it counts; no byte is lost or doubled except what a purge
// was asked to drop; the port works afterwards; and the PC shuts down clean (no leak, no
// verifier report, no hang).
//
// The test command runs a moderate number of seeds per race; KWSIM_RACE_SEEDS=n runs n
// (from KWSIM_RACE_FIRST, default 1), and a failing seed prints how to replay it alone.
// Seeds that once failed are kept below as named cases and run first.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kwplat/user.h"
#include "simkernel/pnp.h"
#include "simkernel/power.h"
#include "systemtest.h"

namespace kwsim::test {
namespace {

using kwsim::wire::Frame;
using Bytes = std::vector<uint8_t>;

constexpr int kDefaultSeeds = 12;

int SeedCount()
{
    const char* env = getenv("KWSIM_RACE_SEEDS");
    return env && atoi(env) > 0 ? atoi(env) : kDefaultSeeds;
}

uint64_t FirstSeed()
{
    const char* env = getenv("KWSIM_RACE_FIRST");
    return env && *env ? strtoull(env, nullptr, 0) : 1;
}

uint64_t Mix(uint64_t z)
{
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The race's timing for one seed: in a quarter of the seeds exactly `at` (the threads'
// interleaving alone decides), otherwise anywhere in [at - before, at + after), to the
// microsecond.
int64_t OffsetFor(uint64_t seed, int64_t at, int64_t before, int64_t after)
{
    const uint64_t r = Mix(seed);
    if (r % 4 == 0) return at;
    const int64_t span = (before + after) / kUs;
    return at - before + int64_t((r >> 8) % uint64_t(span)) * kUs;
}

// A counting pattern from `first`: each byte says where it belongs.
Bytes Counting(size_t n, uint8_t first = 0)
{
    Bytes v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(first + i);
    return v;
}

std::string Ms(int64_t t)
{
    char b[32];
    snprintf(b, sizeof b, "%.4f ms", double(t) / double(kMs));
    return b;
}

std::string Hex(const Bytes& v)
{
    std::string s;
    char b[4];
    for (uint8_t c : v) {
        snprintf(b, sizeof b, "%02X ", c);
        s += b;
    }
    return s;
}

// What a purge may do to a stream: `got` is `sent` with one run of it left out (possibly
// empty), in order, nothing doubled.
bool OneGap(const Bytes& sent, const Bytes& got)
{
    if (got.size() > sent.size()) return false;
    size_t head = 0;
    while (head < got.size() && got[head] == sent[head]) head++;
    const size_t tail = got.size() - head;
    return std::equal(got.begin() + head, got.end(), sent.end() - tail);
}

// One simulated PC booted under a seed: the system tests' PC with channel A's port COM3
// and a peer on a null modem to it, at 115,200 baud.
class RacePc : public SystemTest {
public:
    explicit RacePc(uint64_t seed) : seed_(seed) {}
    void Up()
    {
        SetUp();
        if (HasFatalFailure()) return;
        peer = &PeerOn(0, Frame::Of(115200));
    }
    void Down() { TearDown(); }
    void TestBody() override {}

    // ---- the races ----
    void CancelAgainstCompletion();
    void CloseAgainstReadTimer();
    void PurgeAgainstDelivery();
    void RemovalAgainstOpen();
    void PowerDownAgainstWrite();

protected:
    BootOptions Options() override
    {
        BootOptions options = SystemTest::Options();
        options.seed = seed_;
        return options;
    }

private:
    // COM3 opened for overlapped requests, 115,200 8N1 without handshake, DTR and RTS on.
    HANDLE OpenCom3()
    {
        HANDLE h = CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, NULL);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        if (h == INVALID_HANDLE_VALUE) return h;
        DCB dcb;
        EXPECT_TRUE(GetCommState(h, &dcb));
        EXPECT_TRUE(BuildCommDCBA("baud=115200 parity=n data=8 stop=1 dtr=on rts=on", &dcb));
        EXPECT_TRUE(SetCommState(h, &dcb)) << GetLastError();
        return h;
    }
    static void SetTimeouts(HANDLE h, DWORD interval, DWORD multiplier, DWORD constant)
    {
        COMMTIMEOUTS t = {interval, multiplier, constant, 0, 0};
        EXPECT_TRUE(SetCommTimeouts(h, &t)) << GetLastError();
    }
    // Everything the port holds now, without waiting.
    static Bytes ReadWhatIsThere(HANDLE h, HANDLE event)
    {
        SetTimeouts(h, MAXDWORD, 0, 0);
        Bytes out(4096);
        OVERLAPPED ov = {};
        ov.hEvent = event;
        DWORD got = 0;
        if (!ReadFile(h, out.data(), DWORD(out.size()), NULL, &ov)) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        }
        EXPECT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE)) << GetLastError();
        out.resize(got);
        return out;
    }
    // The port carries data both ways: a write reaches the peer, the peer's reply is read.
    void ExpectWorks(HANDLE h, HANDLE event)
    {
        const size_t before = peer->ReceivedBytes().size();
        const Bytes ping = {'p', 'i', 'n', 'g'};
        OVERLAPPED ov = {};
        ov.hEvent = event;
        DWORD done = 0;
        if (!WriteFile(h, ping.data(), DWORD(ping.size()), NULL, &ov)) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        }
        EXPECT_TRUE(GetOverlappedResult(h, &ov, &done, TRUE)) << GetLastError();
        EXPECT_EQ(done, ping.size());
        Delay(5 * kMs);
        const Bytes all = peer->ReceivedBytes();
        EXPECT_EQ(Bytes(all.begin() + std::min(before, all.size()), all.end()), ping) << "the write reached the peer";

        SetTimeouts(h, 0, 0, 1000);
        const Bytes pong = {'p', 'o', 'n', 'g'};
        Bytes in(pong.size());
        ov = {};
        ov.hEvent = event;
        if (!ReadFile(h, in.data(), DWORD(in.size()), NULL, &ov)) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        }
        peer->Send(pong);
        EXPECT_TRUE(GetOverlappedResult(h, &ov, &done, TRUE)) << GetLastError();
        in.resize(done);
        EXPECT_EQ(in, pong) << "the peer's reply was read";
    }

    uint64_t seed_;
    kwsim::wire::Peer* peer = nullptr;
};

// A read that waits for 16 bytes, cancelled (CancelIoEx on its OVERLAPPED, or CancelIo)
// around the moment the peer's 16 bytes arrive and complete it. Either way the read's
// bytes and the bytes read after it are the peer's 16, each once, in order; a cancel that
// found nothing to cancel met a read that had already ended in success.
void RacePc::CancelAgainstCompletion()
{
    HANDLE h = OpenCom3();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    SetTimeouts(h, 0, 0, 0);
    const Bytes sent = Counting(16, 0x40);
    // The 16 bytes take 1.4 ms on the line; the chip hands them on at its latency timer
    // (16 ms) at the latest.
    const int64_t sendAt = 2 * kMs;
    const int64_t cancelAt = OffsetFor(seed_, sendAt + 2 * kMs, 3 * kMs, 18 * kMs);
    const bool byOverlapped = Mix(seed_ ^ 1) & 1;
    SCOPED_TRACE("cancel at +" + Ms(cancelAt) + (byOverlapped ? " by CancelIoEx" : " by CancelIo"));

    Bytes first(sent.size());
    OVERLAPPED ov = {};
    ov.hEvent = event;
    ASSERT_FALSE(ReadFile(h, first.data(), DWORD(first.size()), NULL, &ov));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    peer->Delay(sendAt).Send(sent);
    Delay(cancelAt);
    BOOL cancelled = byOverlapped ? CancelIoEx(h, &ov) : CancelIo(h);
    const DWORD cancelError = cancelled ? 0 : GetLastError();
    DWORD got = 0;
    const BOOL ok = GetOverlappedResult(h, &ov, &got, TRUE);
    const DWORD error = ok ? 0 : GetLastError();
    ASSERT_LE(got, sent.size());
    first.resize(got);
    if (ok) {
        EXPECT_EQ(got, sent.size()) << "a read that ended in success has all it asked for";
    } else {
        EXPECT_EQ(error, DWORD(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(NTSTATUS(ov.Internal), STATUS_CANCELLED);
    }
    if (!cancelled) {
        EXPECT_EQ(cancelError, DWORD(ERROR_NOT_FOUND));
        EXPECT_TRUE(ok) << "nothing was cancelled, yet the read did not succeed";
    }
    Delay(30 * kMs);  // the rest, if the read ended early, is in the port by now
    Bytes all = first;
    const Bytes rest = ReadWhatIsThere(h, event);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, sent) << "the read had " << got << " (" << Hex(first) << "), after it: " << Hex(rest);
    ExpectWorks(h, event);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(CloseHandle(event));
}

// A read held by its total time-out, or by its interval time-out after a first few
// bytes, while the handle is closed around the moment the timer expires. The read ends
// either way (time-out or cancelled) with the bytes it counts in its buffer; the port
// opens again and works.
void RacePc::CloseAgainstReadTimer()
{
    HANDLE h = OpenCom3();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    const bool interval = Mix(seed_ ^ 2) & 1;
    const Bytes sent = Counting(3, 0x61);
    int64_t timerAt;
    if (interval) {
        // Three bytes, then silence: the interval timer runs from the last byte the port
        // got (handed on by the chip at the end of its latency timer).
        SetTimeouts(h, 5, 0, 0);
        peer->Delay(1 * kMs).Send(sent);
        timerAt = 1 * kMs + 16 * kMs + 5 * kMs;
    } else {
        SetTimeouts(h, 0, 0, 20);
        timerAt = 20 * kMs;
    }
    const int64_t closeAt = OffsetFor(seed_, timerAt, 6 * kMs, 4 * kMs);
    SCOPED_TRACE(std::string(interval ? "interval" : "total") + " time-out, close at +" + Ms(closeAt));

    Bytes buffer(16, 0xEE);
    OVERLAPPED ov = {};
    ov.hEvent = event;
    ASSERT_FALSE(ReadFile(h, buffer.data(), DWORD(buffer.size()), NULL, &ov));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    Delay(closeAt);
    EXPECT_TRUE(CloseHandle(h));
    ASSERT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0) << "the read ended";
    const NTSTATUS status = NTSTATUS(ov.Internal);
    const size_t got = ov.InternalHigh;
    EXPECT_TRUE(status == STATUS_TIMEOUT || status == STATUS_CANCELLED) << std::hex << status;
    ASSERT_LE(got, interval ? sent.size() : 0u) << "it counts no byte the peer did not send";
    // A read that timed out hands over the bytes it counts. One cancelled by the close
    // counts what it had taken, but the I/O manager copies nothing of a failed buffered
    // request back, as on Windows: those bytes went with the handle.
    const size_t copied = status == STATUS_TIMEOUT ? got : 0;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + copied), Bytes(sent.begin(), sent.begin() + copied));
    EXPECT_EQ(Bytes(buffer.begin() + copied, buffer.end()), Bytes(buffer.size() - copied, 0xEE))
        << "nothing beyond the bytes it hands over";

    h = OpenCom3();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ExpectWorks(h, event);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(CloseHandle(event));
}

// The peer streams 200 counting bytes into a read waiting for 50 while the application
// purges the receive side (the buffer, and in half the seeds the pending read too) at some
// moment of the stream; then the peer sends 60 more. What the application reads, the
// pending read's bytes first, is the whole stream with at most one run left out (the
// purged bytes), in order, nothing doubled, and all 60 bytes sent after the purge.
void RacePc::PurgeAgainstDelivery()
{
    HANDLE h = OpenCom3();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    SetTimeouts(h, 0, 0, 0);
    const Bytes stream = Counting(260);
    const Bytes before(stream.begin(), stream.begin() + 200), after(stream.begin() + 200, stream.end());
    const DWORD flags = Mix(seed_ ^ 3) & 1 ? PURGE_RXCLEAR | PURGE_RXABORT : PURGE_RXCLEAR;
    // 200 bytes are 17.4 ms on the line from +1 ms; the chip hands them on in packets.
    const int64_t purgeAt = OffsetFor(seed_, 10 * kMs, 9 * kMs, 26 * kMs);
    SCOPED_TRACE(std::string(flags & PURGE_RXABORT ? "RXCLEAR|RXABORT" : "RXCLEAR") + " at +" + Ms(purgeAt));

    Bytes first(50);
    OVERLAPPED ov = {};
    ov.hEvent = event;
    ASSERT_FALSE(ReadFile(h, first.data(), DWORD(first.size()), NULL, &ov));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    peer->Delay(1 * kMs).Send(before);
    Delay(purgeAt);
    EXPECT_TRUE(PurgeComm(h, flags)) << GetLastError();
    const bool endedByPurge = HasOverlappedIoCompleted(&ov) && NTSTATUS(ov.Internal) == STATUS_CANCELLED;
    Delay(40 * kMs);
    peer->Send(after);
    DWORD got = 0;
    const BOOL ok = GetOverlappedResult(h, &ov, &got, TRUE);
    if (ok) {
        EXPECT_EQ(got, first.size());
    } else {
        EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
        EXPECT_TRUE(flags & PURGE_RXABORT) << "only an abort cancels the read";
        EXPECT_TRUE(endedByPurge) << "the read was cancelled by the purge, at the purge";
    }
    first.resize(got);
    Delay(40 * kMs);
    Bytes all = first;
    const Bytes rest = ReadWhatIsThere(h, event);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_TRUE(OneGap(stream, all)) << "read " << all.size() << ": " << Hex(all);
    ASSERT_GE(all.size(), after.size());
    EXPECT_EQ(Bytes(all.end() - after.size(), all.end()), after) << "every byte sent after the purge arrived";
    ExpectWorks(h, event);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(CloseHandle(event));
}

// An application opens COM3 while the adapter is pulled out. The open fails as on a
// missing port, or it succeeds and the handle's requests fail as on a removed device (or
// succeed, before the removal); closing it lets the port's node go. The adapter plugged
// in again brings COM3 back, and it works.
void RacePc::RemovalAgainstOpen()
{
    const int64_t pullAt = 5 * kMs;
    const int64_t openAt = OffsetFor(seed_, pullAt, 2 * kMs, 2 * kMs);
    SCOPED_TRACE("open at +" + Ms(openAt));
    HANDLE opened = INVALID_HANDLE_VALUE;
    DWORD openError = 0, requestError = 0;
    BOOL requestOk = FALSE;
    const int64_t start = Now();
    ThreadRef app = StartThread("application", [&] {
        LARGE_INTEGER t = Relative(start + openAt - Now());
        KeDelayExecutionThread(UserMode, FALSE, &t);
        opened = CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        openError = opened == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (opened == INVALID_HANDLE_VALUE) return;
        DWORD modem = 0;
        requestOk = GetCommModemStatus(opened, &modem);
        requestError = requestOk ? 0 : GetLastError();
        LARGE_INTEGER later = Relative(20 * kMs);
        KeDelayExecutionThread(UserMode, FALSE, &later);
        EXPECT_FALSE(GetCommModemStatus(opened, &modem)) << "the port was removed under the handle";
        EXPECT_EQ(GetLastError(), DWORD(ERROR_DEVICE_REMOVED));
        // Nobody is left to serve a read or to time it out: it fails at once (an open that
        // was connecting as the removal began must not leave the queues taking requests).
        char byte;
        DWORD got = 0;
        EXPECT_FALSE(ReadFile(opened, &byte, 1, &got, NULL)) << "a read after the removal";
        EXPECT_EQ(GetLastError(), DWORD(ERROR_DEVICE_REMOVED));
        EXPECT_TRUE(CloseHandle(opened));
    });
    Delay(pullAt);
    adapter->Plugged()->Unplug();
    Join(app);
    if (opened == INVALID_HANDLE_VALUE) {
        // No name any more, a port being removed, or (ERROR_GEN_FAILURE) an open that was
        // connecting the port when the adapter went: the chip answered none of its requests.
        EXPECT_TRUE(openError == ERROR_FILE_NOT_FOUND || openError == ERROR_DEVICE_REMOVED ||
                    openError == ERROR_ACCESS_DENIED || openError == ERROR_GEN_FAILURE)
            << "open failed with " << openError;
    } else if (!requestOk) {
        EXPECT_EQ(requestError, DWORD(ERROR_DEVICE_REMOVED));
    }
    Delay(100 * kMs);
    pnp::Settle();
    for (int k = 0; k < adapter->Channels(); k++)
        EXPECT_EQ(pnp::StateOf(adapter->Channel(k).Child()), pnp::State::None) << "channel " << k << " removed";
    HANDLE none = CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    EXPECT_EQ(none, INVALID_HANDLE_VALUE) << "COM3 went with the adapter";
    if (none != INVALID_HANDLE_VALUE) CloseHandle(none);

    // Plugged in again: the same adapter, the same COM names, a new peer.
    const std::shared_ptr<kwsim::chip::Chip> chip = kwsim::chip::Chip::Create({.channels = 4});
    kwsim::usb::PluggedDevice* again = adapter->Pc().Plug(chip);
    ASSERT_NE(again, nullptr);
    kwsim::machine::Machine::WaitForPortProbes();
    auto fresh = kwsim::wire::Peer::Create(Frame::Of(115200));
    peers.push_back(fresh);
    cables.push_back(kwsim::wire::NullModem::Connect(chip->Channel(0), *fresh));
    peer = fresh.get();
    HANDLE h = OpenCom3();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    ExpectWorks(h, event);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(CloseHandle(event));
    adapter->Pc().Unplug(again);
}

// A 400-byte write (35 ms on the line) while the PC goes to sleep, at some moment of it,
// and wakes. The write ends; what the peer got is the start of it, in order, and as much
// as the write counts when it succeeded; the port works after the wake.
void RacePc::PowerDownAgainstWrite()
{
    HANDLE h = OpenCom3();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    SetTimeouts(h, 0, 0, 0);
    const Bytes data = Counting(400, 0x10);
    const int64_t sleepAt = OffsetFor(seed_, 0, 0, 40 * kMs);
    SCOPED_TRACE("sleep at +" + Ms(sleepAt));
    OVERLAPPED ov = {};
    ov.hEvent = event;
    if (!WriteFile(h, data.data(), DWORD(data.size()), NULL, &ov)) {
        ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }
    Delay(sleepAt);
    ASSERT_TRUE(power::Sleep(PowerSystemSleeping3).ok);
    Delay(1 * kSec);
    ASSERT_TRUE(power::Wake().ok);
    DWORD done = 0;
    const BOOL ok = GetOverlappedResult(h, &ov, &done, TRUE);
    if (!ok) {
        EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    }
    Delay(11 * kSec);  // the wake's delayed restore is over
    const Bytes got = peer->ReceivedBytes();
    ASSERT_LE(got.size(), data.size());
    EXPECT_EQ(got, Bytes(data.begin(), data.begin() + got.size())) << "the start of the write, in order";
    if (ok) {
        EXPECT_EQ(done, data.size());
    }
    EXPECT_LE(got.size(), done) << "the peer got nothing the write does not count";
    ExpectWorks(h, event);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(CloseHandle(event));
}

using Scenario = void (RacePc::*)();

// Runs the race under one seed on a fresh PC; false when it failed.
bool RunSeed(Scenario scenario, uint64_t seed)
{
    {
        RacePc pc(seed);
        pc.Up();
        if (!::testing::Test::HasFatalFailure()) (pc.*scenario)();
        pc.Down();
    }
    return !::testing::Test::HasFailure();
}

// The named cases first, then the seeds; stops at the first failing seed and names it.
void RunRace(const char* name, Scenario scenario, std::initializer_list<uint64_t> regressions = {})
{
    for (uint64_t seed : regressions) {
        SCOPED_TRACE("regression seed " + std::to_string(seed));
        if (!RunSeed(scenario, seed)) return;
    }
    const uint64_t first = FirstSeed();
    const int count = SeedCount();
    for (int i = 0; i < count; i++) {
        const uint64_t seed = first + uint64_t(i);
        SCOPED_TRACE("seed " + std::to_string(seed));
        if (!RunSeed(scenario, seed)) {
            fprintf(stderr, "[kwsim] %s failed under seed %" PRIu64 ": KWSIM_RACE_FIRST=%" PRIu64
                    " KWSIM_RACE_SEEDS=1 replays it\n", name, seed, seed);
            return;
        }
    }
    fprintf(stderr, "[kwsim] %s: %d seeds from %" PRIu64 " passed\n", name, count, first);
}

TEST(RaceTest, CancelAgainstACompletingRead) { RunRace("cancel against completion", &RacePc::CancelAgainstCompletion); }
// Seed 32: the close cancels the interval read just after it took the three bytes.
TEST(RaceTest, CloseAgainstAReadTimer)
{
    RunRace("close against a read timer", &RacePc::CloseAgainstReadTimer, {32});
}
TEST(RaceTest, PurgeAgainstDelivery) { RunRace("purge against delivery", &RacePc::PurgeAgainstDelivery); }
TEST(RaceTest, RemovalAgainstOpen) { RunRace("removal against open", &RacePc::RemovalAgainstOpen); }
TEST(RaceTest, PowerDownAgainstAWrite) { RunRace("power-down against a write", &RacePc::PowerDownAgainstWrite); }

}  // namespace
}  // namespace kwsim::test
