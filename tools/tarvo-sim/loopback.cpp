// The default run: a four-channel adapter plugged into the simulated PC, whose package
// makes its channels COM3 to COM6, with a loop-back plug in channel A. An application
// opens COM3 by its name, sets 115,200 baud 8N1 with DTR and RTS on, writes a message and
// reads it back, all through the Win32 communications API; then the USB traffic of the
// exchange is told in the chip's terms, and the PC is shut down and checked for leaks.
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "simkernel/pnp.h"
#include "commtext.h"
#include "kwplat/user.h"
#include "session.h"
#include "simchip/traffic.h"
#include "simkernel/sim.h"
#include "simwire/cables.h"

namespace tarvosim {

namespace {

// All four channels get COM names and are probed, but the exchange uses only channel index 0.
constexpr int kChannels = 4;
// The lines themselves; the low bits of the status the port reports are their changes.
constexpr DWORD kModemLineBits = MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON;
// The length sent is strlen's, so the terminating zero never goes on the line.
const char kMessage[] = "Hello from the simulated PC over COM channel A";

// Each call printed with its result at the time it started, and its end when time went by.
class Calls {
public:
    // GetLastError is read while the text is built, right after the call, so nothing that sets the
    // last error may come between the call and this operator. One FALSE result stays in ok_ for
    // good.
    bool operator()(int64_t started, const std::string& what, BOOL result)
    {
        std::string text = what + " -> " + (result ? "TRUE" : "FALSE, " + Win32ErrorName(GetLastError()));
        // The completion time is printed only when virtual time moved while the call ran.
        if (kwsim::Now() != started) text += " (done at " + Milliseconds(kwsim::Now(), false) + ")";
        printf("%s  %s\n", Milliseconds(started).c_str(), text.c_str());
        ok_ = ok_ && result;
        return result;
    }
    bool Ok() const { return ok_; }

private:
    bool ok_ = true;
};

// True only when every call succeeded and the same bytes came back in full; `stayOpen` is virtual
// time spent with the port still open before the close.
bool Exchange(Session& session, const std::string& port, kwsim::chip::ChipChannel& chip, int64_t stayOpen)
{
    Calls call;
    int64_t t0 = kwsim::Now();
    // The "\\.\" prefix opens the name as a device; share mode 0 asks for the port exclusively.
    HANDLE h = CreateFileA(("\\\\.\\" + port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!call(t0, "CreateFileA(\"\\\\.\\" + port + "\")", h != INVALID_HANDLE_VALUE)) return false;

    // The current state is fetched first so that every DCB field not set below keeps the port's
    // value; DCBlength has to be filled before that.
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    t0 = kwsim::Now();
    bool ok = call(t0, "GetCommState", GetCommState(h, &dcb));
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = FALSE;
    t0 = kwsim::Now();
    // The `ok &&` short-circuits: after a failed GetCommState, SetCommState is neither called nor
    // printed.
    ok = ok && call(t0, "SetCommState: 115200 baud 8N1, DTR on, RTS on, no handshake", SetCommState(h, &dcb));
    // No interval or per-byte time; a read waits up to 1000 ms in total for its whole length, and
    // a write likewise.
    COMMTIMEOUTS timeouts = {0, 0, 1000, 0, 1000};
    t0 = kwsim::Now();
    ok = ok && call(t0, "SetCommTimeouts: read and write 1000 ms in all", SetCommTimeouts(h, &timeouts));

    bool match = false;
    if (ok) {
        // Read after configuration, so it shows what actually reached the chip rather than what
        // was asked.
        const kwsim::chip::ChipChannel::State state = chip.GetState();
        session.Say("the chip now runs channel A at " + kwsim::chip::RateText(state.rate) + " baud, DTR " +
                    (state.host.dtr ? "on" : "off") + ", RTS " + (state.host.rts ? "on" : "off"));
        const DWORD length = DWORD(strlen(kMessage));
        DWORD written = 0;
        t0 = kwsim::Now();
        call(t0, "WriteFile " + std::to_string(length) + " bytes " + Quote(kMessage, length),
             WriteFile(h, kMessage, length, &written, nullptr));
        session.Say("  " + std::to_string(written) + " written");

        std::vector<char> back(length);
        DWORD read = 0;
        t0 = kwsim::Now();
        // Under the timeouts above, a read can end short after 1000 ms; `read` holds what arrived.
        call(t0, "ReadFile " + std::to_string(length) + " bytes", ReadFile(h, back.data(), length, &read, nullptr));
        printf("%s    %u read (done at %s): %s\n", Milliseconds(t0).c_str(), (unsigned)read,
               Milliseconds(kwsim::Now(), false).c_str(), Quote(back.data(), read).c_str());
        // Short counts fail the match even when the bytes that did arrive are right.
        match = written == length && read == length && memcmp(back.data(), kMessage, length) == 0;
        session.Say(std::string("the message came back ") + (match ? "intact: it matches" : "DIFFERENT: no match"));

        DWORD lines = 0;
        t0 = kwsim::Now();
        if (call(t0, "GetCommModemStatus", GetCommModemStatus(h, &lines)))
            session.Say("  modem lines on: " + BitNames(ModemLines(), lines & kModemLineBits));
        DWORD errors = 0;
        COMSTAT stat = {};
        t0 = kwsim::Now();
        if (call(t0, "ClearCommError", ClearCommError(h, &errors, &stat)))
            session.Say("  errors: " + BitNames(CommErrors(), errors) + ", " + std::to_string(stat.cbInQue) +
                        " bytes in the input queue, " + std::to_string(stat.cbOutQue) + " in the output queue");
        // The time comes from --run-ms, or 100 ms when it is not given.
        if (stayOpen > 0) {
            session.Say("the port stays open for " + std::to_string(stayOpen / kwsim::kMs) + " ms");
            kwsim::Advance(stayOpen);
        }
    }
    t0 = kwsim::Now();
    // The call is placed first so the handle is closed and printed even when configuration failed.
    ok = call(t0, "CloseHandle", CloseHandle(h)) && ok;
    return ok && call.Ok() && match;
}

}  // namespace

int RunLoopBack(const Options& options)
{
    Session session(options);
    session.Say("simulated PC booted, KwUBus36.inf and KwUSer36.inf installed");
    bool ok = session.Ready();
    if (ok) {
        Session::Adapter adapter = session.Plug(kChannels);
        ok = adapter.device != nullptr;
        std::string names;
        // The names are gathered only while the plug succeeded.
        for (int k = 0; ok && k < kChannels; k++) names += (k ? ", " : "") + session.PortNameOf(adapter, k);
        session.Say(std::string("adapter plugged into the USB host: ") + std::to_string(kChannels) + " channels, ports " + names);
        const std::string port = ok ? session.PortNameOf(adapter, 0) : "";
        ok = ok && !port.empty();
        if (ok) {
            // The plug lives until the reset below, before the unplug, so the loop-back exists
            // only for the exchange.
            auto plug = kwsim::wire::LoopBack::Plug(adapter.chip->Channel(0));
            session.Say("loop-back plug in channel A (TxD to RxD, RTS to CTS, DTR to DSR and DCD)");
            // Waiting for the enumerator's probes makes the count below complete.
            kwsim::machine::Machine::WaitForPortProbes();
            size_t found = 0;
            for (int k = 0; k < kChannels; k++) found += kwsim::pnp::ChildrenOf(session.ChildOf(adapter, k)).size();
            session.Say("the serial device enumerator probed each port's line: " +
                        (found ? std::to_string(found) + " device(s) found" : std::string("nothing found")));
            // Settling before marking keeps the traffic of plugging and probing out of the printed
            // section.
            kwsim::Settle();
            session.MarkTraffic();
            ok = Exchange(session, port, adapter.chip->Channel(0), options.runFor.value_or(100 * kwsim::kMs));
            // Settling again lets the requests of the close finish before the traffic section
            // ends.
            kwsim::Settle();
            session.StopTraffic();
            plug.reset();
        }
        // The adapter is unplugged even when the exchange failed.
        session.Unplug(adapter);
        session.Say("adapter unplugged");
    }
    return session.Finish(ok, true, "USB traffic of the exchange, from the open to the close");
}

}  // namespace tarvosim
