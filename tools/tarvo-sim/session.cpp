/*
 * Runs one simulated PC for tarvo-sim: it boots the sim kernel, makes the machine, installs the
 * two INF packages, and makes and plugs adapter chips with their own serial numbers. Every print
 * goes through the g_print mutex: the kernel's report callback, Say and Finish. Say and Finish
 * also flush the drivers' trace messages first, so trace lines come before the line that follows
 * them. USB requests are collected by a log observer while recording_ is set. Finish prints them,
 * writes the capture file, and then releases the machine before shutting the kernel down, the same
 * order the destructor keeps.
 */
#include "session.h"

// The trace providers' GUIDs are defined here.
#include "kwplat/initguid.h"
#include "jntraceguids.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "jndebugmanager.h"
#include "jntracecontrol.h"
#include "pcap.h"
#include "simchip/traffic.h"
#include "simkernel/pnp.h"
#include "simkernel/registry.h"
#include "simkernel/sim.h"
#include "simkernel/wmi.h"

namespace tarvosim {

namespace {

std::mutex g_print;

// Keeps the low byte of each UTF-16 unit, which leaves ASCII names such as COM4 unchanged.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// The drivers' providers, each enabled with every flag: a channel is one flag of one
// provider, and the messages say their channel by their number.
void EnableTraceChannels()
{
    static const GUID* const providers[] = {&JnTraceProvider0, &JnTraceProvider1, &JnTraceProvider2, &JnTraceProvider3,
                                            &JnTraceProvider4, &JnTraceProvider5, &JnTraceProvider6, &JnTraceProvider7};
    // ~0u turns on every flag, so every channel of a provider is enabled; FlushTrace then picks
    // out the channels asked for.
    for (const GUID* guid : providers) kwsim::TraceEnable(*guid, ~0u, 0xFF);
}

}  // namespace

std::string Milliseconds(int64_t t, bool padded)
{
    char buf[48];
    // t is in kwsim ticks; the whole milliseconds come first, then the remainder as four digits.
    // With 100-ns ticks, t = 123456 prints "12.3456 ms".
    snprintf(buf, sizeof buf, padded ? "%6lld.%04lld ms" : "%lld.%04lld ms", (long long)(t / kwsim::kMs),
             (long long)(t % kwsim::kMs));
    return buf;
}

Session::Session(const Options& options) : options_(options)
{
    kwsim::BootOptions boot;
    boot.threadName = "tarvo-sim";
    boot.seed = options.seed;
    if (options.realTime) boot.clock = kwsim::ClockMode::RealTime;
    // May be called from any sim thread. problems_ is atomic and the print takes g_print, so
    // reports neither race nor interleave with the timeline.
    boot.onReport = [this](const kwsim::Report& r) {
        problems_++;
        std::lock_guard<std::mutex> lk(g_print);
        printf("!! %s: %s\n", kwsim::ReportKindName(r.kind), r.text.c_str());
        fflush(stdout);
    };
    kwsim::SetModuleDirectory(KWSIM_MODULE_DIR);
    kwsim::Boot(boot);
    if (!options.traceChannels.empty()) EnableTraceChannels();
    pc_ = std::make_unique<kwsim::machine::Machine>();
    pc_->Usb().SetLogObserver([this](const kwsim::usb::UrbRecord& r) {
        if (recording_) traffic_.push_back(r);
    });
    // Both INF files are tried even when the first one fails, so every installation error is
    // printed; a single failure leaves ready_ false.
    ready_ = true;
    for (const char* inf : {"KwUBus36.inf", "KwUSer36.inf"}) {
        std::string error;
        if (!pc_->InstallInf(kwsim::machine::PackageFile(inf), &error)) {
            printf("cannot install %s: %s\n", inf, error.c_str());
            ready_ = false;
        }
    }
    // Started last, once the machine exists.
    progress_ = std::thread([this] { Progress(); });
}

Session::~Session()
{
    // Stops the progress thread before the machine goes, since that thread reads the virtual
    // clock. pc_ is released before Shutdown.
    done_ = true;
    if (progress_.joinable()) progress_.join();
    if (kwsim::IsBooted()) {
        pc_.reset();
        kwsim::Shutdown();
    }
}

// Runs longer than a few seconds of wall time say how far virtual time has come, once a
// second, on standard error (the timeline on standard output stays as it is).
void Session::Progress()
{
    const auto start = std::chrono::steady_clock::now();
    // Nothing is shown for the first 3 seconds, then a line every second. Polling every 50 ms lets
    // done_ end the thread within about that long.
    auto next = start + std::chrono::seconds(3);
    bool shown = false;
    while (!done_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto now = std::chrono::steady_clock::now();
        if (now < next) continue;
        next = now + std::chrono::seconds(1);
        const double real = std::chrono::duration<double>(now - start).count();
        // The \r rewrites the same line, and the closing newline is printed only if a line was
        // ever shown.
        fprintf(stderr, "\r[tarvo-sim] virtual time %s, %.0f s of real time", Milliseconds(kwsim::Now(), false).c_str(), real);
        fflush(stderr);
        shown = true;
    }
    if (shown) fprintf(stderr, "\n");
}

Session::Adapter Session::Plug(int channels)
{
    Adapter adapter = MakeAdapter(channels);
    adapter.device = pc_->Plug(adapter.chip);
    return adapter;
}

kwsim::usb::PluggedDevice* Session::PlugMade(const Adapter& adapter) { return pc_->Plug(adapter.chip); }

Session::Adapter Session::MakeAdapter(int channels)
{
    Adapter adapter;
    char serial[16];
    // Serials count up from KW000001 for each session, so every adapter has its own serial.
    snprintf(serial, sizeof serial, "KW%06d", nextSerial_++);
    kwsim::chip::ChipOptions chipOptions{.channels = channels};
    chipOptions.serialNumber = std::u16string(serial, serial + strlen(serial));
    adapter.chip = kwsim::chip::Chip::Create(chipOptions);
    return adapter;
}

void Session::Unplug(Adapter& adapter)
{
    if (adapter.device) pc_->Unplug(adapter.device);
    // Cleared so a second unplug of the same adapter does nothing.
    adapter.device = nullptr;
}

std::u16string Session::ChildOf(const Adapter& adapter, int k) const
{
    if (!adapter.device) return u"";
    // The first child of channel k's USB function; an empty name when the adapter is unplugged or
    // the function has no child.
    std::vector<std::u16string> children = kwsim::pnp::ChildrenOf(pc_->FunctionPathOf(adapter.device, uint8_t(k)));
    return children.empty() ? std::u16string() : children[0];
}

std::string Session::PortNameOf(const Adapter& adapter, int k) const
{
    std::u16string child = ChildOf(adapter, k);
    return child.empty() ? std::string() : Narrow(kwsim::machine::Machine::PortNameOf(child));
}

void Session::FlushTrace()
{
    if (options_.traceChannels.empty()) return;
    // Taken and then cleared, so each message prints once. Callers hold g_print while calling
    // this.
    std::vector<kwsim::TraceMessage> messages = kwsim::TraceMessages();
    kwsim::ClearTraceMessages();
    for (const kwsim::TraceMessage& m : messages) {
        // A message's number minus the first number is its channel; -1 in the set asks for every
        // channel.
        const int channel = int(m.number) - CJnDebugManager::kFirstMessage;
        if (!options_.traceChannels.count(channel) && !options_.traceChannels.count(-1)) continue;
        printf("%s    trace %2d: %s\n", Milliseconds(kwsim::Now()).c_str(), channel, m.Text().c_str());
    }
}

void Session::Say(const std::string& text)
{
    std::lock_guard<std::mutex> lk(g_print);
    FlushTrace();
    printf("%s  %s\n", Milliseconds(kwsim::Now()).c_str(), text.c_str());
    fflush(stdout);
}

int Session::Finish(bool ok, bool showTraffic, const char* trafficTitle)
{
    {
        std::lock_guard<std::mutex> lk(g_print);
        FlushTrace();
    }
    // Dumped while the devices are still plugged, before the machine is released.
    for (const std::string& path : options_.registry) printf("registry:\n%s", kwsim::DumpRegistry(path).c_str());
    // Whatever is still plugged goes, and its last requests complete.
    pc_.reset();
    {
        std::lock_guard<std::mutex> lk(g_print);
        // A second flush picks up the trace messages written while the devices were being removed.
        FlushTrace();
    }
    if (showTraffic || options_.usbTrace) {
        // Each device's requests told apart: the baud-rate request of a multi-channel chip
        // carries its channel, a single-channel chip's does not.
        std::map<int, std::vector<kwsim::usb::UrbRecord>> byPort;
        for (const kwsim::usb::UrbRecord& r : traffic_) byPort[r.port].push_back(r);
        printf("\n%s (%zu requests, times virtual):\n", trafficTitle ? trafficTitle : "USB traffic of the run",
               traffic_.size());
        for (auto& [port, records] : byPort) {
            if (byPort.size() > 1) printf("device on USB port %d:\n", port);
            bool composite = false;
            // A device counts as composite if any of its records names an interface.
            for (const auto& r : records) composite = composite || r.interfaceNumber >= 0;
            for (const std::string& line : kwsim::chip::DescribeTraffic(records, composite)) printf("%s\n", line.c_str());
        }
    }
    if (!options_.pcap.empty()) {
        std::string error;
        size_t packets = 0;
        if (WriteUsbCapture(options_.pcap, traffic_, &packets, &error)) {
            printf("\nUSB capture written to %s: %zu records of %zu requests\n", options_.pcap.c_str(), packets, traffic_.size());
        } else {
            printf("\n!! cannot write the USB capture %s: %s\n", options_.pcap.c_str(), error.c_str());
            // A capture that could not be written fails the run.
            ok = false;
        }
    }
    done_ = true;
    // Joined before Shutdown because the progress thread reads the virtual clock.
    if (progress_.joinable()) progress_.join();
    kwsim::Shutdown();
    const int problems = problems_;
    printf("\nsimulated PC shut down: %d problem(s) reported (leaks, verifier, deadlocks)\n", problems);
    printf("result: %s\n", ok && problems == 0 ? "PASS" : "FAIL");
    // 0 only when the run went as expected and the kernel reported no problem.
    return ok && problems == 0 ? 0 : 1;
}

void Session::MarkTraffic() { traffic_.clear(); }

}  // namespace tarvosim
