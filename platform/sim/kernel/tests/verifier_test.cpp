// The verifier and the leak report: misuse that would crash Windows fails the test.
#include <gtest/gtest-spi.h>

#include "simkernel/app.h"
#include "simkernel/io.h"
#include "simtest.h"

namespace kwsim::test {
namespace {

class VerifierTest : public SimTest {};

TEST_F(VerifierTest, WaitAtDispatchLevelIsCaught)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT)
        << "polling is allowed at DISPATCH_LEVEL";
    ExpectReport(ReportKind::Verifier, "KeWaitForSingleObject waits at IRQL 2");
    LARGE_INTEGER t = Relative(kMs);
    KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
    KeLowerIrql(old);
    EXPECT_EQ(ExpectedReportsSeen(), 1);
}

TEST_F(VerifierTest, SpinLockMisuseIsCaught)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    struct Case {
        const char* expect;
        std::function<void()> misuse;
    };
    const Case cases[] = {
        {"released by thread 'test' while it is not held", [&] {
             KIRQL old = KeRaiseIrqlToDpcLevel();
             KeReleaseSpinLock(&lock, old);
         }},
        {"acquired again by thread 'test'", [&] {
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
             KIRQL again;
             KeAcquireSpinLock(&lock, &again);
             KeReleaseSpinLock(&lock, old);
         }},
        {"below DISPATCH_LEVEL", [&] {
             KeAcquireSpinLockAtDpcLevel(&lock);
             KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
         }},
        {"but it is held by 'holder'", [&] {
             KEVENT held, done;
             KeInitializeEvent(&held, NotificationEvent, FALSE);
             KeInitializeEvent(&done, NotificationEvent, FALSE);
             auto t = StartThread("holder", [&] {
                 KIRQL old;
                 KeAcquireSpinLock(&lock, &old);
                 KeSetEvent(&held, 0, FALSE);
                 while (!KeReadStateEvent(&done)) __builtin_ia32_pause();
                 KeReleaseSpinLock(&lock, old);
             });
             KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);
             KIRQL old = KeRaiseIrqlToDpcLevel();
             KeReleaseSpinLock(&lock, old);
             KeSetEvent(&done, 0, FALSE);
             Join(t);
         }},
        {"KeLowerIrql to 2 from the lower IRQL 0", [] { KeLowerIrql(DISPATCH_LEVEL); KeLowerIrql(PASSIVE_LEVEL); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        ExpectReport(ReportKind::Verifier, c.expect);
        c.misuse();
        EXPECT_EQ(ExpectedReportsSeen(), ++n) << c.expect;
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << c.expect;
    }
}

TEST_F(VerifierTest, PagedPoolAtDispatchLevelIsCaught)
{
    KIRQL old = KeRaiseIrqlToDpcLevel();
    ExpectReport(ReportKind::Verifier, "paged pool allocated at IRQL 2");
    void* p = ExAllocatePoolWithTag(PagedPool, 16, KW_TAG("Test"));
    KeLowerIrql(old);
    ExFreePool(p);
}

TEST_F(VerifierTest, DebugBreakIsReported)
{
    ExpectReport(ReportKind::DebugBreak, "DbgBreakPoint");
    DbgBreakPoint();
    EXPECT_EQ(ExpectedReportsSeen(), 1);
}

// Leaks fail the test: run the shutdown inside the failure catcher.
VerifierTest* gCurrent;

TEST_F(VerifierTest, LeakedPoolBlockFailsTheTest)
{
    gCurrent = this;
    ExAllocatePoolWithTag(NonPagedPool, 48, KW_TAG("Leak"));
    EXPECT_NONFATAL_FAILURE(gCurrent->ShutdownAndCheck(), "48 bytes, tag 'Leak'");
}

TEST_F(VerifierTest, LeaksAreListedOneByOne)
{
    static KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, Relative(kSec), nullptr);
    HANDLE h;
    static KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr,
                         [](PVOID) { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); }, nullptr);
    void* block = ExAllocatePoolWithTag(PagedPool, 5, KW_TAG("Left"));
    (void)block;
    for (const char* f : {"is still set (due at 1000.0000 ms)", "is still running", "handle", "tag 'Left'"})
        ExpectReport(ReportKind::Leak, f);
    ShutdownAndCheck();
}

TEST_F(VerifierTest, FreeingPoolThatHoldsASetTimerIsCaught)
{
    auto* t = static_cast<KTIMER*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER) + 8, KW_TAG("Tmr ")));
    KeInitializeTimer(t);
    KeSetTimer(t, Relative(kMs), nullptr);
    ExpectReport(ReportKind::Verifier, "freed while it holds a timer that is set");
    ExFreePool(t);
    EXPECT_EQ(ExpectedReportsSeen(), 1);
    KeCancelTimer(t);  // the kernel kept the block alive, so this is still safe
}

// What a run leaves running is reported at its end: a work item still blocked is pending
// work, and its wait is not satisfied for it (the code after the wait never runs); a
// thread left at raised IRQL, or holding a spin lock, would stop its processor.
TEST_F(VerifierTest, WorkAndRaisedIrqlLeftAtTheEndAreReported)
{
    PDRIVER_OBJECT driver = CreateDriverObject(u"\\Driver\\Stuck");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    static KEVENT never;
    static bool afterWait;
    afterWait = false;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID) {
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        afterWait = true;
    }, DelayedWorkQueue, nullptr);
    IoDeleteDevice(device);

    HANDLE h;
    PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr, [](PVOID) {
        KIRQL old;
        KeRaiseIrql(APC_LEVEL, &old);
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    }, nullptr);
    ZwClose(h);
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);

    ExpectReport(ReportKind::Verifier, "thread 'test' is left at IRQL 2, holding 1 spin lock(s), at the end of the run");
    ExpectReport(ReportKind::Verifier, "is left at IRQL 1 at the end of the run");
    ExpectReport(ReportKind::Leak, "pending work: 'system worker 0' waits in KeWaitForSingleObject on "
                                   "notification event@");
    ExpectReport(ReportKind::Leak, "is still running");  // the system thread
    ExpectReport(ReportKind::Leak, "reference(s) to the deleted device object");  // the pending item's
    ExpectReport(ReportKind::Leak, "tag 'IoWk'");
    ShutdownAndCheck();
    EXPECT_FALSE(afterWait) << "the pending work item's wait was ended as if it had been satisfied";
}

using VerifierDeathTest = VerifierTest;

// A periodic timer (a chip's latency timer, a driver's tick) keeps time moving when
// everything else stands: a lost completion or a deadlock must still end the run, with
// every thread's wait, once nothing has made progress for the hang bound.
TEST_F(VerifierDeathTest, NoProgressWhilePeriodicWorkRunsIsAHang)
{
    struct Case {
        const char* what;
        void (*scenario)();
        const char* report;
    };
    static const Case cases[] = {
        {"a lost completion under an open handle", [] {
             PDRIVER_OBJECT driver = CreateDriverObject(u"\\Driver\\Lossy");
             driver->MajorFunction[IRP_MJ_CREATE] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
                 irp->IoStatus.Status = STATUS_SUCCESS;
                 IoCompleteRequest(irp, IO_NO_INCREMENT);
                 return STATUS_SUCCESS;
             };
             driver->MajorFunction[IRP_MJ_READ] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
                 IoMarkIrpPending(irp);
                 return STATUS_PENDING;  // and the IRP is forgotten
             };
             PDEVICE_OBJECT device;
             IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
             static KTIMER latency;
             static KDPC tick;
             KeInitializeTimer(&latency);
             KeInitializeDpc(&tick, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
             KeSetTimerEx(&latency, Relative(16 * kMs), 16, &tick);
             AppFile port;
             port.Open(device);
             char byte;
             port.Read(&byte, 1);
         },
         "hang: no request, transfer or application call has made progress since 0.0000 ms, for more than 180 "
         "virtual seconds \\(the hang bound\\), while only periodic work kept time moving \\(at 180016.0000 "
         "ms\\): next due periodic timer with DPC routine(.|\n)*thread 'test' waiting at IRQL 0 in KeWaitForSingleObject on notification "
         "event@0x[0-9a-f]+ \\(not signalled\\), no time-out(.|\n)*KWSIM_SEED=[0-9]+ replays this run"},
        {"a deadlock while a periodic timer runs", [] {
             static KTIMER tickTimer;
             static KDPC tick;
             KeInitializeTimer(&tickTimer);
             KeInitializeDpc(&tick, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
             KeSetTimerEx(&tickTimer, Relative(kMs), 1, &tick);
             static KMUTEX a, b;
             KeInitializeMutex(&a, 0);
             KeInitializeMutex(&b, 0);
             static KEVENT bTaken;
             KeInitializeEvent(&bTaken, NotificationEvent, FALSE);
             KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
             StartThread("second", [] {
                 KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
                 KeSetEvent(&bTaken, 0, FALSE);
                 KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
             });
             KeWaitForSingleObject(&bTaken, Executive, KernelMode, FALSE, nullptr);
             KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
         },
         "hang: no request, transfer or application call has made progress since 0.0000 ms(.|\n)*"
         "thread 'test' waiting at IRQL 0 in KeWaitForSingleObject on mutex@0x[0-9a-f]+ \\(owned by 'second'\\)"
         "(.|\n)*thread 'second' waiting at IRQL 0 in KeWaitForSingleObject on mutex@0x[0-9a-f]+ \\(owned by "
         "'test'\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.scenario(), c.report);
    }
}

// A thread spinning on a plain flag never enters the kernel, so virtual time stands
// still and nothing else runs: the watchdog names the spinner, its start routine, its
// last kernel call and where it spins, with every thread's state.
class WatchdogDeathTest : public SimTest {
protected:
    BootOptions Options() override
    {
        BootOptions o;
        o.watchdogSeconds = 1;
        return o;
    }
};

volatile bool gReleased = false;

void SpinOnAPlainFlag(PVOID started)
{
    KeSetEvent(static_cast<PKEVENT>(started), 0, FALSE);
    while (!gReleased) {
    }
}

TEST_F(WatchdogDeathTest, AThreadSpinningOutsideTheKernelIsReported)
{
    auto scenario = [] {
        KEVENT started;
        KeInitializeEvent(&started, NotificationEvent, FALSE);
        HANDLE h;
        PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr, SpinOnAPlainFlag, &started);
        KeWaitForSingleObject(&started, Executive, KernelMode, FALSE, nullptr);
        PVOID thread;
        ObReferenceObjectByHandle(h, 0, *PsThreadType, KernelMode, &thread, nullptr);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    };
    EXPECT_DEATH(scenario(),
        "watchdog: thread 'system thread [^']*' has run for [0-9.]+ s of real time without entering the simulated "
        "kernel; virtual time stands still at 0.0000 ms. It spins outside the kernel \\(start routine [^,]*, last "
        "kernel call KeSetEvent\\); it runs at [^\n]*SpinOnAPlainFlag(.|\n)*thread 'test' (runnable|waiting)"
        "(.|\n)*KWSIM_SEED=[0-9]+ replays this run");
}

TEST_F(VerifierDeathTest, TwoThreadDeadlockIsReportedWithBothWaits)
{
    auto scenario = [] {
            static KMUTEX a, b;
            KeInitializeMutex(&a, 0);
            KeInitializeMutex(&b, 0);
            static KEVENT bTaken;
            KeInitializeEvent(&bTaken, NotificationEvent, FALSE);
            KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
            StartThread("second", [] {
                KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
                KeSetEvent(&bTaken, 0, FALSE);
                KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
            });
            KeWaitForSingleObject(&bTaken, Executive, KernelMode, FALSE, nullptr);
            KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
    };
    EXPECT_DEATH(scenario(),
        "deadlock: every sim thread is blocked and nothing is due(.|\n)*"
        "thread 'test' waiting at IRQL 0 in KeWaitForSingleObject on mutex@0x[0-9a-f]+ \\(owned by 'second'\\)(.|\n)*"
        "thread 'second' waiting at IRQL 0 in KeWaitForSingleObject on mutex@0x[0-9a-f]+ \\(owned by 'test'\\)");
}

TEST_F(VerifierDeathTest, SteppedClockThatNobodyAdvancesIsADeadlock)
{
    auto scenario = [] {
        SetClockMode(ClockMode::Stepped);
        LARGE_INTEGER d = Relative(5 * kMs);
        KeDelayExecutionThread(KernelMode, FALSE, &d);
    };
    EXPECT_DEATH(scenario(),
        "stepped clock is not advancing \\(next event at 5.0000 ms\\)(.|\n)*KeDelayExecutionThread \\(delay\\)");
}

}  // namespace
}  // namespace kwsim::test
