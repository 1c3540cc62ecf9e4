// CKwUVCPDriver: the requests an application's handle brings (open, close, cleanup, writes,
// the serial device controls) and the internal device controls of drivers above the port.
// Each handler checks the request and calls one CVCP operation while it holds m_VcpLock;
// every exit after a successful acquire gives the lock back, so a removal never waits for
// a request that has long ended.
#include "jndebugmanager.h"
#include "kwuvcpdriver.h"
#include "kwuvcpioctl.h"

namespace {

// All the dispatch traces go to the driver's trace channel.
const ULONG kChannel = CKwUVCPDriver::kTraceChannel;

// Maps a control code to its own macro name for the trace; unknown codes give null, so only the
// listed codes are traced by name.
const char* NameOf(ULONG code)
{
    switch (code) {
// The macro stringizes its argument, so each case returns the code's spelling, e.g.
// "IOCTL_SERIAL_PURGE".
#define KW_NAME(c) \
    case c:        \
        return #c;
        KW_NAME(IOCTL_SERIAL_SET_BAUD_RATE)
        KW_NAME(IOCTL_SERIAL_SET_QUEUE_SIZE)
        KW_NAME(IOCTL_SERIAL_SET_LINE_CONTROL)
        KW_NAME(IOCTL_SERIAL_SET_BREAK_ON)
        KW_NAME(IOCTL_SERIAL_SET_BREAK_OFF)
        KW_NAME(IOCTL_SERIAL_IMMEDIATE_CHAR)
        KW_NAME(IOCTL_SERIAL_SET_TIMEOUTS)
        KW_NAME(IOCTL_SERIAL_GET_TIMEOUTS)
        KW_NAME(IOCTL_SERIAL_SET_DTR)
        KW_NAME(IOCTL_SERIAL_CLR_DTR)
        KW_NAME(IOCTL_SERIAL_RESET_DEVICE)
        KW_NAME(IOCTL_SERIAL_SET_RTS)
        KW_NAME(IOCTL_SERIAL_CLR_RTS)
        KW_NAME(IOCTL_SERIAL_SET_XOFF)
        KW_NAME(IOCTL_SERIAL_SET_XON)
        KW_NAME(IOCTL_SERIAL_GET_WAIT_MASK)
        KW_NAME(IOCTL_SERIAL_SET_WAIT_MASK)
        KW_NAME(IOCTL_SERIAL_WAIT_ON_MASK)
        KW_NAME(IOCTL_SERIAL_PURGE)
        KW_NAME(IOCTL_SERIAL_GET_BAUD_RATE)
        KW_NAME(IOCTL_SERIAL_GET_LINE_CONTROL)
        KW_NAME(IOCTL_SERIAL_GET_CHARS)
        KW_NAME(IOCTL_SERIAL_SET_CHARS)
        KW_NAME(IOCTL_SERIAL_GET_HANDFLOW)
        KW_NAME(IOCTL_SERIAL_SET_HANDFLOW)
        KW_NAME(IOCTL_SERIAL_GET_MODEMSTATUS)
        KW_NAME(IOCTL_SERIAL_GET_COMMSTATUS)
        KW_NAME(IOCTL_SERIAL_XOFF_COUNTER)
        KW_NAME(IOCTL_SERIAL_GET_PROPERTIES)
        KW_NAME(IOCTL_SERIAL_GET_DTRRTS)
        KW_NAME(IOCTL_SERIAL_LSRMST_INSERT)
        KW_NAME(IOCTL_SERIAL_CONFIG_SIZE)
        KW_NAME(IOCTL_SERIAL_GET_COMMCONFIG)
        KW_NAME(IOCTL_SERIAL_SET_COMMCONFIG)
        KW_NAME(IOCTL_SERIAL_GET_STATS)
        KW_NAME(IOCTL_SERIAL_CLEAR_STATS)
        KW_NAME(IOCTL_SERIAL_GET_MODEM_CONTROL)
        KW_NAME(IOCTL_SERIAL_SET_MODEM_CONTROL)
        KW_NAME(IOCTL_SERIAL_SET_FIFO_CONTROL)
        KW_NAME(IOCTL_KWSERIAL_GET_DUPLEX_MODE)
        KW_NAME(IOCTL_KWSERIAL_SET_DUPLEX_MODE)
        KW_NAME(IOCTL_KWSERIAL_SET_LOOPBACK_MODE)
        KW_NAME(IOCTL_KWSERIAL_CLEAR_LOOPBACK_MODE)
        KW_NAME(IOCTL_KWSERIAL_READ_EEPROM)
        KW_NAME(IOCTL_KWSERIAL_WRITE_EEPROM)
#undef KW_NAME
    default:
        return nullptr;
    }
}

// The buffers of one request and the checks every row makes, in order: input length,
// input present, output length, output present.
struct Buffers {
    // The request's input buffer, which may be null; it is read only after Check has passed.
    PVOID input;
    ULONG inputLength;
    // The output buffer; for buffered requests it can be the same memory as the input.
    PVOID output;
    ULONG outputLength;

    // A minimum of 0 skips both checks for that side. Length is checked before presence: with
    // inputAtLeast 4 and an input of 2 bytes, the answer is STATUS_BUFFER_TOO_SMALL even when the
    // pointer is null.
    NTSTATUS Check(ULONG inputAtLeast, ULONG outputAtLeast) const
    {
        if (inputAtLeast && inputLength < inputAtLeast) return STATUS_BUFFER_TOO_SMALL;
        if (inputAtLeast && !input) return STATUS_INVALID_PARAMETER;
        if (outputAtLeast && outputLength < outputAtLeast) return STATUS_BUFFER_TOO_SMALL;
        if (outputAtLeast && !output) return STATUS_INVALID_PARAMETER;
        return STATUS_SUCCESS;
    }
    // The input as a `T` (the system buffer need not be aligned for it).
    template <class T>
    T In() const
    {
        T value;
        // Copies exactly sizeof(T) bytes, so the caller must have checked the input length first.
        RtlCopyMemory(&value, input, sizeof value);
        return value;
    }
    // Copies the input into the caller's aligned storage and returns a pointer to it, the form the
    // CVCP setters take.
    template <class T>
    const T* Read(T& value) const
    {
        RtlCopyMemory(&value, input, sizeof value);
        return &value;
    }
    // Writes `value` as the whole answer.
    template <class T>
    NTSTATUS Out(const T& value, PULONG_PTR information) const
    {
        RtlCopyMemory(output, &value, sizeof value);
        *information = sizeof value;
        return STATUS_SUCCESS;
    }
};

// A status operation's result: an error unchanged, anything else success.
NTSTATUS Result(NTSTATUS status) { return NT_SUCCESS(status) ? STATUS_SUCCESS : status; }

}  // namespace

// ---- open, close, cleanup ----

bool CKwUVCPDriver::m_Create(CJnSpecificDriver* context)
{
    // Only one handle may be open at a time: a second open fails while m_bOpened is set.
    CKwUVCPDriver* self = sm_Of(context);
    JnTrace(kChannel, "CKwUVCPDriver::m_CreateCallback - IN");
    if (self->m_bOpened) {
        JnTrace(kChannel, "CKwUVCPDriver::m_CreateCallback - OUT - Already opened.");
        return false;
    }
    CVCP* vcp = self->m_TakeVcp();
    if (!vcp) {
        JnTrace(kChannel, "CKwUVCPDriver::m_CreateCallback - OUT - Failed because pVCP is NULL.");
        return false;
    }
    // m_bOpened takes the connect result, so a failed connect leaves the port closed and the open
    // refused.
    self->m_bOpened = vcp->m_Connect();
    self->m_GiveVcp();
    JnTrace(kChannel, "CKwUVCPDriver::m_CreateCallback - OUT (%s).", self->m_bOpened ? "Success" : "Failed");
    return self->m_bOpened != FALSE;
}

// Close always succeeds for the handle; the disconnect result is only traced.
bool CKwUVCPDriver::m_Close(CJnSpecificDriver* context)
{
    CKwUVCPDriver* self = sm_Of(context);
    CVCP* vcp = self->m_TakeVcp();
    if (!vcp) {
        // The port went with its device (a removal disconnected it): the handle closes all
        // the same.
        self->m_bOpened = FALSE;
        JnTrace(kChannel, "CKwUVCPDriver::m_Close - OUT - Failed because pVCP is NULL.");
        return true;
    }
    BOOLEAN disconnected = vcp->m_Disconnect();
    // m_bOpened is cleared even when the disconnect fails, so the next open can try again.
    self->m_bOpened = FALSE;
    self->m_GiveVcp();
    JnTrace(kChannel, "CKwUVCPDriver::m_Close - OUT (%s).", disconnected ? "Success" : "Failed");
    return true;
}

bool CKwUVCPDriver::m_CleanUp(CJnSpecificDriver* context)
{
    CKwUVCPDriver* self = sm_Of(context);
    CVCP* vcp = self->m_TakeVcp();
    if (!vcp) {
        // The removal already ended every request of the port: nothing is left to clean,
        // and the handle's close goes on.
        JnTrace(kChannel, "CKwUVCPDriver::m_CleanUp - OUT - Failed because pVCP is NULL.");
        return true;
    }
    // The queues are only touched while the port is open. The pending wait is cancelled, pending
    // reads and writes are cancelled, and the buffered read data is discarded.
    if (self->m_bOpened) {
        CJnFunctionalDevice* device = self->m_pFunctionalDevice;
        device->m_ControlQueue.m_CancelWait();
        device->m_ReadQueue.m_CancelAllIrps();
        device->m_WriteQueue.m_CancelAllIrps();
        device->m_ReadQueue.m_FlushData();
    }
    self->m_GiveVcp();
    JnTrace(kChannel, "CKwUVCPDriver::m_CleanUp - OUT");
    return true;
}

// ---- the queues' callbacks ----

BOOLEAN CKwUVCPDriver::m_WriteCallback(CJnSpecificDriver* context, CJnDataBuffer* buffer)
{
    CKwUVCPDriver* self = sm_Of(context);
    CVCP* vcp = self->m_TakeVcp();
    // With the port gone, the buffer is deleted here and FALSE tells the queue the write was not
    // accepted.
    if (!vcp) {
        buffer->m_Delete();
        JnTrace(kChannel, "CKwUVCPDriver::m_WriteCallback - OUT (Failed).");
        return FALSE;
    }
    // The buffer passes to the port's write; its answer goes back to the queue unchanged.
    BOOLEAN accepted = vcp->m_Write(buffer);
    self->m_GiveVcp();
    JnTrace(kChannel, "CKwUVCPDriver::m_WriteCallback - OUT (%s).", accepted ? "Success" : "Failed");
    return accepted;
}

void CKwUVCPDriver::m_DataAmountChangedInReadQueue(PVOID context, ULONG newAmount, ULONG oldAmount)
{
    CKwUVCPDriver* self = static_cast<CKwUVCPDriver*>(context);
    // Changes in the read queue are ignored while no handle is open.
    if (!self->m_bOpened) return;
    if (CVCP* vcp = self->m_TakeVcp()) {
        vcp->m_DataAmountChangedInReadQueue(newAmount, oldAmount);
        self->m_GiveVcp();
    }
}

BOOLEAN CKwUVCPDriver::IsTransmitterEmpty(PVOID context)
{
    // A missing context reports an empty transmitter; a missing port reports it not empty.
    if (!context) return TRUE;
    CKwUVCPDriver* self = static_cast<CKwUVCPDriver*>(context);
    CVCP* vcp = self->m_TakeVcp();
    if (!vcp) return FALSE;
    BOOLEAN empty = vcp->m_CheckIsTransmitterIsEmpty();
    self->m_GiveVcp();
    JnTrace(kChannel, "CKwUVCPDriver::IsTransmitterEmpty - OUT (%s).", empty ? "TRUE" : "FALSE");
    return empty;
}

BOOLEAN CKwUVCPDriver::sm_AbortTransmit(PVOID context)
{
    CKwUVCPDriver* self = static_cast<CKwUVCPDriver*>(context);
    CVCP* vcp = self->m_TakeVcp();
    if (!vcp) return TRUE;  // nothing can be on its way any more
    BOOLEAN aborted = vcp->m_AbortTransmit();
    self->m_GiveVcp();
    return aborted;
}

BOOLEAN CKwUVCPDriver::sm_SendXoffCounterChar(PVOID vcp, UCHAR character)
{
    // The context is the CVCP itself, as handed to m_SetXoffCounter, not the driver object.
    return static_cast<CVCP*>(vcp)->m_SendSerialXoffCounterChar(character);
}

void CKwUVCPDriver::m_InstallStartedCallbacks()
{
    // Only the started device gets the write, device control, internal device control and close
    // handlers in its callback table.
    JnFunctionalDeviceCallbacks& table = m_pFunctionalDevice->m_Callbacks();
    table.m_WriteCallback = m_WriteCallback;
    table.m_DeviceControlCallback = m_DeviceControlCallback;
    table.m_InternalDeviceControlCallback = m_InternalDeviceControlCallback;
    table.m_CloseCallback = m_Close;
    // The driver is the context of all three queue callbacks; the callbacks cast it back.
    m_pFunctionalDevice->m_ReadQueue.m_SetNotification(m_DataAmountChangedInReadQueue, this);
    m_pFunctionalDevice->m_WriteQueue.m_SetTransmitterEmptyCallback(IsTransmitterEmpty, this);
    // Writes that leave the queue early (a purge, a cancel, a time-out) take back what the
    // port has not yet handed to the line.
    m_pFunctionalDevice->m_WriteQueue.m_SetTransmitAbortCallback(sm_AbortTransmit, this);
}

// ---- device control ----

NTSTATUS CKwUVCPDriver::m_DeviceControlCallback(CJnSpecificDriver* context, ULONG code, PVOID input,
                                                ULONG inputLength, PVOID output, ULONG outputLength,
                                                PULONG_PTR information, CJnControlQueue** controlQueue)
{
    CKwUVCPDriver* self = sm_Of(context);
    JnTrace(kChannel, "CKwUVCPDriver::m_DeviceControlCallback - IN - IoCode = 0x%08x", code);
    *information = 0;
    // A handle that is not open is refused before the port is taken, so no lock is held on this
    // exit.
    if (!self->m_bOpened) {
        JnTrace(kChannel, "CKwUVCPDriver::m_DeviceControlCallback - Error: Device is not opened.");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    CVCP* vcp = self->m_TakeVcp();
    if (!vcp) {
        JnTrace(kChannel, "CKwUVCPDriver::m_DeviceControlCallback - Error - pVCP is NULL.");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status;
    // While an error abort is pending, every control but GET_COMMSTATUS is cancelled; the status
    // query still goes through, so the caller can read the port's state.
    if (code != IOCTL_SERIAL_GET_COMMSTATUS && vcp->m_IsErrorAbortPending()) {
        status = STATUS_CANCELLED;
    } else {
        // The name is traced only for known codes; an unknown code is traced again by number in
        // the default row.
        if (const char* name = NameOf(code)) JnTrace(kChannel, "%s", name);
        status = self->m_DeviceControl(vcp, code, input, inputLength, output, outputLength, information, controlQueue);
    }
    self->m_GiveVcp();
    return status;
}

NTSTATUS CKwUVCPDriver::m_DeviceControl(CVCP* vcp, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                                        ULONG outputLength, PULONG_PTR information, CJnControlQueue** controlQueue)
{
    // Every row works from this one view of the request's buffers.
    const Buffers b = {input, inputLength, output, outputLength};
    NTSTATUS status;
    // The row's minimum input and output; a refusal of the sizes ends the request here.
#define KW_NEED(in, out)                                     \
    if (!NT_SUCCESS(status = b.Check((in), (out)))) return status;

    // Each row checks its sizes first; a row returns its own status, and the caller gives back the
    // port lock.
    switch (code) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
        KW_NEED(sizeof(SERIAL_BAUD_RATE), 0);
        {
            SERIAL_BAUD_RATE value;
            // Read copies the input into an aligned local, and Result turns any non-error status
            // into STATUS_SUCCESS.
            return Result(vcp->m_SetBaudRate(b.Read(value)));
        }
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
        KW_NEED(sizeof(SERIAL_QUEUE_SIZE), 0);
        {
            SERIAL_QUEUE_SIZE value;
            return Result(vcp->m_SetQueueSize(b.Read(value)));
        }
    case IOCTL_SERIAL_SET_LINE_CONTROL:
        KW_NEED(sizeof(SERIAL_LINE_CONTROL), 0);
        {
            SERIAL_LINE_CONTROL value;
            return Result(vcp->m_SetLineControl(b.Read(value)));
        }
    // Break, DTR, RTS, XON/XOFF and reset take no buffers, so no sizes are checked.
    case IOCTL_SERIAL_SET_BREAK_ON: return Result(vcp->m_SetBreakOn());
    case IOCTL_SERIAL_SET_BREAK_OFF: return Result(vcp->m_SetBreakOff());
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
        // Only one byte of input is needed; a longer input is accepted and the rest ignored.
        KW_NEED(1, 0);
        return Result(vcp->m_SendImmediateChar(b.In<UCHAR>()));
    case IOCTL_SERIAL_SET_TIMEOUTS: {
        KW_NEED(sizeof(SERIAL_TIMEOUTS), 0);
        // The stored timeouts come back when the caller gave room for them: all of them or
        // none, never a part.
        if (outputLength) {
            // The macro checks both sides, so the input is checked again along with the output's
            // full size; e.g. an output of 8 bytes fails with STATUS_BUFFER_TOO_SMALL before
            // anything is set.
            KW_NEED(sizeof(SERIAL_TIMEOUTS), sizeof(SERIAL_TIMEOUTS));
        }
        SERIAL_TIMEOUTS timeouts;
        status = vcp->m_SetTimeouts(b.Read(timeouts));
        if (!NT_SUCCESS(status)) return status;
        // The answer is the port's stored timeouts after the set, not a copy of the input.
        if (outputLength) return b.Out(vcp->m_Timeouts, information);
        return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_GET_TIMEOUTS:
        KW_NEED(0, sizeof(SERIAL_TIMEOUTS));
        return b.Out(vcp->m_Timeouts, information);
    case IOCTL_SERIAL_SET_DTR: return Result(vcp->m_SetDtr());
    case IOCTL_SERIAL_CLR_DTR: return Result(vcp->m_ClearDtr());
    case IOCTL_SERIAL_RESET_DEVICE: return Result(vcp->m_ResetDevice());
    case IOCTL_SERIAL_SET_RTS: return Result(vcp->m_SetRts());
    case IOCTL_SERIAL_CLR_RTS: return Result(vcp->m_ClearRts());
    case IOCTL_SERIAL_SET_XOFF: return Result(vcp->m_SetXoff());
    case IOCTL_SERIAL_SET_XON: return Result(vcp->m_SetXon());
    case IOCTL_SERIAL_GET_WAIT_MASK: {
        KW_NEED(0, sizeof(ULONG));
        ULONG mask = 0;
        status = vcp->m_GetWaitMask(&mask);
        // The mask is copied out only on success; on failure the information stays 0.
        return NT_SUCCESS(status) ? b.Out(mask, information) : status;
    }
    case IOCTL_SERIAL_SET_WAIT_MASK:
        KW_NEED(sizeof(ULONG), 0);
        // The status of the wait mask operation is returned unchanged, not passed through Result.
        return vcp->m_SetWaitMask(b.In<ULONG>());
    case IOCTL_SERIAL_WAIT_ON_MASK:
        KW_NEED(0, sizeof(ULONG));
        // The port gets the raw output and the control queue, so it can keep the request pending
        // until an event arrives.
        return vcp->m_WaitOnMask(output, outputLength, information, controlQueue);
    case IOCTL_SERIAL_PURGE:
        KW_NEED(sizeof(ULONG), 0);
        return Result(vcp->m_Purge(b.In<ULONG>()));
    case IOCTL_SERIAL_GET_BAUD_RATE:
        KW_NEED(0, sizeof(SERIAL_BAUD_RATE));
        // The answer is built from the port's current baud rate field.
        return b.Out(SERIAL_BAUD_RATE{vcp->m_ulBaudRate}, information);
    case IOCTL_SERIAL_GET_LINE_CONTROL:
        KW_NEED(0, sizeof(SERIAL_LINE_CONTROL));
        return b.Out(vcp->m_LineControl, information);
    case IOCTL_SERIAL_GET_CHARS:
        KW_NEED(0, sizeof(SERIAL_CHARS));
        return b.Out(vcp->m_SpecialChars, information);
    case IOCTL_SERIAL_SET_CHARS:
        KW_NEED(sizeof(SERIAL_CHARS), 0);
        {
            SERIAL_CHARS value;
            return Result(vcp->m_SetSpecialCharacters(b.Read(value)));
        }
    case IOCTL_SERIAL_GET_HANDFLOW:
        KW_NEED(0, sizeof(SERIAL_HANDFLOW));
        return b.Out(vcp->m_HandFlow, information);
    case IOCTL_SERIAL_SET_HANDFLOW:
        KW_NEED(sizeof(SERIAL_HANDFLOW), 0);
        {
            SERIAL_HANDFLOW value;
            return Result(vcp->m_SetHandFlow(b.Read(value)));
        }
    case IOCTL_SERIAL_GET_MODEMSTATUS: {
        KW_NEED(0, sizeof(ULONG));
        ULONG lines;
        NTSTATUS status = vcp->m_GetModemStatus(&lines);
        return NT_SUCCESS(status) ? b.Out(lines, information) : status;
    }
    case IOCTL_SERIAL_GET_COMMSTATUS: {
        KW_NEED(0, sizeof(SERIAL_STATUS));
        SERIAL_STATUS commStatus;
        // The structure is zeroed so that fields m_GetCommStatus leaves alone go back as 0.
        RtlZeroMemory(&commStatus, sizeof commStatus);
        status = vcp->m_GetCommStatus(&commStatus);
        return NT_SUCCESS(status) ? b.Out(commStatus, information) : status;
    }
    case IOCTL_SERIAL_XOFF_COUNTER: {
        // Success hands the request to the write queue, which holds it until the counter
        // runs out, a write follows, its time-out ends or it is cancelled; a counter of 0
        // ends there at once. A refused request is completed here and never queued.
        KW_NEED(sizeof(SERIAL_XOFF_COUNTER), 0);
        SERIAL_XOFF_COUNTER counter = b.In<SERIAL_XOFF_COUNTER>();
        // A negative counter is refused; 0 succeeds without queuing anything.
        if (counter.Counter < 0) return STATUS_INVALID_PARAMETER;
        if (counter.Counter > 0)
            m_pFunctionalDevice->m_WriteQueue.m_SetXoffCounter(sm_SendXoffCounterChar, vcp, counter.Timeout,
                                                               counter.Counter, counter.XoffChar);
        return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_GET_PROPERTIES: {
        KW_NEED(0, sizeof(SERIAL_COMMPROP));
        SERIAL_COMMPROP properties;
        status = vcp->m_GetPortProperties(&properties);
        return NT_SUCCESS(status) ? b.Out(properties, information) : status;
    }
    case IOCTL_SERIAL_GET_DTRRTS:
        KW_NEED(0, sizeof(ULONG));
        // Only the DTR and RTS bits of the modem control byte are reported; e.g. a byte with DTR,
        // RTS and another bit set reports just DTR|RTS.
        return b.Out(ULONG(vcp->m_ucModemControl & (SERIAL_DTR_STATE | SERIAL_RTS_STATE)), information);
    case IOCTL_SERIAL_LSRMST_INSERT:
        KW_NEED(1, 0);
        return Result(vcp->m_SetLsrMstInsert(b.In<UCHAR>()));
    case IOCTL_SERIAL_CONFIG_SIZE:
        KW_NEED(0, sizeof(ULONG));
        // The config size is 0, which fits the commconfig requests being refused just below.
        return b.Out(ULONG(0), information);
    case IOCTL_SERIAL_GET_COMMCONFIG:
    case IOCTL_SERIAL_SET_COMMCONFIG:
        return STATUS_NOT_SUPPORTED;
    case IOCTL_SERIAL_GET_STATS: {
        KW_NEED(0, sizeof(SERIALPERF_STATS));
        SERIALPERF_STATS stats;
        // The statistics are also traced each time they are read; the copy that goes out is the
        // one taken before the trace.
        vcp->m_GetStatistics(&stats);
        vcp->m_TraceStatistics();
        return b.Out(stats, information);
    }
    case IOCTL_SERIAL_CLEAR_STATS:
        // Clearing the statistics takes no buffers and always succeeds.
        vcp->m_ClearStatistics();
        return STATUS_SUCCESS;
    case IOCTL_SERIAL_GET_MODEM_CONTROL:
        KW_NEED(0, sizeof(ULONG));
        return b.Out(ULONG(vcp->m_ucModemControl), information);
    case IOCTL_SERIAL_SET_MODEM_CONTROL:
        KW_NEED(sizeof(ULONG), 0);
        // The ULONG input is cut to its low byte: 0x103 sets 0x03.
        return Result(vcp->m_SetModemControl(UCHAR(b.In<ULONG>())));
    case IOCTL_SERIAL_SET_FIFO_CONTROL:
        KW_NEED(1, 0);
        return Result(vcp->m_SetFifoControl(b.In<UCHAR>()));
    case IOCTL_KWSERIAL_GET_DUPLEX_MODE: {
        KW_NEED(0, sizeof(KWSERIAL_DUPLEX_MODE));
        // Without the port's parameters there is nothing to report, and the request fails.
        if (!vcp->m_pParameters) return STATUS_UNSUCCESSFUL;
        KWSERIAL_DUPLEX_MODE mode;
        RtlZeroMemory(&mode, sizeof mode);
        mode.DuplexMode = vcp->m_pParameters->m_ulDuplexMode;
        // The CTS setting is reported as 0 or 1, whatever nonzero value the parameters hold.
        mode.bCtsTrue = vcp->m_pParameters->m_ul422485CtsTrue != 0;
        return b.Out(mode, information);
    }
    case IOCTL_KWSERIAL_SET_DUPLEX_MODE: {
        KW_NEED(sizeof(KWSERIAL_DUPLEX_MODE), 0);
        KWSERIAL_DUPLEX_MODE mode = b.In<KWSERIAL_DUPLEX_MODE>();
        // Only duplex modes 1 through 5 reach the port; any other value is refused before anything
        // is changed.
        if (mode.DuplexMode < 1 || mode.DuplexMode > 5) return STATUS_INVALID_PARAMETER;
        return Result(vcp->m_SetDuplexMode(mode.DuplexMode, mode.bCtsTrue));
    }
    case IOCTL_KWSERIAL_SET_LOOPBACK_MODE: return Result(vcp->m_SetInternalLoopBackMode(TRUE));
    case IOCTL_KWSERIAL_CLEAR_LOOPBACK_MODE: return Result(vcp->m_SetInternalLoopBackMode(FALSE));
    case IOCTL_KWSERIAL_READ_EEPROM: {
        KW_NEED(sizeof(KWSERIAL_EEPROM_REQUEST), 0);
        // Input and output are one buffer: the request is read before the data overwrites it.
        KWSERIAL_EEPROM_REQUEST request = b.In<KWSERIAL_EEPROM_REQUEST>();
        // The output must match the requested length exactly: asking for 16 bytes with a 32-byte
        // output fails with STATUS_BUFFER_TOO_SMALL.
        if (outputLength != request.ulLength) return STATUS_BUFFER_TOO_SMALL;
        // A zero-length read passes with no output buffer.
        if (request.ulLength && !output) return STATUS_INVALID_PARAMETER;
        status = vcp->m_ReadEeprom(request.ulStartOffset, request.ulLength, static_cast<PUCHAR>(output));
        if (!NT_SUCCESS(status)) return status;
        *information = request.ulLength;
        return STATUS_SUCCESS;
    }
    case IOCTL_KWSERIAL_WRITE_EEPROM: {
        // The input must hold the request header plus at least 4 data bytes.
        KW_NEED(sizeof(KWSERIAL_EEPROM_REQUEST) + 4, 0);
        KWSERIAL_EEPROM_REQUEST request = b.In<KWSERIAL_EEPROM_REQUEST>();
        // The total is computed in 64 bits so that a huge ulLength cannot wrap around. The input
        // must be exactly the header plus ulLength bytes, so with 785 ulLength is at least 4. An
        // output buffer is refused.
        if (ULONGLONG(inputLength) != sizeof request + ULONGLONG(request.ulLength) || outputLength != 0)
            return STATUS_BUFFER_TOO_SMALL;
        // The data to write starts right after the request header in the same input buffer.
        return Result(vcp->m_WriteEeprom(request.ulStartOffset, request.ulLength,
                                         static_cast<PUCHAR>(input) + sizeof request));
    }
    default:
        JnTrace(kChannel, "Device Control - IoCode = 0x%08x - NOT SUPPORTED", code);
        // Unknown codes are refused and traced by number.
        return STATUS_NOT_SUPPORTED;
    }
#undef KW_NEED
}

// ---- internal device control ----

NTSTATUS CKwUVCPDriver::m_InternalDeviceControlCallback(CJnSpecificDriver* context, ULONG code, PVOID input,
                                                        ULONG inputLength, PVOID output, ULONG outputLength,
                                                        PULONG_PTR information)
{
    CKwUVCPDriver* self = sm_Of(context);
    JnTrace(kChannel, "CKwUVCPDriver::m_InternalDeviceControlCallback - IN");
    *information = 0;
    // Unlike the device control path, internal controls do not check m_bOpened; they need only the
    // port.
    CVCP* vcp = self->m_TakeVcp();
    if (!vcp) {
        JnTrace(kChannel, "CKwUVCPDriver::m_InternalDeviceControlCallback - OUT - Failed because pVCP is NULL.");
        return STATUS_UNSUCCESSFUL;
    }
    const Buffers b = {input, inputLength, output, outputLength};
    NTSTATUS status;
    // A pending error abort cancels every internal control, with no exception like the one for
    // GET_COMMSTATUS.
    if (vcp->m_IsErrorAbortPending()) {
        status = STATUS_CANCELLED;
    } else {
        switch (code) {
        // The wait-wake status is returned unchanged, so a pending status reaches the caller.
        case IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE: status = vcp->m_DoWaitWake(); break;
        case IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE: status = Result(vcp->m_CancelWaitWake()); break;
        case IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS: {
            // The rows break instead of returning, so every path reaches the lock's release below.
            status = b.Check(0, sizeof(SERIAL_BASIC_SETTINGS));
            if (!NT_SUCCESS(status)) break;
            SERIAL_BASIC_SETTINGS settings;
            // Zeroed so fields the port leaves alone go back as 0.
            RtlZeroMemory(&settings, sizeof settings);
            status = vcp->m_InternalBasicSettings(&settings);
            if (NT_SUCCESS(status)) status = b.Out(settings, information);
            break;
        }
        case IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS:
            status = b.Check(sizeof(SERIAL_BASIC_SETTINGS), 0);
            if (NT_SUCCESS(status)) {
                SERIAL_BASIC_SETTINGS settings;
                status = Result(vcp->m_RestoreBasicSettings(b.Read(settings)));
            }
            break;
        default:
            JnTrace(kChannel, "Device Internal Control - IoCode = 0x%08x - NOT SUPPORTED", code);
            status = STATUS_NOT_SUPPORTED;
            break;
        }
    }
    // The port lock is given back on every path after a successful take, including cancellations
    // and refusals.
    self->m_GiveVcp();
    JnTrace(kChannel, "CKwUVCPDriver::m_InternalDeviceControlCallback - OUT - (NTSTATUS:0x%X)", status);
    return status;
}
