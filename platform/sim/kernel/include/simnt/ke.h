// Kernel core: IRQL, spin locks, dispatcher objects, waits, timers, DPCs, time, threads,
// interlocked operations. The structure layouts are ours (drivers treat them as opaque);
// the names, values and calling rules are those of the Windows kernel.
#pragma once
#include "simnt/ntdef.h"

// Interrupt request levels in rising order, all small enough for the UCHAR KIRQL. Some levels
// share a value: LOW_LEVEL and PASSIVE_LEVEL are both 0, IPI_LEVEL and POWER_LEVEL are both 14,
// and PROFILE_LEVEL and HIGH_LEVEL are both 15.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define CMCI_LEVEL 5
#define CLOCK_LEVEL 13
#define IPI_LEVEL 14
#define POWER_LEVEL 14
#define PROFILE_LEVEL 15
#define HIGH_LEVEL 15

// Thread priorities run from 0 to 31, and the real-time range starts at 16. MAXIMUM_PRIORITY is
// one past the highest usable value.
#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define MAXIMUM_PRIORITY 32

// Under the Windows rule, a wait on up to THREAD_WAIT_OBJECTS objects may pass a null
// WaitBlockArray. A larger wait must supply its own array, and no wait may take more than
// MAXIMUM_WAIT_OBJECTS objects.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

// These are priority boosts that callers pass as the Increment of KeSetEvent, KeReleaseSemaphore
// and similar routines.
#define IO_NO_INCREMENT 0
#define IO_SERIAL_INCREMENT 2
#define EVENT_INCREMENT 1
#define SEMAPHORE_INCREMENT 1
#define MUTANT_INCREMENT 1

// A spin lock is one pointer-sized word. A KAFFINITY is a processor bit mask of the same width.
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;
typedef ULONG_PTR KAFFINITY;

struct _KTHREAD;
struct _ETHREAD;
struct _KPROCESS;
struct _EPROCESS;
typedef struct _KTHREAD *PKTHREAD, *PRKTHREAD;
typedef struct _ETHREAD *PETHREAD;
typedef struct _KPROCESS *PKPROCESS, *PRKPROCESS;
typedef struct _EPROCESS *PEPROCESS;

// A notification event or timer stays signaled until it is reset. A synchronization one is reset
// by the wait it satisfies.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
typedef enum _WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue } WAIT_TYPE;

typedef enum _KWAIT_REASON {
    Executive,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
    WrFreePage,
    WrPageIn,
    WrPoolAllocation,
    WrDelayExecution,
    WrSuspended,
    WrUserRequest,
    WrEventPair,
    WrQueue,
    WrLpcReceive,
    WrLpcReply,
    WrVirtualMemory,
    WrPageOut,
    WrRendezvous,
    // The named reasons stop at WrRendezvous (20), but MaximumWaitReason is set apart at 37, so
    // the values in between have no name here.
    MaximumWaitReason = 37
} KWAIT_REASON;

// Object types as the dispatcher header records them.
#define KW_OBJ_EVENT_NOTIFICATION 0
// The event and timer codes are their base code plus the EVENT_TYPE or TIMER_TYPE value. For
// example, SynchronizationTimer (1) gives 8 + 1 = 9. Codes 4 and 7 are unused.
#define KW_OBJ_EVENT_SYNCHRONIZATION 1
#define KW_OBJ_MUTANT 2
#define KW_OBJ_PROCESS 3
#define KW_OBJ_SEMAPHORE 5
#define KW_OBJ_THREAD 6
#define KW_OBJ_TIMER_NOTIFICATION 8
#define KW_OBJ_TIMER_SYNCHRONIZATION 9

// KEVENT, KSEMAPHORE, KMUTANT and KTIMER each begin with this header. A waitable object passed as
// a PVOID can therefore be read through it.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;       // the simulated kernel keeps a check value here
    UCHAR Inserted;   // timers: queued on the timeline
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

// Callers supply these as the storage for KeWaitForMultipleObjects' WaitBlockArray. WaitListEntry
// has the same list type as the header's WaitListHead.
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    struct _KTHREAD* Thread;
    PVOID Object;
    USHORT WaitKey;
    UCHAR WaitType;
    UCHAR Linked;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    // Limit is the highest count the semaphore may reach. A release that would pass it fails under
    // the Windows rules.
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

// One layout serves both names, so KeInitializeMutex, KeReleaseMutex and KeWaitForMutexObject all
// take a KMUTANT.
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    struct _KTHREAD* OwnerThread;
    BOOLEAN Abandoned;
} KMUTANT, *PKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

struct _KDPC;
// The routine is declared both as a pointer type and as a function type, so a driver can declare
// its routine with KDEFERRED_ROUTINE and store it as a PKDEFERRED_ROUTINE.
typedef void (*PKDEFERRED_ROUTINE)(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                   PVOID SystemArgument2);
typedef void KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance, MediumHighImportance } KDPC_IMPORTANCE;

// DpcListEntry links the DPC into a simulated processor's queue. Shutdown walks that queue with
// CONTAINING_RECORD to report DPCs still waiting. SystemArgument1 and SystemArgument2 hold the
// values that KeInsertQueueDpc was given.
typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;   // non-null while queued
} KDPC, *PKDPC, *PRKDPC;

// A Period of zero means the timer fires once. Shutdown lists a nonzero Period as periodic, and
// names Dpc's routine for a timer still set.
typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;   // absolute interrupt time, 100 ns
    ULONGLONG Sequence;       // orders timers that fall due together
    struct _KDPC* Dpc;
    LONG Period;              // ms
} KTIMER, *PKTIMER, *PRKTIMER;

#ifdef __cplusplus
extern "C" {
#endif

// IRQL
KIRQL KeGetCurrentIrql(void);
// KfRaiseIrql returns the IRQL that was current before the raise. Pass that value back to
// KeLowerIrql to undo the raise.
KIRQL KfRaiseIrql(KIRQL NewIrql);
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel(void);
// The macro evaluates b once and stores the old IRQL through it.
#define KeRaiseIrql(a, b) (*(b) = KfRaiseIrql(a))

// Spin locks
void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// The RaiseToDpc and Release pair carries the old IRQL between them. The AtDpcLevel and
// FromDpcLevel pair leaves IRQL alone, because its caller is already at DISPATCH_LEVEL. A lock
// still held, or a raised IRQL, at shutdown is reported.
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock);
#define KeAcquireSpinLock(lock, oldIrql) (*(oldIrql) = KeAcquireSpinLockRaiseToDpc(lock))

// Events
void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// KeSetEvent, KeResetEvent and KePulseEvent return the event's previous signal state. KeClearEvent
// does the same reset without returning anything.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG KeResetEvent(PRKEVENT Event);
void KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);
LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);

// Mutexes
void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// KeReleaseMutex returns the previous state.
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG KeReadStateMutex(PRKMUTEX Mutex);

// Semaphores
void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Adjustment is added to the count, and the previous count is returned.
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// Waits
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
// Timeout and Interval are in 100 ns units. A negative value is relative and a positive one is
// absolute, so -10000 means one millisecond from now.
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                  KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                  BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

// Timers and DPCs
void KeInitializeTimer(PKTIMER Timer);
void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// KeSetTimer and KeSetTimerEx return TRUE when the timer was already set, in which case the new
// due time replaces the old one. Period is given in milliseconds.
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);
void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// KeInsertQueueDpc returns FALSE for a DPC that is already queued, which is the case while DpcData
// is non-null.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
void KeSetTargetProcessorDpc(PRKDPC Dpc, CHAR Number);
void KeFlushQueuedDpcs(void);

// Time
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// The tick count is interrupt time divided by 156250, so a tick is 15.625 ms. For example, 1 s =
// 10,000,000 units gives tick 64. The performance counter reports a frequency of 10 MHz and reads
// that same interrupt time. ExSetTimerResolution clamps its request to the range 5000 to 156250,
// so a request of 1000 becomes 5000.
void KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG KeQueryTimeIncrement(void);
ULONGLONG KeQueryInterruptTime(void);
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);
void KeStallExecutionProcessor(ULONG MicroSeconds);

// Threads
PKTHREAD KeGetCurrentThread(void);
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);
LONG KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment);
ULONG KeGetCurrentProcessorNumber(void);
// Boot sets this from its options, and any value below 1 becomes 1.
extern volatile CHAR KeNumberProcessors;

// Bug checks end the simulated machine with the given code.
DECLSPEC_NORETURN void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4);
// Both bug-check routines are declared noreturn, so callers need no code after them.
DECLSPEC_NORETURN void KeBugCheck(ULONG BugCheckCode);

#ifdef __cplusplus
}
#endif

// Interlocked operations (full barriers, as on Windows). Each is a point where the
// simulated PC's schedule may switch to another thread, as another processor may get
// between two of them on a real machine.
#ifdef __cplusplus
extern "C" {
#endif
// The string names the operation, so the scheduler can tell which switch point it reached.
void KwSimSwitchPoint(const char* what);
#ifdef __cplusplus
}
#endif
// The Increment, Decrement and Add variants return the new value, while Exchange and ExchangeAdd
// return the old one. For example, with *p at 5, ExchangeAdd(p, 3) returns 5 and InterlockedAdd(p,
// 3) returns 8.
inline LONG InterlockedIncrement(LONG volatile* p) { KwSimSwitchPoint("InterlockedIncrement"); return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { KwSimSwitchPoint("InterlockedDecrement"); return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { KwSimSwitchPoint("InterlockedExchange"); return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { KwSimSwitchPoint("InterlockedExchangeAdd"); return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAdd(LONG volatile* p, LONG v) { KwSimSwitchPoint("InterlockedAdd"); return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
// Or, And and Xor return the value the word held before the operation.
inline LONG InterlockedOr(LONG volatile* p, LONG v) { KwSimSwitchPoint("InterlockedOr"); return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* p, LONG v) { KwSimSwitchPoint("InterlockedAnd"); return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedXor(LONG volatile* p, LONG v) { KwSimSwitchPoint("InterlockedXor"); return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST); }
// The builtin overwrites comparand with the current value when the comparison fails and leaves it
// untouched when it succeeds, so the return value is always the prior value. A caller succeeded
// only if that value equals its comparand.
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand)
{
    KwSimSwitchPoint("InterlockedCompareExchange");
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* p) { KwSimSwitchPoint("InterlockedIncrement64"); return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* p) { KwSimSwitchPoint("InterlockedDecrement64"); return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedExchange64(LONGLONG volatile* p, LONGLONG v) { KwSimSwitchPoint("InterlockedExchange64"); return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* p, LONGLONG v) { KwSimSwitchPoint("InterlockedExchangeAdd64"); return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* p, LONGLONG exchange, LONGLONG comparand)
{
    KwSimSwitchPoint("InterlockedCompareExchange64");
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { KwSimSwitchPoint("InterlockedExchangePointer"); return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand)
{
    KwSimSwitchPoint("InterlockedCompareExchangePointer");
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// The return value is the bit's prior state. The bit index must be 0 to 31, and bit 31 sets the
// LONG's sign bit.
inline BOOLEAN InterlockedBitTestAndSet(LONG volatile* p, LONG bit)
{
    KwSimSwitchPoint("InterlockedBitTestAndSet");
    return (BOOLEAN)((__atomic_fetch_or(p, (LONG)(1UL << bit), __ATOMIC_SEQ_CST) >> bit) & 1);
}
inline BOOLEAN InterlockedBitTestAndReset(LONG volatile* p, LONG bit)
{
    KwSimSwitchPoint("InterlockedBitTestAndReset");
    return (BOOLEAN)((__atomic_fetch_and(p, (LONG)~(1UL << bit), __ATOMIC_SEQ_CST) >> bit) & 1);
}
// KeMemoryBarrier is a full sequentially consistent fence that is also a switch point.
inline void KeMemoryBarrier(void) { KwSimSwitchPoint("KeMemoryBarrier"); __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#define MemoryBarrier KeMemoryBarrier
// __builtin_ia32_pause is an x86 builtin, so YieldProcessor builds only for x86 targets.
#define YieldProcessor() (KwSimSwitchPoint("YieldProcessor"), __builtin_ia32_pause())
