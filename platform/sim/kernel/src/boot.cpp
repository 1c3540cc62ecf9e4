// Boot and shutdown of the simulated kernel.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io_internal.h"
#include "simkernel/registry.h"
#include "wmi_internal.h"

namespace kwsim {
using namespace detail;

// The hooks persist across boots. gHookMu guards the list on its own, apart from K.mu.
static std::mutex gHookMu;
static std::vector<ShutdownHook> gHooks;

void AddShutdownHook(ShutdownHook hook)
{
    std::lock_guard<std::mutex> lk(gHookMu);
    gHooks.push_back(std::move(hook));
}

// Hooks returns a copy, so hooks run without gHookMu held and may call AddShutdownHook themselves
// without deadlocking.
static std::vector<ShutdownHook> Hooks()
{
    std::lock_guard<std::mutex> lk(gHookMu);
    return gHooks;
}

// An explicit schedule wins. For Default, only KWSIM_SCHED set exactly to "free" turns off the
// baton; an unset variable or any other value keeps it.
static bool BatonWanted(Schedule schedule)
{
    if (schedule != Schedule::Default) return schedule == Schedule::Baton;
    const char* env = getenv("KWSIM_SCHED");
    return !(env && strcmp(env, "free") == 0);
}

// Parsing with base 0 accepts decimal, 0x hex and leading-zero octal. An unset or empty variable
// gives 64, and 0 becomes 1 so the preemption countdown never starts at zero.
static uint64_t PreemptMean()
{
    const char* env = getenv("KWSIM_PREEMPT");
    uint64_t mean = env && *env ? strtoull(env, nullptr, 0) : 64;
    return mean ? mean : 1;
}

void Boot(const BootOptions& options)
{
    // Boot refuses a thread that is already a sim thread. Shutdown clears tlsCurrent, so the same
    // thread can boot again.
    if (tlsCurrent) Fatal("Boot: the calling thread is a sim thread already");
    {
        std::lock_guard<std::mutex> lk(K.mu);
        if (K.booted) Fatal("Boot: the simulated kernel is running already");
        K.options = options;
        K.now = 0;
        K.mode = ClockMode::Auto;
        K.allowedUntil = INT64_MAX;
        K.timeline.clear();
        K.hardwareIds.clear();
        K.nextSeq = 1;
        K.nextHardwareId = 1;
        K.runnable = 0;
        K.nextThreadId = 1;
        K.timerResolution = 156250;
        K.hardware.name = "hardware";
        K.hardware.irql = DISPATCH_LEVEL;
        K.hardware.internal = true;
        K.seed = options.seed.value_or(DefaultSeed());
        // The generator state comes from the seed alone, so a given seed always gives the same
        // sequence.
        K.rng = K.seed * 0xD1B54A32D192ED03ull;
        K.baton = K.batonRun = BatonWanted(options.schedule);
        // The host CPU is recorded only under the baton and only when the affinity query succeeds.
        // Otherwise it is -1.
        K.hostCpu = K.batonRun && sched_getaffinity(0, sizeof K.freeCpus, &K.freeCpus) == 0 ? sched_getcpu() : -1;
        K.running = nullptr;
        K.preemptMean = PreemptMean();
        K.countdown = K.preemptMean;
        K.digest = 0;
        K.lastProgress = 0;
        K.hangBound = options.hangBound;
        K.booted = true;
    }
    ResetDebug();
    ResetRegistry();
    if (!options.registryHives.empty()) {
        std::string error;
        if (!LoadRegistryText(options.registryHives, &error)) Fatal("Boot: the registry hives do not load: " + error);
    }
    StartPool();
    TakeReports();
    KeNumberProcessors = (CHAR)(options.processors < 1 ? 1 : options.processors);
    // The calling thread becomes the boot thread. Shutdown and Reboot are fatal on any other
    // thread.
    RegisterThread(options.threadName ? options.threadName : "test");
    K.bootThread = tlsCurrent;
    StartCpus(KeNumberProcessors);
    // A non-Auto clock mode is applied only after the processors exist.
    if (options.clock != ClockMode::Auto) SetClockMode(options.clock);
    StartWatchdog();
}

bool IsBooted()
{
    std::lock_guard<std::mutex> lk(K.mu);
    return K.booted;
}

// CollectKernelLeaks expects K.mu to be held. It skips terminated threads, internal threads and
// the boot thread, then reports timers still on the timeline and DPCs still in any processor's
// queue.
static void CollectKernelLeaks(std::vector<std::string>& out)
{
    for (auto& owned : K.threads) {
        SimThread* t = owned.get();
        if (t->terminated || t->internal || t == K.bootThread) continue;
        out.push_back("thread '" + t->name + "' is still " + (t->external ? "registered with the simulated kernel" : "running"));
    }
    for (auto& [key, entry] : K.timeline) {
        if (entry.kind != EntryKind::Timer) continue;
        KTIMER* t = entry.timer;
        std::string what = "timer " + Describe(t) + " is still set (due at " + FormatTime(key.due) +
                           (t->Period ? ", periodic" : "") + ")";
        if (t->Dpc) what += " with DPC routine " + SymbolName((const void*)t->Dpc->DeferredRoutine);
        out.push_back(what);
    }
    for (auto& cpu : K.cpus) {
        for (PLIST_ENTRY e = cpu->queue.Flink; e != &cpu->queue; e = e->Flink) {
            KDPC* dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
            char buf[64];
            snprintf(buf, sizeof buf, "DPC %p", (void*)dpc);
            out.push_back(std::string(buf) + " (routine " + SymbolName((const void*)dpc->DeferredRoutine) +
                          ") is still queued");
        }
    }
}

std::vector<Report> Shutdown()
{
    SimThread* self = Current();
    if (self != K.bootThread) Fatal("Shutdown must be called by the thread that booted the kernel");

    // Everything else comes to rest first; time does not move.
    Settle();

    // A thread left at raised IRQL (or holding a spin lock) would stop its processor.
    std::vector<std::string> raised;
    {
        std::lock_guard<std::mutex> lk(K.mu);
        for (auto& owned : K.threads) {
            SimThread* t = owned.get();
            // Only threads left above PASSIVE_LEVEL, or still holding a spin lock, are reported.
            if (t->terminated || (t->irql == PASSIVE_LEVEL && !t->spinLocksHeld)) continue;
            std::string text = "thread '" + t->name + "' is left at IRQL " + std::to_string(t->irql);
            if (t->spinLocksHeld) text += ", holding " + std::to_string(t->spinLocksHeld) + " spin lock(s),";
            raised.push_back(text + " at the end of the run");
        }
    }
    for (auto& text : raised) ReportProblem(ReportKind::Verifier, text);
    // Teardown proceeds at passive level even when the boot thread itself was left raised.
    self->irql = PASSIVE_LEVEL;
    self->spinLocksHeld = 0;

    std::vector<std::string> leaks;
    // Hook collectors run without K.mu held. The kernel's own collectors follow, and only the
    // first group of those runs under the lock.
    for (const ShutdownHook& hook : Hooks())
        if (hook.collect) hook.collect(leaks);
    {
        std::lock_guard<std::mutex> lk(K.mu);
        CollectKernelLeaks(leaks);
        CollectWorkItemLeaks(leaks);
        CollectServiceLeaks(leaks);
        CollectAppLeaks(leaks);
        CollectIoLeaks(leaks);
        CollectDeviceLeaks(leaks);
        CollectNamespaceLeaks(leaks);
        CollectObjectLeaks(leaks);
    }
    CollectWmiLeaks(leaks);
    CollectModuleLeaks(leaks);
    CollectPoolLeaks(leaks);
    std::vector<Report> out;
    // Each leak goes both to the report stream and to the returned list.
    for (auto& text : leaks) {
        ReportProblem(ReportKind::Leak, text);
        out.push_back({ReportKind::Leak, text});
    }

    StopWatchdog();
    std::vector<SimThread*> toJoin;
    {
        std::unique_lock<std::mutex> lk(K.mu);
        // The rest is the kernel's own teardown: every thread runs freely again, so the
        // threads that end here need no baton.
        EndBaton();
        if (K.mode == ClockMode::RealTime) StopRealTimeClock(lk);
        K.mode = ClockMode::Auto;
        // Threads left blocked leave through their wait; the DPC threads stop.
        for (auto& owned : K.threads) {
            SimThread* t = owned.get();
            if (t == self || t->terminated) continue;
            if (!t->internal) {
                t->kill = true;
                t->terminated = true;
                t->cv.notify_one();
            }
        }
        StopCpus(lk);
        StopWorkers(lk);
        StopServiceThreads(lk);
        for (auto& owned : K.threads)
            if (owned->ownsPthread) toJoin.push_back(owned.get());
    }
    // Threads are joined only after K.mu is released, because a thread on its way out may still
    // need the lock.
    for (SimThread* t : toJoin) pthread_join(t->pthread, nullptr);

    {
        std::lock_guard<std::mutex> lk(K.mu);
        K.timeline.clear();
        K.hardwareIds.clear();
        K.cpus.clear();
        K.flushWaiters.clear();
        K.settleWaiters.clear();
        K.armed.clear();
        ResetWorkers();
        ResetServiceThreads();
        ResetIo();
        ResetSyncPoints();
        ResetObjects();
    }
    ResetWmi();
    ResetLoader();
    ResetPool();
    ArenaReset();
    // The calling thread gets its own CPUs back while its sim thread still exists (the
    // clear below deletes it).
    UnpinFromHostCpu(self);
    JoinEndedThreads();
    {
        std::lock_guard<std::mutex> lk(K.mu);
        K.threads.clear();
        K.runnable = 0;
        K.bootThread = nullptr;
        K.booted = false;
    }
    // Clearing tlsCurrent lets this thread call Boot again. Hook resets run last, after the kernel
    // is fully down.
    tlsCurrent = nullptr;
    for (const ShutdownHook& hook : Hooks())
        if (hook.reset) hook.reset();
    return out;
}

// Reboot settles the drivers first so their registry writes are saved. It then boots again with
// the same options plus the saved hives, and returns the old run's leaks.
std::vector<Report> Reboot()
{
    if (Current() != K.bootThread) Fatal("Reboot must be called by the thread that booted the kernel");
    // What the drivers write before they come to rest is on the disk too.
    Settle();
    BootOptions options;
    {
        std::lock_guard<std::mutex> lk(K.mu);
        options = K.options;
    }
    options.registryHives = SaveRegistryHives();
    std::vector<Report> leaks = Shutdown();
    Boot(options);
    return leaks;
}

}  // namespace kwsim
