/*
 * Opens a file object on a physical device object, registers a data event and a length field with
 * the device through an ioctl, and runs a system thread that reads from the device each time that
 * event is signalled. m_Start sends the create request, the registration and starts the thread.
 * m_Stop, also run by the destructor, ends the thread before sending the close request. Each
 * request is an IRP allocated here and waited for through SendAndWait. Each read's first four
 * bytes are a tag, handed with the rest to the callback.
 */
#include "jnreadclient.h"
#include "jndebugmanager.h"
#include "jnirp.h"

namespace {

const ULONG kTag = KW_TAG("JnRc");

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP stays with the
// sender, which reads its status and frees it with IoFreeIrp.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends an IRP to the device and waits: `timeout` at a time, cancelling it when the wait
// runs out and waiting for the cancel (the lower driver completes a cancelled request).
NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp, LONGLONG timeout, bool* cancelled)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Invoked on success, error and cancel alike, so the event is set however the request ends.
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    *cancelled = false;
    // A status other than STATUS_PENDING means the request has already finished and its status is
    // set.
    if (IoCallDriver(device, irp) == STATUS_PENDING) {
        LARGE_INTEGER wait;
        wait.QuadPart = timeout;
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &wait) == STATUS_TIMEOUT) {
            IoCancelIrp(irp);
            *cancelled = true;
            // The IRP may be neither read nor freed before its completion routine runs, so this
            // second wait has no timeout.
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
    }
    return irp->IoStatus.Status;
}

}  // namespace

CJnReadClient::CJnReadClient(PDEVICE_OBJECT physicalDeviceObject)
    : m_pPhysicalDeviceObject(physicalDeviceObject),
      m_Callback(nullptr),
      m_pContext(nullptr),
      m_ulAnnouncedLength(0),
      m_pThread(nullptr),
      m_bOpen(false)
{
    KeInitializeEvent(&m_DataEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_StopEvent, NotificationEvent, FALSE);
    // The file object lives in this instance, and every request carries its address, tying the
    // create, the reads and the close to one file object.
    RtlZeroMemory(&m_FileObject, sizeof m_FileObject);
    m_FileObject.Type = IO_TYPE_FILE;
    m_FileObject.Size = sizeof m_FileObject;
    m_FileObject.DeviceObject = physicalDeviceObject;
}

CJnReadClient::~CJnReadClient() { m_Stop(); }

NTSTATUS CJnReadClient::m_SendFileRequest(UCHAR major)
{
    for (;;) {
        PIRP irp = IoAllocateIrp(m_pPhysicalDeviceObject->StackSize, FALSE);
        if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->FileObject = &m_FileObject;
        irp->Tail.Overlay.OriginalFileObject = &m_FileObject;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        bool cancelled;
        NTSTATUS status = SendAndWait(m_pPhysicalDeviceObject, irp, kOpenTimeout, &cancelled);
        IoFreeIrp(irp);
        // Only a request this code cancelled after a timeout is sent again; any other result,
        // including a cancel from elsewhere, is returned.
        if (!cancelled || status != STATUS_CANCELLED) return status;
        // Timed out and cancelled: asked again.
    }
}

NTSTATUS CJnReadClient::m_Start(JnReadClientCallback callback, PVOID context)
{
    if (m_pThread || !callback) return STATUS_INVALID_DEVICE_STATE;
    m_Callback = callback;
    m_pContext = context;
    NTSTATUS status = m_SendFileRequest(IRP_MJ_CREATE);
    if (!NT_SUCCESS(status)) return status;
    m_bOpen = true;
    // The device gets the addresses of m_DataEvent and m_ulAnnouncedLength; m_Run reads that
    // length after each signal of that event.
    Registration registration = {&m_DataEvent, &m_ulAnnouncedLength};
    ULONG length = 0;
    if (!JnSendIoctlSynchronously(m_pPhysicalDeviceObject, kRegisterIoctl, &registration, sizeof registration, nullptr,
                                  &length, TRUE, &m_FileObject)) {
        m_Stop();
        return STATUS_UNSUCCESSFUL;
    }
    // A previous m_Stop left the stop event signalled; without clearing it the new thread and
    // m_Read would end at once.
    KeClearEvent(&m_StopEvent);
    HANDLE handle;
    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, sm_Thread, this);
    if (!NT_SUCCESS(status)) {
        m_Stop();
        return status;
    }
    PVOID thread = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        // The thread runs; it ends at the stop event, which m_Stop cannot wait for then.
        KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
        return status;
    }
    m_pThread = thread;
    return STATUS_SUCCESS;
}

// Ends the thread first and closes the file object only after, so no read is outstanding when the
// close is sent; both steps are skipped once done, so a second call does nothing.
void CJnReadClient::m_Stop()
{
    if (m_pThread) {
        KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
        // m_Run checks the stop event before anything else after any wake, so this signal leads to
        // the same exit.
        KeSetEvent(&m_DataEvent, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(m_pThread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(m_pThread);
        m_pThread = nullptr;
    }
    if (m_bOpen) {
        m_SendFileRequest(IRP_MJ_CLOSE);
        m_bOpen = false;
    }
}

NTSTATUS CJnReadClient::m_Read(PUCHAR buffer, ULONG length, PULONG read)
{
    *read = 0;
    // The stop event also ends a read in progress: once its wait times out and the cancel
    // completes, this check returns STATUS_CANCELLED.
    while (KeReadStateEvent(&m_StopEvent) == 0) {
        PIRP irp = IoAllocateIrp(m_pPhysicalDeviceObject->StackSize, FALSE);
        if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_READ;
        next->FileObject = &m_FileObject;
        next->Parameters.Read.Length = length;
        irp->AssociatedIrp.SystemBuffer = buffer;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        bool cancelled;
        NTSTATUS status = SendAndWait(m_pPhysicalDeviceObject, irp, kReadTimeout, &cancelled);
        ULONG_PTR information = irp->IoStatus.Information;
        IoFreeIrp(irp);
        if (cancelled && status == STATUS_CANCELLED) continue;  // timed out: again, until stopped
        if (NT_SUCCESS(status)) *read = information < length ? (ULONG)information : length;
        return status;
    }
    return STATUS_CANCELLED;
}

void CJnReadClient::sm_Thread(PVOID context)
{
    static_cast<CJnReadClient*>(context)->m_Run();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void CJnReadClient::m_Run()
{
    PVOID objects[2] = {&m_StopEvent, &m_DataEvent};
    for (;;) {
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (KeReadStateEvent(&m_StopEvent)) return;
        // Cleared before the length is read, so a signal arriving during the read that follows
        // wakes the next wait.
        KeClearEvent(&m_DataEvent);
        ULONG announced = m_ulAnnouncedLength;
        // Less than the tag announces nothing to deliver.
        if (announced < sizeof(ULONG)) continue;
        if (!(m_pPhysicalDeviceObject->Flags & DO_BUFFERED_IO)) continue;
        PUCHAR buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, announced, kTag));
        if (!buffer) continue;
        ULONG read = 0;
        // With 12 bytes announced and read, the first 4 become the tag and the callback gets the
        // following 8; a read under 4 bytes delivers nothing.
        if (NT_SUCCESS(m_Read(buffer, announced, &read)) && read >= sizeof(ULONG)) {
            ULONG tag;
            RtlCopyMemory(&tag, buffer, sizeof tag);
            // The payload is what was read after the tag, never what was only announced.
            m_Callback(m_pContext, tag, buffer + sizeof tag, read - sizeof tag);
        }
        ExFreePoolWithTag(buffer, kTag);
    }
}
