/*
 * Builds a simulated device stack for one serial port and routes its requests to a CVCP held by
 * the PortHost. The constructor creates a driver object whose every major function goes to
 * JnHostDevice::sm_Route, attaches a buffered-I/O device above the lower device, and wires the
 * write and read queues to static callbacks that take the host as context and read vcp at call
 * time. The port is then made either with CreateVcp(parameters, number), or with
 * EnableUserModeInterface followed by CreateVcp(number). PortDevice keeps no port state of its
 * own: opened, vcp and userMode live in the host, so DeleteVcp can clear the port while the device
 * stays.
 */
#include "porthost.h"

#include <cstring>
#include <string>

#include "jnhostdevice.h"
#include "jnirp.h"
#include "kwuvcpusermodeinterface.h"
#include "simkernel/io.h"

namespace kwsim::test {

namespace {

// Adapts JnHostDevice dispatch to the host's port. Handles on the user-mode interface are told
// apart from port handles by file name, so one device serves both kinds.
class PortDevice : public JnHostDevice, public JnUserModeInterfaceOwner {
public:
    explicit PortDevice(PortHost* host) : JnHostDevice(host->device), m_pHost(host) {}

    // Whether the request's file object is a handle on the user-mode interface.
    bool m_IsInterface(PIRP irp)
    {
        PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
        // An open of the device itself has an empty file name, so it is always a port handle. The
        // accepted flag is ignored; only isInterface decides.
        if (!m_pHost->userMode || !file || !file->FileName.Length) return false;
        bool accepted = false, isInterface = false;
        m_pHost->userMode->m_CheckName(&file->FileName, &accepted, &isInterface);
        return isInterface;
    }

    // ---- JnUserModeInterfaceOwner: the port driver's m_UserModeInterface ----
    bool m_CallUserModeInterface(CJnInformationSet* set, ULONG, ULONG mode, PUCHAR writeBack) override
    {
        CVCP* vcp = m_pHost->vcp;
        // Assumes the set is the CKwUVcpUserModeInterface installed by EnableUserModeInterface.
        // With no port, the call fails instead of dereferencing null.
        return vcp && vcp->m_UserModeInterface(static_cast<CKwUVcpUserModeInterface*>(set), mode, writeBack);
    }
    HANDLE m_OpenUserModeKey() override
    {
        UNICODE_STRING name;
        // RtlInitUnicodeString points at userModeKey's buffer without copying it, so the string
        // must stay unchanged until ZwOpenKey returns. A failed open yields nullptr rather than a
        // stale handle.
        RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(m_pHost->userModeKey.c_str()));
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE key = nullptr;
        return NT_SUCCESS(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes)) ? key : nullptr;
    }
    bool m_SendUserModeRequestDown(PFILE_OBJECT file, ULONG code, PVOID buffer, PULONG length) override
    {
        // The same buffer is used for input and output; *length carries the input length in and
        // the returned length out.
        return JnSendIoctlSynchronously(m_pHost->lower, code, buffer, *length, buffer, length, FALSE, file);
    }

    NTSTATUS m_Dispatch_Read(PIRP irp) override
    {
        return m_IsInterface(irp) ? sm_Complete(irp, STATUS_ACCESS_DENIED) : JnHostDevice::m_Dispatch_Read(irp);
    }
    NTSTATUS m_Dispatch_Write(PIRP irp) override
    {
        return m_IsInterface(irp) ? sm_Complete(irp, STATUS_ACCESS_DENIED) : JnHostDevice::m_Dispatch_Write(irp);
    }

    NTSTATUS m_Dispatch_Create(PIRP irp) override
    {
        // Interface handles open without touching the port, so a tool can hold one while an
        // application has the port.
        if (m_IsInterface(irp)) return sm_Complete(irp, STATUS_SUCCESS);
        CVCP* vcp = m_pHost->vcp;
        // Only one port handle at a time: a second open, or an open after DeleteVcp, fails with
        // STATUS_UNSUCCESSFUL.
        if (m_pHost->opened || !vcp) return sm_Complete(irp, STATUS_UNSUCCESSFUL);
        // Resets write accounting so counts from a previous session do not carry into this one.
        m_WriteQueue.m_ResetAccounting();
        // Every open applies the kept set again, before the port connects.
        if (m_pHost->userMode && !m_pHost->userMode->m_TriggerUpdate()) return sm_Complete(irp, STATUS_UNSUCCESSFUL);
        // opened is set only when the connect succeeds, so a failed open leaves the port openable
        // again.
        m_pHost->opened = vcp->m_Connect() != FALSE;
        return sm_Complete(irp, m_pHost->opened ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    }
    NTSTATUS m_Dispatch_Cleanup(PIRP irp) override
    {
        if (m_IsInterface(irp)) return sm_Complete(irp, STATUS_SUCCESS);
        // Cleanup runs before close. It cancels waiting, read and write IRPs and drops buffered
        // receive data, so no IRP outlives the handle. It does this only for an opened port.
        if (m_pHost->opened) {
            m_ControlQueue.m_CancelWait();
            m_ReadQueue.m_CancelAllIrps();
            m_WriteQueue.m_CancelAllIrps();
            m_ReadQueue.m_FlushData();
        }
        return sm_Complete(irp, STATUS_SUCCESS);
    }
    NTSTATUS m_Dispatch_Close(PIRP irp) override
    {
        if (m_IsInterface(irp)) return sm_Complete(irp, STATUS_SUCCESS);
        // opened is cleared even without a port, so the next open is not refused.
        if (m_pHost->vcp) m_pHost->vcp->m_Disconnect();
        m_pHost->opened = false;
        return sm_Complete(irp, STATUS_SUCCESS);
    }
    NTSTATUS m_Dispatch_Device_Control(PIRP irp) override;
    PDEVICE_OBJECT m_GetLowerDeviceObject() override { return m_pHost->lower; }

    static BOOLEAN sm_Write(PVOID context, CJnDataBuffer* buffer)
    {
        CVCP* vcp = static_cast<PortHost*>(context)->vcp;
        if (vcp) return vcp->m_Write(buffer);
        // With no port, nothing else takes the buffer, so it is deleted here and FALSE reports the
        // failed write.
        buffer->m_Delete();
        return FALSE;
    }
    static BOOLEAN sm_TransmitterEmpty(PVOID context)
    {
        CVCP* vcp = static_cast<PortHost*>(context)->vcp;
        // With no port, the transmitter reads as empty and an abort as done, so draining never
        // waits on a deleted port.
        return vcp ? vcp->m_CheckIsTransmitterIsEmpty() : TRUE;
    }
    static BOOLEAN sm_AbortTransmit(PVOID context)
    {
        CVCP* vcp = static_cast<PortHost*>(context)->vcp;
        return vcp ? vcp->m_AbortTransmit() : TRUE;
    }
    static BOOLEAN sm_SendXoff(PVOID context, UCHAR character)
    {
        // Unlike the other callbacks, the context here is the CVCP itself, as passed to
        // m_SetXoffCounter below.
        return static_cast<CVCP*>(context)->m_SendSerialXoffCounterChar(character);
    }
    static void sm_Amount(PVOID context, ULONG newAmount, ULONG oldAmount)
    {
        auto* host = static_cast<PortHost*>(context);
        // Read-queue amount changes reach the port only while a handle is open.
        if (host->opened && host->vcp) host->vcp->m_DataAmountChangedInReadQueue(newAmount, oldAmount);
    }

private:
    PortHost* m_pHost;
};

// The serial requests the tests send, as the port's request dispatch will map them.
NTSTATUS PortDevice::m_Dispatch_Device_Control(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    CVCP* vcp = m_pHost->vcp;
    // m_IsInterface is true only when userMode exists. Once the port is gone, interface requests
    // get STATUS_DEVICE_REMOVED.
    if (m_IsInterface(irp)) return vcp ? m_pHost->userMode->m_Request(irp) : sm_Complete(irp, STATUS_DEVICE_REMOVED);
    if (!m_pHost->opened || !vcp) return sm_Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    // While an error abort is pending, every request except GET_COMMSTATUS is cancelled, so only
    // the status query gets through.
    if (vcp->m_IsErrorAbortPending() && code != IOCTL_SERIAL_GET_COMMSTATUS) return sm_Complete(irp, STATUS_CANCELLED);

    // Copies only when the input buffer holds the whole value. For example, 2 bytes for
    // SERIAL_BAUD_RATE, which is 4, fail as too small.
    auto input = [&](auto& value) {
        if (in < sizeof value) return false;
        memcpy(&value, buffer, sizeof value);
        return true;
    };
    auto output = [&](const auto& value) {
        // On success the information is sizeof value, e.g. 4 for a ULONG result.
        if (out < sizeof value) return sm_Complete(irp, STATUS_BUFFER_TOO_SMALL);
        memcpy(buffer, &value, sizeof value);
        return sm_Complete(irp, STATUS_SUCCESS, sizeof value);
    };
    // Any success code, informational ones included, completes as plain STATUS_SUCCESS; failures
    // pass through unchanged.
    auto result = [&](NTSTATUS status) { return sm_Complete(irp, NT_SUCCESS(status) ? STATUS_SUCCESS : status); };
    // Holds the input of whichever request is being handled; only one member is live per call.
    union {
        SERIAL_BAUD_RATE baud;
        SERIAL_LINE_CONTROL line;
        SERIAL_HANDFLOW handFlow;
        SERIAL_CHARS chars;
        SERIAL_TIMEOUTS timeouts;
        SERIAL_QUEUE_SIZE queueSize;
        SERIAL_XOFF_COUNTER xoff;
        ULONG ul;
        UCHAR uc;
    } v;
    switch (code) {
    case IOCTL_SERIAL_SET_BAUD_RATE: return input(v.baud) ? result(vcp->m_SetBaudRate(&v.baud)) : result(STATUS_BUFFER_TOO_SMALL);
    case IOCTL_SERIAL_GET_BAUD_RATE: return output(SERIAL_BAUD_RATE{vcp->m_ulBaudRate});
    case IOCTL_SERIAL_SET_LINE_CONTROL: return input(v.line) ? result(vcp->m_SetLineControl(&v.line)) : result(STATUS_BUFFER_TOO_SMALL);
    case IOCTL_SERIAL_GET_LINE_CONTROL: return output(vcp->m_LineControl);
    case IOCTL_SERIAL_SET_HANDFLOW: return input(v.handFlow) ? result(vcp->m_SetHandFlow(&v.handFlow)) : result(STATUS_BUFFER_TOO_SMALL);
    case IOCTL_SERIAL_GET_HANDFLOW: return output(vcp->m_HandFlow);
    case IOCTL_SERIAL_SET_CHARS: return input(v.chars) ? result(vcp->m_SetSpecialCharacters(&v.chars)) : result(STATUS_BUFFER_TOO_SMALL);
    case IOCTL_SERIAL_GET_CHARS: return output(vcp->m_SpecialChars);
    case IOCTL_SERIAL_SET_TIMEOUTS: return input(v.timeouts) ? result(vcp->m_SetTimeouts(&v.timeouts)) : result(STATUS_BUFFER_TOO_SMALL);
    case IOCTL_SERIAL_GET_TIMEOUTS: return output(vcp->m_Timeouts);
    // Reports a configuration size of zero.
    case IOCTL_SERIAL_CONFIG_SIZE: return output(ULONG(0));
    case IOCTL_SERIAL_SET_QUEUE_SIZE: return input(v.queueSize) ? result(vcp->m_SetQueueSize(&v.queueSize)) : result(STATUS_BUFFER_TOO_SMALL);
    case IOCTL_SERIAL_SET_DTR: return result(vcp->m_SetDtr());
    case IOCTL_SERIAL_CLR_DTR: return result(vcp->m_ClearDtr());
    case IOCTL_SERIAL_SET_RTS: return result(vcp->m_SetRts());
    case IOCTL_SERIAL_CLR_RTS: return result(vcp->m_ClearRts());
    // Masks the modem-control byte down to the DTR and RTS bits.
    case IOCTL_SERIAL_GET_DTRRTS: return output((ULONG)(vcp->m_ucModemControl & (SERIAL_DTR_STATE | SERIAL_RTS_STATE)));
    case IOCTL_SERIAL_SET_MODEM_CONTROL: return input(v.ul) ? result(vcp->m_SetModemControl((UCHAR)v.ul)) : result(STATUS_BUFFER_TOO_SMALL);
    case IOCTL_SERIAL_GET_MODEM_CONTROL: return output((ULONG)vcp->m_ucModemControl);
    case IOCTL_SERIAL_SET_BREAK_ON: return result(vcp->m_SetBreakOn());
    case IOCTL_SERIAL_SET_BREAK_OFF: return result(vcp->m_SetBreakOff());
    case IOCTL_SERIAL_SET_XON: return result(vcp->m_SetXon());
    case IOCTL_SERIAL_SET_XOFF: return result(vcp->m_SetXoff());
    case IOCTL_SERIAL_IMMEDIATE_CHAR: return input(v.uc) ? result(vcp->m_SendImmediateChar(v.uc)) : result(STATUS_BUFFER_TOO_SMALL);
    case IOCTL_SERIAL_SET_WAIT_MASK: return input(v.ul) ? result(vcp->m_SetWaitMask(v.ul)) : result(STATUS_BUFFER_TOO_SMALL);
    case IOCTL_SERIAL_GET_WAIT_MASK: vcp->m_GetWaitMask(&v.ul); return output(v.ul);
    case IOCTL_SERIAL_WAIT_ON_MASK: {
        CJnControlQueue* control = nullptr;
        ULONG_PTR information = 0;
        // The port either completes the wait at once with its information, or returns
        // STATUS_PENDING and the control queue that parks the IRP.
        NTSTATUS status = vcp->m_WaitOnMask(buffer, out, &information, &control);
        if (status == STATUS_PENDING && control) return control->m_QueueIrp(irp);
        return sm_Complete(irp, status, information);
    }
    case IOCTL_SERIAL_PURGE: return input(v.ul) ? result(vcp->m_Purge(v.ul)) : result(STATUS_BUFFER_TOO_SMALL);
    case IOCTL_SERIAL_RESET_DEVICE: return result(vcp->m_ResetDevice());
    case IOCTL_SERIAL_GET_COMMSTATUS: {
        SERIAL_STATUS status;
        vcp->m_GetCommStatus(&status);
        return output(status);
    }
    case IOCTL_SERIAL_GET_MODEMSTATUS: {
        ULONG lines;
        NTSTATUS status = vcp->m_GetModemStatus(&lines);
        return NT_SUCCESS(status) ? output(lines) : result(status);
    }
    case IOCTL_SERIAL_GET_PROPERTIES: {
        SERIAL_COMMPROP properties;
        NTSTATUS status = vcp->m_GetPortProperties(&properties);
        return NT_SUCCESS(status) ? output(properties) : result(status);
    }
    case IOCTL_SERIAL_GET_STATS: {
        SERIALPERF_STATS stats;
        vcp->m_GetStatistics(&stats);
        return output(stats);
    }
    case IOCTL_SERIAL_CLEAR_STATS: vcp->m_ClearStatistics(); return result(STATUS_SUCCESS);
    case IOCTL_SERIAL_LSRMST_INSERT: return input(v.uc) ? result(vcp->m_SetLsrMstInsert(v.uc)) : result(STATUS_BUFFER_TOO_SMALL);
    case IOCTL_SERIAL_SET_FIFO_CONTROL: return input(v.uc) ? result(vcp->m_SetFifoControl(v.uc)) : result(STATUS_BUFFER_TOO_SMALL);
    case IOCTL_SERIAL_XOFF_COUNTER:
        // The counter is installed only for a full input with a nonzero Counter. The port is
        // passed as the callback's context.
        if (input(v.xoff) && v.xoff.Counter > 0)
            m_WriteQueue.m_SetXoffCounter(sm_SendXoff, vcp, v.xoff.Timeout, v.xoff.Counter, v.xoff.XoffChar);
        return m_WriteQueue.m_QueueXoffCounterIrp(irp);
    default:
        return sm_Complete(irp, STATUS_NOT_SUPPORTED);
    }
}

}  // namespace

PortHost::PortHost(PDEVICE_OBJECT lowerDevice, unsigned index)
{
    std::u16string number;
    // Turns the index into decimal UTF-16 digits, e.g. 12 into u"12". This makes the driver and
    // device names unique per host: \Device\KwUVcpHost12.
    for (char c : std::to_string(index)) number += char16_t(c);
    PDRIVER_OBJECT driver = CreateDriverObject(u"\\Driver\\KwUVcpHost" + number);
    for (auto& f : driver->MajorFunction) f = JnHostDevice::sm_Route;
    std::u16string deviceName = u"\\Device\\KwUVcpHost" + number;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(deviceName.c_str()));
    // If device creation fails, the constructor returns without attaching or creating a
    // PortDevice.
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(JnDeviceExtension), &name, FILE_DEVICE_SERIAL_PORT, 0, TRUE, &device)))
        return;
    // Buffered I/O makes IOCTL data arrive in AssociatedIrp.SystemBuffer, where
    // m_Dispatch_Device_Control reads it.
    device->Flags |= DO_BUFFERED_IO;
    lower = IoAttachDeviceToDeviceStack(device, lowerDevice);
    // Clearing DO_DEVICE_INITIALIZING only after attaching lets opens reach the fully stacked
    // device.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    auto* port = new PortDevice(this);
    if (!port) return;
    jn = port;
    // The extension is pointed at jn before the queues start, so routed requests find the device.
    JnDeviceExtension::sm_Initialize(device, jn);
    jn->m_InitializeQueues(device);
    // Each callback gets the host, not the port, so it sees DeleteVcp's null instead of a freed
    // CVCP.
    jn->m_WriteQueue.m_SetWriteCallback(PortDevice::sm_Write, this);
    jn->m_WriteQueue.m_SetTransmitterEmptyCallback(PortDevice::sm_TransmitterEmpty, this);
    jn->m_WriteQueue.m_SetTransmitAbortCallback(PortDevice::sm_AbortTransmit, this);
    jn->m_ReadQueue.m_SetNotification(PortDevice::sm_Amount, this);
}

PortHost::~PortHost()
{
    // The port goes first, then the interface, then the queues. The extension's pointer is cleared
    // before jn is deleted so it no longer refers to freed memory.
    DeleteVcp();
    delete userMode;
    if (jn) {
        jn->m_StopQueues();
        JnDeviceExtension::sm_From(device)->pDevice = nullptr;
        delete jn;
    }
    // Detaching precedes deleting the device.
    if (lower) IoDetachDevice(lower);
    if (device) IoDeleteDevice(device);
}

bool PortHost::CreateVcp(CVcpParameters* parameters, ULONG portNumber)
{
    // This overload takes the parameters directly and uses no user-mode interface.
    vcp = new CVCP();
    if (!vcp) return false;
    vcp->m_pParameters = parameters;
    return vcp->m_Init(jn, portNumber) != FALSE;
}

bool PortHost::EnableUserModeInterface(const std::u16string& hardwareKey)
{
    // Fails with no port device, or when an interface is already enabled.
    if (!jn || userMode) return false;
    bool valid = false;
    auto* set = new CKwUVcpUserModeInterface(valid);
    if (!set) return false;
    // The set's constructor reports its own validity through valid. Every failure path deletes the
    // set, so nothing leaks.
    if (!valid) {
        delete set;
        return false;
    }
    userMode = new JnUserModeInterface();
    if (!userMode) {
        delete set;
        return false;
    }
    userModeKey = hardwareKey;
    // The PortDevice serves the interface through its JnUserModeInterfaceOwner overrides.
    userMode->m_SetOwner(static_cast<PortDevice*>(jn));
    userMode->m_SetInformationSet(set, KWUVCP_USER_MODE_INTERFACE_GUID);
    return true;
}

bool PortHost::CreateVcp(ULONG portNumber)
{
    if (!userMode) return false;
    // The port runs on the channel's child, whose context is the port number.
    userMode->m_SetLowerIndex(portNumber);
    vcp = new CVCP();
    if (!vcp) return false;
    // Succeeds only if the port initializes and the kept set applies. m_Dispatch_Create applies
    // the set again on each open.
    return vcp->m_Init(jn, portNumber) != FALSE && userMode->m_TriggerUpdate();
}

void PortHost::DeleteVcp()
{
    CVCP* gone = vcp;
    // The pointer is cleared after deleting, so host callbacks and dispatch fall back to their
    // no-port paths.
    delete gone;
    vcp = nullptr;
}

}  // namespace kwsim::test
