// The simulated PC of one tarvo-sim run: booted, the package's bus and port drivers
// installed from their INF files, adapters plugged through the machine. It watches the
// run (USB traffic, the drivers' trace channels, a progress line for long runs) and ends
// it with the leak and verifier report.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simchip/chip.h"
#include "simmachine/machine.h"
#include "simusb/log.h"

namespace tarvosim {

// The command line's settings shared by every command.
struct Options {
    std::optional<int64_t> runFor;      // --run-ms, in 100-ns units
    std::vector<std::string> registry;  // --registry: subtrees printed before shutdown
    bool usbTrace = false;              // --usb-trace: the decoded USB traffic at the end
    std::string pcap;                   // --pcap: the USB traffic as a capture file
    std::set<int> traceChannels;        // --trace: the drivers' trace channels printed
    bool realTime = false;              // --real-time: virtual time follows the wall clock
    std::optional<uint64_t> seed;       // --seed
};

// "    12.3456 ms" as in the traffic's time column; unpadded "12.3456 ms".
std::string Milliseconds(int64_t t, bool padded = true);

// The run's simulated PC. Made and destroyed on the main thread, which becomes the sim
// thread "tarvo-sim".
class Session {
public:
    explicit Session(const Options& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // False (with the reason printed) when the package could not be installed.
    bool Ready() const { return ready_; }
    kwsim::machine::Machine& Pc() { return *pc_; }

    struct Adapter {
        std::shared_ptr<kwsim::chip::Chip> chip;
        kwsim::usb::PluggedDevice* device = nullptr;
    };
    // Plugs a new adapter of 1, 2 or 4 channels with its own serial number; returns when
    // its ports are up (or failed).
    Adapter Plug(int channels);
    // The adapter's chip, not plugged yet (Pc().Plug plugs it).
    Adapter MakeAdapter(int channels);
    // Plugs an adapter made before (devices may hang on its lines already).
    kwsim::usb::PluggedDevice* PlugMade(const Adapter& adapter);
    void Unplug(Adapter& adapter);
    // Channel k's port device (the bus driver's child) and its COM name, "" when none.
    std::u16string ChildOf(const Adapter& adapter, int k) const;
    std::string PortNameOf(const Adapter& adapter, int k) const;

    // Prints one line of the timeline at the current virtual time, after the trace
    // messages the drivers wrote since the last line. Any sim thread may call it.
    void Say(const std::string& text);
    // Prints the trace messages collected so far on the channels asked for.
    void FlushTrace();

    // Ends the run: the USB traffic (with --usb-trace, or `showTraffic`), the capture
    // file, the registry subtrees, then the PC is unplugged and shut down and every leak
    // and verifier report printed. Returns the exit code: 0 when `ok` and nothing was
    // reported.
    int Finish(bool ok, bool showTraffic = false, const char* trafficTitle = nullptr);

    int Problems() const { return problems_; }
    // Forgets the traffic so far: what is told at the end begins now.
    void MarkTraffic();
    // Keeps what was collected and collects no more.
    void StopTraffic() { recording_ = false; }

private:
    void Progress();

    Options options_;
    std::atomic<int> problems_{0};
    bool ready_ = false;
    int nextSerial_ = 1;
    std::unique_ptr<kwsim::machine::Machine> pc_;
    std::atomic<bool> recording_{true};
    std::vector<kwsim::usb::UrbRecord> traffic_;  // completed requests, in completion order
    std::atomic<bool> done_{false};
    std::thread progress_;
};

}  // namespace tarvosim
