// IRPs: allocation, IoCallDriver, the completion walk, cancellation, and the verifier's
// view of them. Every live IRP has an entry in IO.irps; touching one that has none is
// the use of a freed IRP. IRPs are pool blocks, so a freed one stays in the pool's
// quarantine for a long while: its address is not handed to a new IRP, and the report of a
// stale call names the freed IRP's allocation and free instead of blaming a later request.
#include <cstdio>
#include <cstring>
#include <memory>

#include "io_internal.h"
#include "simkernel/syncpoint.h"

namespace kwsim::detail {

// Pool tag for IRP blocks; FreeIrp must free an IRP with this same tag. kBufferTag below covers
// both the system buffers and the MDLs the I/O manager attaches.
constexpr ULONG kIrpTag = KW_TAG("Irp ");
constexpr ULONG kBufferTag = KW_TAG("IoBf");
// Routine name recorded when the I/O manager frees a request it built; those frees pass a null
// caller.
constexpr const char* kFinishedBy = "the I/O manager (request finished)";

// The table is indexed directly by the major code, so its names must stay in numeric order. Any
// code above IRP_MJ_MAXIMUM_FUNCTION gets "IRP_MJ_?" instead of reading past the table.
static const char* MajorName(UCHAR major)
{
    static const char* names[] = {"IRP_MJ_CREATE", "IRP_MJ_CREATE_NAMED_PIPE", "IRP_MJ_CLOSE", "IRP_MJ_READ",
                                  "IRP_MJ_WRITE", "IRP_MJ_QUERY_INFORMATION", "IRP_MJ_SET_INFORMATION",
                                  "IRP_MJ_QUERY_EA", "IRP_MJ_SET_EA", "IRP_MJ_FLUSH_BUFFERS",
                                  "IRP_MJ_QUERY_VOLUME_INFORMATION", "IRP_MJ_SET_VOLUME_INFORMATION",
                                  "IRP_MJ_DIRECTORY_CONTROL", "IRP_MJ_FILE_SYSTEM_CONTROL", "IRP_MJ_DEVICE_CONTROL",
                                  "IRP_MJ_INTERNAL_DEVICE_CONTROL", "IRP_MJ_SHUTDOWN", "IRP_MJ_LOCK_CONTROL",
                                  "IRP_MJ_CLEANUP", "IRP_MJ_CREATE_MAILSLOT", "IRP_MJ_QUERY_SECURITY",
                                  "IRP_MJ_SET_SECURITY", "IRP_MJ_POWER", "IRP_MJ_SYSTEM_CONTROL",
                                  "IRP_MJ_DEVICE_CHANGE", "IRP_MJ_QUERY_QUOTA", "IRP_MJ_SET_QUOTA", "IRP_MJ_PNP"};
    return major <= IRP_MJ_MAXIMUM_FUNCTION ? names[major] : "IRP_MJ_?";
}

// Before it is sent, or after completion has skipped every location, CurrentLocation is StackCount
// + 1 and the pointer sits one past the array. Stepping back one shows the top location. For
// example, with StackCount 2 and CurrentLocation 3 it shows location 2, the one the originator
// filled through IoGetNextIrpStackLocation.
static PIO_STACK_LOCATION ShownLocation(PIRP irp)
{
    // Back with its originator the IRP shows the location it was sent with.
    return irp->CurrentLocation <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation
                                                   : irp->Tail.Overlay.CurrentStackLocation - 1;
}

// snprintf truncates rather than overflows if a name ever made the text longer than the buffer.
static std::string IrpText(PIRP irp, UCHAR major, UCHAR minor)
{
    char buf[96];
    snprintf(buf, sizeof buf, "IRP %p (%s, minor 0x%02X)", (void*)irp, MajorName(major), minor);
    return buf;
}

// Reads the IRP's own memory, so it is only called on an IRP that is still live.
std::string IrpText(PIRP irp)
{
    PIO_STACK_LOCATION s = ShownLocation(irp);
    return IrpText(irp, s->MajorFunction, s->MinorFunction);
}

// The dispatch routine's symbol is looked up only here, when a record is actually reported.
std::string LocationRecord::Text() const
{
    return "dispatch routine " + SymbolName(dispatch) + " for " + IrpText(irp, major, minor);
}

// A routine given an IRP that is not live: the freed IRP it was, when the pool still has it.
static std::string StaleIrpText(PIRP irp, const char* routine, const void* caller)
{
    char buf[160];
    snprintf(buf, sizeof buf, "%s on IRP %p (called from %s), ", routine, (void*)irp, SymbolName(caller).c_str());
    // DescribeFreedPool returns empty when the pool keeps no record of the block; the text then
    // falls back to a guess.
    std::string freed = DescribeFreedPool(irp);
    if (freed.empty()) return buf + std::string("which is not a live IRP (freed already?)");
    return buf + ("which was freed: " + freed);
}

// Callers hold K.mu. The returned pointer goes into IO.irps and stays valid only while the lock is
// held and the entry is not erased.
static IrpInfo* Live(PIRP irp, const char* routine, const void* caller)
{
    auto it = IO.irps.find(irp);
    if (it == IO.irps.end()) {
        Verify(StaleIrpText(irp, routine, caller));
        return nullptr;
    }
    return &it->second;
}

void CollectIoLeaks(std::vector<std::string>& out)
{
    // Every entry still in IO.irps at this point is a leak. InDriver means the IRP was sent and
    // never completed; any other state means it was never freed.
    for (auto& [irp, info] : IO.irps)
        out.push_back(IrpText(irp) + (info.state == IrpState::InDriver ? " is still held by a driver" : " was not freed"));
}

// Called when both halves of a location's record are known (K.mu held).
void CheckPending(const LocationRecord& r, NTSTATUS status)
{
    // A check runs only once both the dispatch return and the completion pass are known, and only
    // when they disagree. Whichever of IofCallDriver and IofCompleteRequest comes second triggers
    // it.
    if (r.returnedPending < 0 || r.markedPending < 0 || r.returnedPending == r.markedPending) return;
    // A returnedPending of 1 with markedPending 0 means STATUS_PENDING was returned without
    // IoMarkIrpPending. The else branch is the opposite case.
    if (r.returnedPending)
        Verify(r.Text() + " returned STATUS_PENDING without IoMarkIrpPending");
    else {
        char buf[64];
        snprintf(buf, sizeof buf, " was marked pending but returned 0x%08X", (unsigned)status);
        Verify(r.Text() + buf);
    }
}

// The I/O manager's own end of a request it built: copy back, status block, event.
static void FinishThreadedIrp(PIRP irp, IrpInfo& info)
{
    // The copy back happens only for buffered reads, or buffered IOCTLs with an output buffer. It
    // is skipped when the status is an error; warnings still copy.
    if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(irp->IoStatus.Status) &&
        info.outputBuffer) {
        // At most the caller's output length is copied. For example, Information 12 with an 8-byte
        // output buffer copies 8 bytes.
        ULONG_PTR n = irp->IoStatus.Information < info.outputLength ? irp->IoStatus.Information : info.outputLength;
        memcpy(info.outputBuffer, irp->AssociatedIrp.SystemBuffer, n);
    }
    // The status block and the onFinish callback both run while the IRP is still allocated.
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    if (info.onFinish) info.onFinish(irp);
    // The IRP is gone before the waiter wakes: nothing can see it half finished.
    PKEVENT event = irp->UserEvent;
    // The event pointer was read above because after FreeIrp the IRP's memory must not be touched.
    bool held = false;
    {
        std::lock_guard<std::mutex> lk(K.mu);
        auto it = IO.irps.find(irp);
        // A canceller holding the IRP still needs its memory. The free is left to the last
        // ReleaseIrpHold.
        if (it != IO.irps.end() && it->second.holds > 0) {
            it->second.freeDeferred = true;
            held = true;
        }
    }
    // FreeIrp takes K.mu itself, so it runs after the lock is dropped. The event is set after the
    // free, so a waiter never finds the IRP half finished.
    if (!held) FreeIrp(irp, kFinishedBy, nullptr);
    if (event) KeSetEvent(event, 0, FALSE);
}

void ReleaseIrpHold(PIRP irp)
{
    {
        std::lock_guard<std::mutex> lk(K.mu);
        auto it = IO.irps.find(irp);
        // The IRP is freed only when this was the last hold and FinishThreadedIrp had deferred the
        // free. The lock is released before freeing, because FreeIrp takes K.mu.
        if (it == IO.irps.end() || --it->second.holds > 0 || !it->second.freeDeferred) return;
    }
    FreeIrp(irp, kFinishedBy, nullptr);
}

bool AttachSystemBuffer(PIRP irp, ULONG length, const void* input, ULONG inputLength)
{
    // A length of zero attaches no buffer and still counts as success.
    if (!length) return true;
    void* system = AllocatePool(NonPagedPool, length, kBufferTag, "the I/O manager (system buffer)", nullptr);
    if (!system) return false;
    // The input fills the start of the buffer; any bytes past inputLength keep whatever the pool
    // gave.
    if (input && inputLength) memcpy(system, input, inputLength);
    irp->AssociatedIrp.SystemBuffer = system;
    // IRP_DEALLOCATE_BUFFER is what makes FreeIrp release this buffer.
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    return true;
}

// The simulated PC has one address space: an MDL simply maps the caller's buffer.
bool AttachMdl(PIRP irp, void* buffer, ULONG length)
{
    // A null buffer or zero length attaches no MDL and returns success.
    if (!buffer || !length) return true;
    PMDL mdl = static_cast<PMDL>(AllocatePool(NonPagedPool, sizeof(MDL), kBufferTag, "the I/O manager (MDL)", nullptr));
    if (!mdl) return false;
    memset(mdl, 0, sizeof *mdl);
    // Both addresses point at the caller's buffer, since no mapping is needed. FreeIrp frees the
    // MDL through MdlAddress.
    mdl->StartVa = mdl->MappedSystemVa = buffer;
    mdl->ByteCount = length;
    irp->MdlAddress = mdl;
    return true;
}

PIRP AllocateIrp(CCHAR stackSize, const char* routine, const void* caller)
{
    // These checks only report. The allocation goes ahead either way.
    if (Current()->irql > DISPATCH_LEVEL) Verify(std::string(routine) + " called above DISPATCH_LEVEL");
    if (stackSize < 1) Verify(std::string(routine) + " with a stack size of " + std::to_string(stackSize));
    USHORT size = IoSizeOfIrp_(stackSize);
    PIRP irp = static_cast<PIRP>(AllocatePool(NonPagedPool, size, kIrpTag, routine, caller));
    if (!irp) return nullptr;
    // Initialised before registering, so no other thread ever sees a tracked IRP with
    // uninitialised memory.
    IoInitializeIrp(irp, size, stackSize);
    std::lock_guard<std::mutex> lk(K.mu);
    // New IRPs are registered Idle and not threaded. The request builders later replace this entry
    // with their threaded IrpInfo.
    IO.irps[irp] = IrpInfo{};
    return irp;
}

void FreeIrp(PIRP irp, const char* routine, const void* caller)
{
    const char* major;
    {
        std::lock_guard<std::mutex> lk(K.mu);
        IrpInfo* info = Live(irp, routine, caller);
        if (!info) return;
        // A free while a driver holds the IRP is reported, but the IRP is still freed.
        if (info->state == IrpState::InDriver) Verify("IoFreeIrp on " + IrpText(irp) + " while a driver holds it");
        // The entry is erased before the pool is freed, so any later call through Live reports a
        // stale IRP.
        IO.irps.erase(irp);
        // The major name is read while the memory is still valid. MajorName returns static text,
        // so the pointer outlives the free.
        major = MajorName(ShownLocation(irp)->MajorFunction);
    }
    // The system buffer is freed only when the I/O manager allocated it, as marked by the flag.
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer)
        FreePool(irp->AssociatedIrp.SystemBuffer, kBufferTag, routine, caller, "an IRP's system buffer");
    if (irp->MdlAddress) FreePool(irp->MdlAddress, kBufferTag, routine, caller, "an IRP's MDL");
    // The IRP block goes last, because the buffer and MDL pointers are read from it.
    FreePool(irp, kIrpTag, routine, caller, major);
}

}  // namespace kwsim::detail

using namespace kwsim::detail;

extern "C" {

// The stack locations follow the IRP header directly in the same block.
USHORT IoSizeOfIrp_(CCHAR StackSize) { return (USHORT)(sizeof(IRP) + StackSize * sizeof(IO_STACK_LOCATION)); }

void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    // The whole packet is zeroed first, so every field not set below starts at zero.
    memset(Irp, 0, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    // CurrentLocation starts at StackSize + 1 with the pointer one past the array.
    // IoGetNextIrpStackLocation then yields the top location. For example, StackSize 3 gives
    // CurrentLocation 4 and a next location of 3.
    Irp->CurrentLocation = (CHAR)(StackSize + 1);
    Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
    InitializeListHead(&Irp->ThreadListEntry);
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN)
{
    // The quota flag is ignored. The return address is recorded as the caller, so stale-use
    // reports can name it.
    return AllocateIrp(StackSize, "IoAllocateIrp", __builtin_return_address(0));
}

void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    {
        std::lock_guard<std::mutex> lk(K.mu);
        IrpInfo* info = Live(Irp, "IoReuseIrp", __builtin_return_address(0));
        if (!info) return;
        if (info->state == IrpState::InDriver) Verify("IoReuseIrp on " + IrpText(Irp) + " while a driver holds it");
        *info = IrpInfo{};
    }
    // AllocationFlags survive the memset. The status is set after IoInitializeIrp because
    // initialising zeroes it.
    UCHAR flags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = flags;
    Irp->IoStatus.Status = Iostatus;
}

void IoFreeIrp(PIRP Irp) { FreeIrp(Irp, "IoFreeIrp", __builtin_return_address(0)); }

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // A switch point lets the scheduler interleave other threads here.
    SwitchPoint("IoCallDriver");
    PassSyncPoint(kwsim::sync::kCallDriver);
    SimThread* self = Current();
    if (self->irql > DISPATCH_LEVEL) Verify("IoCallDriver called above DISPATCH_LEVEL");
    {
        std::lock_guard<std::mutex> lk(K.mu);
        IrpInfo* info = Live(Irp, "IoCallDriver", __builtin_return_address(0));
        // A stale IRP is reported and never reaches a dispatch routine.
        if (!info) return STATUS_INVALID_PARAMETER;
        info->state = IrpState::InDriver;
        // Resending an IRP that the originator's routine had stopped makes it an ordinary
        // in-driver IRP again, so a later completion is not taken as a second one.
        info->stoppedBy = nullptr;
    }
    IoSetNextIrpStackLocation(Irp);
    // Stepping below location 1 means the sender gave the IRP too few locations.
    if (Irp->CurrentLocation <= 0) KeBugCheckEx(0x35 /* NO_MORE_IRP_STACK_LOCATIONS */, (ULONG_PTR)Irp, 0, 0, 0);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // The location records its device. Completion later hands this device to the completion
    // routine set at this location.
    stack->DeviceObject = DeviceObject;
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    // The record is shared. Completion may erase it from locations while the dispatch routine is
    // still running, and this call still needs it afterwards.
    auto record = std::make_shared<LocationRecord>();
    record->dispatch = (const void*)dispatch;
    record->irp = Irp;
    record->major = stack->MajorFunction;
    record->minor = stack->MinorFunction;
    {
        std::lock_guard<std::mutex> lk(K.mu);
        IrpInfo& info = IO.irps[Irp];
        info.locations[Irp->CurrentLocation] = record;
        info.visited.push_back(DeviceObject);
    }
    KIRQL irql = self->irql;
    // The dispatch routine runs without K.mu held. It may complete the IRP, or send it on, from
    // inside the call.
    NTSTATUS status = dispatch(DeviceObject, Irp);
    if (self->irql != irql)
        Verify(record->Text() + " returned at IRQL " + std::to_string(self->irql) + " instead of " + std::to_string(irql));
    // The lock is held through to the return, so recording the result and CheckPending happen
    // under K.mu.
    std::lock_guard<std::mutex> lk(K.mu);
    record->returnedPending = status == STATUS_PENDING;
    CheckPending(*record, status);
    return status;
}

void IofCompleteRequest(PIRP Irp, CCHAR)
{
    SwitchPoint("IoCompleteRequest");
    SimThread* self = Current();
    if (self->irql > DISPATCH_LEVEL) Verify("IoCompleteRequest called above DISPATCH_LEVEL");
    // Each completion gets a number from the global counter. Later, a stop is noted only if this
    // call's number is still the IRP's current one.
    uint64_t completion = 0;
    {
        std::lock_guard<std::mutex> lk(K.mu);
        IrpInfo* info = Live(Irp, "IoCompleteRequest", __builtin_return_address(0));
        if (!info) return;
        if (info->stoppedBy) {
            // Back with its originator, whose routine stopped the walk at the top: nothing
            // is left to complete, so this is a second completion, not the owner's.
            Verify(IrpText(Irp) + " completed twice: its originator's completion routine " +
                   SymbolName((const void*)info->stoppedBy) +
                   " had stopped the completion with STATUS_MORE_PROCESSING_REQUIRED");
            return;
        }
        if (info->state == IrpState::Done || info->state == IrpState::Returned) {
            Verify(IrpText(Irp) + " completed twice");
            return;
        }
        info->state = IrpState::Completing;
        completion = info->completion = ++IO.completions;
    }
    // A leftover cancel routine is reported and then cleared, so a cancel cannot reach an IRP that
    // is already completed.
    if (Irp->CancelRoutine) {
        Verify(IrpText(Irp) + " completed with a cancel routine set");
        Irp->CancelRoutine = nullptr;
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) Verify(IrpText(Irp) + " completed with STATUS_PENDING");
    // A sync point lets tests interleave here, after the status checks and before the walk.
    PassSyncPoint(kwsim::sync::kCompleteRequest);

    // Each pass handles one location and moves one step up. The loop ends when CurrentLocation
    // passes StackCount.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        {
            std::lock_guard<std::mutex> lk(K.mu);
            auto it = IO.irps.find(Irp);
            if (it != IO.irps.end()) {
                auto loc = it->second.locations.find(Irp->CurrentLocation);
                if (loc != it->second.locations.end()) {
                    // The pending mark is taken at this location and checked against what its
                    // dispatch routine returned. The record is then dropped from the IRP.
                    loc->second->markedPending = Irp->PendingReturned;
                    CheckPending(*loc->second, STATUS_SUCCESS);
                    it->second.locations.erase(loc);
                }
            }
        }
        UCHAR control = stack->Control;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        // The routine fields are cleared before the routine runs, so a resend or a later
        // completion never invokes it again.
        stack->Control = 0;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        // After the skip, the current location is the one above, whose driver set the routine
        // being run.
        IoSkipCurrentIrpStackLocation(Irp);
        NTSTATUS st = Irp->IoStatus.Status;
        // Cancel is read atomically because IoCancelIrp sets it from another thread.
        bool invoke = routine && ((NT_SUCCESS(st) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(st) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            // The routine was set by the driver of the location above; that is its device.
            PDEVICE_OBJECT device =
                Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
            // Read before the routine: once it stops the walk the IRP is its driver's.
            const bool atTop = Irp->CurrentLocation > Irp->StackCount;
            // A routine that returns STATUS_MORE_PROCESSING_REQUIRED ends this walk. The IRP then
            // belongs to that routine's driver.
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) {
                std::lock_guard<std::mutex> lk(K.mu);
                auto it = IO.irps.find(Irp);
                // Kept by a driver on the way up it is that driver's again; kept by the
                // originator's routine it has come all the way back. Completed again
                // meanwhile (or freed), it is no longer this walk's to note.
                if (it != IO.irps.end() && it->second.state == IrpState::Completing &&
                    it->second.completion == completion) {
                    // Stopped at the top, the IRP is Returned, and completing it again is a fault.
                    // Stopped below the top, it is Idle, and that driver may send or complete it
                    // again.
                    it->second.state = atTop ? IrpState::Returned : IrpState::Idle;
                    if (!device) it->second.stoppedBy = routine;
                }
                return;
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
        }
    }

    IrpInfo info;
    {
        std::lock_guard<std::mutex> lk(K.mu);
        auto it = IO.irps.find(Irp);
        if (it == IO.irps.end()) return;
        it->second.state = IrpState::Done;
        // A copy is taken so FinishThreadedIrp can work without the lock. The map's callback is
        // cleared, so only this copy ever runs it.
        info = it->second;
        it->second.onFinish = nullptr;
    }
    if (info.threaded)
        FinishThreadedIrp(Irp, info);
    else
        Verify(IrpText(Irp) + " from IoAllocateIrp was completed to the top: its owner must stop the completion "
                              "with STATUS_MORE_PROCESSING_REQUIRED and free it");
}

// A single cancel spin lock is shared by every IRP.
void IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&IO.cancelLock, Irql); }
void IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&IO.cancelLock, Irql); }

BOOLEAN IoCancelIrp(PIRP Irp)
{
    SwitchPoint("IoCancelIrp");
    {
        std::lock_guard<std::mutex> lk(K.mu);
        // A stale IRP is reported, and cancelling it does nothing.
        if (!Live(Irp, "IoCancelIrp", __builtin_return_address(0))) return FALSE;
    }
    // The flag is set before the cancel routine is taken, so a driver that looks at it
    // after installing its routine cannot miss a cancel.
    __atomic_store_n(&Irp->Cancel, (BOOLEAN)TRUE, __ATOMIC_SEQ_CST);
    // The sync point between setting the flag and taking the routine lets tests race a driver that
    // installs its routine at this moment.
    PassSyncPoint(kwsim::sync::kCancelBeforeRoutine);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The routine is swapped out under the cancel lock. If none is set, the IRP is not cancelable
    // now and FALSE is returned; the Cancel flag stays set, so the driver can see it later.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // Bug check 0x48 if the IRP has already passed every location.
    if (Irp->CurrentLocation > Irp->StackCount) KeBugCheckEx(0x48 /* CANCEL_STATE_IN_COMPLETED_IRP */, (ULONG_PTR)Irp, 0, 0, 0);
    // CancelIrql is stored so the cancel routine can release the spin lock with the right IRQL.
    Irp->CancelIrql = irql;
    // The cancel routine runs with the cancel spin lock held and releases it.
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    if (Current()->irql != PASSIVE_LEVEL) Verify("IoBuildDeviceIoControlRequest called above PASSIVE_LEVEL");
    // The IRP gets exactly as many locations as the target device's StackSize.
    PIRP irp = AllocateIrp(DeviceObject->StackSize, "IoBuildDeviceIoControlRequest", __builtin_return_address(0));
    if (!irp) return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    // The two low bits of the control code select the transfer method: 0 is buffered, 3 is
    // neither, and 1 or 2 are direct.
    ULONG method = IoControlCode & 3;
    IrpInfo info;
    info.threaded = true;
    bool ok = true;
    if (method == 0 /* METHOD_BUFFERED */) {
        // One buffer serves both directions, so it is sized to the larger. For example, 16 bytes
        // in and 64 out gives a 64-byte buffer with the input in its first 16 bytes.
        ULONG length = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        ok = AttachSystemBuffer(irp, length, InputBuffer, InputBufferLength);
        // Copy back is arranged only when the caller gave an output buffer.
        if (OutputBuffer && OutputBufferLength) {
            irp->Flags |= IRP_INPUT_OPERATION;
            info.outputBuffer = OutputBuffer;
            info.outputLength = OutputBufferLength;
        }
    } else if (method == 3 /* METHOD_NEITHER */) {
        // With METHOD_NEITHER the input goes as a raw pointer, and the output is reached through
        // UserBuffer.
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
    } else {
        // Direct I/O: the input is buffered, the output described by an MDL.
        ok = AttachSystemBuffer(irp, InputBufferLength, InputBuffer, InputBufferLength) &&
             AttachMdl(irp, OutputBuffer, OutputBufferLength);
    }
    if (!ok) {
        // FreeIrp also releases any buffer or MDL already attached, since their flags and pointers
        // are already set.
        FreeIrp(irp, "IoBuildDeviceIoControlRequest (out of pool)", nullptr);
        return nullptr;
    }
    irp->UserBuffer = OutputBuffer;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    std::lock_guard<std::mutex> lk(K.mu);
    // This replaces the default entry AllocateIrp made. It marks the IRP threaded, so a completion
    // to the top finishes it here.
    IO.irps[irp] = info;
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp = AllocateIrp(DeviceObject->StackSize, "IoBuildSynchronousFsdRequest", __builtin_return_address(0));
    if (!irp) return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = (UCHAR)MajorFunction;
    IrpInfo info;
    info.threaded = true;
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        // A system buffer is attached for both reads and writes. A write copies the caller's data
        // into it; a read starts with an uncopied buffer that is copied back at the end.
        if (!AttachSystemBuffer(irp, Length, MajorFunction == IRP_MJ_WRITE ? Buffer : nullptr, Length)) {
            FreeIrp(irp, "IoBuildSynchronousFsdRequest (out of pool)", nullptr);
            return nullptr;
        }
        if (MajorFunction == IRP_MJ_READ && Length) {
            irp->Flags |= IRP_INPUT_OPERATION;
            info.outputBuffer = Buffer;
            info.outputLength = Length;
        }
        // Parameters.Read is used for writes too, because the read and write parameters share one
        // layout.
        next->Parameters.Read.Length = Length;
        if (StartingOffset) next->Parameters.Read.ByteOffset = *StartingOffset;
    }
    irp->UserBuffer = Buffer;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    std::lock_guard<std::mutex> lk(K.mu);
    IO.irps[irp] = info;
    return irp;
}

// The inline stack-location helpers ask here first. A freed IRP holds the pool's poison, so
// its Type is no IRP's; the driver would go on through a poisoned stack-location pointer,
// so the test stops here with the freed IRP named.
KWSIM_NO_ASAN void KwsimCheckIrp(PIRP Irp, const char* Routine)
{
    // The check passes only when the IRP is non-null, its memory is accessible, and its Type
    // matches. KWSIM_NO_ASAN allows reading poisoned memory here.
    if (Irp && !IsInaccessiblePool(Irp) && Irp->Type == IO_TYPE_IRP) return;
    const void* caller = __builtin_return_address(0);
    if (!Irp) Fatal(std::string(Routine) + " on a NULL IRP (called from " + SymbolName(caller) + ")");
    std::string freed = DescribeFreedPool(Irp);
    char buf[200];
    snprintf(buf, sizeof buf, "%s on IRP %p (called from %s), ", Routine, (void*)Irp, SymbolName(caller).c_str());
    if (!freed.empty()) Fatal(buf + ("which was freed: " + freed));
    // An accessible block with a wrong Type, and no record of being freed, is named by its Type.
    snprintf(buf + strlen(buf), sizeof buf - strlen(buf), "which is not an IRP (Type 0x%04X)", (unsigned)(USHORT)Irp->Type);
    Fatal(buf);
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                  BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    // The device argument is ignored, and the call always succeeds.
    IoSetCompletionRoutine(Irp, CompletionRoutine, Context, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
    return STATUS_SUCCESS;
}

}  // extern "C"

namespace kwsim {
size_t LiveIrpCount()
{
    // Counts IRPs allocated and not yet freed, including ones a driver still holds.
    std::lock_guard<std::mutex> lk(K.mu);
    return IO.irps.size();
}
}  // namespace kwsim
