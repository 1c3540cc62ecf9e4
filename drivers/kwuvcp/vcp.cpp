// The port object's life: construction, the ISerial record obtained from and given back to
// the bus driver, connect (registry defaults once, the settings replayed every time) and
// disconnect (the transmitter drained in character times).
#include "vcp.h"
#include "jndebugmanager.h"
#include "jnirp.h"

namespace {
const char kSourcePath[] = "drivers\\kwuvcp\\vcp";
const ULONG kTransmitterEmpty = SERIAL_LSR_THRE | SERIAL_LSR_TEMT;

ULONG MinimumReceiveBufferSize()
{
    switch (MmQuerySystemSize()) {
    case MmMediumSystem: return 4096;
    case MmLargeSystem: return 16384;
    default: return 512;
    }
}

// Sleeps the calling thread for the given number of 100 ns units; the negative value makes the
// interval relative, not an absolute system time. The wait is non-alertable, so it runs to its
// end.
void Delay(LONGLONG time100ns)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -time100ns;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}
}  // namespace

// The receive buffer starts at the system-size minimum, and the flow-control levels are derived
// from it. For 4096 bytes: 80 percent is 3276, the Xon level is 4096/8 = 512 and the Xoff level is
// 4096/32 = 128. Both levels are also copied into the handshake limits. The default handshake
// drives DTR and RTS, with DC1/DC3 as the Xon/Xoff characters.
CVCP::CVCP()
    : m_pParameters(nullptr), m_bConnected(FALSE), m_bRemoving(FALSE), m_bDefaultsApplied(FALSE), m_HandFlow(), m_SpecialChars(),
      m_Timeouts(), m_ulMinimumReceiveBufferSize(MinimumReceiveBufferSize()), m_ucModemControl(0), m_bLoopback(FALSE),
      m_ucSavedReceiveTriggerLevel(0), m_ucLsrMstEscapeChar(0), m_pWaitWakeIrp(nullptr), m_ReceivedCount(0),
      m_TransmittedCount(0), m_FrameErrorCount(0), m_SerialOverrunErrorCount(0), m_BufferOverrunErrorCount(0),
      m_ParityErrorCount(0), m_ulLastReceiveMicroseconds(0), m_bWaitForImmediate(0), m_bReceiveOverflow(0),
      m_ulPendingTransmitCount(0), m_ulLineStatus(0), m_ulModemStatus(0), m_alHolds(), m_ulErrors(0),
      m_ulOverflowErrors(0), m_pExecutionOnPassiveLevel(nullptr)
{
    m_ulReceiveBufferSize = m_ulMinimumReceiveBufferSize;
    m_ulReceiveBuffer80Percent = m_ulReceiveBufferSize * 80 / 100;
    m_ulXonLevel = m_ulReceiveBufferSize / 8;
    m_ulXoffLevel = m_ulReceiveBufferSize / 32;
    m_HandFlow.ControlHandShake = SERIAL_DTR_CONTROL;
    m_HandFlow.FlowReplace = SERIAL_RTS_CONTROL;
    m_HandFlow.XonLimit = (LONG)m_ulXonLevel;
    m_HandFlow.XoffLimit = (LONG)m_ulXoffLevel;
    m_SpecialChars.XonChar = 0x11;
    m_SpecialChars.XoffChar = 0x13;
}

// m_DeInit stops and deletes the deferred queue itself. The check here covers the case where
// m_DeInit returned early because there was no holder or no record. In that case the queue still
// exists and must be stopped before it is freed.
CVCP::~CVCP()
{
    m_DeInit();
    if (m_pExecutionOnPassiveLevel) {
        m_pExecutionOnPassiveLevel->m_Stop();
        delete m_pExecutionOnPassiveLevel;
    }
}

// Every caller treats a null result as failure. The trace names the operation so the failing
// request can be found in the log.
ISerial* CVCP::m_Serial(const char* operation)
{
    ISerial* record = m_pSerialInterface ? m_pSerialInterface->m_GetInterface() : nullptr;
    if (!record) JnTrace(kTraceChannel, "CVCP::%s - OUT - No ISerial interface.", operation);
    return record;
}

// A null parameter set counts as an assertion failure. The caller still gets false and must bail
// out, since no default exists to fall back on.
bool CVCP::m_HaveParameters()
{
    if (m_pParameters) return true;
    JnAssertPrint(kSourcePath, __LINE__);
    return false;
}

// Gives FALSE when there is no holder or the holder has no record, so callers need no null checks
// of their own.
BOOLEAN CVCP::m_ExtendedProcessing()
{
    ISerial* record = m_pSerialInterface ? m_pSerialInterface->m_GetInterface() : nullptr;
    return record ? record->bExtendedCharacterProcessing : FALSE;
}

// Gives FALSE without a device or without a device below it. Otherwise it gives the result of a
// synchronous IOCTL to the lower device.
BOOLEAN CVCP::m_SendToLowerDevice(ULONG code, PVOID input, ULONG inputLength, PVOID output, PULONG outputLength)
{
    PDEVICE_OBJECT lower = m_pDevice ? m_pDevice->m_GetLowerDeviceObject() : nullptr;
    if (!lower) return FALSE;
    return JnSendIoctlSynchronously(lower, code, input, inputLength, output, outputLength, TRUE) ? TRUE : FALSE;
}

// The bus driver's answer is ignored, so giving the record back cannot fail from the port's side.
void CVCP::m_ReleaseInterface(ISerial* pISerial)
{
    ReleaseKwISerialRequestStruct request = {};
    request.ulPortNumber = m_ulPortNumber;
    request.pISerial = pISerial;
    m_SendToLowerDevice(IOCTL_RELEASE_KWISERIAL, &request, sizeof request, nullptr, nullptr);
}

// A record counts only when the IOCTL succeeds and the response length is exactly the response
// struct's size. A shorter answer is treated like no answer at all.
BOOLEAN CVCP::m_Init(CJnDevice* pDevice, ULONG ulPortNumber)
{
    JnTrace(kTraceChannel, "VCP Init - IN");
    m_pDevice = pDevice;
    m_ulPortNumber = ulPortNumber;
    CreateKwISerialRequestStruct request = {KWISERIAL_INTERFACE_VERSION, ulPortNumber};
    CreateKwISerialResponseStruct response = {nullptr};
    ULONG length = sizeof response;
    ISerial* record = nullptr;
    if (m_SendToLowerDevice(IOCTL_CREATE_KWISERIAL, &request, sizeof request, &response, &length) &&
        length == sizeof response) {
        record = response.pISerial;
        if (!record) JnAssertPrint("drivers\\kwuvcp\\vcpbusinterface", __LINE__);
    }
    // If the holder cannot be allocated, the record just obtained is handed back right away.
    // Otherwise the bus driver would keep a record with no owner.
    CVcpBusInterface* holder = record ? new CVcpBusInterface() : nullptr;
    if (!holder) {
        if (record) m_ReleaseInterface(record);
        JnTrace(kTraceChannel, "VCP Init - OUT - Error retrieving ISerial interface.");
        return FALSE;
    }
    // From here on, bus callbacks reach this object through ISerialCallback. The holder must be
    // attached before any bus operation.
    holder->m_Attach(record, static_cast<ISerialCallback*>(this));
    m_pSerialInterface = holder;

    // A failure here returns FALSE but leaves the holder and record attached. m_DeInit, called
    // later or from the destructor, gives them back.
    m_pExecutionOnPassiveLevel = new CJnDeferredQueue();
    if (!m_pExecutionOnPassiveLevel || !m_pExecutionOnPassiveLevel->m_Init(nullptr, kPassiveLevelPriority)) {
        delete m_pExecutionOnPassiveLevel;
        m_pExecutionOnPassiveLevel = nullptr;
        JnTrace(kTraceChannel, "VCP Init - OUT - Error m_pExecutionOnPassiveLevel is NULL.");
        return FALSE;
    }
    JnTrace(kTraceChannel, "VCP Init - OUT");
    return TRUE;
}

// m_DeInit sets the holder to null at its end. A second call, such as the destructor after an
// explicit m_DeInit, therefore returns FALSE and does nothing.
BOOLEAN CVCP::m_DeInit()
{
    if (!m_pSerialInterface) {
        JnTrace(kTraceChannel, "VCP m_DeInit - OUT - Error m_pSerialInterface is NULL.");
        return FALSE;
    }
    ISerial* record = m_pSerialInterface->m_GetInterface();
    if (!record) {
        JnTrace(kTraceChannel, "CVCP::m_DeInit - OUT - No ISerial interface.");
        return FALSE;
    }
    // The port disconnects first so the line drains and the bus sees a disconnect before its
    // record is released.
    m_Disconnect();
    // The deferred flow-control work calls the bus: it ends before the record goes back.
    if (m_pExecutionOnPassiveLevel) {
        m_pExecutionOnPassiveLevel->m_Stop();
        delete m_pExecutionOnPassiveLevel;
        m_pExecutionOnPassiveLevel = nullptr;
    }
    m_ReleaseInterface(record);
    delete m_pSerialInterface;
    m_pSerialInterface = nullptr;
    return TRUE;
}

// Maps the registry codes to Windows line control. A data-bits code of 0, 1 or 2 becomes 5, 6 or
// 7; any other value becomes 8, so 3 gives 8. Parity 1 through 4 is kept, and any other value
// means NO_PARITY. Stop bits stay only when they are 1 or 2; otherwise STOP_BIT_1 is used.
void CVCP::m_ApplyParameterDefaults()
{
    m_ulBaudRate = m_pParameters->m_ulBaudrate;
    static const UCHAR kWordLengths[] = {5, 6, 7};
    ULONG dataBits = m_pParameters->m_ulDatabits;
    m_LineControl.WordLength = dataBits < 3 ? kWordLengths[dataBits] : 8;
    ULONG parity = m_pParameters->m_ulParity;
    m_LineControl.Parity = parity >= 1 && parity <= 4 ? (UCHAR)parity : NO_PARITY;
    ULONG stopBits = m_pParameters->m_ulStopbits;
    m_LineControl.StopBits = stopBits == 1 || stopBits == 2 ? (UCHAR)stopBits : STOP_BIT_1;
    // Another FlowControl value leaves the handshake as it is.
    CVcpParameters::sm_FlowControlHandshake(m_pParameters->m_ulFlowControl, m_HandFlow.ControlHandShake,
                                            m_HandFlow.FlowReplace);
    m_HandFlow.XonLimit = m_HandFlow.XoffLimit = 100;
    m_ulXonLevel = m_ulXoffLevel = 100;
}

// This is the reverse of the mapping in m_ApplyParameterDefaults. Word length 5 to 7 becomes code
// 0 to 2, and anything else becomes 3 (8 bits). Each override switch replaces the application's
// value with the registry's value. For example, WordLength 7 gives 2, but with the data-bits
// override set and m_ulDatabits 3 the result is 3.
void CVCP::m_DeviceLineCodes(const SERIAL_LINE_CONTROL& lineControl, ULONG& dataBits, ULONG& parity,
                             ULONG& stopBits)
{
    stopBits = lineControl.StopBits <= STOP_BITS_2 ? lineControl.StopBits : STOP_BIT_1;
    if (m_pParameters->m_ulOverrideStopbits) stopBits = m_pParameters->m_ulStopbits;
    parity = lineControl.Parity <= SPACE_PARITY ? lineControl.Parity : NO_PARITY;
    if (m_pParameters->m_ulOverrideParity) parity = m_pParameters->m_ulParity;
    dataBits = lineControl.WordLength >= 5 && lineControl.WordLength <= 7 ? lineControl.WordLength - 5u : 3u;
    if (m_pParameters->m_ulOverrideDataBits) dataBits = m_pParameters->m_ulDatabits;
}

void CVCP::m_SetQueuesAccepting()
{
    m_pDevice->m_WriteQueue.m_SetState(TRUE, STATUS_CANCELLED);
    m_pDevice->m_ReadQueue.m_SetState(TRUE, STATUS_CANCELLED);
}

// The bus callbacks write these words concurrently, so every word is reset with an interlocked
// exchange and never with a plain store.
void CVCP::m_ClearRunTimeStatus()
{
    m_ClearStatistics();
    m_ucModemControl = 0;
    sm_Exchange(m_bReceiveOverflow, 0);
    sm_Exchange(m_ulPendingTransmitCount, 0);
    sm_Exchange(m_ulLineStatus, 0);
    sm_Exchange(m_ulModemStatus, 0);
    for (ULONG i = 0; i < kHoldCount; i++) sm_Exchange(m_alHolds[i], 0);
    sm_Exchange(m_ucLsrMstEscapeChar, 0);
}

BOOLEAN CVCP::m_Connect()
{
    JnTrace(kTraceChannel, "CVCP::m_Connect - IN");
    if (!m_pParameters || !m_pSerialInterface) {
        JnAssertPrint(kSourcePath, __LINE__);
        return FALSE;
    }
    ISerial* record = m_Serial("m_Connect");
    if (!record) return FALSE;
    // Registry defaults are applied only on the first connect. Settings the application changes
    // later survive closing and reopening the port.
    if (!m_bDefaultsApplied) {
        m_ApplyParameterDefaults();
        m_bDefaultsApplied = TRUE;
    }
    m_ClearRunTimeStatus();
    sm_Exchange(m_bWaitForImmediate, 0);
    sm_Exchange(m_ulErrors, 0);
    sm_Exchange(m_ulOverflowErrors, 0);
    m_bLoopback = FALSE;
    m_pWaitWakeIrp = nullptr;
    m_ucSavedReceiveTriggerLevel = 0;
    m_ulXonLevel = m_ulReceiveBufferSize / 8;
    m_ulXoffLevel = m_ulReceiveBufferSize / 32;
    m_HandFlow.XonLimit = (LONG)m_ulXonLevel;
    m_HandFlow.XoffLimit = (LONG)m_ulXoffLevel;
    // Parks here before the queues accept requests. An open held at this point has not yet made
    // the port reachable to reads or writes.
    KW_SYNC_POINT(kConnectingSyncPoint);
    m_SetQueuesAccepting();
    JnTrace(kTraceChannel, "===================KwUVCP UI Parameters======================");
    JnTrace(kTraceChannel, "\tBaudrate:%d Databits:%d Parity:%d Stopbits:%d FlowControl:%d", m_pParameters->m_ulBaudrate,
            m_pParameters->m_ulDatabits, m_pParameters->m_ulParity, m_pParameters->m_ulStopbits,
            m_pParameters->m_ulFlowControl);

    // The bus must be connected before any setting is sent. If this step fails, the port stays
    // marked disconnected.
    if (!m_Bus(&ISerial::m_ConnectCallback)) {
        JnTrace(kTraceChannel, "CVCP::m_Connect - OUT - Error Connecting.");
        return FALSE;
    }
    m_bConnected = TRUE;
    if (record->bIs422485 == 1) {
        // A duplex mode of 0 is raised to 1 in the parameter set itself. That is the port's own
        // copy, so the change is not written back to the registry.
        if (!m_pParameters->m_ulDuplexMode) m_pParameters->m_ulDuplexMode = 1;
        m_Bus(&ISerial::m_DuplexModeSettingsCallback, m_pParameters->m_ulDuplexMode,
              (BOOLEAN)(m_pParameters->m_ul422485CtsTrue != 0));
    }
    const char* failure = nullptr;
    // With the override switch set, the registry's baud rate wins over the rate the application
    // last set.
    ULONG rate = m_pParameters->m_ulOverridBaudRates ? m_pParameters->m_ulBaudrate : m_ulBaudRate;
    ULONG dataBits, parity, stopBits;
    m_DeviceLineCodes(m_LineControl, dataBits, parity, stopBits);
    if (!m_Bus(&ISerial::m_BaudrateCallback, rate))
        failure = "CVCP::m_Connect - OUT - Error Setting Baudrate.";
    else if (!m_Bus(&ISerial::m_CommSettingsCallback, dataBits, parity, stopBits))
        failure = "CVCP::m_Connect - OUT - Error Setting Comm settings.";
    // A failed baud rate or line setting undoes the connect on the bus and returns FALSE. A failed
    // handshake below is only traced, and the open still succeeds.
    if (failure) {
        JnTrace(kTraceChannel, failure);
        m_Bus(&ISerial::m_DisconnectCallback);
        m_bConnected = FALSE;
        return FALSE;
    }
    // The handshake in force holds from the open on, its lines with it (DTR_CONTROL raises
    // DTR, RTS_CONTROL raises RTS), so GET_HANDFLOW and GET_DTRRTS describe the line.
    if (!m_SendHandshake() || !NT_SUCCESS(m_SetupHandFlowSignal()))
        JnTrace(kTraceChannel, "CVCP::m_Connect - Error setting the handshake.");
    JnTrace(kTraceChannel, "CVCP::m_Connect - OUT (Success)");
    return TRUE;
}

BOOLEAN CVCP::m_Disconnect()
{
    if (!m_pSerialInterface || !m_pSerialInterface->m_GetInterface()) {
        JnAssertPrint("drivers\\kwiserial\\kwiserial", __LINE__);
        JnTrace(kTraceChannel, "CVCP::m_Disconnect - OUT - No ISerial interface.");
        return FALSE;
    }
    if (!m_bConnected) return FALSE;
    // These are the FIFO sizes used if the bus does not answer: a 128-byte transmit FIFO, so the
    // wait lasts at least 64 character times.
    ULONG txFifo = 0x80, rxFifo = 0;
    m_Bus(&ISerial::m_GetFifoSizesCallback, &txFifo, &rxFifo);

    // Let the line take what is still on its way: at least half the transmit FIFO, then
    // poll the transmitter for up to 20 times as long.
    ULONG pending = sm_Read(m_ulPendingTransmitCount);
    // The wait is skipped during removal, or when nothing is pending and both transmitter-empty
    // bits are already set.
    if (!m_bRemoving && (pending || (sm_Read(m_ulLineStatus) & kTransmitterEmpty) != kTransmitterEmpty)) {
        if (!m_Bus(&ISerial::m_GetFifoSizesCallback, &txFifo, &rxFifo)) txFifo = 256;
        // Example: with 10 bytes pending and a 128-byte FIFO, the port waits 64 character times.
        // It then polls up to 1280 times, one character time apart, until both empty bits appear.
        ULONG characters = pending > txFifo / 2 ? pending : txFifo / 2;
        LONGLONG charTime = m_GetCharTime();
        Delay(characters * charTime);
        for (ULONGLONG polls = 20ull * characters; polls; polls--) {
            if ((sm_Read(m_ulLineStatus) & kTransmitterEmpty) == kTransmitterEmpty) break;
            JnTrace(kTraceChannel, "CVCP::m_Disconnect - Waiting for flushing FiFo.");
            Delay(charTime);
        }
    }
    // Closing hangs up: both lines drop, whatever drove them (the application or the
    // handshake), once what was written has gone.
    if (m_ucModemControl & SERIAL_MCR_DTR) m_Bus(&ISerial::m_DtrCallback, (BOOLEAN)FALSE);
    if (m_ucModemControl & SERIAL_MCR_RTS) m_Bus(&ISerial::m_RtsCallback, (BOOLEAN)FALSE);
    BOOLEAN result = m_Bus(&ISerial::m_DisconnectCallback);
    m_bConnected = FALSE;
    m_TraceStatistics();

    // Once the bus is disconnected, a pending wait-on-mask is completed, all received events are
    // cleared, and the status is reset. Reads and writes are then cancelled and buffered receive
    // data is discarded.
    m_pDevice->m_ControlQueue.m_CancelWait();
    m_pDevice->m_ControlQueue.m_ClearCommEvents(0xFFFFFFFF);
    m_ClearRunTimeStatus();
    m_pDevice->m_ReadQueue.m_CancelAllIrps();
    m_pDevice->m_WriteQueue.m_CancelAllIrps();
    m_pDevice->m_ReadQueue.m_FlushData();
    // Ready for the next open, unless the device is going: then nobody is left to serve a
    // request or to run its timeouts, and the removal has closed the queues for good.
    if (!m_bRemoving) m_SetQueuesAccepting();
    JnTrace(kTraceChannel, "CVCP::m_Disconnect - OUT (%s)", result ? "Success" : "Failed");
    return result;
}
