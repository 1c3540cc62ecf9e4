// Internal state of the simulated kernel, shared by its translation units.
//
// One dispatcher lock (Kernel::mu) guards every dispatcher object, the timeline, the
// DPC queues and the thread table, as the dispatcher database lock does on Windows.
// Driver code is never called with it held. Under the baton schedule it is also what
// the hand-over of the baton is decided under.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <setjmp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "simkernel/sim.h"

// Checks that look at memory a driver may have freed: the pool keeps freed blocks poisoned
// for AddressSanitizer, and the check is what reports the stale use (naming the block).
#define KWSIM_NO_ASAN __attribute__((no_sanitize_address))

struct _OBJECT_TYPE {
    const char* name;
    bool ownLeakReport = false;  // leaks of these objects are reported by their manager
    // What the leak report adds about an object of this type (optional).
    std::string (*describe)(const void* body) = nullptr;
};

namespace kwsim::detail {
struct SimThread;
}

struct _KTHREAD {
    DISPATCHER_HEADER Header;
    kwsim::detail::SimThread* Sim;
};
struct _ETHREAD {
    _KTHREAD Tcb;
};

namespace kwsim::detail {

constexpr UCHAR kHeaderCheck = 0x5A;  // DISPATCHER_HEADER.Size of initialised objects

struct TimelineKey {
    int64_t due;
    uint64_t seq;
    bool operator<(const TimelineKey& o) const { return due != o.due ? due < o.due : seq < o.seq; }
};

enum class EntryKind { Timer, WaitTimeout, Hardware };

struct TimelineEntry {
    EntryKind kind;
    KTIMER* timer = nullptr;
    SimThread* thread = nullptr;
    std::function<void()> fn;
    uint64_t id = 0;
};

enum class WaitKind { None, Dispatcher, Idle, Settle, DpcFlush, WorkFlush, Hardware, Parked };

struct SimThread {
    uint64_t id = 0;
    std::string name;
    _ETHREAD* object = nullptr;  // thread object (owned through its object header)
    pthread_t pthread{};
    bool ownsPthread = false;    // created by the sim (joined at shutdown)
    bool internal = false;       // part of the sim (DPC threads): not a leak
    bool external = false;       // registered from outside (the test thread)
    bool application = false;    // the test or an application thread (not a driver's)

    // Per-thread processor state.
    KIRQL irql = PASSIVE_LEVEL;
    int spinLocksHeld = 0;
    std::vector<KMUTEX*> ownedMutexes;
    KPRIORITY priority = 8;
    int cpu = 0;

    // Scheduling: runnable is counted in Kernel::runnable.
    bool runnable = true;
    bool terminated = false;
    bool kill = false;
    std::condition_variable cv;  // free schedule: a blocked thread waits here
    // Baton schedule: 1 while the thread has been given the baton and has not yet taken
    // it; the thread sleeps on this word (a futex) until then.
    std::atomic<uint32_t> turn{0};

    // Every entry into the kernel's switch points and waits counts here, with the name of
    // the last one: the watchdog's evidence that the thread is not spinning outside.
    std::atomic<uint64_t> entries{0};
    std::atomic<const char*> lastCall{""};
    // What an internal thread is running for someone else: a work item or DPC routine
    // (activityWhat names the kind, activity the routine), or posted work (no routine).
    std::atomic<const void*> activity{nullptr};
    const char* activityWhat = "";
    bool activityIsRoutine = true;
    // The watchdog's record of the thread (its own thread only).
    uint64_t watchEntries = 0;
    int64_t watchSinceNs = 0;
    int64_t watchCpuNs = 0;

    // Current wait.
    std::atomic<WaitKind> waitKind{WaitKind::None};
    bool woken = false;
    NTSTATUS waitStatus = STATUS_SUCCESS;
    KWAIT_BLOCK* blocks = nullptr;
    ULONG blockCount = 0;
    WAIT_TYPE waitType = WaitAny;
    KWAIT_BLOCK ownBlocks[THREAD_WAIT_OBJECTS + 1];
    bool hasTimeout = false;
    TimelineKey timeoutKey{};
    const char* waitCall = "";

    // Start routine of a system thread.
    PKSTART_ROUTINE start = nullptr;
    PVOID startContext = nullptr;
    std::function<void()> fn;
    // The host CPUs the thread may run on when it came to the sim (an external thread):
    // given back when it leaves, or when the baton ends.
    cpu_set_t hostMask;
    bool hostMaskSaved = false;

    // PsTerminateSystemThread leaves the driver's frames by jumping back to the start of
    // the thread: unwinding through them could touch a module that is already unloaded.
    jmp_buf exitJump;
};

struct Cpu {
    int index = 0;
    LIST_ENTRY queue;
    SimThread* thread = nullptr;
    bool busy = false;
    bool stop = false;
};

struct ObjectHeader {
    uint64_t magic;
    const _OBJECT_TYPE* type;
    std::atomic<intptr_t> refs;
    void (*destroy)(void* body);
};
constexpr uint64_t kObjectMagic = 0x4F424A4B57534D31ull;  // "OBJKWSM1"

struct Kernel {
    std::mutex mu;
    bool booted = false;
    BootOptions options;
    SimThread* bootThread = nullptr;

    // Schedule. Under the baton exactly one sim thread runs: `running`. It hands the
    // baton on when it blocks, ends, or at a switch point when the countdown runs out;
    // the next thread is drawn from the runnable ones with the seeded generator.
    std::atomic<bool> baton{false};
    bool batonRun = false;  // the schedule the boot chose (baton ends at shutdown)
    SimThread* running = nullptr;
    uint64_t seed = 0;
    uint64_t rng = 0;
    uint64_t countdown = 1;    // switch points until the next possible preemption
    uint64_t preemptMean = 64;  // mean of the countdown
    uint64_t digest = 0;        // ScheduleDigest()
    // Under the baton every sim thread runs on this one host CPU (-1: no pinning).
    // (Read without the lock where threads are launched.) freeCpus: the boot thread's CPUs
    // before, what the threads the sim started get back when the baton ends.
    std::atomic<int> hostCpu{-1};
    cpu_set_t freeCpus;

    // Hang detection: the last progress and the bound (0: off).
    std::atomic<int64_t> lastProgress{0};
    int64_t hangBound = 0;

    // Watchdog (a host thread, not a sim thread).
    std::thread watchdog;
    std::condition_variable watchdogCv;
    bool watchdogStop = false;

    // Clock.
    std::atomic<int64_t> now{0};
    std::atomic<ClockMode> mode{ClockMode::Auto};
    int64_t allowedUntil = INT64_MAX;
    std::map<TimelineKey, TimelineEntry> timeline;
    uint64_t nextSeq = 1;
    uint64_t nextHardwareId = 1;
    std::unordered_map<uint64_t, TimelineKey> hardwareIds;
    ULONG timerResolution = 156250;

    // Real-time mode.
    std::thread clockThread;
    std::condition_variable clockCv;
    bool clockStop = false;
    std::chrono::steady_clock::time_point wallBase;
    int64_t virtBase = 0;

    // Threads.
    std::vector<std::unique_ptr<SimThread>> threads;
    int runnable = 0;
    uint64_t nextThreadId = 1;
    std::vector<SimThread*> settleWaiters;
    SimThread hardware;  // context of hardware callbacks

    // DPCs.
    std::vector<std::unique_ptr<Cpu>> cpus;
    std::vector<SimThread*> flushWaiters;

    // Objects and handles.
    std::unordered_map<uintptr_t, void*> handles;
    uintptr_t nextHandle = 4;
    std::set<ObjectHeader*> objects;

    // Kernel objects in driver memory that the kernel still links to: a timer on the
    // timeline, a queued DPC, an object with waiters. Freeing pool that holds one is
    // caught by the verifier.
    std::multimap<uintptr_t, const char*> armed;

    // Reports and debug output have their own locks: they are written from anywhere.
    std::mutex reportMu;
    std::vector<Report> reports;
    std::mutex debugMu;
    std::string debugOutput;
};

extern Kernel K;
// The kernel library is loaded with the program, never opened later, so its thread
// locals can sit in the static block: every switch point reads them.
#define KW_TLS thread_local __attribute__((tls_model("initial-exec")))
extern KW_TLS SimThread* tlsCurrent;
extern KW_TLS int tlsHostLocks;  // HostMutex levels held by the calling thread

// Calling thread's sim context; a thread that is not a sim thread is a fatal misuse.
SimThread* Current();
[[noreturn]] void Fatal(const std::string& text);
void Verify(const std::string& text);  // verifier report
std::string Describe(const void* object);
std::string FormatTime(int64_t t);
std::string SymbolName(const void* address);  // "module!symbol", "module+0x..." or the address
void ForgetSymbolNames();  // a module was loaded or unloaded: names looked up may be stale

// Scheduler (K.mu held unless stated).
// A place where the schedule may switch to another thread (K.mu not held).
void SwitchPoint(const char* what);
// Joins the OS threads of sim threads that have ended (each launch does; Shutdown too, so
// none is left unjoined when the process ends).
void JoinEndedThreads();
// Under the baton: hand it to `next` and sleep until it comes back (`self` stays as it
// is, runnable or not). False when nobody else can take it.
bool YieldTo(std::unique_lock<std::mutex>& lk, SimThread* self, SimThread* next);
SimThread* ChooseRunnable(SimThread* except);  // null when none
void EndBaton();  // every thread runs freely from now on (shutdown)
void PinToHostCpu(SimThread* self);  // the calling thread, K.mu held: onto K.hostCpu
void UnpinFromHostCpu(SimThread* self);  // the calling thread: back to its own CPUs
void DispatchIdle();  // nobody holds the baton: a runnable thread gets it
void StartWatchdog();
void StopWatchdog();  // K.mu not held
std::string SeedText();  // how to replay this run
void Wake(SimThread* t, NTSTATUS status);
void Block(std::unique_lock<std::mutex>& lk, SimThread* self, WaitKind kind);
bool Quiesce(std::unique_lock<std::mutex>& lk);
void FireDue(std::unique_lock<std::mutex>& lk);
TimelineKey AddTimeline(int64_t due, TimelineEntry entry);
void NotifyClock();
SimThread* NewThread(const std::string& name);
void ThreadExit(SimThread* self);  // K.mu not held; the caller then leaves the OS thread
void LaunchThread(SimThread* t);
void KillCurrentIfRequested(std::unique_lock<std::mutex>& lk, SimThread* self);
std::string DescribeThreadsLocked();
std::string WaitText(SimThread* t);
std::string ActivityText(SimThread* t);  // "work item routine X", "" when idle  // " in KeWaitForSingleObject on ..., no time-out" for a waiting thread
int64_t CurrentTime();
int64_t ToAbsoluteDue(const LARGE_INTEGER& t);  // relative (<0) or absolute system time

// Dispatcher (K.mu held).
void SignalObject(DISPATCHER_HEADER* header);
// Sets an event and satisfies its waiters (K.mu held); the previous state.
LONG SetEventLocked(PRKEVENT event);
void AbandonMutexes(SimThread* t);
void ExpireTimer(KTIMER* timer);
bool InsertDpcLocked(KDPC* dpc, PVOID arg1, PVOID arg2);
void Arm(const void* p, const char* what);
void Disarm(const void* p);
void SleepFor(int64_t dt, const char* routine);
void PassSyncPoint(const char* name);  // K.mu not held
void ResetSyncPoints();  // K.mu held
void InitTimerHeader(KTIMER* timer, TIMER_TYPE type);

// DPC and clock lifecycle.
void StartCpus(int count);
void StopCpus(std::unique_lock<std::mutex>& lk);
void StopServiceThreads(std::unique_lock<std::mutex>& lk);
void ResetServiceThreads();  // K.mu held
void CollectServiceLeaks(std::vector<std::string>& out);  // K.mu held
void StartRealTimeClock();
void StopRealTimeClock(std::unique_lock<std::mutex>& lk);

// Objects.
void* AllocateObject(const _OBJECT_TYPE* type, size_t size, void (*destroy)(void*));
ObjectHeader* HeaderOf(const void* body);  // null when not a sim object
HANDLE InsertHandle(void* body);
intptr_t DereferenceLocked(void* body);
void CollectObjectLeaks(std::vector<std::string>& out);
void ResetObjects();

// Memory of pool blocks and objects at the same addresses in every replay (arena.cpp).
void* ArenaAllocate(size_t n);
void ArenaFree(void* p);
void ArenaReset();  // every block is gone (shutdown): the next boot starts at the same address

// Pool (K.mu may be held: the pool's own lock comes after it).
bool PoolAttempt(ULONG tag);  // an allocation attempt made without pool memory: false = fail it
// The pool routines with the routine and caller a report names for the allocation or free;
// `what` says what the freed memory held (a static text, or null).
void* AllocatePool(POOL_TYPE type, size_t size, ULONG tag, const char* routine, const void* caller);
void FreePool(void* p, ULONG tag, const char* routine, const void* caller, const char* what);
bool IsLivePoolBlock(const void* p);
bool IsInaccessiblePool(const void* p);  // in a freed guard-page block: reading it would fault
// The freed block in quarantine that holds `p`: its tag, size, allocation and free ("" if none).
std::string DescribeFreedPool(const void* p);
// What a check that found no valid object at `p` adds: "; it lies in freed pool block ..."
std::string FreedPoolNote(const void* p);
void CollectPoolLeaks(std::vector<std::string>& out);
void ResetPool();
void StartPool();  // at boot: quarantine bounds, KWSIM_GUARD_TAG
bool CheckFreeRange(const void* p, size_t size);  // false: the kernel still uses it

// Debug output.
void ResetDebug();

// Registry: the boot skeleton.
void ResetRegistry();

// Driver modules.
void CollectModuleLeaks(std::vector<std::string>& out);
void ResetLoader();

}  // namespace kwsim::detail
