// Dispatcher objects (events, mutexes, semaphores, timers and threads as waitable
// objects) and the waits on them.
#include <algorithm>
#include <cstdio>

#include "kernel_internal.h"

namespace kwsim::detail {

// Records the object's address with a description in K.armed. WaitFor arms each object it queues a
// wait block on and disarms it once the wait ends, so each Arm is paired with one Disarm.
void Arm(const void* p, const char* what) { K.armed.emplace(reinterpret_cast<uintptr_t>(p), what); }

void Disarm(const void* p)
{
    // Erases only the single entry that find returns. An address that was never armed is ignored.
    auto it = K.armed.find(reinterpret_cast<uintptr_t>(p));
    if (it != K.armed.end()) K.armed.erase(it);
}

static const char* TypeName(UCHAR type)
{
    switch (type) {
    case KW_OBJ_EVENT_NOTIFICATION: return "notification event";
    case KW_OBJ_EVENT_SYNCHRONIZATION: return "synchronization event";
    case KW_OBJ_MUTANT: return "mutex";
    case KW_OBJ_SEMAPHORE: return "semaphore";
    case KW_OBJ_THREAD: return "thread";
    case KW_OBJ_TIMER_NOTIFICATION: return "notification timer";
    case KW_OBJ_TIMER_SYNCHRONIZATION: return "synchronization timer";
    }
    // Type codes not listed here fall back to a generic name, so Describe still produces a message
    // for a header with an unknown Type.
    return "object";
}

// Builds "type@address" and then a state suffix: the owner's name or "free" for a mutex, the count
// and limit for a semaphore, the name for a thread, and signalled or not for everything else. For
// example, a semaphore with SignalState 2 and Limit 5 gives "semaphore@0x… (count 2 of 5)". The
// result feeds Verify messages.
std::string Describe(const void* object)
{
    const DISPATCHER_HEADER* h = static_cast<const DISPATCHER_HEADER*>(object);
    char buf[160];
    snprintf(buf, sizeof buf, "%s@%p", TypeName(h->Type), object);
    std::string s = buf;
    switch (h->Type) {
    case KW_OBJ_MUTANT: {
        const KMUTEX* m = static_cast<const KMUTEX*>(object);
        s += m->OwnerThread ? " (owned by '" + m->OwnerThread->Sim->name + "')" : " (free)";
        break;
    }
    case KW_OBJ_SEMAPHORE:
        // buf is reused here because its first contents were already copied into s.
        snprintf(buf, sizeof buf, " (count %d of %d)", (int)h->SignalState, (int)static_cast<const KSEMAPHORE*>(object)->Limit);
        s += buf;
        break;
    case KW_OBJ_THREAD:
        s += " ('" + static_cast<const _KTHREAD*>(object)->Sim->name + "')";
        break;
    default:
        s += h->SignalState ? " (signalled)" : " (not signalled)";
    }
    return s;
}

// The caller passes any pointer it was given. It counts as a dispatcher object only if Size holds
// kHeaderCheck, which InitHeader writes, and Type is one of the seven known codes.
KWSIM_NO_ASAN static bool IsDispatcherObject(const void* object)
{
    const DISPATCHER_HEADER* h = static_cast<const DISPATCHER_HEADER*>(object);
    if (h->Size != kHeaderCheck) return false;
    switch (h->Type) {
    case KW_OBJ_EVENT_NOTIFICATION:
    case KW_OBJ_EVENT_SYNCHRONIZATION:
    case KW_OBJ_MUTANT:
    case KW_OBJ_SEMAPHORE:
    case KW_OBJ_THREAD:
    case KW_OBJ_TIMER_NOTIFICATION:
    case KW_OBJ_TIMER_SYNCHRONIZATION:
        return true;
    }
    return false;
}

// A mutex is available to t when it is free (SignalState above 0) or already owned by t, which
// allows recursive acquisition. Any other object needs a positive SignalState.
static bool SignalledFor(DISPATCHER_HEADER* h, SimThread* t)
{
    if (h->Type == KW_OBJ_MUTANT) {
        KMUTEX* m = reinterpret_cast<KMUTEX*>(h);
        return h->SignalState > 0 || (m->OwnerThread && m->OwnerThread->Sim == t);
    }
    return h->SignalState > 0;
}

// Take what a satisfied wait takes: a synchronization object's signal, one count of a
// semaphore, ownership (or one more level of recursion) of a mutex. True when the wait
// took over a mutex whose owner ended without releasing it.
static bool Consume(DISPATCHER_HEADER* h, SimThread* t)
{
    bool abandoned = false;
    switch (h->Type) {
    case KW_OBJ_EVENT_SYNCHRONIZATION:
    case KW_OBJ_TIMER_SYNCHRONIZATION:
        h->SignalState = 0;
        break;
    case KW_OBJ_SEMAPHORE:
        h->SignalState--;
        break;
    case KW_OBJ_MUTANT: {
        KMUTEX* m = reinterpret_cast<KMUTEX*>(h);
        // A SignalState of 1 means the mutex is free, so taking it records the owner, adds it to
        // the thread's owned list, and reports and clears the Abandoned flag. A recursive take
        // only decrements: a free mutex at 1 goes to 0 when taken, and to -1 when the owner waits
        // on it again.
        if (h->SignalState == 1) {
            m->OwnerThread = &t->object->Tcb;
            t->ownedMutexes.push_back(m);
            abandoned = m->Abandoned;
            m->Abandoned = FALSE;
        }
        h->SignalState--;
        break;
    }
    // Notification events, notification timers and threads consume nothing here, so they stay
    // signalled for every later waiter.
    default:
        break;
    }
    return abandoned;
}

// Frees every mutex the thread still owns. Recursion depth is discarded, because the state is
// forced to 1. The mutex is flagged Abandoned so that the next acquirer's Consume reports it, and
// it is offered to waiters at once. If a waiter takes it, Consume pushes it onto that waiter's
// list, not this one's.
void AbandonMutexes(SimThread* t)
{
    for (KMUTEX* m : t->ownedMutexes) {
        m->OwnerThread = nullptr;
        m->Header.SignalState = 1;
        m->Abandoned = TRUE;
        SignalObject(&m->Header);
    }
    t->ownedMutexes.clear();
}

// Each object is checked with SignalledFor for the waiting thread, so a mutex that thread already
// owns counts as signalled.
static bool AllSignalled(SimThread* t)
{
    for (ULONG i = 0; i < t->blockCount; i++)
        if (!SignalledFor(static_cast<DISPATCHER_HEADER*>(t->blocks[i].Object), t)) return false;
    return true;
}

// Walks the waiters in the order they queued, because WaitFor appends at the tail. The walk stops
// as soon as the object has no signal left. A synchronization event therefore satisfies one
// WaitAny waiter, a semaphore count of N satisfies up to N, and a notification event keeps state 1
// and wakes all of them.
void SignalObject(DISPATCHER_HEADER* h)
{
    PLIST_ENTRY e = h->WaitListHead.Flink;
    while (e != &h->WaitListHead && h->SignalState > 0) {
        KWAIT_BLOCK* b = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
        // The cursor is advanced before the waiter is woken, so the walk no longer depends on b.
        e = e->Flink;
        SimThread* t = b->Thread->Sim;
        // A woken thread's blocks stay linked until it runs again and unlinks them. Skipping it
        // keeps a wait from being satisfied twice.
        if (t->woken) continue;
        if (t->waitType == WaitAny) {
            if (!SignalledFor(h, t)) continue;
            bool abandoned = Consume(h, t);
            // The status is STATUS_WAIT_0 plus the object's index in the waiter's array. For
            // example, the third object gives STATUS_WAIT_0 + 2.
            Wake(t, (abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + b->WaitKey);
        } else if (AllSignalled(t)) {
            bool abandoned = false;
            for (ULONG i = 0; i < t->blockCount; i++)
                abandoned |= Consume(static_cast<DISPATCHER_HEADER*>(t->blocks[i].Object), t);
            Wake(t, abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0);
        }
    }
}

static void CheckObject(const void* object, const char* routine)
{
    // A null pointer or a non-dispatcher pointer is fatal. The message appends FreedPoolNote's
    // text for that address.
    if (!object || !IsDispatcherObject(object)) {
        char buf[128];
        snprintf(buf, sizeof buf, "%s on %p, which is not an initialised dispatcher object", routine, object);
        Fatal(buf + FreedPoolNote(object));
    }
}

static void CheckAtMostDispatch(const char* routine)
{
    SimThread* self = Current();
    // Only above DISPATCH_LEVEL is this reported, through Verify.
    if (self->irql > DISPATCH_LEVEL) Verify(std::string(routine) + " called at IRQL " + std::to_string(self->irql));
}

static NTSTATUS WaitFor(ULONG count, PVOID objects[], WAIT_TYPE type, PLARGE_INTEGER timeout,
                        PKWAIT_BLOCK waitBlocks, const char* routine)
{
    SimThread* self = Current();
    // A non-null time-out of zero is a poll. A null time-out waits without limit, and its due time
    // becomes INT64_MAX.
    bool poll = timeout && timeout->QuadPart == 0;
    if (!poll && self->irql >= DISPATCH_LEVEL)
        Verify(std::string(routine) + " waits at IRQL " + std::to_string(self->irql) +
               " (only a zero time-out is allowed at DISPATCH_LEVEL)");
    // Zero objects, or more than MAXIMUM_WAIT_OBJECTS, returns STATUS_INVALID_PARAMETER before
    // anything is checked or queued.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
        Verify(std::string(routine) + " with " + std::to_string(count) + " objects");
        return STATUS_INVALID_PARAMETER;
    }
    if (count > THREAD_WAIT_OBJECTS && !waitBlocks)
        Verify(std::string(routine) + " on more than THREAD_WAIT_OBJECTS objects without a wait block array");
    // Every object is validated before K.mu is taken and before any block is queued.
    for (ULONG i = 0; i < count; i++) CheckObject(objects[i], routine);
    SwitchPoint(routine);

    std::unique_lock<std::mutex> lk(K.mu);
    auto hdr = [&](ULONG i) { return static_cast<DISPATCHER_HEADER*>(objects[i]); };
    // Objects are tried in array order and the lowest signalled index wins. If objects 1 and 2 are
    // both signalled, only object 1 is consumed and the result is STATUS_WAIT_0 + 1.
    if (type == WaitAny) {
        for (ULONG i = 0; i < count; i++) {
            if (SignalledFor(hdr(i), self))
                return (Consume(hdr(i), self) ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + (NTSTATUS)i;
        }
    } else {
        bool all = true;
        // The scan stops at the first unavailable object. Nothing is consumed unless all objects
        // are available, so a WaitAll never takes part of its set.
        for (ULONG i = 0; i < count && all; i++) all = SignalledFor(hdr(i), self);
        if (all) {
            bool abandoned = false;
            for (ULONG i = 0; i < count; i++) abandoned |= Consume(hdr(i), self);
            return abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0;
        }
    }
    // A poll that could not be satisfied returns STATUS_TIMEOUT without queueing anything.
    if (poll) return STATUS_TIMEOUT;
    int64_t due = timeout ? ToAbsoluteDue(*timeout) : INT64_MAX;
    // A time-out whose due time has already passed also ends the wait here, without blocking.
    if (timeout && due <= CurrentTime()) return STATUS_TIMEOUT;

    // Block storage comes from the caller's array if given, else from the thread's ownBlocks for
    // up to THREAD_WAIT_OBJECTS objects, else from this local vector. The vector outlives the
    // blocks, which are unlinked before return.
    std::vector<KWAIT_BLOCK> spill;
    KWAIT_BLOCK* blocks = waitBlocks;
    if (!blocks) {
        if (count <= THREAD_WAIT_OBJECTS) {
            blocks = self->ownBlocks;
        } else {
            spill.resize(count);
            blocks = spill.data();
        }
    }
    // WaitKey stores the object's index, which SignalObject adds to the wake status. Each block is
    // appended to the tail of its object's wait list.
    for (ULONG i = 0; i < count; i++) {
        KWAIT_BLOCK& b = blocks[i];
        b.Thread = &self->object->Tcb;
        b.Object = objects[i];
        b.WaitKey = (USHORT)i;
        b.WaitType = (UCHAR)type;
        InsertTailList(&hdr(i)->WaitListHead, &b.WaitListEntry);
        Arm(objects[i], "object with a waiting thread");
    }
    // SignalObject and AllSignalled read these thread fields to decide how to satisfy this waiter.
    self->blocks = blocks;
    self->blockCount = count;
    self->waitType = type;
    self->waitCall = routine;
    self->hasTimeout = false;
    if (timeout) {
        TimelineEntry e;
        e.kind = EntryKind::WaitTimeout;
        e.thread = self;
        // timeoutKey is kept so the timeline entry can be erased when a signal ends the wait
        // first.
        self->timeoutKey = AddTimeline(due, std::move(e));
        self->hasTimeout = true;
    }
    Block(lk, self, WaitKind::Dispatcher);
    // The blocks are unlinked from every object whether the wait ended by signal or by time-out,
    // so no wait list keeps pointing into the block storage afterwards.
    for (ULONG i = 0; i < count; i++) {
        RemoveEntryList(&blocks[i].WaitListEntry);
        Disarm(objects[i]);
    }
    // The timeline entry is erased only if hasTimeout is still set.
    if (self->hasTimeout) K.timeline.erase(self->timeoutKey);
    self->hasTimeout = false;
    self->blocks = nullptr;
    self->blockCount = 0;
    // This is the status that Wake was given, or the status the time-out set.
    return self->waitStatus;
}

// A wait with no objects: the thread sleeps until `due`.
static void Sleep(SimThread* self, int64_t due, const char* routine)
{
    SwitchPoint(routine);
    std::unique_lock<std::mutex> lk(K.mu);
    // A due time that has already passed returns at once, without blocking.
    if (due <= CurrentTime()) return;
    TimelineEntry e;
    e.kind = EntryKind::WaitTimeout;
    e.thread = self;
    self->timeoutKey = AddTimeline(due, std::move(e));
    self->hasTimeout = true;
    // The sleeper has no wait blocks, so no object can wake it; only its time-out entry ends the
    // sleep.
    self->blockCount = 0;
    self->waitCall = routine;
    Block(lk, self, WaitKind::Dispatcher);
    if (self->hasTimeout) K.timeline.erase(self->timeoutKey);
    self->hasTimeout = false;
}

// dt is relative to the current virtual time.
void SleepFor(int64_t dt, const char* routine) { Sleep(Current(), CurrentTime() + dt, routine); }

static void InitHeader(DISPATCHER_HEADER* h, UCHAR type, LONG state)
{
    h->Type = type;
    h->Absolute = 0;
    // IsDispatcherObject requires this value, so CheckObject rejects any object that never went
    // through InitHeader.
    h->Size = kHeaderCheck;
    h->Inserted = 0;
    h->SignalState = state;
    InitializeListHead(&h->WaitListHead);
}

void InitTimerHeader(KTIMER* timer, TIMER_TYPE type)
{
    // A timer starts unsignalled, with no due time, DPC or period.
    InitHeader(&timer->Header, type == NotificationTimer ? KW_OBJ_TIMER_NOTIFICATION : KW_OBJ_TIMER_SYNCHRONIZATION, 0);
    timer->DueTime.QuadPart = 0;
    timer->Sequence = 0;
    timer->Dpc = nullptr;
    timer->Period = 0;
}

// The caller must already hold K.mu; KeSetEvent takes it before calling here. The previous state
// is returned. A synchronization event's state drops back to 0 if a waiter consumes it, while a
// notification event stays at 1.
LONG SetEventLocked(PRKEVENT Event)
{
    LONG prev = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    SignalObject(&Event->Header);
    return prev;
}

}  // namespace kwsim::detail

using namespace kwsim::detail;

extern "C" {

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    // The initial state is 1 when State is nonzero and 0 otherwise.
    InitHeader(&Event->Header, Type == NotificationEvent ? KW_OBJ_EVENT_NOTIFICATION : KW_OBJ_EVENT_SYNCHRONIZATION,
               State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN)
{
    SwitchPoint("KeSetEvent");
    CheckAtMostDispatch("KeSetEvent");
    CheckObject(Event, "KeSetEvent");
    std::lock_guard<std::mutex> lk(K.mu);
    return SetEventLocked(Event);
}

LONG KePulseEvent(PRKEVENT Event, KPRIORITY, BOOLEAN)
{
    SwitchPoint("KePulseEvent");
    CheckAtMostDispatch("KePulseEvent");
    CheckObject(Event, "KePulseEvent");
    std::lock_guard<std::mutex> lk(K.mu);
    // Waiters that are already queued are released by the set, and then the state is forced to 0
    // whatever remained. A thread that waits later still blocks.
    LONG prev = SetEventLocked(Event);
    Event->Header.SignalState = 0;
    return prev;
}

LONG KeResetEvent(PRKEVENT Event)
{
    SwitchPoint("KeResetEvent");
    CheckAtMostDispatch("KeResetEvent");
    CheckObject(Event, "KeResetEvent");
    std::lock_guard<std::mutex> lk(K.mu);
    LONG prev = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return prev;
}

// Unlike KeResetEvent, this has no IRQL check and returns nothing.
void KeClearEvent(PRKEVENT Event)
{
    SwitchPoint("KeClearEvent");
    CheckObject(Event, "KeClearEvent");
    std::lock_guard<std::mutex> lk(K.mu);
    Event->Header.SignalState = 0;
}

LONG KeReadStateEvent(PRKEVENT Event)
{
    SwitchPoint("KeReadStateEvent");
    CheckObject(Event, "KeReadStateEvent");
    std::lock_guard<std::mutex> lk(K.mu);
    return Event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX Mutex, ULONG)
{
    // A mutex starts free with state 1. The level argument is ignored.
    InitHeader(&Mutex->Header, KW_OBJ_MUTANT, 1);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN)
{
    SwitchPoint("KeReleaseMutex");
    CheckAtMostDispatch("KeReleaseMutex");
    CheckObject(Mutex, "KeReleaseMutex");
    SimThread* self = Current();
    std::lock_guard<std::mutex> lk(K.mu);
    LONG prev = Mutex->Header.SignalState;
    // A release by a thread that does not own the mutex is reported and leaves the state
    // unchanged.
    if (!Mutex->OwnerThread || Mutex->OwnerThread->Sim != self) {
        Verify("KeReleaseMutex on " + Describe(Mutex) + " by thread '" + self->name + "', which does not own it");
        return prev;
    }
    Mutex->Header.SignalState++;
    // Only the outermost release frees the mutex. Taken twice, the state is -1; the first release
    // makes it 0 and it stays owned, and the second makes it 1, clears the owner and offers it to
    // waiters.
    if (Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = nullptr;
        auto& owned = self->ownedMutexes;
        owned.erase(std::find(owned.begin(), owned.end(), Mutex));
        SignalObject(&Mutex->Header);
    }
    return prev;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    SwitchPoint("KeReadStateMutex");
    std::lock_guard<std::mutex> lk(K.mu);
    return Mutex->Header.SignalState;
}

void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    // Count and Limit are stored without checks.
    InitHeader(&Semaphore->Header, KW_OBJ_SEMAPHORE, Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN)
{
    SwitchPoint("KeReleaseSemaphore");
    CheckAtMostDispatch("KeReleaseSemaphore");
    CheckObject(Semaphore, "KeReleaseSemaphore");
    std::lock_guard<std::mutex> lk(K.mu);
    LONG prev = Semaphore->Header.SignalState;
    // Written as a subtraction so the sum prev + Adjustment is never formed. For example, with
    // Limit 5, prev 4 and Adjustment 2, the test is 4 > 3, so the release is rejected.
    if (Adjustment <= 0 || prev > Semaphore->Limit - Adjustment) {
        // Windows raises STATUS_SEMAPHORE_LIMIT_EXCEEDED here.
        Verify("KeReleaseSemaphore by " + std::to_string(Adjustment) + " exceeds the limit of " + Describe(Semaphore));
        return prev;
    }
    Semaphore->Header.SignalState += Adjustment;
    // Each satisfied WaitAny waiter consumes one count, so at most Adjustment of them wake here.
    SignalObject(&Semaphore->Header);
    return prev;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    SwitchPoint("KeReadStateSemaphore");
    std::lock_guard<std::mutex> lk(K.mu);
    return Semaphore->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout)
{
    // A single object is a one-element WaitAny, so success is STATUS_WAIT_0 and the blocks come
    // from the thread's own array.
    PVOID objects[1] = {Object};
    return WaitFor(1, objects, WaitAny, Timeout, nullptr, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray)
{
    return WaitFor(Count, Object, WaitType, Timeout, WaitBlockArray, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval)
{
    SimThread* self = Current();
    if (self->irql > APC_LEVEL)
        Verify("KeDelayExecutionThread called at IRQL " + std::to_string(self->irql));
    // The interval goes through the same due-time conversion as wait time-outs. The result is
    // STATUS_SUCCESS whenever the sleep returns.
    Sleep(self, ToAbsoluteDue(*Interval), "KeDelayExecutionThread");
    return STATUS_SUCCESS;
}

// A busy wait on a real processor; here the stalling thread simply lets virtual time
// pass, so a driver polling hardware with it sees the hardware move.
void KeStallExecutionProcessor(ULONG MicroSeconds)
{
    // The count is widened to int64_t before the multiply, so a large MicroSeconds cannot overflow
    // in 32-bit arithmetic.
    SleepFor((int64_t)MicroSeconds * kwsim::kUs, "KeStallExecutionProcessor");
}

}  // extern "C"
