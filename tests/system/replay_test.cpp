// One seed, one run: the whole serial path replays bit for bit under the same seed (the
// host's log byte for byte, the drivers' trace with the addresses in it, every request's
// end at the same virtual time, the same order of threads), and other seeds interleave the threads otherwise while the scenario still
// holds. Each run boots its own simulated PC.
#include <cinttypes>
#include <set>

#include "jndebugmanager.h"
#include "jntracecontrol.h"
#include "simkernel/registry.h"
#include "simkernel/wmi.h"
#include "systemtest.h"

namespace kwsim::test {
namespace {

// What a run leaves to compare.
struct RunRecord {
    std::string log;                       // every URB of the host's log, all fields and bytes
    std::string trace;                     // the drivers' software trace and debug output
    std::vector<std::vector<int64_t>> ends;  // per port: the application's requests' ends
    uint64_t schedule = 0;                 // ScheduleDigest() at the end
    std::vector<std::string> problems;     // reports of the simulated PC and failed checks
    size_t bytesBack = 0;
};

std::string LogText(const std::vector<usb::UrbRecord>& log)
{
    std::string out;
    char buf[256];
    for (const usb::UrbRecord& r : log) {
        snprintf(buf, sizeof buf, "%" PRIu64 " %" PRId64 "-%" PRId64 " port %d if %d ioctl %08X fn %04X ep %02X", r.id,
                 r.submitted, r.completed, r.port, r.interfaceNumber, unsigned(r.ioctl), unsigned(r.function),
                 unsigned(r.endpoint));
        out += buf;
        if (r.hasSetup)
            for (uint8_t b : r.setup) {
                snprintf(buf, sizeof buf, " %02X", b);
                out += buf;
            }
        snprintf(buf, sizeof buf, " %u/%u usbd %08X nt %08X:", unsigned(r.transferred), unsigned(r.requested),
                 unsigned(r.usbdStatus), unsigned(r.status));
        out += buf;
        for (uint8_t b : r.data) {
            snprintf(buf, sizeof buf, " %02X", b);
            out += buf;
        }
        out += "\n";
    }
    return out;
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return v;
}

size_t BlockSize(int port, int round) { return 700 + 911 * size_t(round) + 64 * size_t(port); }

size_t AllBlocks()
{
    size_t n = 0;
    for (int k = 0; k < 2; k++)
        for (int round = 0; round < 4; round++) n += BlockSize(k, round);
    return n;
}

// Two applications, each on its own thread and port (channels A and B, loop-back plugs,
// 921,600 baud), send blocks of several sizes and read them back with a read pending
// before the write, while the test thread looks at both ports' status: every thread
// meets the others in the drivers' queues, locks and completion paths.
RunRecord RunScenario(uint64_t seed)
{
    RunRecord run;
    run.ends.resize(2);
    BootOptions options;
    options.seed = seed;
    options.schedule = Schedule::Baton;
    options.onReport = [&run](const Report& r) { run.problems.push_back(std::string(ReportKindName(r.kind)) + ": " + r.text); };
    SetModuleDirectory(KWSIM_MODULE_DIR);  // the package's drivers
    Boot(options);
    CJnMemoryPool::sm_AddReference();
    // The drivers' software trace, every provider and flag on.
    RegKey service;
    GetRegistry().CreatePath(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KwReplay", &service);
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, KW_W("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KwReplay"));
    CJnTraceControl::sm_Register();
    bool traced = false;
    auto* debug = new CJnDebugManager(nullptr, KW_W("KwReplay"), &path, traced);
    if (!traced) run.problems.push_back("no debug manager");
    for (ULONG p = 0; p < CJnTraceControl::kProviderCount; p++) TraceEnable(CJnTraceControl::sm_ProviderGuid(p), ~0u, 0xFF);
    {
        SerialAdapter adapter(4);
        if (!adapter.Ready()) run.problems.push_back(adapter.Error());
        std::vector<std::shared_ptr<wire::Connection>> cables;
        std::vector<std::unique_ptr<Port>> ports;
        for (int k = 0; k < 2; k++) {
            if (!adapter.Channel(k).Start()) run.problems.push_back("channel " + std::to_string(k) + " did not start");
            cables.push_back(wire::LoopBack::Plug(adapter.Chip().Channel(k)));
            ports.push_back(std::make_unique<Port>(adapter.Channel(k)));
        }
        HostMutex mu;
        auto problem = [&](std::string text) {
            std::lock_guard<HostMutex> lk(mu);
            run.problems.push_back(std::move(text));
        };
        std::vector<ThreadRef> apps;
        for (int k = 0; k < 2; k++) {
            apps.push_back(StartThread(k ? "application B" : "application A", [&, k] {
                Port& port = *ports[k];
                if (port.Open() != STATUS_SUCCESS || port.Line(921600) != STATUS_SUCCESS ||
                    port.HandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL) != STATUS_SUCCESS ||
                    port.Timeouts(0, 0, 2000) != STATUS_SUCCESS) {
                    problem("port " + std::to_string(k) + " did not open");
                    return;
                }
                for (int round = 0; round < 4; round++) {
                    const std::vector<uint8_t> data = Pattern(BlockSize(k, round), uint32_t(4 * k + round));
                    std::vector<uint8_t> back(data.size());
                    AppRequest read = port.file.ReadAsync(back.data(), ULONG(back.size()));
                    AppRequest write = port.file.WriteAsync(data.data(), ULONG(data.size()));
                    AppResult w = write.Wait(), r = read.Wait();
                    run.ends[k].push_back(write.CompletedAt());
                    run.ends[k].push_back(read.CompletedAt());
                    if (w.status != STATUS_SUCCESS || w.information != data.size())
                        problem("port " + std::to_string(k) + ": the write ended short");
                    if (r.status != STATUS_SUCCESS || back != data) {
                        problem("port " + std::to_string(k) + ": the data did not come back intact");
                    } else {
                        std::lock_guard<HostMutex> lk(mu);
                        run.bytesBack += back.size();
                    }
                }
                port.Close();
            }));
        }
        for (int i = 0; i < 40; i++) {
            for (auto& port : ports) {
                ULONG modem = 0;
                if (port->file.IsOpen()) port->file.Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &modem, sizeof modem);
            }
            LARGE_INTEGER d = Relative(500 * kUs);
            KeDelayExecutionThread(KernelMode, FALSE, &d);
        }
        for (auto& app : apps) Join(app);
        run.log = LogText(adapter.Usb().Log());
        for (int k = 0; k < 2; k++) adapter.Channel(k).Stop();
        ports.clear();
        cables.clear();
        Settle();
    }
    for (const TraceMessage& m : TraceMessages()) {
        char head[64];
        snprintf(head, sizeof head, "%u %08X:", unsigned(m.number), unsigned(m.flags));
        run.trace += head;
        for (const auto& argument : m.arguments) run.trace += " " + std::string(argument.begin(), argument.end());
        run.trace += "\n";
    }
    run.trace += DebugOutput();
    delete debug;
    CJnTraceControl::sm_Deregister();
    CJnTraceControl::sm_Reset();
    while (CJnMemoryPool::sm_ReferenceCount()) CJnMemoryPool::sm_Release();
    run.schedule = ScheduleDigest();
    Shutdown();
    return run;
}

// Where two texts first differ, for the failure message.
std::string FirstDifference(const std::string& a, const std::string& b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
    size_t line = a.rfind('\n', i);
    line = line == std::string::npos ? 0 : line + 1;
    return "first run: \"" + a.substr(line, 160) + "\"\nsecond run: \"" + b.substr(line, 160) + "\"";
}

TEST(ReplayTest, OneSeedReplaysTheRunBitForBit)
{
    const uint64_t seed = DefaultSeed();
    const RunRecord first = RunScenario(seed);
    const RunRecord second = RunScenario(seed);
    for (const RunRecord* run : {&first, &second})
        for (const std::string& p : run->problems) ADD_FAILURE() << "seed " << seed << ": " << p;
    EXPECT_EQ(first.bytesBack, AllBlocks()) << "every block came back";
    EXPECT_GT(first.log.size(), 100000u) << "the log holds the data moved";
    EXPECT_TRUE(first.log == second.log) << "the host's log differs (seed " << seed << ")\n"
                                          << FirstDifference(first.log, second.log);
    EXPECT_GT(first.trace.size(), 1000u) << "the drivers traced what they did";
    EXPECT_TRUE(first.trace == second.trace) << "the trace differs (seed " << seed << ")\n"
                                              << FirstDifference(first.trace, second.trace);
    EXPECT_EQ(first.ends, second.ends) << "the requests ended at other virtual times";
    EXPECT_EQ(first.schedule, second.schedule) << "the threads ran in another order";
}

TEST(ReplayTest, OtherSeedsInterleaveTheThreadsOtherwiseAndTheScenarioStillHolds)
{
    std::set<uint64_t> schedules;
    const uint64_t first = DefaultSeed() + 1000;
    for (uint64_t seed = first; seed < first + 4; seed++) {
        const RunRecord run = RunScenario(seed);
        for (const std::string& p : run.problems) ADD_FAILURE() << "seed " << seed << ": " << p;
        EXPECT_EQ(run.bytesBack, AllBlocks()) << "seed " << seed;
        schedules.insert(run.schedule);
    }
    EXPECT_EQ(schedules.size(), 4u) << "each seed runs the threads in an order of its own";
}

}  // namespace
}  // namespace kwsim::test
