// CFTDI1Port: construction, initialisation, connect and disconnect, destruction, and
// the operations that only answer from the engine's state.
#include "ftdi1port.h"

#include "ftdilatency.h"
#include "jndebugmanager.h"
#include "kwubustrace.h"

namespace {

// The chip channel the bus device addresses, from the first hardware ID of its PDO.
FTDI_CHANNEL ChannelOf(CKwUsbBusDevice* parent)
{
    // The channel used whenever the PDO or its hardware ID cannot be read: channel 1, not
    // composite.
    FTDI_CHANNEL channel = {1, FALSE};
    PDEVICE_OBJECT pdo = parent ? parent->m_GetPhysicalDeviceObject() : nullptr;
    if (!pdo) return channel;
    ULONG length = 0;
    // The first call passes no buffer to learn the size in bytes. Any other status than
    // STATUS_BUFFER_TOO_SMALL, or a size below one WCHAR, keeps the default.
    NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, 0, nullptr, &length);
    if (status != STATUS_BUFFER_TOO_SMALL || length < sizeof(WCHAR)) return channel;
    PWCHAR ids = static_cast<PWCHAR>(JnAllocate(length, NonPagedPool));
    if (!ids) return channel;
    // The returned length is in bytes, so it is divided by sizeof(WCHAR) for the parser. A failed
    // second call leaves the default, and the buffer is freed on both paths.
    if (NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, length, ids, &length)))
        channel = FtdiChannelFromHardwareId(ids, length / sizeof(WCHAR));
    JnFree(ids);
    return channel;
}

}  // namespace

// The statuses start at 0xFF and the flow-control index at 0xFFFF, values that the connect and
// disconnect set again. Reads start paused, and only a successful connect unpauses them.
CFTDI1Port::CFTDI1Port(CKwUsbBusDevice* pParentDevice, ULONG ulPortNumber)
    : m_bConstructed(FALSE), m_pUSBTransport(nullptr), m_ulPortNumber(ulPortNumber), m_pParentDevice(pParentDevice),
      m_usChannelIndex(1), m_bCompositeDevice(FALSE), m_bPortOpen(FALSE), m_bOpenCloseInProgress(FALSE),
      m_bSavingState(FALSE), m_lSettingsLost(0), m_lSettingsResent(0),
      // Nothing has been programmed yet: a first request for any rate reaches the chip.
      m_ulBaudRate(0), m_usDivisor(0), m_usFraction(0), m_ulDataBitsCode(3), m_ulParityCode(0), m_ulStopBitsCode(0),
      m_usDataFormat(0), m_bBreakOn(FALSE), m_usModemControl(FTDI_MODEM_CTRL_BOTH_OFF), m_ucModemStatus(0xFF),
      m_ucLineStatus(0xFF), m_ucXonChar(0x11), m_ucXoffChar(0x13), m_usFlowControlIndex(0xFFFF),
      m_usErrorCharSetting(0), m_usEventCharSetting(0), m_bCtsOutputFlowControl(FALSE), m_bRtsInputFlowControl(FALSE),
      m_bDsrOutputFlowControl(FALSE), m_bDtrInputFlowControl(FALSE), m_bDsrInputSensitivity(FALSE),
      m_bRtsToggleFlowControl(FALSE), m_bXonXoffOutputFlowControl(FALSE), m_bXonXoffInputFlowControl(FALSE),
      m_bXoffContinue(FALSE), m_bXoffSent(FALSE), m_bXoffReceived(FALSE), m_ulDuplexMode(0), m_ucTxTriggerLevel(1),
      m_ucRxTriggerLevel(1), m_ulLatency(0), m_ulRxTransferSize(0), m_ulTxTransferSize(4096),
      // A device without a parameter set of its own runs with the registry's defaults.
      m_ulPolicyType(KW_DEFAULT_POLICY_TYPE), m_ulMaximumLatency(KW_DEFAULT_MAXIMUM_LATENCY),
      m_ulMaximumLatencyFineTuning(KW_DEFAULT_MAXIMUM_LATENCY_FINE_TUNING),
      m_ulLowCpuUsageFineTuning(KW_DEFAULT_LOW_CPU_USAGE_FINE_TUNING), m_ulMaximumBaudRate(KW_DEFAULT_MAXIMUM_BAUD_RATE),
      m_ulRxFifoSize(KW_DEFAULT_RX_FIFO_SIZE), m_ulTxFifoSize(KW_DEFAULT_TX_FIFO_SIZE), m_ulQueuedBytes(0),
      m_ulOutstanding(0), m_ulFifoLevel(0), m_ulPreReported(0), m_ulChunk(16), m_ulTickRemainder(0),
      m_pEmulationTimer(nullptr), m_bTransmitHeld(FALSE), m_bWriteInProgress(FALSE), m_ulAccepted(0),
      m_ulReported(0), m_ulUndelivered(0), m_ulBusLevel(0), m_bAborting(FALSE), m_bModemStatusStale(FALSE),
      m_bBackOff(FALSE), m_bStallRetried(FALSE),
      m_bRtsTogglePending(FALSE), m_lRtsToggleAfterRead(0), m_lReadCompletions(0), m_pTimerList(nullptr),
      m_bReadPaused(TRUE), m_lPendingDeliveries(0), m_bDeliveryInProgress(FALSE), m_pQueueA(nullptr),
      m_pQueueB(nullptr), m_lBytesReceived(0), m_lReceiveLost(0), m_lBytesWritten(0), m_ulDataArrivedDuration(0), m_ulDeliveryDelay(0),
      m_ulDeliveryDuration(0)
{
    InitializeListHead(&m_TransmitQueue);
    // The write-failed event is a notification event: it stays signalled until it is reset. The
    // pump's wake event is a synchronization event: it releases one waiter and resets itself.
    KeInitializeEvent(&m_WriteFailedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_PumpWake, SynchronizationEvent, FALSE);
    KeInitializeMutex(&m_WrittenMutex, 0);
    KeInitializeMutex(&m_DeliveryMutex, 0);
    KeInitializeMutex(&m_PumpMutex, 0);
    KeInitializeMutex(&m_SettingsMutex, 0);
    m_TimerGuard.m_Initialize(FALSE);

    // The channel is looked up once, here; m_Init builds the transport for this index.
    FTDI_CHANNEL channel = ChannelOf(pParentDevice);
    m_usChannelIndex = channel.usChannelIndex;
    m_bCompositeDevice = channel.bComposite;

    // Any allocation or initialisation that fails leaves m_bConstructed FALSE, and m_Init then
    // refuses. The destructor deletes whatever was allocated.
    m_pQueueA = new CJnDeferredQueue();
    m_pQueueB = new CJnDeferredQueue();
    m_pTimerList = new CJnTimerList();
    // Both queues have a thread of their own: their calls run one at a time, in order.
    m_bConstructed = m_pQueueA && m_pQueueA->m_Init(nullptr) && m_pQueueB && m_pQueueB->m_Init(nullptr) &&
                     m_pTimerList && m_pTimerList->m_Initialize(false);
}

CFTDI1Port::~CFTDI1Port()
{
    JnTrace(KW_UBUS_TRACE, "CFTDI1Port::~CFTDI1Port - IN");
    if (m_bPortOpen) {
        m_DisconnectCallback();
        // An open port is closed first. Data still queued is flushed with TRUE while the transport
        // still exists.
        m_FlushTransmitQueue(TRUE);
    }
    // Everything that may still use the transport ends before it goes.
    m_TimerGuard.m_DisableAndWait();
    m_StopEmulationTimer(TRUE);
    if (m_pTimerList) {
        m_pTimerList->m_Destroy();
        delete m_pTimerList;
        m_pTimerList = nullptr;
    }
    m_PumpThread.m_Stop();
    if (m_pQueueA) {
        m_pQueueA->m_Stop();
        delete m_pQueueA;
        m_pQueueA = nullptr;
    }
    if (m_pQueueB) {
        m_pQueueB->m_Stop();
        delete m_pQueueB;
        m_pQueueB = nullptr;
    }
    if (m_pUSBTransport) {
        m_pUSBTransport->m_DeInit();
        delete m_pUSBTransport;
        m_pUSBTransport = nullptr;
    }
    // This flush runs after the transport is gone, with FALSE.
    m_FlushTransmitQueue(FALSE);
    JnTrace(KW_UBUS_TRACE, "CFTDI1Port::~CFTDI1Port - OUT");
}

BOOLEAN CFTDI1Port::m_Init()
{
    JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_Init - IN");
    // Also refuses a second call, which would replace a live transport.
    if (!m_bConstructed || m_pUSBTransport) {
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_Init - OUT - Fail-> the engine was not built.");
        return FALSE;
    }
    if (m_pParentDevice) m_pParentDevice->m_GotoPowerState(KW_DEVICE_POWER_D0);
    m_pUSBTransport = new CUSBTransport(m_pParentDevice, 1, 2, m_usChannelIndex);
    if (!m_pUSBTransport) {
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_Init - OUT - Fail-> m_pUSBTransport is NULL.");
        return FALSE;
    }
    // A transport that fails to initialise is deleted and the pointer reset, so m_Init can be
    // called again.
    if (!m_pUSBTransport->m_Init()) {
        delete m_pUSBTransport;
        m_pUSBTransport = nullptr;
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_Init - OUT - Fail-> Error calling m_pTransport->m_Init().");
        return FALSE;
    }
    // From here on the transport may call back into this engine, with received data and with
    // recovery notices.
    m_pUSBTransport->m_SetOwner(this, sm_DataArrivedCallback, sm_DeviceRecovery);
    JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_Init - OUT (Success)");
    return TRUE;
}

BOOLEAN CFTDI1Port::m_DeInit()
{
    // Only closes the port; the transport lives until the destructor.
    m_DisconnectCallback();
    return TRUE;
}

BOOLEAN CFTDI1Port::m_ConnectCallback()
{
    JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_ConnectCallback - IN");
    JnTrace(KW_UBUS_TRACE, "=>Latency:0x%X, RxSize:0x%X, TxSize:0x%X", m_ulLatency, m_ulRxTransferSize,
            m_ulTxTransferSize);
    // Connecting an open port succeeds without changing anything.
    if (m_bPortOpen) {
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_ConnectCallback - OUT (Port is Alread Opened)");
        return TRUE;
    }
    // Without a transport (m_Init not run or failed), the connect fails before it touches any
    // state.
    if (!m_pUSBTransport) return FALSE;
    m_bOpenCloseInProgress = TRUE;
    // The emulation and pump counters are guarded by the transmit lock, so they are zeroed
    // together under it.
    m_TransmitLock.m_Acquire();
    m_ulQueuedBytes = 0;
    m_bTransmitHeld = FALSE;
    m_bBackOff = FALSE;
    m_ulOutstanding = 0;
    m_ulFifoLevel = 0;
    m_ulPreReported = 0;
    m_ulTickRemainder = 0;
    m_ulAccepted = m_ulReported = m_ulUndelivered = m_ulBusLevel = 0;
    m_bAborting = FALSE;
    m_TransmitLock.m_Release();
    m_bModemStatusStale = FALSE;
    // The statuses go back to 0xFF, the same values the constructor sets.
    m_ucModemStatus = 0xFF;
    m_ucLineStatus = 0xFF;
    InterlockedExchange(&m_lBytesReceived, 0);
    InterlockedExchange(&m_lReceiveLost, 0);
    InterlockedExchange(&m_lBytesWritten, 0);
    m_bXoffReceived = FALSE;
    m_bRtsTogglePending = FALSE;
    m_ForgetReprogram();  // the connect programs the chip from its reset on
    // The timer guard, disabled by the constructor or by the last close, is set up again before
    // anything can start a timer.
    m_TimerGuard.m_Initialize(TRUE);

    if (m_pParentDevice) m_pParentDevice->m_GotoPowerState(KW_DEVICE_POWER_D0);

    if (!m_PumpThread.m_Create(sm_Pump, this, &m_PumpWake, 0, 0)) {
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_ConnectCallback - OUT - Fail-> Error creating write buffer thread.");
        m_ConnectRollback();
        return FALSE;
    }
    if (!m_pUSBTransport->m_Connect()) {
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_ConnectCallback - OUT - Fail-> Error calling m_pUSBTransport->m_Connect().");
        m_ConnectRollback();
        return FALSE;
    }
    // The chip channel is reset before any setting is sent, so everything after it builds on the
    // reset state.
    if (!m_pUSBTransport->m_WriteSettings(FTDI_RESET, FTDI_RESET_CHANNEL, m_usChannelIndex)) {
        JnTrace(KW_UBUS_TRACE,
                "CFTDI1Port::m_ConnectCallback - OUT - Fail-> Error calling m_pUSBTransport->m_WriteSettings(FTDI_RESET,...).");
        m_ConnectRollback();
        return FALSE;
    }
    m_SetLatencyAndRxTransferSize(115200);
    // Either step failing undoes the connect like every other failure here.
    if (!m_CallDataWritten(m_ulTxTransferSize) || !m_ReadModemStatusAtConnect()) {
        m_ConnectRollback();
        return FALSE;
    }
    // Both the error character and the event character start disabled.
    m_SetErrorChar(0, FALSE);
    m_SetEventChar(0, FALSE);
    // The continuous read starts while reads are still paused; they are unpaused only afterwards,
    // under the read lock.
    if (!m_pUSBTransport->m_StartRead(FTDI_PACKET_SIZE)) {
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_ConnectCallback - OUT - Fail-> Error starting the continuous read.");
        DbgPrint("CFTDI1Port::m_ConnectCallback - Error starting the continuous read\n");
        m_ConnectRollback();
        return FALSE;
    }
    m_ReadLock.m_Acquire();
    m_bReadPaused = FALSE;
    m_ReadLock.m_Release();
    // The generation is taken before the size is worked out. If a policy change comes in between,
    // m_InstallReadSize does not put the stale size over it.
    const ULONG generation = m_ReadSizeGeneration();
    if (!m_InstallReadSize(m_FittingReadSize(), generation)) {
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_ConnectCallback - OUT - Fail-> Error setting the read size.");
        DbgPrint("CFTDI1Port::m_ConnectCallback - Error setting the read size\n");
        m_ConnectRollback();
        return FALSE;
    }
    // The port counts as open only after every step has succeeded.
    m_bPortOpen = TRUE;
    m_bOpenCloseInProgress = FALSE;
    JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_ConnectCallback - OUT (Success)");
    return TRUE;
}

void CFTDI1Port::m_ConnectRollback()
{
    JnTrace(KW_UBUS_TRACE,
            "CFTDI1Port::m_ConnectCallback - OUT - calling m_pUSBTransport->m_WriteSettings(FTDI_RESET,...) due to port "
            "connection error.");
    // The result of this reset is not checked; the rollback goes on either way.
    m_pUSBTransport->m_WriteSettings(FTDI_RESET, FTDI_RESET_CHANNEL, m_usChannelIndex);
    DbgPrint("Error Opening COM Port\n");
    // Whatever the connect had started stops again, so the next connect starts afresh:
    // the continuous read, the spare request and the pump.
    m_ReadLock.m_Acquire();
    m_bReadPaused = TRUE;
    m_ReadLock.m_Release();
    m_pUSBTransport->m_Disconnect();
    m_PumpThread.m_Stop();
    m_TimerGuard.m_DisableAndWait();
    m_bPortOpen = FALSE;
    m_bOpenCloseInProgress = FALSE;
}

// Returns TRUE at once for a closed port; otherwise it returns what the transport's disconnect
// returned, after every step has run.
BOOLEAN CFTDI1Port::m_DisconnectCallback()
{
    JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_DisconnectCallback - IN");
    if (!m_bPortOpen) {
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_DisconnectCallback - OUT (Port is Alread Closed)");
        return TRUE;
    }
    // The open flag is cleared first, so a second disconnect returns at once.
    m_bPortOpen = FALSE;
    m_bOpenCloseInProgress = TRUE;
    // With FALSE the transmitter is held, so the pump sends nothing new while the queue is
    // emptied.
    m_Hold(FALSE);
    // A transfer still in the spare request (one held back by flow control) is cancelled,
    // so the pump comes back.
    m_pUSBTransport->m_FreeSpareBulkRequest();
    m_TimerGuard.m_DisableAndWait();
    m_StopEmulationTimer(TRUE);

    m_TransmitLock.m_Acquire();
    // Queued writes are deleted, buffer first and then item, without being reported written.
    while (!IsListEmpty(&m_TransmitQueue)) {
        TxItem* item = CONTAINING_RECORD(RemoveHeadList(&m_TransmitQueue), TxItem, link);
        DbgPrint("Flushing%d\n", item->pBuffer->m_GetLength());
        item->pBuffer->m_Delete();
        delete item;
    }
    // The transmitter stays held until the next connect clears the flag.
    m_bTransmitHeld = TRUE;
    m_TransmitLock.m_Release();

    // The pump is stopped only after the queue is empty and held, so it cannot start another
    // transfer.
    m_PumpThread.m_Stop();

    m_usFlowControlIndex = 0xFFFF;
    m_TransmitLock.m_Acquire();
    m_ulQueuedBytes = 0;
    m_ulUndelivered = 0;  // reports still queued are dropped
    m_ulBusLevel = 0;
    m_TransmitLock.m_Release();
    m_bCtsOutputFlowControl = FALSE;
    m_bRtsInputFlowControl = FALSE;
    m_bDsrOutputFlowControl = FALSE;
    m_bDtrInputFlowControl = FALSE;
    m_bDsrInputSensitivity = FALSE;
    m_bRtsToggleFlowControl = FALSE;
    m_bXonXoffOutputFlowControl = FALSE;
    m_bXonXoffInputFlowControl = FALSE;
    m_bXoffContinue = FALSE;
    m_bXoffSent = FALSE;
    m_bSavingState = FALSE;
    m_bBreakOn = FALSE;
    m_usDataFormat = 0;
    // A rate of 0 turns the emulation off (m_IsEmulated) and lets the next rate request reach the
    // chip.
    m_ulBaudRate = 0;
    // Also moves the read-size generation on, so a read size worked out under the old policy is
    // not installed.
    m_ChangeRxTransferSize(0);
    m_ulLatency = 0;
    InterlockedExchange(&m_lPendingDeliveries, 0);

    // The transport disconnects only after the pump, the timers and the queue have stopped.
    BOOLEAN ok = m_pUSBTransport->m_Disconnect();
    m_ReadLock.m_Acquire();
    m_bReadPaused = TRUE;
    m_ReadLock.m_Release();

    m_ulDataArrivedDuration = 0;
    m_ulDeliveryDelay = 0;
    m_ulDeliveryDuration = 0;
    m_bDeliveryInProgress = FALSE;
    m_bWriteInProgress = FALSE;
    m_bXoffReceived = FALSE;
    m_bRtsTogglePending = FALSE;
    m_bBackOff = FALSE;
    m_ForgetReprogram();
    m_bOpenCloseInProgress = FALSE;

    // The device goes to D3 only after the channel's state has been cleared.
    if (m_pParentDevice) m_pParentDevice->m_GotoPowerState(KW_DEVICE_POWER_D3);
    JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_DisconnectCallback - OUT (%s)", ok ? "Success" : "Fail");
    return ok;
}

BOOLEAN CFTDI1Port::m_InternalLoopbackCallback(BOOLEAN)
{
    JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_InternalLoopbackCallback - IN - OUT - Fail-> Not Implemented.");
    // Internal loop-back is always refused.
    return FALSE;
}

BOOLEAN CFTDI1Port::m_IsBaudRateSettableCallback(ULONG ulBaudRate)
{
    FTDI_BAUD_DIVISOR divisor;
    // A rate is settable when a divisor exists for it within m_ulMaximumBaudRate; the divisor
    // found is not kept.
    return FtdiFindBaudDivisor(ulBaudRate, m_ulMaximumBaudRate, &divisor);
}

BOOLEAN CFTDI1Port::m_GetFifoSizesCallback(PULONG pulTxFifoSize, PULONG pulRxFifoSize)
{
    // Either pointer may be null; that size is then not returned.
    if (pulTxFifoSize) *pulTxFifoSize = m_ulTxFifoSize;
    if (pulRxFifoSize) *pulRxFifoSize = m_ulRxFifoSize;
    return TRUE;
}

// Status comes with every USB packet, but not at once: after the engine changed a line
// the chip drives (a loop-back or a modem answers on the inputs), the status is read from
// the chip, so the next modem-status request of the port sees the answer. Otherwise there
// is nothing to fetch, and polling costs no request.
BOOLEAN CFTDI1Port::m_UpdateModemStatusCallback()
{
    // Returns TRUE without a request when nothing is stale, the port is closed or there is no
    // transport.
    if (!m_bModemStatusStale || !m_bPortOpen || !m_pUSBTransport) return TRUE;
    // The stale flag is cleared before the request and set again if the request fails, so the next
    // poll tries once more.
    m_bModemStatusStale = FALSE;
    UCHAR status[2] = {0, 0};
    if (!m_pUSBTransport->m_VendorRequestIN(FTDI_GET_MODEM_STATUS, status, sizeof status)) {
        m_bModemStatusStale = TRUE;
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_UpdateModemStatusCallback - OUT - Fail-> Error reading the modem status.");
        return FALSE;
    }
    UCHAR modem = status[0];
    // In 422/485 mode with duplex mode 2, CTS always reads as set.
    if (m_Is422485() && m_ulDuplexMode == 2) modem |= FTDI_MODEM_STATUS_CTS;
    const UCHAR stored = m_ucModemStatus;
    // Only the top four bits count as a change. Right after a connect the stored 0xFF has them all
    // set, so the first status with any of them clear is reported.
    if ((modem & 0xF0) == (stored & 0xF0)) return TRUE;
    // The trailing-edge bit is set only when RI was set in the stored status and is clear in the
    // new one; otherwise it is cleared.
    if (((modem ^ stored) & FTDI_MODEM_STATUS_RI) && !(modem & FTDI_MODEM_STATUS_RI))
        modem |= FTDI_MODEM_STATUS_RI_TRAILING_EDGE;
    else
        modem &= ~FTDI_MODEM_STATUS_RI_TRAILING_EDGE;
    m_ucModemStatus = modem;
    // Output flow control follows CTS and DSR, so the hold is worked out again before the change
    // is reported.
    if (m_bCtsOutputFlowControl || m_bDsrOutputFlowControl) m_ReevaluateHold();
    m_ReportModemStatus(modem);
    return TRUE;
}

BOOLEAN CFTDI1Port::m_GetMaximumBaudRateCallback(PULONG pulMaximumBaudRate)
{
    if (pulMaximumBaudRate) *pulMaximumBaudRate = m_ulMaximumBaudRate;
    return TRUE;
}

BOOLEAN CFTDI1Port::m_SetRxTransferSize(ULONG ulSize)
{
    // A read is a whole number of packets: the chip sends full ones, and a packet beyond a
    // read's room is babble, which fails the read.
    if (ulSize < FTDI_PACKET_SIZE) return FALSE;
    // Sizes are capped at 4096 and then rounded down to whole packets. For example, three packets
    // plus ten bytes becomes three packets.
    if (ulSize > 4096) ulSize = 4096;
    m_ChangeRxTransferSize(ulSize - ulSize % FTDI_PACKET_SIZE);
    return TRUE;
}

ULONG CFTDI1Port::m_GetRxTransferSize() { return m_ulRxTransferSize; }

BOOLEAN CFTDI1Port::m_SetTxTransferSize(ULONG ulSize)
{
    // Zero is refused; there is no upper bound here.
    if (!ulSize) return FALSE;
    m_ulTxTransferSize = ulSize;
    return TRUE;
}

ULONG CFTDI1Port::m_GetTxTransferSize() { return m_ulTxTransferSize; }

BOOLEAN CFTDI1Port::m_SetPolicyType(ULONG ulPolicyType)
{
    // This setter and the ones after it only store the value, without checking it; it counts from
    // the next time the engine uses it.
    m_ulPolicyType = ulPolicyType;
    return TRUE;
}

BOOLEAN CFTDI1Port::m_SetMaximumLatency(ULONG ulMaximumLatency)
{
    m_ulMaximumLatency = ulMaximumLatency;
    return TRUE;
}

BOOLEAN CFTDI1Port::m_SetMaximumLatencyFineTuning(ULONG ulFineTuning)
{
    m_ulMaximumLatencyFineTuning = ulFineTuning;
    return TRUE;
}

BOOLEAN CFTDI1Port::m_SetLowCpuUsageFineTuning(ULONG ulFineTuning)
{
    m_ulLowCpuUsageFineTuning = ulFineTuning;
    return TRUE;
}

BOOLEAN CFTDI1Port::m_SetMaximumBaudRate(ULONG ulMaximumBaudRate)
{
    m_ulMaximumBaudRate = ulMaximumBaudRate;
    return TRUE;
}

BOOLEAN CFTDI1Port::m_SetRxFifoSize(ULONG ulRxFifoSize)
{
    m_ulRxFifoSize = ulRxFifoSize;
    return TRUE;
}

ULONG CFTDI1Port::m_GetRxFifoSize() { return m_ulRxFifoSize; }

BOOLEAN CFTDI1Port::m_SetTxFifoSize(ULONG ulTxFifoSize)
{
    m_ulTxFifoSize = ulTxFifoSize;
    return TRUE;
}

ULONG CFTDI1Port::m_GetTxFifoSize() { return m_ulTxFifoSize; }

void CFTDI1Port::m_GetTiming(FTDI_CHANNEL_TIMING* pTiming)
{
    pTiming->ulDataArrivedDuration = m_ulDataArrivedDuration;
    pTiming->ulDeliveryDelay = m_ulDeliveryDelay;
    pTiming->ulDeliveryDuration = m_ulDeliveryDuration;
    // Without a transport, the read interval and the read-callback duration are 0.
    pTiming->ulReadInterval = m_pUSBTransport ? m_pUSBTransport->m_GetReadInterval() : 0;
    pTiming->ulReadCallbackDuration = m_pUSBTransport ? m_pUSBTransport->m_GetReadCallbackDuration() : 0;
    // The LONG counters are returned as ULONG, so a count past LONG's range shows as a large
    // unsigned value.
    pTiming->ulBytesWritten = static_cast<ULONG>(m_lBytesWritten);
    pTiming->ulBytesReceived = static_cast<ULONG>(m_lBytesReceived);
}

void CFTDI1Port::m_GetSnapshot(FTDI_CHANNEL_SNAPSHOT* s)
{
    s->ulRxTransferSize = m_ulRxTransferSize;
    s->ulTxTransferSize = m_ulTxTransferSize;
    s->ulLatency = m_ulLatency;
    s->ulLineStatus = m_ucLineStatus;
    s->ulModemStatus = m_ucModemStatus;
    // Queued bytes and the hold flag are read under one acquisition of the transmit lock, so they
    // match each other. The paused flag is read under the read lock, and the other fields without
    // a lock.
    m_TransmitLock.m_Acquire();
    s->ulQueuedBytes = m_ulQueuedBytes;
    // Inverted on purpose: 1 means not held here, and not paused below.
    s->ulTransmitNotHeld = m_bTransmitHeld ? 0 : 1;
    m_TransmitLock.m_Release();
    m_ReadLock.m_Acquire();
    s->ulReadNotPaused = m_bReadPaused ? 0 : 1;
    m_ReadLock.m_Release();
    s->ulModemControl = m_usModemControl;
    s->ulFlowControlIndex = m_usFlowControlIndex;
    s->ulDivisor = m_usDivisor;
    s->ulDataFormat = m_usDataFormat;
    s->bOpen = m_bPortOpen;
    s->ulDuplexMode = m_ulDuplexMode;
    s->bDeliveryInProgress = m_bDeliveryInProgress;
    s->bWriteInProgress = m_bWriteInProgress;
    s->bXoffSent = m_bXoffSent;
    s->bXoffReceived = m_bXoffReceived;
}
