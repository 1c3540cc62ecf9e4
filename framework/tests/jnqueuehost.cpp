/*
 * Builds a small simulated serial device for the queue tests and records what its queues do. The
 * constructor creates a driver object whose every major function goes to JnHostDevice::sm_Route.
 * It then creates one buffered device and attaches a HostDevice whose overrides handle create,
 * cleanup, close and device control. Finally it hands the write and read queues four static
 * callbacks that append timestamped records to vectors under mu. Tests drive the bus side through
 * Receive, Written and RaiseEvents, then read the records back through the locked copy accessors.
 * The destructor stops the queues and detaches the extension before freeing the device.
 */
#include "jnqueuehost.h"

#include "jnhostdevice.h"

#include <cstring>

namespace kwsim::test {

namespace {

// The host's framework device: open, cleanup and device control as the port does.
class HostDevice : public JnHostDevice {
public:
    explicit HostDevice(PDEVICE_OBJECT deviceObject) : JnHostDevice(deviceObject) {}

    // Each open resets the write queue's per-open accounting, then sets the state of both queues
    // with TRUE and STATUS_CANCELLED.
    NTSTATUS m_Dispatch_Create(PIRP irp) override
    {
        m_WriteQueue.m_ResetAccounting();
        m_ReadQueue.m_SetState(TRUE, STATUS_CANCELLED);
        m_WriteQueue.m_SetState(TRUE, STATUS_CANCELLED);
        return sm_Complete(irp, STATUS_SUCCESS);
    }
    NTSTATUS m_Dispatch_Cleanup(PIRP irp) override
    {
        // Pending reads are cancelled before buffered read data is flushed, then pending writes
        // and finally the pending wait.
        m_ReadQueue.m_CancelAllIrps();
        m_ReadQueue.m_FlushData();
        m_WriteQueue.m_CancelAllIrps();
        m_ControlQueue.m_CancelWait();
        return sm_Complete(irp, STATUS_SUCCESS);
    }
    NTSTATUS m_Dispatch_Close(PIRP irp) override { return sm_Complete(irp, STATUS_SUCCESS); }
    NTSTATUS m_Dispatch_Device_Control(PIRP irp) override;

    // Filled in by the QueueHost constructor; both are passed to the write queue only when an Xoff
    // counter is armed, so sm_SendXoff receives the host as context.
    QueueHost* m_pHost = nullptr;
    JnSendXoffCharacter m_SendXoff = nullptr;
};

NTSTATUS HostDevice::m_Dispatch_Device_Control(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SERIAL_SET_TIMEOUTS: {
        // Input shorter than the structure completes with STATUS_BUFFER_TOO_SMALL before any queue
        // is touched; the value is copied out of SystemBuffer into a local.
        if (in < sizeof(SERIAL_TIMEOUTS)) return sm_Complete(irp, STATUS_BUFFER_TOO_SMALL);
        SERIAL_TIMEOUTS t;
        memcpy(&t, buffer, sizeof t);
        // The read queue takes interval, multiplier and constant; the write queue only multiplier
        // and constant.
        m_ReadQueue.m_SetTimeouts(t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant);
        m_WriteQueue.m_SetTimeouts(t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant);
        return sm_Complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_SERIAL_SET_WAIT_MASK: {
        if (in < sizeof(ULONG)) return sm_Complete(irp, STATUS_BUFFER_TOO_SMALL);
        ULONG mask;
        memcpy(&mask, buffer, sizeof mask);
        m_ControlQueue.m_SetWaitMask(mask);
        return sm_Complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_SERIAL_WAIT_ON_MASK:
        // The control queue decides whether the wait completes now or stays pending, and its
        // status is returned unchanged.
        return m_ControlQueue.m_QueueIrp(irp);
    case IOCTL_SERIAL_PURGE: {
        if (in < sizeof(ULONG)) return sm_Complete(irp, STATUS_BUFFER_TOO_SMALL);
        ULONG mask;
        memcpy(&mask, buffer, sizeof mask);
        // Flags act independently; with RXABORT and RXCLEAR both set, reads are cancelled first
        // and the data is flushed afterwards.
        if (mask & SERIAL_PURGE_RXABORT) m_ReadQueue.m_CancelAllIrps();
        if (mask & SERIAL_PURGE_TXABORT) m_WriteQueue.m_CancelAllIrps();
        if (mask & SERIAL_PURGE_RXCLEAR) m_ReadQueue.m_FlushData();
        return sm_Complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_SERIAL_XOFF_COUNTER: {
        SERIAL_XOFF_COUNTER x;
        // The request is always queued; the counter is armed only when the input holds a full
        // SERIAL_XOFF_COUNTER and Counter is above 0, so Counter 0 just queues the request.
        if (in >= sizeof x) {
            memcpy(&x, buffer, sizeof x);
            if (x.Counter > 0) m_WriteQueue.m_SetXoffCounter(m_SendXoff, m_pHost, x.Timeout, x.Counter, x.XoffChar);
        }
        return m_WriteQueue.m_QueueXoffCounterIrp(irp);
    }
    default:
        return sm_Complete(irp, STATUS_NOT_SUPPORTED);
    }
}

}  // namespace

QueueHost::QueueHost(const char16_t* name)
{
    PDRIVER_OBJECT driver = CreateDriverObject(u"\\Driver\\JnQueueHost");
    // Every slot, including the major functions HostDevice does not override, points at the same
    // router.
    for (auto& f : driver->MajorFunction) f = JnHostDevice::sm_Route;
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, reinterpret_cast<PCWSTR>(name));
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(JnDeviceExtension), &u, FILE_DEVICE_SERIAL_PORT, 0, TRUE, &device)))
        return;
    // Buffered I/O is what makes SystemBuffer the input that device control reads; clearing
    // DO_DEVICE_INITIALIZING lets the device be opened.
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    auto* host = new HostDevice(device);
    if (!host) return;
    // Set before the queues exist, so any Xoff counter armed later already sees the host and its
    // sender.
    host->m_pHost = this;
    host->m_SendXoff = sm_SendXoff;
    jn = host;
    JnDeviceExtension::sm_Initialize(device, jn);
    jn->m_InitializeQueues(device);
    // Each callback gets this host as its context pointer.
    writes().m_SetWriteCallback(sm_Write, this);
    writes().m_SetTransmitterEmptyCallback(sm_TransmitterEmpty, this);
    reads().m_SetNotification(sm_Amount, this);
}

QueueHost::~QueueHost()
{
    if (jn) {
        // The queues stop before the extension's device pointer is cleared and the object is
        // deleted.
        jn->m_StopQueues();
        JnDeviceExtension::sm_From(device)->pDevice = nullptr;
        delete jn;
    }
    if (device) IoDeleteDevice(device);
}

void QueueHost::Receive(const void* bytes, ULONG length)
{
    // The caller's bytes are copied into a new data buffer, so they need not outlive the call.
    jn->m_DataForPendingReadArrived(CJnDataBuffer::sm_CreateCopy(bytes, length));
}

void QueueHost::RaiseEvents(ULONG events)
{
    // The events are stored first, then the current mask is resolved with a null argument.
    control().m_SetCommEventsReceived(events);
    control().m_ResolveCurrentEventMask(nullptr);
}

// Every callback looks at its queue, as the port's do: one made while the queue holds its
// lock is a spin-lock recursion the verifier reports.
BOOLEAN QueueHost::sm_Write(PVOID context, CJnDataBuffer* buffer)
{
    auto* host = static_cast<QueueHost*>(context);
    host->writes().m_GetQueuedBytes();
    // The bytes are copied into the record before the buffer is freed; with deleteWrites set,
    // nothing is recorded but the buffer is still deleted.
    if (!host->deleteWrites) {
        std::lock_guard<kwsim::HostMutex> lk(host->mu);
        host->chunks.push_back({Now(), std::string(reinterpret_cast<char*>(buffer->m_GetData()), buffer->m_GetLength())});
    }
    buffer->m_Delete();
    // The answer is read after duringWrite runs, so the hook can change writeCallbackResult for
    // this very call.
    if (host->duringWrite) host->duringWrite();
    return host->writeCallbackResult ? TRUE : FALSE;
}

BOOLEAN QueueHost::sm_TransmitterEmpty(PVOID context)
{
    auto* host = static_cast<QueueHost*>(context);
    host->writes().m_GetQueuedBytes();
    std::lock_guard<kwsim::HostMutex> lk(host->mu);
    // Each query is logged with its time, whatever transmitterEmpty answers.
    host->transmitterQueries.push_back(Now());
    return host->transmitterEmpty ? TRUE : FALSE;
}

void QueueHost::sm_Amount(PVOID context, ULONG newAmount, ULONG oldAmount)
{
    auto* host = static_cast<QueueHost*>(context);
    host->reads().m_GetDataAmount();
    std::lock_guard<kwsim::HostMutex> lk(host->mu);
    // The IRQL is kept so tests can check the level at which each amount change was reported.
    host->amounts.push_back({Now(), newAmount, oldAmount, KeGetCurrentIrql()});
}

BOOLEAN QueueHost::sm_SendXoff(PVOID context, UCHAR character)
{
    auto* host = static_cast<QueueHost*>(context);
    host->writes().m_GetQueuedBytes();
    std::lock_guard<kwsim::HostMutex> lk(host->mu);
    host->xoffSent.push_back({Now(), character});
    // Every Xoff send is reported as successful.
    return TRUE;
}

std::string QueueHost::SentBytes()
{
    std::lock_guard<kwsim::HostMutex> lk(mu);
    std::string all;
    // Chunks are concatenated in the order the write callback received them.
    for (auto& c : chunks) all += c.bytes;
    return all;
}

std::vector<size_t> QueueHost::ChunkSizes()
{
    std::lock_guard<kwsim::HostMutex> lk(mu);
    std::vector<size_t> sizes;
    for (auto& c : chunks) sizes.push_back(c.bytes.size());
    return sizes;
}

std::vector<int64_t> QueueHost::Queries()
{
    std::lock_guard<kwsim::HostMutex> lk(mu);
    return transmitterQueries;
}

std::vector<QueueHost::Amount> QueueHost::Amounts()
{
    std::lock_guard<kwsim::HostMutex> lk(mu);
    return amounts;
}

std::vector<QueueHost::XoffSend> QueueHost::XoffSent()
{
    std::lock_guard<kwsim::HostMutex> lk(mu);
    return xoffSent;
}

}  // namespace kwsim::test
