// The sweeps' PC and the sequence they repeat: a PC with the package installed (bus driver,
// port driver and enumerator), a four-channel adapter plugged with a loop-back plug on every
// channel, and on each COM port what an application does: open, configure, write, wait for
// the echo, read it, look at the errors, purge, close; then the adapter is pulled.
//
// The sweeps run the sequence once to learn what it does, then again and again with one
// fault in it. What must hold whatever the fault: no crash, no hang, no verifier report, no
// pool block left behind; every call that fails says so (GetLastError); no byte comes back
// changed, twice or out of order, and a byte that does not come back is reported (a failed
// call or an error of ClearCommError); and a clean sequence works afterwards.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kwplat/user.h"
#include "simchip/chip.h"
#include "simkernel/pnp.h"
#include "simmachine/machine.h"
#include "simtest.h"
#include "simwire/cables.h"

namespace kwsim::sweep {

// One COM port's session and what it saw.
struct PortSession {
    std::string path;  // "\\.\COM3"
    std::atomic<bool> done{false};
    bool opened = false;
    bool allSucceeded = false;  // every call succeeded and the echo came back whole
    bool echoed = false;
    std::vector<std::string> faults;  // what broke a rule (empty: all held)
    std::atomic<const char*> stage{"not begun"};
    std::string failedCalls;  // the calls that failed, with their errors  // the call under way (for a hang's report)

    void Run();
    void Body();
    static DWORD WINAPI Thread(LPVOID self)
    {
        static_cast<PortSession*>(self)->Run();
        static_cast<PortSession*>(self)->done = true;
        return 0;
    }
};

// What one run of the sequence came to.
struct SequenceResult {
    bool plugged = false;        // the USB host took the device
    int started = 0;             // ports that started
    int failedStarts = 0;        // ports (or channel functions) left with a problem code
    int sessionsFailed = 0;      // sessions in which a call failed
    int missingChildren = 0;     // started channel functions that report no port
    int secondRoundFailed = 0;   // ports whose second session did not work
    std::vector<std::string> faults;  // broken rules, each named
};

struct SequenceOptions {
    bool concurrently = false;  // the ports' sessions at once (else one after another)
    // After the sessions every started port runs a second one, which must work whole: a
    // port recovers from what went wrong in the first.
    bool secondRound = false;
    std::function<void(kwsim::usb::PluggedDevice*)> beforeUnplug;
};

class SweepMachine : public kwsim::test::SimTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a four-channel adapter with loop-back plugs and waits for the ports' probes.
    // Null when the host could not take the device.
    kwsim::usb::PluggedDevice* PlugAdapter();
    // The paths of the channels' started ports ("" for a channel whose port did not
    // start); a port that did not start must carry a problem code (else a fault).
    std::vector<std::string> StartedPorts(kwsim::usb::PluggedDevice* dev, SequenceResult& result);
    void UnplugAdapter(kwsim::usb::PluggedDevice* dev);

    // The whole sequence, the ports one after another (allocation faults land in a
    // repeatable order) or all four at once.
    SequenceResult RunSequence(const SequenceOptions& options = {});
    // Checks that a run left nothing: every pool block allocated since `serial` is free
    // again. Adds a fault per block left.
    void CheckNothingLeft(uint64_t serial, SequenceResult& result);
    // A clean sequence after a faulted one: every port starts and every session works.
    void ExpectCleanSequence(const std::string& after);

    // The serial of the last pool allocation attempt so far.
    static uint64_t PoolSerialNow() { return PoolAllocationCount(); }
    // Every k-th case of a sweep runs (KWSWEEP_STRIDE, default `ciStride`): the sweeps run
    // every case when asked for it (tools/run-sweeps.sh), a stride in the test command.
    static int Stride(int ciStride);
    // The test command's build with the sanitizers runs only every k-th of the cases a
    // sweep picks by their kind (1 elsewhere, and when KWSWEEP_STRIDE is set).
    static int SanitizerThinning();

    std::unique_ptr<kwsim::machine::Machine> pc;
    std::shared_ptr<kwsim::chip::Chip> chip;
    std::vector<std::shared_ptr<kwsim::wire::Connection>> cables;
};

std::string Narrow(const std::u16string& s);
// The sessions running now and the call each is in ("" when none runs).
std::string RunningSessions();
std::string Describe(const SequenceResult& r);

}  // namespace kwsim::sweep
