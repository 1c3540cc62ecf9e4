// KwEnum36: the bus-relations query, the enumeration and the probe of the line.
#include "kwenum.h"

namespace {

const LONGLONG kProbeWait = 200 * 10000;  // 200 ms
const ULONG kReadTimeoutMs = 240;
const int kAttempts = 3;

// Waits between line changes; a port that is going ends the probe instead.
NTSTATUS Wait(KwEnumFilter* filter, LONGLONG duration)
{
    LARGE_INTEGER due;
    due.QuadPart = -duration;
    KeDelayExecutionThread(KernelMode, FALSE, &due);
    return KwEnumGoing(filter) ? STATUS_DELETE_PENDING : STATUS_SUCCESS;
}

NTSTATUS OnDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A request of the filter's own to the port below it (create, cleanup, close, a one-byte
// read), sent and waited for.
NTSTATUS SendOwn(KwEnumFilter* filter, UCHAR major, PVOID buffer = nullptr, ULONG length = 0,
                 ULONG_PTR* information = nullptr)
{
    PIRP irp = IoAllocateIrp(filter->pLower->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    if (major == IRP_MJ_READ) {
        // The port does buffered I/O: the buffer is the system buffer.
        irp->AssociatedIrp.SystemBuffer = buffer;
        irp->UserBuffer = buffer;
        next->Parameters.Read.Length = length;
    }
    IoSetCompletionRoutine(irp, OnDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(filter->pLower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    if (information) *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS Ioctl(KwEnumFilter* filter, ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
               bool internal = false)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    PIRP irp = IoBuildDeviceIoControlRequest(code, filter->pLower, in, inLength, out, outLength, internal ? TRUE : FALSE,
                                             &done, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    if (IoCallDriver(filter->pLower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
}

template <class T>
NTSTATUS Set(KwEnumFilter* filter, ULONG code, const T& value)
{
    T copy = value;
    return Ioctl(filter, code, &copy, sizeof copy, nullptr, 0);
}
NTSTATUS Do(KwEnumFilter* filter, ULONG code) { return Ioctl(filter, code, nullptr, 0, nullptr, 0); }

// One attempt: wake the device and read what it says. STATUS_SUCCESS with bytes,
// STATUS_TIMEOUT when it kept silent through both passes, or the port's error.
NTSTATUS Probe(KwEnumFilter* filter, UCHAR* bytes, ULONG* count, bool* dsrMissing)
{
    *count = 0;
    NTSTATUS status;
    if (!NT_SUCCESS(status = Do(filter, IOCTL_SERIAL_SET_DTR)) || !NT_SUCCESS(status = Do(filter, IOCTL_SERIAL_CLR_RTS)))
        return status;
    if (!NT_SUCCESS(status = Wait(filter, kProbeWait))) return status;
    ULONG modem = 0;
    status = Ioctl(filter, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &modem, sizeof modem);
    if (!NT_SUCCESS(status)) return status;
    *dsrMissing = !(modem & SERIAL_DSR_STATE);
    SERIAL_BAUD_RATE baud = {1200};
    SERIAL_LINE_CONTROL line = {STOP_BIT_1, NO_PARITY, 7};
    if (!NT_SUCCESS(status = Set(filter, IOCTL_SERIAL_SET_BAUD_RATE, baud)) ||
        !NT_SUCCESS(status = Set(filter, IOCTL_SERIAL_SET_LINE_CONTROL, line)))
        return status;
    for (int pass = 0; pass < 2; pass++) {
        ULONG purge = SERIAL_PURGE_RXCLEAR;
        if (!NT_SUCCESS(status = Set(filter, IOCTL_SERIAL_PURGE, purge)) ||
            !NT_SUCCESS(status = Do(filter, IOCTL_SERIAL_CLR_DTR)) || !NT_SUCCESS(status = Do(filter, IOCTL_SERIAL_CLR_RTS)))
            return status;
        if (!NT_SUCCESS(status = Wait(filter, kProbeWait))) return status;
        if (!NT_SUCCESS(status = Do(filter, IOCTL_SERIAL_SET_DTR))) return status;
        if (pass == 0 && !NT_SUCCESS(status = Wait(filter, kProbeWait))) return status;
        if (!NT_SUCCESS(status = Do(filter, IOCTL_SERIAL_SET_RTS))) return status;
        // Each byte as it comes; 240 ms of silence ends the identification.
        SERIAL_TIMEOUTS timeouts = {MAXULONG, MAXULONG, kReadTimeoutMs, 0, 0};
        if (!NT_SUCCESS(status = Set(filter, IOCTL_SERIAL_SET_TIMEOUTS, timeouts))) return status;
        while (*count < KWENUM_MAX_READ) {
            ULONG_PTR got = 0;
            status = SendOwn(filter, IRP_MJ_READ, bytes + *count, 1, &got);
            if (status == STATUS_TIMEOUT || (NT_SUCCESS(status) && got == 0)) {
                status = STATUS_TIMEOUT;
                break;
            }
            if (!NT_SUCCESS(status)) return status;
            *count += ULONG(got);
        }
        if (*count) return STATUS_SUCCESS;
    }
    return STATUS_TIMEOUT;
}

// Takes the current child off the filter: it is no longer reported. A child Plug and Play
// has never seen goes at once; one it knows goes at its removal.
void DropChild(KwEnumFilter* filter)
{
    KIRQL irql;
    KeAcquireSpinLock(&filter->Lock, &irql);
    KwEnumChild* child = filter->pChildExtension;
    bool changed = child && filter->bChildReported;
    bool deleteNow = child && !child->bKnownToPnp;
    if (child) child->bReported = false;
    filter->pChild = nullptr;
    filter->pChildExtension = nullptr;
    filter->bChildReported = false;
    if (changed) filter->ulFlags |= KWENUM_CHILD_CHANGED;
    KeReleaseSpinLock(&filter->Lock, irql);
    if (deleteNow) KwEnumDeleteChild(child->pSelf);
}

bool SameIdentity(const KwEnumIdentity& a, const KwEnumIdentity& b)
{
    auto same = [](const char* x, const char* y, ULONG room) {
        for (ULONG i = 0; i < room; i++)
            if (x[i] != y[i]) return false;
        return true;
    };
    return same(a.deviceId, b.deviceId, sizeof a.deviceId) && same(a.hardwareIds, b.hardwareIds, sizeof a.hardwareIds);
}

// One enumeration, serialised with the others and with opens of the port. Returns the
// status of the probe; the child on the filter is updated.
NTSTATUS Enumerate(KwEnumFilter* filter)
{
    KeWaitForSingleObject(&filter->EnumerationSemaphore, Executive, KernelMode, FALSE, nullptr);
    const UCHAR counter = filter->ucEnumerationCounter++;
    if (filter->bChildRemovalRequested) {
        filter->bChildRemovalRequested = false;
        DropChild(filter);
    }
    NTSTATUS status = SendOwn(filter, IRP_MJ_CREATE);
    if (!NT_SUCCESS(status)) {
        KeReleaseSemaphore(&filter->EnumerationSemaphore, IO_NO_INCREMENT, 1, FALSE);
        return status;
    }
    // What the port was set to comes back afterwards. The basic settings are the
    // timeouts, the handshake and the FIFO; the rate and the frame are saved as well, so
    // that the next application does not find the port at the probe's 1200 baud, 7 data
    // bits (the port keeps its settings from one open to the next).
    SERIAL_BASIC_SETTINGS basic;
    SERIAL_TIMEOUTS savedTimeouts = {};
    SERIAL_BAUD_RATE savedBaud = {};
    SERIAL_LINE_CONTROL savedLine = {};
    const bool haveBaud = NT_SUCCESS(Ioctl(filter, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &savedBaud, sizeof savedBaud));
    const bool haveLine =
        NT_SUCCESS(Ioctl(filter, IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &savedLine, sizeof savedLine));
    bool haveBasic = NT_SUCCESS(Ioctl(filter, IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, nullptr, 0, &basic, sizeof basic, true));
    if (!haveBasic) {
        Ioctl(filter, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &savedTimeouts, sizeof savedTimeouts);
        SERIAL_TIMEOUTS none = {};
        Set(filter, IOCTL_SERIAL_SET_TIMEOUTS, none);
    }
    UCHAR bytes[KWENUM_MAX_READ];
    ULONG count = 0;
    bool dsrMissing = false;
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        status = Probe(filter, bytes, &count, &dsrMissing);
        if (NT_SUCCESS(status) && count) break;
        // Gone: no point in knocking again.
        if (KwEnumGoing(filter) || status == STATUS_DEVICE_REMOVED || status == STATUS_DEVICE_NOT_CONNECTED ||
            status == STATUS_NO_SUCH_DEVICE || status == STATUS_DELETE_PENDING)
            break;
    }
    if (haveBaud) Set(filter, IOCTL_SERIAL_SET_BAUD_RATE, savedBaud);
    if (haveLine) Set(filter, IOCTL_SERIAL_SET_LINE_CONTROL, savedLine);
    if (haveBasic)
        Ioctl(filter, IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, &basic, sizeof basic, nullptr, 0, true);
    else
        Set(filter, IOCTL_SERIAL_SET_TIMEOUTS, savedTimeouts);
    SendOwn(filter, IRP_MJ_CLEANUP);
    SendOwn(filter, IRP_MJ_CLOSE);

    if (!NT_SUCCESS(status) && status != STATUS_TIMEOUT) {
        KeReleaseSemaphore(&filter->EnumerationSemaphore, IO_NO_INCREMENT, 1, FALSE);
        return status;
    }
    KwEnumIdentity found;
    bool recognised = false;
    if (count) {
        if (dsrMissing) recognised = KwEnumParseMouse(bytes, count, &found);
        if (!recognised) recognised = KwEnumParsePnpId(bytes, count, &found);
        if (!recognised && !dsrMissing) recognised = KwEnumParseMouse(bytes, count, &found);
        if (recognised) recognised = KwEnumIdsAreValid(&found);
    }
    if (!recognised) {
        DropChild(filter);
        KeReleaseSemaphore(&filter->EnumerationSemaphore, IO_NO_INCREMENT, 1, FALSE);
        return STATUS_SUCCESS;
    }
    KIRQL irql;
    KeAcquireSpinLock(&filter->Lock, &irql);
    bool same = filter->pChildExtension && filter->bChildReported &&
                SameIdentity(filter->pChildExtension->Identity, found);
    KeReleaseSpinLock(&filter->Lock, irql);
    if (same) {
        KeReleaseSemaphore(&filter->EnumerationSemaphore, IO_NO_INCREMENT, 1, FALSE);
        return STATUS_SUCCESS;
    }
    DropChild(filter);
    // "\Serial" and a digit of the enumeration counter, the name the device is known by
    // while it exists.
    WCHAR nameText[] = KW_W("\\Serial0");
    nameText[7] = WCHAR(L'0' + counter % 10);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, nameText);
    PDEVICE_OBJECT childObject = nullptr;
    status = IoCreateDevice(filter->pSelf->DriverObject, sizeof(KwEnumChild), nullptr, FILE_DEVICE_UNKNOWN,
                            FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &childObject);
    if (NT_SUCCESS(status)) {
        auto* child = static_cast<KwEnumChild*>(childObject->DeviceExtension);
        RtlZeroMemory(child, sizeof *child);
        child->bIsFilter = false;
        child->pFilter = filter;
        child->pSelf = childObject;
        child->Identity = found;
        child->bReported = true;
        childObject->Flags |= filter->pSelf->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO);
        childObject->StackSize = CCHAR(filter->pSelf->StackSize + 1);
        childObject->Flags &= ~DO_DEVICE_INITIALIZING;
        KeAcquireSpinLock(&filter->Lock, &irql);
        filter->pChild = childObject;
        filter->pChildExtension = child;
        filter->bChildReported = true;
        filter->ulFlags |= KWENUM_CHILD_CHANGED;
        KeReleaseSpinLock(&filter->Lock, irql);
    }
    KeReleaseSemaphore(&filter->EnumerationSemaphore, IO_NO_INCREMENT, 1, FALSE);
    return status;
}

void EnumerationThread(PVOID context)
{
    auto* filter = static_cast<KwEnumFilter*>(context);
    KeSetPriorityThread(KeGetCurrentThread(), 31);
    NTSTATUS status = Enumerate(filter);
    KIRQL irql;
    KeAcquireSpinLock(&filter->Lock, &irql);
    const bool changed = NT_SUCCESS(status) && (filter->ulFlags & KWENUM_CHILD_CHANGED);
    filter->ulFlags &= ~KWENUM_THREAD_RUNNING;
    KeReleaseSpinLock(&filter->Lock, irql);
    // Plug and Play asks again and takes the result.
    if (changed && !KwEnumGoing(filter)) IoInvalidateDeviceRelations(filter->pPdo, BusRelations);
    KwEnumLeave(filter);
    KeSetEvent(&filter->ThreadDone, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

void KwEnumWaitForThread(KwEnumFilter* filter)
{
    KeWaitForSingleObject(&filter->ThreadDone, Executive, KernelMode, FALSE, nullptr);
    PETHREAD thread = filter->pThread;
    filter->pThread = nullptr;
    if (thread) {
        // Until the thread has really ended: the driver may go right after.
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
}

NTSTATUS KwEnumBusRelations(KwEnumFilter* filter, PIRP irp)
{
    bool probe = filter->bStarted && !KwEnumGoing(filter);
    if (probe && filter->ulSkipEnumerations == 0xFFFFFFFF) {
        probe = false;
    } else if (probe && filter->ulSkipEnumerations) {
        filter->ulSkipEnumerations--;
        probe = false;
    }
    if (probe) {
        KIRQL irql;
        KeAcquireSpinLock(&filter->Lock, &irql);
        if (filter->ulFlags == 0) {
            // The first query: the probe takes seconds, so it runs in a thread of its own and
            // Plug and Play learns the result when it asks again.
            filter->ulFlags |= KWENUM_THREAD_RUNNING;
            KeClearEvent(&filter->ThreadDone);
            PETHREAD previous = filter->pThread;
            filter->pThread = nullptr;
            KeReleaseSpinLock(&filter->Lock, irql);
            if (previous) {
                // The thread before has said it is done; it is let go once it has ended.
                KeWaitForSingleObject(previous, Executive, KernelMode, FALSE, nullptr);
                ObDereferenceObject(previous);
            }
            HANDLE handle = nullptr;
            bool started = KwEnumEnter(filter);
            if (started)
                started = NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                                          EnumerationThread, filter));
            if (started) {
                PVOID thread = nullptr;
                if (NT_SUCCESS(ObReferenceObjectByHandle(handle, SYNCHRONIZE, nullptr, KernelMode, &thread, nullptr)))
                    filter->pThread = static_cast<PETHREAD>(thread);
                ZwClose(handle);
            } else {
                KwEnumLeave(filter);
                KeAcquireSpinLock(&filter->Lock, &irql);
                filter->ulFlags &= ~KWENUM_THREAD_RUNNING;
                KeReleaseSpinLock(&filter->Lock, irql);
                KeSetEvent(&filter->ThreadDone, IO_NO_INCREMENT, FALSE);
            }
        } else if ((filter->ulFlags & KWENUM_RUN_INLINE) && !(filter->ulFlags & KWENUM_THREAD_RUNNING)) {
            filter->ulFlags &= ~KWENUM_RUN_INLINE;
            KeReleaseSpinLock(&filter->Lock, irql);
            Enumerate(filter);
        } else {
            KeReleaseSpinLock(&filter->Lock, irql);
        }
    }
    // The relations from above, and the child while it is reported; then the port's.
    KIRQL irql;
    KeAcquireSpinLock(&filter->Lock, &irql);
    filter->ulFlags &= ~KWENUM_CHILD_CHANGED;
    PDEVICE_OBJECT child = filter->bChildReported ? filter->pChild : nullptr;
    if (child) {
        ObReferenceObject(child);
        filter->pChildExtension->bKnownToPnp = true;
    }
    KeReleaseSpinLock(&filter->Lock, irql);
    auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    ULONG count = (old ? old->Count : 0) + (child ? 1 : 0);
    auto* relations = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS) + (count ? count - 1 : 0) * sizeof(PDEVICE_OBJECT),
                              KWENUM_TAG));
    if (!relations) {
        if (child) ObDereferenceObject(child);
        return KwEnumComplete(irp, STATUS_INSUFFICIENT_RESOURCES, irp->IoStatus.Information);
    }
    ULONG n = 0;
    if (old) {
        for (ULONG i = 0; i < old->Count; i++) relations->Objects[n++] = old->Objects[i];
        ExFreePool(old);
    }
    if (child) relations->Objects[n++] = child;
    relations->Count = n;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return KwEnumPassDown(filter, irp);
}
