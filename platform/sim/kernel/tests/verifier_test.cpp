// The verifier and the leak report: misuse that would crash Windows fails the test.
#include <gtest/gtest-spi.h>

#include <algorithm>
#include <cstdio>

#include "simkernel/app.h"
#include "simkernel/io.h"
#include "simtest.h"

namespace kwsim::test {
namespace {

// Each test runs on a booted simulation from SimTest. Expected reports are announced with
// ExpectReport before the misuse; a report that was not announced fails the test.
class VerifierTest : public SimTest {};

TEST_F(VerifierTest, WaitAtDispatchLevelIsCaught)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero{};
    // A zero time-out is a poll and is not reported.
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT)
        << "polling is allowed at DISPATCH_LEVEL";
    // The report is announced before the wait that makes it. The return value of that 1 ms wait is
    // not checked.
    ExpectReport(ReportKind::Verifier, "KeWaitForSingleObject waits at IRQL 2");
    LARGE_INTEGER t = Relative(kMs);
    KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
    KeLowerIrql(old);
    // The count of 1 shows that the poll at DISPATCH_LEVEL raised nothing.
    EXPECT_EQ(ExpectedReportsSeen(), 1);
}

TEST_F(VerifierTest, SpinLockMisuseIsCaught)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Each case makes one misuse and must end at PASSIVE_LEVEL, so the next case starts clean.
    struct Case {
        const char* expect;
        std::function<void()> misuse;
    };
    const Case cases[] = {
        {"released by thread 'test' while it is not held", [&] {
             // This raises the IRQL without taking the lock, so the release finds it not held, and
             // lowering to old restores PASSIVE_LEVEL.
             KIRQL old = KeRaiseIrqlToDpcLevel();
             KeReleaseSpinLock(&lock, old);
         }},
        {"acquired again by thread 'test'", [&] {
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
             KIRQL again;
             // The second acquire by the same thread is the report. One release with the first
             // saved IRQL then frees the lock and lowers to PASSIVE_LEVEL.
             KeAcquireSpinLock(&lock, &again);
             KeReleaseSpinLock(&lock, old);
         }},
        {"below DISPATCH_LEVEL", [&] {
             KeAcquireSpinLockAtDpcLevel(&lock);
             // Releasing with PASSIVE_LEVEL as the saved IRQL keeps the thread at PASSIVE_LEVEL
             // after the release.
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
             // Waiting for held makes sure 'holder' owns the lock before the test releases it.
             KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);
             KIRQL old = KeRaiseIrqlToDpcLevel();
             KeReleaseSpinLock(&lock, old);
             KeSetEvent(&done, 0, FALSE);
             // The holder is joined, so its own release of the lock is finished before the next
             // case.
             Join(t);
         }},
        {"KeLowerIrql to 2 from the lower IRQL 0", [] { KeLowerIrql(DISPATCH_LEVEL); KeLowerIrql(PASSIVE_LEVEL); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        ExpectReport(ReportKind::Verifier, c.expect);
        c.misuse();
        // The running total must equal the number of cases so far, so each misuse yields exactly
        // one matching report.
        EXPECT_EQ(ExpectedReportsSeen(), ++n) << c.expect;
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << c.expect;
    }
}

TEST_F(VerifierTest, PagedPoolAtDispatchLevelIsCaught)
{
    KIRQL old = KeRaiseIrqlToDpcLevel();
    ExpectReport(ReportKind::Verifier, "paged pool allocated at IRQL 2");
    // The allocation still returns a block; it is freed after the IRQL is lowered.
    void* p = ExAllocatePoolWithTag(PagedPool, 16, KW_TAG("Test"));
    KeLowerIrql(old);
    ExFreePool(p);
}

TEST_F(VerifierTest, DebugBreakIsReported)
{
    ExpectReport(ReportKind::DebugBreak, "DbgBreakPoint");
    // The break is reported, and the test goes on past it.
    DbgBreakPoint();
    EXPECT_EQ(ExpectedReportsSeen(), 1);
}

// Leaks fail the test: run the shutdown inside the failure catcher.
VerifierTest* gCurrent;

TEST_F(VerifierTest, LeakedPoolBlockFailsTheTest)
{
    // The statement inside EXPECT_NONFATAL_FAILURE cannot use this or local variables, so the
    // fixture is reached through a global.
    gCurrent = this;
    ExAllocatePoolWithTag(NonPagedPool, 48, KW_TAG("Leak"));
    // The leak must show as a non-fatal failure whose message contains the block's size and tag.
    EXPECT_NONFATAL_FAILURE(gCurrent->ShutdownAndCheck(), "48 bytes, tag 'Leak'");
}

TEST_F(VerifierTest, LeaksAreListedOneByOne)
{
    // The thread routine below is a captureless lambda, so the event it waits on is static. The
    // timer is set 1 s after time 0, hence 'due at 1000.0000 ms'.
    static KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, Relative(kSec), nullptr);
    HANDLE h;
    static KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    // The thread waits on an event that is never set, and the handle h is never closed. That gives
    // a running thread and a handle to list.
    PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr,
                         [](PVOID) { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); }, nullptr);
    void* block = ExAllocatePoolWithTag(PagedPool, 5, KW_TAG("Left"));
    (void)block;
    // Each announcement matches one leak report by substring, so the four leaks must come as four
    // separate reports.
    for (const char* f : {"is still set (due at 1000.0000 ms)", "is still running", "handle", "tag 'Left'"})
        ExpectReport(ReportKind::Leak, f);
    ShutdownAndCheck();
}

TEST_F(VerifierTest, FreeingPoolThatHoldsASetTimerIsCaught)
{
    // The block is 8 bytes larger than the timer, so the timer does not fill the whole block.
    auto* t = static_cast<KTIMER*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER) + 8, KW_TAG("Tmr ")));
    KeInitializeTimer(t);
    KeSetTimer(t, Relative(kMs), nullptr);
    ExpectReport(ReportKind::Verifier, "freed while it holds a timer that is set");
    ExFreePool(t);
    EXPECT_EQ(ExpectedReportsSeen(), 1);
    KeCancelTimer(t);  // the kernel kept the block alive, so this is still safe
}

// An address as the kernel's reports print it.
std::string Ptr(const void* p)
{
    // %p gives the same text for an address as the kernel's reports, so the tests can look for it
    // in a report.
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

std::string LastVerifierReport()
{
    // Reports are scanned from the newest back. The text of the last Verifier report is returned,
    // or an empty string if there is none.
    auto reports = TakeReports();
    for (auto it = reports.rbegin(); it != reports.rend(); ++it)
        if (it->kind == ReportKind::Verifier) return it->text;
    return "";
}

// A driver that keeps every write pending, with a cancel routine, until the test ends it.
struct ParkingDevice {
    // The dispatch and cancel routines are static with no context, so they reach the device
    // through the last one constructed.
    static inline ParkingDevice* current;
    PDRIVER_OBJECT driver = CreateDriverObject(u"\\Driver\\Parking");
    PDEVICE_OBJECT device = nullptr;
    // IRPs pending in this driver, in arrival order. Cancel and Finish remove them.
    std::vector<PIRP> parked;
    int cancelled = 0;

    ParkingDevice()
    {
        current = this;
        // Every request but a write is completed at once with success, which lets AppFile open and
        // close the device.
        for (auto& f : driver->MajorFunction) f = Other;
        driver->MajorFunction[IRP_MJ_WRITE] = Write;
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        device->Flags |= DO_BUFFERED_IO;
        // Clearing DO_DEVICE_INITIALIZING lets the device receive requests.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    ~ParkingDevice() { IoDeleteDevice(device); }

    static NTSTATUS Other(PDEVICE_OBJECT, PIRP irp)
    {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    static NTSTATUS Write(PDEVICE_OBJECT, PIRP irp)
    {
        // The IRP is marked pending before STATUS_PENDING is returned, and its cancel routine is
        // set before it is parked.
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, Cancel);
        current->parked.push_back(irp);
        return STATUS_PENDING;
    }
    static void Cancel(PDEVICE_OBJECT, PIRP irp)
    {
        // The cancel routine is entered holding the cancel spin lock, which it releases first at
        // the IRQL saved in the IRP.
        IoReleaseCancelSpinLock(irp->CancelIrql);
        auto& parked = current->parked;
        parked.erase(std::remove(parked.begin(), parked.end(), irp), parked.end());
        current->cancelled++;
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    // Ends a parked write with all its bytes; false when its cancel routine was gone.
    bool Finish(PIRP irp)
    {
        // IoSetCancelRoutine returns the routine it replaces. A null result means cancellation had
        // already taken the routine.
        bool hadRoutine = IoSetCancelRoutine(irp, nullptr) != nullptr;
        parked.erase(std::remove(parked.begin(), parked.end(), irp), parked.end());
        irp->IoStatus.Status = STATUS_SUCCESS;
        // Information is the write's length: 5 for "first", 6 for "later!".
        irp->IoStatus.Information = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return hadRoutine;
    }
};

// A driver that keeps a pointer to a request it completed and uses it again once the I/O
// manager has freed the IRP and the application's next request is pending. The freed IRP
// stays in the pool's quarantine, so the later request has another address; the stale call
// is reported with the freed IRP's allocation and free and does nothing to the later one.
TEST_F(VerifierTest, AStaleCallOnAFreedRequestIsReportedAndTheLaterRequestIsUntouched)
{
    ParkingDevice dev;
    struct Case {
        const char* routine;
        std::function<void(PIRP)> stale;
    };
    const Case cases[] = {
        {"IoCompleteRequest", [](PIRP irp) { IoCompleteRequest(irp, IO_NO_INCREMENT); }},
        {"IoCancelIrp", [](PIRP irp) { EXPECT_FALSE(IoCancelIrp(irp)); }},
        {"IoCallDriver", [&](PIRP irp) { EXPECT_EQ(IoCallDriver(dev.device, irp), STATUS_INVALID_PARAMETER); }},
        {"IoFreeIrp", [](PIRP irp) { IoFreeIrp(irp); }},
    };
    AppFile f;
    // The open goes to Other and succeeds.
    ASSERT_EQ(f.Open(dev.device), STATUS_SUCCESS);
    int expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routine);
        AppRequest first = f.WriteAsync("first", 5);
        ASSERT_EQ(dev.parked.size(), 1u);
        PIRP stale = dev.parked[0];
        // Completing the first write lets the I/O manager free its IRP while the test still holds
        // the pointer.
        EXPECT_TRUE(dev.Finish(stale));
        ASSERT_TRUE(first.Done()) << "the I/O manager finished the request and freed its IRP";
        AppRequest later = f.WriteAsync("later!", 6);
        ASSERT_EQ(dev.parked.size(), 1u);
        PIRP innocent = dev.parked[0];
        EXPECT_NE(innocent, stale) << "the freed IRP's address is not handed to the next request";

        // The expected report starts with the stale call's routine and the freed IRP's address.
        ExpectReport(ReportKind::Verifier, c.routine + (" on IRP " + Ptr(stale) + " (called from "));
        c.stale(stale);
        EXPECT_EQ(ExpectedReportsSeen(), ++expected);
        std::string report = LastVerifierReport();
        // The report names the freed block, its tag and major function, and where and when it was
        // allocated and freed, all at virtual time 0 by 'test'.
        for (const std::string& part :
             {"which was freed: pool block " + Ptr(stale) + " of ", std::string("tag 'Irp ', allocation #"),
              std::string("(IRP_MJ_WRITE), allocated at 0.0000 ms by thread 'test' in an application's request"),
              std::string("freed at 0.0000 ms by thread 'test' in the I/O manager (request finished)")})
            EXPECT_NE(report.find(part), std::string::npos) << part << "\n  in: " << report;
        EXPECT_EQ(report.find(Ptr(innocent)), std::string::npos) << "the later request is blamed: " << report;

        // The later request is as it was: pending, not cancelled, its cancel routine set.
        EXPECT_FALSE(later.Done());
        // The stale IoCancelIrp did not reach the later IRP.
        EXPECT_FALSE(innocent->Cancel);
        EXPECT_EQ(dev.cancelled, 0);
        // True here means the later IRP's cancel routine was still set.
        EXPECT_TRUE(dev.Finish(innocent));
        ASSERT_TRUE(later.Done());
        EXPECT_EQ(later.Result().status, STATUS_SUCCESS);
        EXPECT_EQ(later.Result().information, 6u);
    }
    EXPECT_EQ(f.Close(), STATUS_SUCCESS);
}

// Pool misuse is reported with the block it hit; the blocks around it are not blamed.
TEST_F(VerifierTest, PoolMisuseNamesTheBlockItHit)
{
    struct Case {
        const char* name;
        // Each case makes one misuse; afterwards no block may be left live.
        std::function<void()> misuse;  // announces the report it expects and checks the neighbour
    };
    const Case cases[] = {
        {"double free after the address would have been reused", [&] {
             auto* first = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 64, KW_TAG("Dbl1")));
             ExFreePool(first);
             auto* later = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 64, KW_TAG("Dbl2")));
             EXPECT_NE(later, first) << "a freed block's address is not handed out again";
             // Filling the later block with 0x5C shows below whether the second free wrote into
             // it.
             memset(later, 0x5C, 64);
             ExpectReport(ReportKind::Verifier, "ExFreePool(" + Ptr(first) + ") from ");
             ExFreePool(first);
             std::string report = LastVerifierReport();
             EXPECT_NE(report.find("the block was freed already: pool block " + Ptr(first) + " of 64 bytes, tag 'Dbl1'"),
                       std::string::npos) << report;
             EXPECT_NE(report.find("freed at 0.0000 ms by thread 'test' in ExFreePool (called from "), std::string::npos)
                 << report;
             EXPECT_EQ(report.find(Ptr(later)), std::string::npos) << report;
             auto live = LivePoolBlocks();
             // Only the later block remains live, so the double free released nothing.
             ASSERT_EQ(live.size(), 1u) << "the later block is still allocated";
             EXPECT_EQ(live[0].address, later);
             for (int i = 0; i < 64; i++) ASSERT_EQ((unsigned char)later[i], 0x5C) << "the later block is intact";
             ExFreePool(later);
         }},
        {"overrun", [&] {
             auto* block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 10, KW_TAG("Ovr ")));
             auto* neighbour = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 10, KW_TAG("Nbr ")));
             // StrayWrite writes the three bytes just past the 10-byte block, offsets 10 to 12,
             // with 'x' (0x78).
             for (int i = 10; i < 13; i++) StrayWrite(block, i, 'x');
             // Freeing the neighbour makes no report, so the damage is charged to the block that
             // was overrun.
             ExFreePool(neighbour);  // nothing to report
             ExpectReport(ReportKind::Verifier,
                          "pool block " + Ptr(block) + " of 10 bytes, tag 'Ovr ', allocation #");
             ExFreePool(block);
             std::string report = LastVerifierReport();
             EXPECT_NE(report.find("was written past its end: 3 guard bytes changed from offset 10 to 12 (the block "
                                   "ends at 10; byte 10 is now 0x78), allocated at 0.0000 ms by thread 'test' in "
                                   "ExAllocatePoolWithTag (called from "),
                       std::string::npos) << report;
         }},
        {"underrun", [&] {
             auto* block = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, 32, KW_TAG("Undr")));
             // A single byte two before the start is hit: 'from offset -2 to -2'.
             StrayWrite(block, -2, 0);
             ExpectReport(ReportKind::Verifier,
                          "pool block " + Ptr(block) + " of 32 bytes, tag 'Undr', allocation #");
             ExFreePool(block);
             std::string report = LastVerifierReport();
             EXPECT_NE(report.find("was written before its start: 1 guard byte changed from offset -2 to -2"),
                       std::string::npos) << report;
         }},
        {"overrun inside a guard-page block's last 16 bytes", [&] {
             // The block ends 16-byte aligned against the page: the few bytes up to the
             // page are guard bytes, checked at the free.
             PoolGuardPageTag(KW_TAG("Gard"));
             auto* block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 20, KW_TAG("Gard")));
             // The 20-byte block is padded to 32 so that it ends 16-byte aligned against the page.
             // Offsets 20 to 31 are guard bytes inside the page: writing them does not fault, and
             // the free finds 12 changed.
             for (int i = 20; i < 32; i++) StrayWrite(block, i, 'y');
             ExpectReport(ReportKind::Verifier, "pool block " + Ptr(block) + " of 20 bytes, tag 'Gard'");
             ExFreePool(block);
             std::string report = LastVerifierReport();
             EXPECT_NE(report.find("was written past its end: 12 guard bytes changed from offset 20 to 31"),
                       std::string::npos) << report;
             // The guard-page tag is set to 0 again before the next case runs.
             PoolGuardPageTag(0);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.misuse();
        EXPECT_EQ(ExpectedReportsSeen(), ++n);
        // Each case frees what it allocated, including the later and neighbour blocks.
        EXPECT_TRUE(LivePoolBlocks().empty());
    }
}

using VerifierDeathTest = VerifierTest;

// Memory a driver freed and then reaches again through an inline helper or a kernel object
// in it: the test stops at that call, naming the freed block.
TEST_F(VerifierDeathTest, AHelperOrObjectInFreedPoolStopsTheTestWithTheBlockNamed)
{
    struct Case {
        std::function<void()> scenario;
        const char* expect;
    };
    const Case cases[] = {
        {[] {
             // The allocation asks for 2 stack locations. Setting the next location's
             // MajorFunction makes the report say IRP_MJ_READ.
             PIRP irp = IoAllocateIrp(2, FALSE);
             IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
             IoFreeIrp(irp);
             // A new IRP is allocated after the free, and the stale pointer is then used.
             IoAllocateIrp(2, FALSE);  // the next request
             IoMarkIrpPending(irp);
         },
         "IoMarkIrpPending on IRP 0x[0-9a-f]+ \\(called from [^)]*\\), which was freed: pool block 0x[0-9a-f]+ of "
         "[0-9]+ bytes, tag 'Irp ', allocation #1 \\(IRP_MJ_READ\\), allocated at 0.0000 ms by thread 'test' in "
         "IoAllocateIrp \\(called from [^)]*\\), freed at 0.0000 ms by thread 'test' in IoFreeIrp"},
        {[] {
             auto* event = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), KW_TAG("Evnt")));
             KeInitializeEvent(event, NotificationEvent, FALSE);
             ExFreePool(event);
             // The event lies in freed pool, so the report names the block it lies in.
             KeSetEvent(event, 0, FALSE);
         },
         "KeSetEvent on 0x[0-9a-f]+, which is not an initialised dispatcher object; it lies in freed pool block "
         "0x[0-9a-f]+ of [0-9]+ bytes, tag 'Evnt', allocation #1, allocated at 0.0000 ms by thread 'test'"},
    };
    // EXPECT_DEATH runs each scenario in a child process and matches what it writes to stderr
    // against the regular expression.
    for (const Case& c : cases) EXPECT_DEATH(c.scenario(), c.expect);
}

// Guard-page mode: blocks of one tag end against an inaccessible page, so a driver running
// off the end (or touching the block after its free) faults at that instruction, and the
// fault names the block.
TEST_F(VerifierDeathTest, AGuardPageBlockFaultsAtTheFirstStrayAccess)
{
    struct Case {
        std::function<void()> scenario;
        const char* expect;
    };
    const Case cases[] = {
        {[] {
             PoolGuardPageTag(KW_TAG("Gard"));
             // The plain block is allocation #1, so the guarded block is #2 in the report.
             void* plain = ExAllocatePoolWithTag(NonPagedPool, 24, KW_TAG("Othr"));
             void* guarded = ExAllocatePoolWithTag(NonPagedPool, 24, KW_TAG("Gard"));
             (void)plain;
             // The 24-byte block is padded to 32 against the page. Offsets 24 to 31 are guard
             // bytes, and the first fault is at offset 32, 8 bytes past the end.
             for (int i = 0; i < 64; i++) StrayWrite(guarded, i, 'x');
         },
         "access at 0x[0-9a-f]+, 8 bytes past the end of pool block 0x[0-9a-f]+ of 24 bytes, tag 'Gard', allocation #2 "
         "\\(guard page\\), allocated at 0.0000 ms by thread 'test' in ExAllocatePoolWithTag \\(called from [^)]*\\); "
         "the faulting instruction is at [^ ]+ \\[thread 'test'\\]"},
        {[] {
             // The tag from the environment, as a whole test run would take it.
             setenv("KWSIM_GUARD_TAG", "Env", 1);
             Shutdown();
             // The tag is read from the environment at boot, so the sim is booted again. The tag
             // text 'Env' matches KW_TAG("Env ").
             Boot();
             void* guarded = ExAllocatePoolWithTag(PagedPool, 4096, KW_TAG("Env "));
             // 4096 is already a multiple of 16, so the block ends exactly at the page and offset
             // 4096 faults 0 bytes past the end.
             StrayWrite(guarded, 4096, 1);
         },
         "access at 0x[0-9a-f]+, 0 bytes past the end of pool block 0x[0-9a-f]+ of 4096 bytes, tag 'Env '"},
        {[] {
             PoolGuardPageTag(KW_TAG("Gard"));
             void* guarded = ExAllocatePoolWithTag(NonPagedPool, 100, KW_TAG("Gard"));
             ExFreePool(guarded);
             // Reading the freed guard-page block faults at once, and the fault reports offset 50.
             StrayRead(guarded, 50);
         },
         "access at 0x[0-9a-f]+ \\(offset 50\\) to freed pool block 0x[0-9a-f]+ of 100 bytes, tag 'Gard', allocation #1, "
         "allocated at 0.0000 ms by thread 'test' in ExAllocatePoolWithTag \\(called from [^)]*\\), freed at 0.0000 ms by "
         "thread 'test' in ExFreePool"},
    };
    for (const Case& c : cases) EXPECT_DEATH(c.scenario(), c.expect);
}

// The test thread holds mutex a and waits for b; "second" holds b and waits for a.
void TwoThreadDeadlock()
{
    // The second thread's routine is a captureless lambda, so the mutexes and the event are
    // static.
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
    // Waiting for bTaken makes sure 'second' owns b before the test asks for it, so the two waits
    // always cross.
    KeWaitForSingleObject(&bTaken, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(VerifierDeathTest, TwoThreadDeadlockIsReportedWithBothWaits)
{
    // (.|\n)* lets the pattern span the report's lines between the two threads' waits.
    EXPECT_DEATH(TwoThreadDeadlock(),
        "deadlock: every sim thread is blocked and nothing is due(.|\n)*"
        "thread 'test' waiting at IRQL 0 in KeWaitForSingleObject on mutex@0x[0-9a-f]+ \\(owned by 'second'\\)(.|\n)*"
        "thread 'second' waiting at IRQL 0 in KeWaitForSingleObject on mutex@0x[0-9a-f]+ \\(owned by 'test'\\)");
}

TEST_F(VerifierDeathTest, SteppedClockThatNobodyAdvancesIsADeadlock)
{
    auto scenario = [] {
        SetClockMode(ClockMode::Stepped);
        // With a stepped clock the 5 ms delay can end only if something advances the clock.
        // Nothing does, so the delay is reported as a deadlock.
        LARGE_INTEGER d = Relative(5 * kMs);
        KeDelayExecutionThread(KernelMode, FALSE, &d);
    };
    EXPECT_DEATH(scenario(),
        "stepped clock is not advancing \\(next event at 5.0000 ms\\)(.|\n)*KeDelayExecutionThread \\(delay\\)");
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
    // The work item waits on an event that is never set, so it is still pending at the end. It
    // keeps a reference to the device deleted just after.
    IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID) {
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        afterWait = true;
    }, DelayedWorkQueue, nullptr);
    IoDeleteDevice(device);

    HANDLE h;
    PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr, [](PVOID) {
        KIRQL old;
        // The system thread raises to APC_LEVEL and blocks forever; that is the 'left at IRQL 1'
        // report.
        KeRaiseIrql(APC_LEVEL, &old);
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    }, nullptr);
    // The handle is closed, so of this thread only the 'still running' report is expected.
    ZwClose(h);
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    // The test thread ends the run holding this lock at DISPATCH_LEVEL.
    KeAcquireSpinLock(&lock, &old);

    ExpectReport(ReportKind::Verifier, "thread 'test' is left at IRQL 2, holding 1 spin lock(s), at the end of the run");
    ExpectReport(ReportKind::Verifier, "is left at IRQL 1 at the end of the run");
    ExpectReport(ReportKind::Leak, "pending work: 'system worker 0' waits in KeWaitForSingleObject on "
                                   "notification event@");
    ExpectReport(ReportKind::Leak, "is still running");  // the system thread
    ExpectReport(ReportKind::Leak, "reference(s) to the deleted device object");  // the pending item's
    // The work item's own allocation, never freed, is listed by its tag.
    ExpectReport(ReportKind::Leak, "tag 'IoWk'");
    ShutdownAndCheck();
    EXPECT_FALSE(afterWait) << "the pending work item's wait was ended as if it had been satisfied";
}

// A periodic timer (a chip's latency timer, a driver's tick) keeps time moving when
// everything else stands: a lost completion or a deadlock must still end the run, with
// every thread's wait, once nothing has made progress for the hang bound.
TEST_F(VerifierDeathTest, NoProgressWhilePeriodicWorkRunsIsAHang)
{
    struct Case {
        const char* what;
        // The scenario is a plain function pointer, so each lambda is captureless and keeps its
        // kernel objects static.
        void (*scenario)();
        const char* report;
    };
    static const Case cases[] = {
        {"a lost completion under an open handle", [] {
             PDRIVER_OBJECT driver = CreateDriverObject(u"\\Driver\\Lossy");
             // Create completes at once so that the port opens. Read is only marked pending, so
             // port.Read blocks.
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
             // The 16 ms period keeps time moving. 180000 ms is a multiple of 16, so the first
             // tick after 'more than 180 s' is at 180016 ms, as the report says.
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
             // A 1 ms periodic timer stays due, so the deadlock is caught as a hang after the
             // bound rather than as a deadlock.
             KeSetTimerEx(&tickTimer, Relative(kMs), 1, &tick);
             TwoThreadDeadlock();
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
        // The watchdog fires after 1 second of real time without a kernel entry.
        o.watchdogSeconds = 1;
        return o;
    }
};

// volatile makes each pass of the loop read the flag again, and the loop makes no kernel call.
volatile bool gReleased = false;

void SpinOnAPlainFlag(PVOID started)
{
    // started is set before the spin, so KeSetEvent is the thread's last kernel call, as the
    // report expects.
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
        // The thread object is referenced through the handle, and the test then waits on it, which
        // blocks the test until the spinning thread ends.
        ObReferenceObjectByHandle(h, 0, *PsThreadType, KernelMode, &thread, nullptr);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    };
    // The test thread may be runnable or waiting when the watchdog fires, so the pattern accepts
    // either state.
    EXPECT_DEATH(scenario(),
        "watchdog: thread 'system thread [^']*' has run for [0-9.]+ s of real time without entering the simulated "
        "kernel; virtual time stands still at 0.0000 ms. It spins outside the kernel \\(start routine [^,]*, last "
        "kernel call KeSetEvent\\); it runs at [^\n]*SpinOnAPlainFlag(.|\n)*thread 'test' (runnable|waiting)"
        "(.|\n)*KWSIM_SEED=[0-9]+ replays this run");
}

}  // namespace
}  // namespace kwsim::test
