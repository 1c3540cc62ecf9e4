/*
 * Builds and runs the sequence that every sweep repeats. A test plugs a four-channel adapter with
 * loop-back cables, works out which COM ports started, and runs one application session per
 * started port, one after another or on threads. It can then run a second round and a caller's
 * hook, and finally unplugs. Each session records its own faults and outcome; RunSequence folds
 * them into a SequenceResult. Sessions register in a mutex-guarded list while they run, so a hang
 * report can name the call each one is stuck in. SetUp must have installed both packages before
 * any sequence runs.
 */
#include "sweepmachine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kwsim::sweep {

using kwsim::machine::Machine;
using kwsim::usb::PluggedDevice;

// Converts each UTF-16 unit to a char on its own, so the text survives only for characters below
// 128; device paths and port names go through it.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

std::string Describe(const SequenceResult& r)
{
    std::string text = "plugged " + std::to_string(r.plugged) + ", " + std::to_string(r.started) + " ports started, " +
                       std::to_string(r.failedStarts) + " failed to start, " + std::to_string(r.sessionsFailed) +
                       " sessions saw a failure, " + std::to_string(r.secondRoundFailed) + " second sessions failed";
    // Each fault goes on its own indented line after the counts.
    for (const std::string& f : r.faults) text += "\n  " + f;
    return text;
}

namespace {

// The number of bytes each session writes and expects back.
constexpr int kEcho = 64;

// The overlapped call's outcome, waited for: TRUE with the count, or FALSE with the error
// left in GetLastError.
BOOL Finish(HANDLE h, BOOL issued, OVERLAPPED& ov, DWORD* count)
{
    // TRUE from the call means it completed at once; GetOverlappedResult still supplies the count.
    // A FALSE with any error but ERROR_IO_PENDING is a real failure, and the error stays in
    // GetLastError.
    if (issued) return GetOverlappedResult(h, &ov, count, TRUE);
    if (GetLastError() != ERROR_IO_PENDING) return FALSE;
    return GetOverlappedResult(h, &ov, count, TRUE);
}

// Is `got` what `sent` was with bytes left out, none changed, doubled or moved?
bool Subsequence(const char* got, DWORD gotLength, const char* sent, DWORD sentLength)
{
    // Greedy match: k walks forward through `sent`, and each received byte must appear at or after
    // k. Example: with sent 1 2 3 4, the input 1 3 matches at positions 0 and 2 and passes. The
    // input 3 1 fails, because 1 is not found after position 2. An empty `got` passes.
    DWORD k = 0;
    for (DWORD i = 0; i < gotLength; i++) {
        while (k < sentLength && sent[k] != got[i]) k++;
        if (k == sentLength) return false;
        k++;
    }
    return true;
}

}  // namespace

namespace {
// The sessions currently inside Run. Run adds a session before Body and removes it after, so every
// pointer here is live while the lock is held.
std::mutex gRunningMu;
std::vector<PortSession*> gRunning;
}  // namespace

std::string RunningSessions()
{
    std::lock_guard<std::mutex> lk(gRunningMu);
    std::string text;
    for (PortSession* s : gRunning) {
        // stage is an atomic that the session thread updates, so it can be read here while the
        // call is still under way.
        text += s->path + " in " + s->stage.load() + "; failed before: " + s->failedCalls + "\n";
        for (const std::string& f : s->faults) text += "  " + f + "\n";
    }
    return text;
}

void PortSession::Run()
{
    {
        std::lock_guard<std::mutex> lk(gRunningMu);
        gRunning.push_back(this);
    }
    Body();
    std::lock_guard<std::mutex> lk(gRunningMu);
    gRunning.erase(std::find(gRunning.begin(), gRunning.end(), this));
}

void PortSession::Body()
{
    // Prefixes each fault with the port path, so faults from four ports can be told apart once
    // merged.
    auto fault = [this](const std::string& what) { faults.push_back(path + ": " + what); };
    // A failed call must say why.
    auto failed = [&](const char* call) {
        // Reads the error first, before any other call can overwrite it; a failure that leaves
        // ERROR_SUCCESS breaks the rule that a failed call says why.
        DWORD error = GetLastError();
        if (error == ERROR_SUCCESS) fault(std::string(call) + " failed without an error");
    };
    stage = "CreateFile";
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        failed("CreateFile");
        return;
    }
    opened = true;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool ok = true;
    // Notes a failed call with its error and marks the session unsuccessful, then returns the
    // outcome so the caller can branch on it.
    auto check = [&](BOOL r, const char* call) {
        if (!r) {
            failed(call);
            failedCalls += std::string(call) + " (" + std::to_string(GetLastError()) + ") ";
            ok = false;
        }
        return bool(r);
    };

    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    stage = "GetCommState";
    check(GetCommState(h, &dcb), "GetCommState");
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    stage = "SetCommState";
    check(SetCommState(h, &dcb), "SetCommState");
    // No interval or multiplier limits: a read returns what has arrived within 200 ms, and a write
    // gives up after 500 ms.
    COMMTIMEOUTS timeouts = {0, 0, 200, 0, 500};
    stage = "SetCommTimeouts";
    check(SetCommTimeouts(h, &timeouts), "SetCommTimeouts");
    stage = "SetCommMask";
    // The echo wait below runs only if the mask was set.
    const bool masked = check(SetCommMask(h, EV_RXCHAR), "SetCommMask");

    char out[kEcho], in[kEcho] = {};
    // Bytes 1 to 64 are all different, so Subsequence can tell a doubled or moved byte from a
    // dropped one.
    for (int i = 0; i < kEcho; i++) out[i] = char(i + 1);
    OVERLAPPED ov = {};
    ov.hEvent = event;
    DWORD written = 0;
    stage = "WriteFile";
    if (check(Finish(h, WriteFile(h, out, kEcho, &written, &ov), ov, &written), "WriteFile")) {
        if (written > DWORD(kEcho)) fault("WriteFile reports more bytes than it was given");
        // A short count after success is a write timeout; the session fails but no fault is
        // recorded.
        if (written < DWORD(kEcho)) ok = false;  // a write timeout: said by its count
    } else {
        // How much went out before the failure is not told: nothing can be expected back,
        // only that what comes back is what was sent.
        written = 0;
    }

    // The echo's first byte, waited for with a deadline: a lost echo ends the wait by an
    // empty mask, as an application would.
    if (masked) {
        // The event is manual-reset, so it must be cleared before the OVERLAPPED is reused, or the
        // old signal would end the wait at once.
        ResetEvent(event);
        ov = {};
        ov.hEvent = event;
        DWORD mask = 0, unused = 0;
        stage = "WaitCommEvent";
        BOOL issued = WaitCommEvent(h, &mask, &ov);
        if (!issued && GetLastError() != ERROR_IO_PENDING) {
            failed("WaitCommEvent");
            ok = false;
        } else {
            // If the wait is still pending after 1000 ms, calling SetCommMask again completes it
            // with an empty mask. That way GetOverlappedResult below cannot block forever.
            if (!issued && WaitForSingleObject(event, 1000) == WAIT_TIMEOUT) {
                stage = "SetCommMask (ending the wait)";
                if (!SetCommMask(h, EV_RXCHAR)) failed("SetCommMask (ending the wait)");
                stage = "WaitCommEvent's end";
            }
            if (!GetOverlappedResult(h, &ov, &unused, TRUE)) {
                failed("WaitCommEvent");
                ok = false;
            } else if (mask & ~DWORD(EV_RXCHAR)) {
                fault("WaitCommEvent reports events that were not asked for");
            }
        }
    }

    ResetEvent(event);
    ov = {};
    ov.hEvent = event;
    DWORD read = 0;
    stage = "ReadFile";
    BOOL readOk = check(Finish(h, ReadFile(h, in, kEcho, &read, &ov), ov, &read), "ReadFile");
    DWORD errors = 0;
    COMSTAT stat = {};
    stage = "ClearCommError";
    // Called even after a failed read, so its error count decides whether a loss was reported.
    BOOL cleared = ClearCommError(h, &errors, &stat);
    if (!cleared) failed("ClearCommError");
    if (readOk) {
        if (read > DWORD(kEcho)) fault("ReadFile reports more bytes than asked for");
        // Capping the count keeps Subsequence inside the 64-byte buffer.
        read = std::min<DWORD>(read, kEcho);
        if (!Subsequence(in, read, out, kEcho)) fault("bytes came back changed, twice or out of order");
        // Everything that went out comes back through the plug, unless something said so:
        // the write's count, a failure, or an error of the port.
        if (read < written && ok && cleared && errors == 0)
            fault(std::to_string(written - read) + " of the echo's bytes were lost without an error");
        // The echo counts only if all 64 bytes came back identical and in order.
        echoed = read == DWORD(kEcho) && memcmp(in, out, kEcho) == 0;
        if (read != written) ok = false;
    }
    stage = "PurgeComm";
    // Aborts any pending requests and empties both buffers before the close.
    check(PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT), "PurgeComm");
    stage = "CloseHandle";
    if (!CloseHandle(h)) fault("CloseHandle failed");
    stage = "done";
    CloseHandle(event);
    allSucceeded = ok && echoed;
}

void SweepMachine::SetUp()
{
    SimTest::SetUp();
    pc = std::make_unique<Machine>();
    std::string error;
    // ASSERT returns from SetUp early, so a failed install skips the second one.
    ASSERT_TRUE(pc->InstallInf(kwsim::machine::PackageFile("KwUBus36.inf"), &error)) << error;
    ASSERT_TRUE(pc->InstallInf(kwsim::machine::PackageFile("KwUSer36.inf"), &error)) << error;
}

void SweepMachine::TearDown()
{
    // The cables are released before the machine that owns their adapter is destroyed.
    cables.clear();
    pc.reset();
    SimTest::TearDown();
}

PluggedDevice* SweepMachine::PlugAdapter()
{
    // Every plug gets a new chip and four new loop-backs; the probes are waited for only when the
    // host took the device.
    chip = kwsim::chip::Chip::Create({.channels = 4});
    PluggedDevice* dev = pc->Plug(chip);
    cables.clear();
    for (int k = 0; k < 4; k++) cables.push_back(kwsim::wire::LoopBack::Plug(chip->Channel(k)));
    if (dev) Machine::WaitForPortProbes();
    return dev;
}

std::vector<std::string> SweepMachine::StartedPorts(PluggedDevice* dev, SequenceResult& result)
{
    std::vector<std::string> paths;
    for (uint8_t k = 0; k < 4; k++) {
        std::u16string function = pc->FunctionPathOf(dev, k);
        std::vector<std::u16string> children = function.empty() ? std::vector<std::u16string>() : pnp::ChildrenOf(function);
        std::u16string child = children.empty() ? u"" : children[0];
        if (!child.empty() && pnp::StateOf(child) == pnp::State::Started) {
            result.started++;
            paths.push_back("\\\\.\\" + Narrow(Machine::PortNameOf(child)));
            continue;
        }
        // The empty entry keeps index k aligned with channel k.
        paths.push_back("");
        // Whatever did not start says so with a problem code: the port, or the channel's
        // function when it has no child. (A device the host failed to enumerate has no
        // function to ask.)
        if (!child.empty() && pnp::StateOf(child) != pnp::State::None) {
            result.failedStarts++;
            if (pnp::ProblemOf(child) == 0) result.faults.push_back("the port of channel " + std::to_string(k) + " failed silently");
        } else if (!function.empty() && pnp::StateOf(function) != pnp::State::None) {
            result.failedStarts++;
            if (pnp::StateOf(function) == pnp::State::Started) {
                // A started bus device reports its child unless it could not make it.
                result.missingChildren++;
                continue;
            }
            if (pnp::ProblemOf(function) == 0)
                result.faults.push_back("the function of channel " + std::to_string(k) + " failed silently");
        }
    }
    return paths;
}

void SweepMachine::UnplugAdapter(PluggedDevice* dev)
{
    if (dev) pc->Unplug(dev);
    cables.clear();
    pnp::Settle();
}

SequenceResult SweepMachine::RunSequence(const SequenceOptions& options)
{
    const bool concurrently = options.concurrently;
    SequenceResult result;
    PluggedDevice* dev = PlugAdapter();
    result.plugged = dev != nullptr;
    // Returns with plugged false and no ports started; only the cables need dropping.
    if (!dev) {
        cables.clear();
        return result;
    }
    std::vector<std::string> paths = StartedPorts(dev, result);
    std::vector<std::unique_ptr<PortSession>> sessions;
    std::vector<HANDLE> threads;
    for (const std::string& path : paths) {
        if (path.empty()) continue;
        sessions.push_back(std::make_unique<PortSession>());
        sessions.back()->path = path;
        if (concurrently) {
            threads.push_back(CreateThread(nullptr, 0, PortSession::Thread, sessions.back().get(), 0, nullptr));
        } else {
            sessions.back()->Run();
        }
    }
    // All threads are joined before any session's fields are read; the unique_ptrs keep each
    // session alive until then.
    for (HANDLE t : threads) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    for (auto& s : sessions) {
        if (!s->allSucceeded) result.sessionsFailed++;
        result.faults.insert(result.faults.end(), s->faults.begin(), s->faults.end());
    }
    // Runs one port after another on the same adapter, and only on ports whose first session ran.
    if (options.secondRound) {
        for (auto& s : sessions) {
            PortSession again;
            again.path = s->path;
            again.Run();
            result.faults.insert(result.faults.end(), again.faults.begin(), again.faults.end());
            if (!again.allSucceeded) {
                result.secondRoundFailed++;
                result.faults.push_back(s->path + ": the second session did not work");
            }
        }
    }
    // The hook runs while the device is still plugged, for example to read its transfer
    // signatures.
    if (options.beforeUnplug) options.beforeUnplug(dev);
    UnplugAdapter(dev);
    return result;
}

void SweepMachine::CheckNothingLeft(uint64_t serial, SequenceResult& result)
{
    for (const PoolBlock& b : LivePoolBlocks()) {
        // Blocks with a serial at or below `serial` existed before the run. With serial 1000, a
        // live block 1005 becomes a fault.
        if (b.serial <= serial) continue;
        result.faults.push_back("pool block '" + TagName(b.tag) + "' of " + std::to_string(b.size) +
                                " bytes (allocation " + std::to_string(b.serial) + ") left behind");
    }
}

void SweepMachine::ExpectCleanSequence(const std::string& after)
{
    SequenceResult clean = RunSequence();
    EXPECT_TRUE(clean.plugged && clean.started == 4 && clean.sessionsFailed == 0 && clean.faults.empty())
        << "the sequence after " << after << ": " << Describe(clean);
}

int SweepMachine::Stride(int ciStride)
{
    const char* text = getenv("KWSWEEP_STRIDE");
    // A set variable wins. A non-number or "0" gives 1, which means every case, and "5" gives 5.
    // When the variable is unset under ASan, a stride of 397 becomes 1588.
    if (text && *text) return std::max(atoi(text), 1);
    return ciStride * SanitizerThinning();
}

int SweepMachine::SanitizerThinning()
{
    // A stride asked for explicitly is never thinned.
    if (const char* text = getenv("KWSWEEP_STRIDE"); text && *text) return 1;
#if defined(__SANITIZE_ADDRESS__)
    return 4;  // the sanitizers' build is three times slower: it runs a quarter of the cases
#else
    return 1;
#endif
}

}  // namespace kwsim::sweep
