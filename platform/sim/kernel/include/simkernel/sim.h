// Control surface of the simulated kernel for tests, the simulator tool and the other
// parts of the simulated PC (USB host, chip, wire). Drivers never include this.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kwplat/kernel.h"

namespace kwsim {

// Virtual time is counted in 100-ns units, like every kernel time value.
constexpr int64_t kUs = 10;
constexpr int64_t kMs = 10'000;
constexpr int64_t kSec = 10'000'000;

enum class ClockMode {
    Auto,     // when every sim thread is blocked, time jumps to the next due event
    Stepped,  // time moves only inside Advance()
    RealTime  // time follows the wall clock
};

enum class ReportKind { Verifier, Leak, Deadlock, BugCheck, DebugBreak, Hang };
const char* ReportKindName(ReportKind kind);

struct Report {
    ReportKind kind;
    std::string text;
};

// How sim threads share the host.
enum class Schedule {
    Default,  // KWSIM_SCHED from the environment ("free" or "baton"); Baton without it
    Baton,    // one sim thread runs at a time; the seed chooses the next: runs replay exactly
    Free      // every sim thread is a host thread running in parallel (for ThreadSanitizer)
};

// No request, transfer or application call has made progress for this long while only
// periodic work moved time on: the machine hangs (a deadlock that periodic timers hide).
constexpr int64_t kHangBound = 3 * 60 * kSec;
// A sim thread that runs this long in real time without entering the simulated kernel
// spins on something the kernel cannot see, and virtual time stands still.
constexpr double kWatchdogSeconds = 10.0;

struct BootOptions {
    ClockMode clock = ClockMode::Auto;
    Schedule schedule = Schedule::Default;
    // The seed of the run's choices (schedule, the chip's variations); none: DefaultSeed().
    std::optional<uint64_t> seed;
    // Virtual time without progress that is a hang (0: never a hang).
    int64_t hangBound = kHangBound;
    // Real seconds a sim thread may run outside the kernel (0: no watchdog).
    double watchdogSeconds = kWatchdogSeconds;
    int processors = 1;
    // Receives every verifier report, leak and debug break as it happens. Without a
    // handler reports are printed to stderr and kept for TakeReports().
    std::function<void(const Report&)> onReport;
    // DbgPrint output is always kept; echo copies it to stderr as well.
    bool echoDebugOutput = false;
    // Windows version the simulated PC reports (IoIsWdmVersionAvailable, PsGetVersion).
    ULONG osMajor = 6;
    ULONG osMinor = 1;
    ULONG osBuild = 7601;
    // Memory class MmQuerySystemSize reports (a PC of today is a large system).
    MM_SYSTEMSIZE systemSize = MmLargeSystem;
    // Name of the sim thread the booting thread becomes.
    const char* threadName = "test";
    // The registry's hives as the disk kept them (SaveRegistryHives, simkernel/registry.h),
    // loaded over the boot skeleton; empty: a PC booting for the first time.
    std::string registryHives;
};

// Boot a fresh simulated kernel; the calling thread becomes a sim thread ("test").
void Boot(const BootOptions& options = {});
// Let every other sim thread come to rest (time does not move), report what is left
// (pool blocks, threads, handles, object references, timers, DPCs), stop all threads
// and reset the kernel. Returns the leak reports (they also reach the report handler).
std::vector<Report> Shutdown();
bool IsBooted();
// Shuts the simulated PC down and boots it again with the same options, as a restart of
// Windows would: the registry's hives are saved as the PC goes down (SaveRegistryHives,
// after every other sim thread has come to rest) and loaded at the new boot, so what
// setup and the drivers wrote survives and volatile keys and HARDWARE do not. Nothing else
// survives (devices, drivers, handles). Returns the shutdown's leak reports (they also
// reach the report handler). Called by the thread that booted.
std::vector<Report> Reboot();

// ---- clock ----
int64_t Now();                  // interrupt time: 100 ns since boot
int64_t SystemTimeAtBoot();     // KeQuerySystemTime() at boot
ClockMode GetClockMode();
void SetClockMode(ClockMode mode);
// Stepped mode: let time run for dt (events fall due in order, each after the machine
// has come to rest). In auto mode the same as a delay of the calling thread.
void Advance(int64_t dt);
void AdvanceTo(int64_t when);
// Wait until every other sim thread is blocked; time does not move.
void Settle();

// ---- schedules and seeds ----
// The seed of boots that name none: KWSIM_SEED from the environment, else a fixed value.
uint64_t DefaultSeed();
void SetDefaultSeed(uint64_t seed);
// The running boot's seed and schedule.
uint64_t Seed();
Schedule CurrentSchedule();
// A fingerprint of the schedule so far: which thread ran after which, at which virtual
// time. Equal for two runs with one seed; another seed gives another (Baton only).
uint64_t ScheduleDigest();
// Progress a hardware model or the I/O manager has seen (data moved, a request ended):
// it keeps the machine from counting as hung.
void NoteProgress();

// A host mutex for the simulated PC's own models (USB host, chip, line, Win32 layer).
// While a thread holds one the schedule never switches away from it, so no other sim
// thread can block on it under the baton. Never wait in the kernel while holding one.
class HostMutex {
public:
    void lock();
    void unlock();
    bool try_lock();

private:
    std::mutex mu_;
};
class HostRecursiveMutex {
public:
    void lock();
    void unlock();
    bool try_lock();

private:
    std::recursive_mutex mu_;
};

// ---- threads ----
// Registers the calling OS thread as a sim thread (it counts as runnable).
void RegisterThread(const char* name);
void UnregisterThread();
bool IsSimThread();
void SetThreadName(const char* name);
// A sim thread running fn at PASSIVE_LEVEL; Join waits for it through the dispatcher.
struct ThreadRef {
    PKTHREAD thread = nullptr;
};
ThreadRef StartThread(const char* name, std::function<void()> fn);
void Join(ThreadRef& ref);
// One line per sim thread: name, state, IRQL and what it waits on.
std::string DescribeThreads();

// ---- service threads ----
// An internal sim thread of the simulated PC's own services (the USB host's completions,
// later the Plug and Play and power managers): it runs posted work in order at `irql`,
// is not reported as a leak, and ends at Shutdown unless stopped before.
struct ServiceThread;
ServiceThread* StartServiceThread(const std::string& name, KIRQL irql);
// Queues fn; callable from any context, hardware callbacks included. The thread counts as
// runnable from this call until the queue is empty, so the machine does not rest (and
// time does not move) while posted work waits. fn must return at `irql`, holding no lock.
void PostToServiceThread(ServiceThread* service, std::function<void()> fn);
// Runs what is still queued and ends the thread. Called from a sim thread other than the
// service thread; the pointer stays valid (posting to it is then refused) until Shutdown.
void StopServiceThread(ServiceThread* service);

// ---- hardware timeline ----
// Run fn at virtual time `due` outside every sim thread's context (the model of a
// piece of hardware). It may signal objects, queue DPCs and schedule more callbacks,
// but must not wait. Returns an id for Cancel.
uint64_t ScheduleAt(int64_t due, std::function<void()> fn);
bool CancelScheduled(uint64_t id);

// ---- parts of the simulated PC outside the kernel ----
// A part with state of its own (the Win32 user mode) tells at every Shutdown what it
// leaves behind, while the kernel still runs (the texts become leak reports), and forgets
// its state once the kernel is down. Registered once per process, kept across boots.
struct ShutdownHook {
    std::function<void(std::vector<std::string>& leaks)> collect;
    std::function<void()> reset;
};
void AddShutdownHook(ShutdownHook hook);

// ---- reports ----
void ReportProblem(ReportKind kind, const std::string& text);
std::vector<Report> TakeReports();

// ---- pool ----
struct PoolBlock {
    const void* address;
    size_t size;
    ULONG tag;
    POOL_TYPE type;
    uint64_t serial;  // 1 for the first allocation after boot
};
std::vector<PoolBlock> LivePoolBlocks();
uint64_t PoolAllocationCount();           // allocations attempted since boot
void PoolFailNth(uint64_t n);             // fail the n-th attempt from now (1 = the next one)
void PoolFailTag(ULONG tag, int64_t count = -1);  // fail allocations of a tag (count, or all)
void PoolClearFaults();
// A record of every allocation attempt (failed ones too) while recording is on: a sweep
// learns what it covers. Turning it on forgets what was recorded.
struct PoolAttemptRecord {
    uint64_t serial;
    ULONG tag;
    // The code that allocates: the return address into the innermost driver module on the
    // stack ("KwUBus36"), else the platform's allocating routine's caller (module "").
    const void* caller;
    std::string module;
    // The allocation's call path: the innermost three driver frames on its stack, hashed;
    // equal for allocations made by the same code called from the same place.
    uint64_t path;
};
void PoolRecordAttempts(bool on);
std::vector<PoolAttemptRecord> TakePoolAttempts();
// The file name of the module holding `address` ("KwUBus36.so"), "" when none does.
std::string ModuleOf(const void* address);
std::string TagName(ULONG tag);
// Special pool. Blocks carry guard bytes checked at free; freed blocks are poisoned (0xDD)
// and quarantined, so their addresses do not come back while the quarantine holds them.
// Blocks of the guard-page tag (0: none; KWSIM_GUARD_TAG=<tag> sets it at boot) end against
// an inaccessible page: an overrun faults at once, with the block named.
void PoolGuardPageTag(ULONG tag);
// Bounds of the quarantine (set again at every boot): a freed block leaves it, oldest first,
// when it holds more than `bytes` of host memory or more than `count` blocks.
void PoolQuarantineLimits(size_t bytes, size_t count);
struct PoolStatistics {
    uint64_t allocations = 0;          // since boot
    uint64_t frees = 0;                // blocks freed into the quarantine
    uint64_t released = 0;             // blocks that left the quarantine for the host
    size_t liveBytes = 0;              // asked for by the blocks allocated now
    size_t quarantineBytes = 0;        // host memory the quarantine holds now (guards included)
    size_t quarantineBlocks = 0;
    size_t peakQuarantineBytes = 0;
    size_t peakQuarantineBlocks = 0;
};
PoolStatistics PoolStats();

// ---- debug output ----
std::string DebugOutput();
void ClearDebugOutput();

// ---- drivers ----
void SetModuleDirectory(const std::string& dir);
struct LoadedDriver {
    PDRIVER_OBJECT driverObject = nullptr;
    NTSTATUS entryStatus = STATUS_UNSUCCESSFUL;
    void* module = nullptr;
};
// Load "name" (or a path) as a driver module and run its DriverEntry at PASSIVE_LEVEL
// with the service key "\Registry\Machine\System\CurrentControlSet\Services\<name>".
// A module that cannot be opened gives STATUS_DRIVER_UNABLE_TO_LOAD. A failing
// DriverEntry unloads the module again without calling DriverUnload.
LoadedDriver LoadDriver(const std::string& name);
// Call DriverUnload and unload the module; refuses (false) a driver without DriverUnload.
bool UnloadDriver(LoadedDriver& driver);

}  // namespace kwsim

#ifndef STATUS_DRIVER_UNABLE_TO_LOAD
#  define STATUS_DRIVER_UNABLE_TO_LOAD ((NTSTATUS)0xC000026CL)
#endif
