// Timers on the virtual timeline, DPC queues and the DPC threads that run them.
#include <cstdio>

#include "kernel_internal.h"
#include "simkernel/syncpoint.h"

namespace kwsim::detail {

// Type byte that KeInitializeDpc stamps into a DPC and CheckDpc tests for, so that a DPC that was
// never initialised stops with Fatal instead of being queued.
constexpr UCHAR kDpcType = 0x13;

// Callers hold K.mu. The timeline key (due, seq) is stored in DueTime and Sequence so that
// DequeueTimer can rebuild it and erase exactly this entry. Inserted marks the timer as queued.
static void QueueTimer(KTIMER* timer, int64_t due)
{
    TimelineEntry e;
    e.kind = EntryKind::Timer;
    e.timer = timer;
    TimelineKey key = AddTimeline(due, std::move(e));
    timer->DueTime.QuadPart = (ULONGLONG)key.due;
    timer->Sequence = key.seq;
    timer->Header.Inserted = 1;
    Arm(timer, "timer that is set");
}

// Returns whether the timer was queued. KeSetTimerEx passes that on as its result and
// KeCancelTimer returns it. A timer that already expired has Inserted cleared, so it gives false.
static bool DequeueTimer(KTIMER* timer)
{
    if (!timer->Header.Inserted) return false;
    K.timeline.erase(TimelineKey{(int64_t)timer->DueTime.QuadPart, timer->Sequence});
    timer->Header.Inserted = 0;
    Disarm(timer);
    return true;
}

// The timeline entry is already gone when this runs.
void ExpireTimer(KTIMER* timer)
{
    timer->Header.Inserted = 0;
    Disarm(timer);
    // This is the due time that expired, not the current time. Re-queuing a periodic timer from it
    // keeps the period from drifting: due 100 ms with Period 50 re-queues at 150 ms however late
    // the expiry ran.
    int64_t due = (int64_t)timer->DueTime.QuadPart;
    if (timer->Period > 0) QueueTimer(timer, due + (int64_t)timer->Period * kMs);
    timer->Header.SignalState = 1;
    SignalObject(&timer->Header);
    if (timer->Dpc) {
        LARGE_INTEGER systemTime;
        // The DPC receives the expiry as a system time (boot time plus due), split into its low
        // and high halves as SystemArgument1 and SystemArgument2.
        systemTime.QuadPart = SystemTimeAtBoot() + due;
        InsertDpcLocked(timer->Dpc, (PVOID)(ULONG_PTR)systemTime.LowPart, (PVOID)(ULONG_PTR)(ULONG)systemTime.HighPart);
    }
}

// True only when no DPC processor is inside a routine and every DPC queue is empty. CpuMain uses
// it to release flush waiters, and KeFlushQueuedDpcs uses it to decide whether to wait.
static bool AllCpusIdle()
{
    for (auto& cpu : K.cpus)
        if (cpu->busy || !IsListEmpty(&cpu->queue)) return false;
    return true;
}

// Caller holds K.mu. A non-null DpcData means the DPC is already queued, so a second insert
// returns false and keeps the first arguments. A Number past the last processor falls back to
// processor 0. HighImportance goes to the head of the queue, others to the tail.
bool InsertDpcLocked(KDPC* dpc, PVOID arg1, PVOID arg2)
{
    if (dpc->DpcData) return false;
    Cpu* cpu = K.cpus[dpc->Number < K.cpus.size() ? dpc->Number : 0].get();
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    dpc->DpcData = cpu;
    if (dpc->Importance == HighImportance)
        InsertHeadList(&cpu->queue, &dpc->DpcListEntry);
    else
        InsertTailList(&cpu->queue, &dpc->DpcListEntry);
    Arm(dpc, "queued DPC");
    SimThread* t = cpu->thread;
    if (t->waitKind == WaitKind::Idle) Wake(t, STATUS_SUCCESS);
    return true;
}

static void CpuMain(Cpu* cpu)
{
    SimThread* self = cpu->thread;
    std::unique_lock<std::mutex> lk(K.mu);
    for (;;) {
        while (IsListEmpty(&cpu->queue) && !cpu->stop) Block(lk, self, WaitKind::Idle);
        // Stop is tested before the queue, so DPCs still queued when the processors stop are never
        // run.
        if (cpu->stop) break;
        KDPC* dpc = CONTAINING_RECORD(RemoveHeadList(&cpu->queue), KDPC, DpcListEntry);
        // DpcData is cleared and the arguments are copied while K.mu is held, so the routine can
        // queue its own DPC again while it runs.
        dpc->DpcData = nullptr;
        Disarm(dpc);
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
        cpu->busy = true;
        self->activityWhat = "DPC routine";
        self->activity.store((const void*)routine, std::memory_order_relaxed);
        lk.unlock();
        PassSyncPoint(kwsim::sync::kBeforeDpc);
        self->irql = DISPATCH_LEVEL;
        routine(dpc, context, a1, a2);
        self->activity.store(nullptr, std::memory_order_relaxed);
        // A routine must return at DISPATCH_LEVEL with no spin lock held. Otherwise the problem is
        // reported and the spin lock count is reset, so the next DPC starts clean.
        if (self->irql != DISPATCH_LEVEL || self->spinLocksHeld) {
            Verify("DPC routine " + SymbolName((const void*)routine) + " returned at IRQL " +
                   std::to_string(self->irql) + (self->spinLocksHeld ? " holding a spin lock" : ""));
            self->spinLocksHeld = 0;
        }
        self->irql = PASSIVE_LEVEL;
        lk.lock();
        cpu->busy = false;
        // Waiters in KeFlushQueuedDpcs are woken only when this processor was the last busy one
        // and every queue is empty. The list is cleared because each waiter adds itself again if
        // it has to keep waiting.
        if (AllCpusIdle() && !K.flushWaiters.empty()) {
            for (SimThread* t : K.flushWaiters) Wake(t, STATUS_SUCCESS);
            K.flushWaiters.clear();
        }
    }
}

// Every processor and its thread are created in one pass under K.mu. Their functions are set and
// the threads launched only after the lock is released.
void StartCpus(int count)
{
    std::vector<Cpu*> started;
    {
        std::lock_guard<std::mutex> lk(K.mu);
        for (int i = 0; i < count; i++) {
            auto cpu = std::make_unique<Cpu>();
            cpu->index = i;
            InitializeListHead(&cpu->queue);
            cpu->thread = NewThread("DPC " + std::to_string(i));
            cpu->thread->internal = true;
            cpu->thread->cpu = i;
            cpu->thread->priority = HIGH_PRIORITY;
            started.push_back(cpu.get());
            K.cpus.push_back(std::move(cpu));
        }
    }
    for (Cpu* cpu : started) {
        cpu->thread->fn = [cpu] { CpuMain(cpu); };
        LaunchThread(cpu->thread);
    }
}

void StopCpus(std::unique_lock<std::mutex>&)
{
    for (auto& cpu : K.cpus) {
        cpu->stop = true;
        Wake(cpu->thread, STATUS_SUCCESS);
    }
}

}  // namespace kwsim::detail

using namespace kwsim::detail;

// A null pointer, or memory without the header check and a timer type, is Fatal. A call above
// DISPATCH_LEVEL is only reported.
KWSIM_NO_ASAN static void CheckTimer(PKTIMER Timer, const char* routine)
{
    if (!Timer || Timer->Header.Size != kHeaderCheck ||
        (Timer->Header.Type != KW_OBJ_TIMER_NOTIFICATION && Timer->Header.Type != KW_OBJ_TIMER_SYNCHRONIZATION)) {
        char buf[128];
        snprintf(buf, sizeof buf, "%s on %p, which is not an initialised timer", routine, (void*)Timer);
        Fatal(buf + FreedPoolNote(Timer));
    }
    if (Current()->irql > DISPATCH_LEVEL) Verify(std::string(routine) + " called above DISPATCH_LEVEL");
}

extern "C" {

void KeInitializeTimer(PKTIMER Timer) { InitTimerHeader(Timer, NotificationTimer); }
void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) { InitTimerHeader(Timer, Type); }

// Returns whether the timer was already set. Setting clears the signal state. A negative period is
// reported and treated as 0. A due time already past is queued at the current time, so the timer
// expires at once rather than in the past.
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    SwitchPoint("KeSetTimer");
    CheckTimer(Timer, "KeSetTimerEx");
    if (Period < 0) Verify("KeSetTimerEx with a negative period");
    std::lock_guard<std::mutex> lk(K.mu);
    bool wasSet = DequeueTimer(Timer);
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period < 0 ? 0 : Period;
    int64_t due = ToAbsoluteDue(DueTime);
    int64_t now = CurrentTime();
    QueueTimer(Timer, due < now ? now : due);
    return wasSet;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

// Cancelling does not touch SignalState, so a timer that has already expired stays signalled.
BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    SwitchPoint("KeCancelTimer");
    CheckTimer(Timer, "KeCancelTimer");
    std::lock_guard<std::mutex> lk(K.mu);
    return DequeueTimer(Timer);
}

BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    SwitchPoint("KeReadStateTimer");
    CheckTimer(Timer, "KeReadStateTimer");
    std::lock_guard<std::mutex> lk(K.mu);
    return Timer->Header.SignalState != 0;
}

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    Dpc->Type = kDpcType;
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
}

KWSIM_NO_ASAN static void CheckDpc(PRKDPC Dpc, const char* routine)
{
    if (!Dpc || Dpc->Type != kDpcType) {
        char buf[128];
        snprintf(buf, sizeof buf, "%s on %p, which is not an initialised DPC", routine, (void*)Dpc);
        Fatal(buf + FreedPoolNote(Dpc));
    }
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    SwitchPoint("KeInsertQueueDpc");
    CheckDpc(Dpc, "KeInsertQueueDpc");
    std::lock_guard<std::mutex> lk(K.mu);
    return InsertDpcLocked(Dpc, SystemArgument1, SystemArgument2);
}

// Returns FALSE when the DPC is not queued, for example because its routine has already been taken
// off the queue to run.
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    SwitchPoint("KeRemoveQueueDpc");
    CheckDpc(Dpc, "KeRemoveQueueDpc");
    std::lock_guard<std::mutex> lk(K.mu);
    if (!Dpc->DpcData) return FALSE;
    RemoveEntryList(&Dpc->DpcListEntry);
    Dpc->DpcData = nullptr;
    Disarm(Dpc);
    return TRUE;
}

void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = (UCHAR)Importance; }
// The CHAR goes through UCHAR, so -1 becomes 255. InsertDpcLocked sends any number past the last
// processor to processor 0.
void KeSetTargetProcessorDpc(PRKDPC Dpc, CHAR Number) { Dpc->Number = (USHORT)(UCHAR)Number; }

// The loop tests again after every wake, because another DPC may have been queued in the meantime.
void KeFlushQueuedDpcs(void)
{
    SwitchPoint("KeFlushQueuedDpcs");
    SimThread* self = Current();
    if (self->irql != PASSIVE_LEVEL) Verify("KeFlushQueuedDpcs called above PASSIVE_LEVEL");
    std::unique_lock<std::mutex> lk(K.mu);
    while (!AllCpusIdle()) {
        K.flushWaiters.push_back(self);
        Block(lk, self, WaitKind::DpcFlush);
    }
}

// DPC threads carry their processor index in cpu. Any other thread reports whatever its cpu field
// holds.
ULONG KeGetCurrentProcessorNumber(void) { return (ULONG)Current()->cpu; }

}  // extern "C"
