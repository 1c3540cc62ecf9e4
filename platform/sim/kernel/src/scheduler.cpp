// Sim threads, the runnable count, the schedule and virtual time.
//
// Every sim thread is a real OS thread. The kernel counts the ones that are runnable;
// a thread leaves the count only inside a sim primitive (Block) and is put back by the
// thread that wakes it, before it runs. When the count reaches zero the machine is at
// rest, and the thread that brought it there moves the clock to the next due event and
// fires it (Quiesce). So time never passes while any sim thread has work to do, and a
// timing result does not depend on the speed of the host.
//
// Two schedules share this code. Free: the runnable threads run in parallel, as
// processors do, and the host decides who goes first. Baton (the default): exactly one
// sim thread runs; it hands the baton on when it blocks, ends, or, at a switch point (a
// kernel routine, an Interlocked operation, a spin-lock acquire), when a countdown drawn
// from the seeded generator runs out. The next holder is drawn from the runnable threads,
// taken in the order they were created, so the same seed makes the same run. A baton
// rather than fibers: sim threads are host threads everywhere in the simulated PC (their
// stacks, thread-local state, PsTerminateSystemThread's jump, the test thread itself),
// and handing one futex word to the next thread keeps all of that as it is.
//
// Under the baton the sim threads also share one host CPU (the one the boot ran on). Only
// one of them runs at a time anyway, and a hand-over between threads on the same CPU is a
// plain switch there: handed to a thread asleep on another CPU, the host has to wake that
// CPU, which on a virtual machine costs more than the work most hand-overs pass on. The
// free schedule keeps every CPU.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "kernel_internal.h"

namespace kwsim::detail {

Kernel K;
KW_TLS SimThread* tlsCurrent = nullptr;
KW_TLS int tlsHostLocks = 0;

namespace {

uint64_t Mix(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t Random()
{
    K.rng += 0x9E3779B97F4A7C15ull;
    return Mix(K.rng);
}

// Switch points until the next chance of a preemption: uniform in 1 .. 2 * mean - 1.
uint64_t DrawCountdown() { return 1 + Random() % (2 * K.preemptMean - 1); }

void FutexWait(std::atomic<uint32_t>& word)
{
    while (word.load(std::memory_order_acquire) == 0)
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

void WakeWord(std::atomic<uint32_t>& word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& word)
{
    word.store(1, std::memory_order_release);
    WakeWord(word);
}

// KWSIM_SCHEDULE_LOG=1 prints every hand-over of the baton (to compare two runs).
bool LogSchedule()
{
    static const bool on = [] {
        const char* env = getenv("KWSIM_SCHEDULE_LOG");
        return env && *env && *env != '0';
    }();
    return on;
}

// The baton goes to `next` (K.mu held). A holder that goes to sleep right after wakes
// `next` itself once it has let go of K.mu (WaitTurn's `wake`): woken earlier, `next`
// would find K.mu still held and sleep once more on the lock.
void Handoff(SimThread* next, bool wakeLater = false)
{
    if (LogSchedule())
        fprintf(stderr, "[kwsim] %s '%s' -> '%s' (%s)\n", FormatTime(K.now).c_str(),
                K.running ? K.running->name.c_str() : "-", next->name.c_str(),
                K.running ? K.running->lastCall.load() : "");
    K.running = next;
    K.digest = Mix(K.digest ^ (next->id * 0x100000001B3ull) ^ (uint64_t(K.now.load()) << 20));
    if (wakeLater)
        next->turn.store(1, std::memory_order_release);
    else
        FutexWake(next->turn);
}

// Sleeps until the baton comes to `self` (or the schedule ends); K.mu held on entry and
// on return. `wake`: the thread the baton was just handed to (Handoff with wakeLater),
// woken here once K.mu is free. A thread told to end leaves here.
void WaitTurn(std::unique_lock<std::mutex>& lk, SimThread* self, SimThread* wake = nullptr)
{
    lk.unlock();
    if (wake) WakeWord(wake->turn);
    FutexWait(self->turn);
    self->turn.store(0, std::memory_order_relaxed);
    lk.lock();
    if (self->kill) {
        lk.unlock();
        pthread_exit(nullptr);
    }
}

// The baton holder `self` cannot go on (it blocked or ended): the next runnable thread
// takes over, after the machine has moved on in time if nobody is runnable. Returns the
// thread chosen (self when it was woken meanwhile), or null when no thread can run until
// the real-time clock fires something.
SimThread* PassBaton(std::unique_lock<std::mutex>& lk, SimThread** wakeLater = nullptr)
{
    if (K.runnable == 0 && !Quiesce(lk)) {
        K.running = nullptr;
        NotifyClock();
        return nullptr;
    }
    // The holder woken by what time brought, and nobody else: no choice to draw (a
    // driver's periodic timer on an idle machine takes this way).
    if (K.runnable == 1 && K.running && K.running->runnable) return K.running;
    SimThread* next = ChooseRunnable(nullptr);
    if (next && next != K.running) {
        Handoff(next, wakeLater != nullptr);
        if (wakeLater) *wakeLater = next;
    }
    return next;
}

}  // namespace

SimThread* ChooseRunnable(SimThread* except)
{
    static thread_local std::vector<SimThread*> candidates;
    candidates.clear();
    for (auto& owned : K.threads) {
        SimThread* t = owned.get();
        if (t->runnable && !t->terminated && t != except) candidates.push_back(t);
    }
    if (candidates.empty()) return nullptr;
    return candidates.size() == 1 ? candidates[0] : candidates[Random() % candidates.size()];
}

bool YieldTo(std::unique_lock<std::mutex>& lk, SimThread* self, SimThread* next)
{
    if (!next || next == self || !K.baton || K.running != self) return false;
    Handoff(next, true);
    WaitTurn(lk, self, next);
    return true;
}

void SwitchPoint(const char* what)
{
    SimThread* self = tlsCurrent;
    if (!self) return;
    self->lastCall.store(what, std::memory_order_relaxed);
    self->entries.store(self->entries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (!K.baton.load(std::memory_order_relaxed) || self == &K.hardware || tlsHostLocks) return;
    // Only the baton holder gets here, so the countdown needs no lock.
    if (--K.countdown > 0) return;
    std::unique_lock<std::mutex> lk(K.mu);
    if (!K.baton || K.running != self) return;
    K.countdown = DrawCountdown();
    SimThread* next = ChooseRunnable(nullptr);
    YieldTo(lk, self, next);
}

void DispatchIdle()
{
    if (!K.baton || K.running) return;
    if (SimThread* next = ChooseRunnable(nullptr)) Handoff(next);
}

void EndBaton()
{
    if (!K.baton) return;
    K.baton = false;
    K.running = nullptr;
    if (K.hostCpu >= 0) {
        // The threads the sim started go back to every CPU the process may use; an
        // external thread gets back its own set when it leaves the sim (Shutdown,
        // UnregisterThread).
        for (auto& owned : K.threads)
            if (owned->ownsPthread && !owned->terminated)
                pthread_setaffinity_np(owned->pthread, sizeof K.freeCpus, &K.freeCpus);
        K.hostCpu = -1;
    }
    for (auto& owned : K.threads) FutexWake(owned->turn);
}

void PinToHostCpu(SimThread* self)
{
    if (K.hostCpu < 0) return;
    if (!self->hostMaskSaved && pthread_getaffinity_np(pthread_self(), sizeof self->hostMask, &self->hostMask) == 0)
        self->hostMaskSaved = true;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(K.hostCpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

void UnpinFromHostCpu(SimThread* self)
{
    if (!self->hostMaskSaved) return;
    pthread_setaffinity_np(pthread_self(), sizeof self->hostMask, &self->hostMask);
    self->hostMaskSaved = false;
}

std::string SeedText()
{
    char buf[160];
    snprintf(buf, sizeof buf, "seed %" PRIu64 " (%s schedule; KWSIM_SEED=%" PRIu64 " replays this run)", K.seed,
             K.batonRun ? "baton" : "free", K.seed);
    return buf;
}

SimThread* Current()
{
    SimThread* t = tlsCurrent;
    if (!t) Fatal("a kernel routine was called from a thread that is not a sim thread");
    return t;
}

int64_t CurrentTime()
{
    int64_t now = K.now.load(std::memory_order_acquire);
    if (K.mode.load(std::memory_order_relaxed) == ClockMode::RealTime) {
        auto elapsed = std::chrono::steady_clock::now() - K.wallBase;
        int64_t wall = K.virtBase + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
        if (wall > now) now = wall;
    }
    return now;
}

int64_t ToAbsoluteDue(const LARGE_INTEGER& t)
{
    int64_t now = CurrentTime();
    if (t.QuadPart < 0) {
        int64_t rel = -t.QuadPart;
        return rel > INT64_MAX - now ? INT64_MAX : now + rel;
    }
    int64_t due = t.QuadPart - SystemTimeAtBoot();
    return due < 0 ? 0 : due;
}

std::string FormatTime(int64_t t)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%" PRId64 ".%04" PRId64 " ms", t / kMs, t % kMs);
    return buf;
}

void Wake(SimThread* t, NTSTATUS status)
{
    if (t->woken) return;
    t->woken = true;
    t->waitStatus = status;
    if (!t->runnable) {
        t->runnable = true;
        K.runnable++;
    }
    // An application that gets on is progress (its wait ended).
    if (t->application) K.lastProgress.store(K.now.load(), std::memory_order_relaxed);
    if (!K.baton) t->cv.notify_one();
}

void Block(std::unique_lock<std::mutex>& lk, SimThread* self, WaitKind kind)
{
    if (self == &K.hardware) {
        Verify("a hardware callback tried to wait");
        return;
    }
    self->entries.store(self->entries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    self->woken = false;
    self->waitKind.store(kind, std::memory_order_release);
    self->runnable = false;
    K.runnable--;
    for (;;) {
        if (self->woken && (!K.baton || K.running == self)) break;
        if (self->kill) {
            lk.unlock();
            pthread_exit(nullptr);
        }
        if (K.baton) {
            // Holding the baton: hand it on (or keep it, woken by what time brought).
            SimThread* next = nullptr;
            if (K.running == self && PassBaton(lk, &next) == self) continue;
            WaitTurn(lk, self, next);
            continue;
        }
        if (K.runnable == 0 && Quiesce(lk)) continue;
        self->cv.wait(lk);
    }
    self->waitKind.store(WaitKind::None, std::memory_order_release);
    self->entries.store(self->entries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

[[noreturn]] static void Stop(ReportKind kind, const std::string& text)
{
    std::string full = text + "\n" + DescribeThreadsLocked() + "  " + SeedText();
    fprintf(stderr, "\n[kwsim] %s\n", full.c_str());
    fflush(stderr);
    ReportProblem(kind, full);
    fflush(stdout);
    std::abort();
}

[[noreturn]] static void Deadlock(const std::string& why)
{
    Stop(ReportKind::Deadlock, "deadlock: " + why + " at " + FormatTime(K.now));
}

// What keeps time moving while nothing progresses: the next entries of the timeline.
static std::string DueText()
{
    std::string out;
    int n = 0;
    for (auto& [key, entry] : K.timeline) {
        if (n++ == 4) {
            out += ", ...";
            break;
        }
        out += n > 1 ? ", " : "";
        switch (entry.kind) {
        case EntryKind::Timer:
            out += std::string(entry.timer->Period ? "periodic " : "") + "timer";
            if (entry.timer->Dpc) out += " with DPC routine " + SymbolName((const void*)entry.timer->Dpc->DeferredRoutine);
            break;
        case EntryKind::WaitTimeout: out += "time-out of '" + entry.thread->name + "'"; break;
        case EntryKind::Hardware: out += "hardware event"; break;
        }
        out += " at " + FormatTime(key.due);
    }
    return out;
}

// True when an application thread waits with a time-out: the machine will get on when it
// expires, so a long stretch without progress is the application's own choice.
static bool ApplicationTimeoutPending()
{
    for (auto& owned : K.threads) {
        SimThread* t = owned.get();
        if (t->application && !t->terminated && !t->runnable && t->hasTimeout) return true;
    }
    return false;
}

[[noreturn]] static void Hang(int64_t since)
{
    char bound[96];
    snprintf(bound, sizeof bound, ", for more than %" PRId64 " virtual seconds (the hang bound), ",
             K.hangBound / kwsim::kSec);
    Stop(ReportKind::Hang, "hang: no request, transfer or application call has made progress since " +
                               FormatTime(since) + bound + "while only periodic work kept time moving (at " +
                               FormatTime(K.now) + "): next due " + DueText());
}

static void RunHardware(std::unique_lock<std::mutex>& lk, std::function<void()>& fn)
{
    // The callback holds the machine awake while it runs without the lock.
    K.runnable++;
    SimThread* saved = tlsCurrent;
    if (saved) saved->entries.store(saved->entries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    tlsCurrent = &K.hardware;
    lk.unlock();
    fn();
    lk.lock();
    tlsCurrent = saved;
    if (saved) saved->entries.store(saved->entries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    K.runnable--;
}

void FireDue(std::unique_lock<std::mutex>& lk)
{
    while (!K.timeline.empty()) {
        auto it = K.timeline.begin();
        if (it->first.due > K.now.load()) break;
        TimelineEntry entry = std::move(it->second);
        K.timeline.erase(it);
        switch (entry.kind) {
        case EntryKind::Timer:
            ExpireTimer(entry.timer);
            break;
        case EntryKind::WaitTimeout:
            entry.thread->hasTimeout = false;
            Wake(entry.thread, STATUS_TIMEOUT);
            break;
        case EntryKind::Hardware:
            K.hardwareIds.erase(entry.id);
            RunHardware(lk, entry.fn);
            break;
        }
    }
}

static bool WakeSettleWaiters()
{
    if (K.settleWaiters.empty()) return false;
    for (SimThread* t : K.settleWaiters) Wake(t, STATUS_SUCCESS);
    K.settleWaiters.clear();
    return true;
}

bool Quiesce(std::unique_lock<std::mutex>& lk)
{
    while (K.runnable == 0) {
        if (WakeSettleWaiters()) return true;
        if (K.mode == ClockMode::RealTime) return false;  // the clock thread moves time
        if (K.timeline.empty()) Deadlock("every sim thread is blocked and nothing is due");
        int64_t due = K.timeline.begin()->first.due;
        if (due > K.allowedUntil)
            Deadlock("every sim thread is blocked and the stepped clock is not advancing (next event at " +
                     FormatTime(due) + ")");
        // Time has run on for the bound without progress, moved by what keeps recurring
        // (a single long jump to a time-out that will end something is no hang).
        if (K.hangBound > 0 && K.mode == ClockMode::Auto) {
            int64_t since = K.lastProgress.load(std::memory_order_relaxed);
            if (K.now - since > K.hangBound && !ApplicationTimeoutPending()) Hang(since);
        }
        if (due > K.now) K.now = due;
        FireDue(lk);
    }
    return true;
}

TimelineKey AddTimeline(int64_t due, TimelineEntry entry)
{
    TimelineKey key{due, K.nextSeq++};
    bool first = K.timeline.empty() || key < K.timeline.begin()->first;
    K.timeline.emplace(key, std::move(entry));
    if (first && K.mode == ClockMode::RealTime) NotifyClock();
    return key;
}

void NotifyClock() { K.clockCv.notify_all(); }

SimThread* NewThread(const std::string& name)
{
    auto owned = std::make_unique<SimThread>();
    SimThread* t = owned.get();
    t->id = K.nextThreadId++;
    t->name = name;
    t->object = static_cast<_ETHREAD*>(AllocateObject(*PsThreadType, sizeof(_ETHREAD), nullptr));
    DISPATCHER_HEADER& h = t->object->Tcb.Header;
    h.Type = KW_OBJ_THREAD;
    h.Size = kHeaderCheck;
    h.SignalState = 0;
    InitializeListHead(&h.WaitListHead);
    t->object->Tcb.Sim = t;
    t->runnable = true;
    K.runnable++;
    K.threads.push_back(std::move(owned));
    return t;
}

// Ends a thread's life in the kernel: it is no longer runnable, its object is signalled
// and its own reference dropped. The caller then leaves the OS thread.
void ThreadExit(SimThread* self)
{
    if (self->irql != PASSIVE_LEVEL)
        Verify("thread '" + self->name + "' ended at IRQL " + std::to_string(self->irql));
    if (self->spinLocksHeld) Verify("thread '" + self->name + "' ended holding a spin lock");
    std::unique_lock<std::mutex> lk(K.mu);
    if (!self->ownedMutexes.empty()) {
        // Windows stops the machine here; the sim reports it and abandons the mutexes.
        Verify("thread '" + self->name + "' ended owning a mutex");
        AbandonMutexes(self);
    }
    self->terminated = true;
    if (self->object) {
        self->object->Tcb.Header.SignalState = 1;
        SignalObject(&self->object->Tcb.Header);
        DereferenceLocked(self->object);
    }
    // Leaving the runnable count is the last thing the thread does in the kernel.
    self->runnable = false;
    K.runnable--;
    if (K.baton) {
        if (K.running == self) PassBaton(lk);
    } else if (K.runnable == 0) {
        Quiesce(lk);
    }
    tlsCurrent = nullptr;
}

// OS threads whose sim thread has ended, to be joined by the next launch: a long boot
// (a sweep plugging an adapter a thousand times) would otherwise keep every ended thread's
// stack until Shutdown and run out of OS threads.
static std::mutex gEndedMu;
static std::vector<pthread_t> gEnded;

void JoinEndedThreads()
{
    std::vector<pthread_t> ended;
    {
        std::lock_guard<std::mutex> lk(gEndedMu);
        ended.swap(gEnded);
    }
    for (pthread_t p : ended) pthread_join(p, nullptr);
}

static void* ThreadMain(void* arg)
{
    SimThread* t = static_cast<SimThread*>(arg);
    tlsCurrent = t;
    {
        // Under the baton a new thread waits for its first turn.
        std::unique_lock<std::mutex> lk(K.mu);
        if (K.baton) WaitTurn(lk, t);
    }
    if (setjmp(t->exitJump) == 0) {
        if (t->fn)
            t->fn();
        else
            t->start(t->startContext);
        ThreadExit(t);
    }
    // Past its last use of the kernel: the next launch joins it (Shutdown no longer does).
    {
        std::lock_guard<std::mutex> lk(K.mu);
        if (t->ownsPthread && !t->internal) {
            t->ownsPthread = false;
            std::lock_guard<std::mutex> ended(gEndedMu);
            gEnded.push_back(pthread_self());
        }
    }
    return nullptr;
}

void LaunchThread(SimThread* t)
{
    JoinEndedThreads();
    t->ownsPthread = true;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    if (int cpu = K.hostCpu.load(); cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_attr_setaffinity_np(&attr, sizeof one, &one);
    }
    if (pthread_create(&t->pthread, &attr, ThreadMain, t) != 0) Fatal("cannot create an OS thread");
    pthread_attr_destroy(&attr);
}

static const char* KindText(WaitKind kind)
{
    switch (kind) {
    case WaitKind::None: return "running";
    case WaitKind::Dispatcher: return "waiting";
    case WaitKind::Idle: return "idle";
    case WaitKind::Settle: return "settling";
    case WaitKind::DpcFlush: return "flushing DPCs";
    case WaitKind::WorkFlush: return "waiting for a driver's work items before its unload";
    case WaitKind::Hardware: return "hardware";
    case WaitKind::Parked: return "parked at a sync point";
    }
    return "?";
}

std::string WaitText(SimThread* t)
{
    std::ostringstream out;
    WaitKind kind = t->waitKind;
    if (!t->runnable && kind == WaitKind::Dispatcher) {
        out << " in " << t->waitCall;
        if (t->blockCount == 0) out << " (delay)";
        for (ULONG i = 0; i < t->blockCount; i++)
            out << (i ? (t->waitType == WaitAll ? " and " : " or ") : " on ") << Describe(t->blocks[i].Object);
        if (t->hasTimeout)
            out << ", time-out at " << FormatTime(t->timeoutKey.due);
        else if (t->blockCount)
            out << ", no time-out";
    }
    if (!t->runnable && kind == WaitKind::Parked) out << " (" << t->waitCall << ")";
    return out.str();
}

std::string ActivityText(SimThread* t)
{
    const void* routine = t->activity.load();
    if (!routine) return "";
    return t->activityIsRoutine ? std::string(t->activityWhat) + " " + SymbolName(routine) : t->activityWhat;
}

std::string DescribeThreadsLocked()
{
    std::ostringstream out;
    for (auto& owned : K.threads) {
        SimThread* t = owned.get();
        if (t->terminated) continue;
        WaitKind kind = t->waitKind;
        out << "  thread '" << t->name << "' " << (t->runnable ? "runnable" : KindText(kind)) << " at IRQL "
            << int(t->irql) << WaitText(t);
        std::string activity = ActivityText(t);
        if (!activity.empty()) out << ", running " << activity;
        out << "\n";
    }
    return out.str();
}

}  // namespace kwsim::detail

extern "C" void KwSimSwitchPoint(const char* what) { kwsim::detail::SwitchPoint(what); }

namespace kwsim {
using namespace detail;

namespace {

// 0 until KWSIM_SEED or SetDefaultSeed gives one; the fixed default is 1.
std::atomic<uint64_t> gDefaultSeed{0};

}  // namespace

uint64_t DefaultSeed()
{
    uint64_t seed = gDefaultSeed.load();
    if (seed) return seed;
    const char* env = getenv("KWSIM_SEED");
    seed = env && *env ? strtoull(env, nullptr, 0) : 1;
    return seed ? seed : 1;
}

void SetDefaultSeed(uint64_t seed) { gDefaultSeed.store(seed ? seed : 1); }

uint64_t Seed() { return K.seed; }
Schedule CurrentSchedule() { return K.batonRun ? Schedule::Baton : Schedule::Free; }

uint64_t ScheduleDigest()
{
    std::lock_guard<std::mutex> lk(K.mu);
    return K.digest;
}

void NoteProgress() { K.lastProgress.store(CurrentTime(), std::memory_order_relaxed); }

void HostMutex::lock()
{
    mu_.lock();
    tlsHostLocks++;
}

void HostMutex::unlock()
{
    tlsHostLocks--;
    mu_.unlock();
}

bool HostMutex::try_lock()
{
    if (!mu_.try_lock()) return false;
    tlsHostLocks++;
    return true;
}

void HostRecursiveMutex::lock()
{
    mu_.lock();
    tlsHostLocks++;
}

void HostRecursiveMutex::unlock()
{
    tlsHostLocks--;
    mu_.unlock();
}

bool HostRecursiveMutex::try_lock()
{
    if (!mu_.try_lock()) return false;
    tlsHostLocks++;
    return true;
}

int64_t Now() { return CurrentTime(); }
ClockMode GetClockMode() { return K.mode; }

void SetClockMode(ClockMode mode)
{
    std::unique_lock<std::mutex> lk(K.mu);
    if (K.mode == mode) return;
    if (K.mode == ClockMode::RealTime) StopRealTimeClock(lk);
    K.mode = mode;
    K.allowedUntil = mode == ClockMode::Stepped ? K.now.load() : INT64_MAX;
    if (mode == ClockMode::RealTime) StartRealTimeClock();
}

void AdvanceTo(int64_t when)
{
    SimThread* self = Current();
    std::unique_lock<std::mutex> lk(K.mu);
    if (K.mode == ClockMode::Stepped && when > K.allowedUntil) K.allowedUntil = when;
    if (when > CurrentTime()) {
        TimelineEntry e;
        e.kind = EntryKind::WaitTimeout;
        e.thread = self;
        self->timeoutKey = AddTimeline(when, std::move(e));
        self->hasTimeout = true;
        self->blockCount = 0;
        self->waitCall = "Advance";
        Block(lk, self, WaitKind::Dispatcher);
        if (self->hasTimeout) K.timeline.erase(self->timeoutKey);
        self->hasTimeout = false;
    }
    K.settleWaiters.push_back(self);
    Block(lk, self, WaitKind::Settle);
}

void Advance(int64_t dt) { AdvanceTo(CurrentTime() + dt); }

void Settle()
{
    SimThread* self = Current();
    std::unique_lock<std::mutex> lk(K.mu);
    K.settleWaiters.push_back(self);
    Block(lk, self, WaitKind::Settle);
}

void RegisterThread(const char* name)
{
    if (tlsCurrent) Fatal("RegisterThread: the thread is a sim thread already");
    std::unique_lock<std::mutex> lk(K.mu);
    if (!K.booted) Fatal("RegisterThread: the simulated kernel is not booted");
    SimThread* t = NewThread(name);
    t->external = true;
    t->application = true;
    t->pthread = pthread_self();
    tlsCurrent = t;
    PinToHostCpu(t);
    if (K.baton) {
        // The thread runs only with the baton: it takes it when nobody holds it.
        if (!K.running)
            K.running = t;
        else
            WaitTurn(lk, t);
    }
}

void UnregisterThread()
{
    SimThread* self = Current();
    if (!self->external) Fatal("UnregisterThread: the thread was not registered");
    ThreadExit(self);
    UnpinFromHostCpu(self);
}

bool IsSimThread() { return tlsCurrent != nullptr; }

void SetThreadName(const char* name)
{
    SimThread* self = Current();
    std::lock_guard<std::mutex> lk(K.mu);
    self->name = name;
}

ThreadRef StartThread(const char* name, std::function<void()> fn)
{
    SimThread* t;
    {
        std::lock_guard<std::mutex> lk(K.mu);
        t = NewThread(name);
        t->fn = std::move(fn);
        t->application = true;
        HeaderOf(t->object)->refs++;  // the reference the ThreadRef holds
    }
    LaunchThread(t);
    return ThreadRef{&t->object->Tcb};
}

void Join(ThreadRef& ref)
{
    if (!ref.thread) return;
    KeWaitForSingleObject(ref.thread, Executive, KernelMode, FALSE, nullptr);
    ObfDereferenceObject(ref.thread);
    ref.thread = nullptr;
}

std::string DescribeThreads()
{
    std::lock_guard<std::mutex> lk(K.mu);
    return DescribeThreadsLocked();
}

uint64_t ScheduleAt(int64_t due, std::function<void()> fn)
{
    std::lock_guard<std::mutex> lk(K.mu);
    if (due < K.now) due = K.now;
    TimelineEntry e;
    e.kind = EntryKind::Hardware;
    e.fn = std::move(fn);
    e.id = K.nextHardwareId++;
    uint64_t id = e.id;
    K.hardwareIds[id] = AddTimeline(due, std::move(e));
    return id;
}

bool CancelScheduled(uint64_t id)
{
    std::lock_guard<std::mutex> lk(K.mu);
    auto it = K.hardwareIds.find(id);
    if (it == K.hardwareIds.end()) return false;
    K.timeline.erase(it->second);
    K.hardwareIds.erase(it);
    return true;
}

}  // namespace kwsim
