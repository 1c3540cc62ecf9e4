// CFTDI1Port: the receive path. A completed read is parsed packet by packet at up to
// DISPATCH_LEVEL: status bytes become hold decisions and queued status reports, the
// payload is compacted in place and queued for delivery, split where a status report
// falls so that reports and data reach the port in the order the chip sent them.
// Deliveries and reports run on queue A at passive level, one at a time. The next read's size follows the port
// driver's free receive space; reading pauses while deliveries fall behind.
#include "ftdi1port.h"
#include "jndebugmanager.h"
#include "kwubustrace.h"

namespace {

PVOID StatusArgument(UCHAR status) { return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(status)); }
UCHAR StatusOf(PVOID argument) { return static_cast<UCHAR>(reinterpret_cast<ULONG_PTR>(argument)); }

// The errors of a packet's own characters: reported even when the byte did not change.
const UCHAR kReceiveErrorBits = FTDI_LINE_STATUS_OE | FTDI_LINE_STATUS_PE | FTDI_LINE_STATUS_FE | FTDI_LINE_STATUS_BI;
// Errors of received characters: the report adds data ready and the FIFO error.
const UCHAR kDataErrorBits = FTDI_LINE_STATUS_PE | FTDI_LINE_STATUS_FE | FTDI_LINE_STATUS_BI;

}  // namespace

void CFTDI1Port::m_QueueReport(JnDeferredFunction routine, UCHAR ucStatus)
{
    if (!m_pQueueA->m_Queue(routine, this, StatusArgument(ucStatus)))
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port - a status report could not be queued");
}

void CFTDI1Port::sm_ReportModemStatus(PVOID port, PVOID status)
{
    static_cast<CFTDI1Port*>(port)->m_ReportModemStatus(StatusOf(status));
}

void CFTDI1Port::sm_ReportLineStatus(PVOID port, PVOID status)
{
    static_cast<CFTDI1Port*>(port)->m_ReportLineStatus(StatusOf(status));
}

void CFTDI1Port::m_ReportModemStatus(UCHAR s)
{
    m_CallModemStatus((s & FTDI_MODEM_STATUS_CTS) != 0, (s & FTDI_MODEM_STATUS_DSR) != 0,
                      (s & FTDI_MODEM_STATUS_RI) != 0, (s & FTDI_MODEM_STATUS_RI_TRAILING_EDGE) != 0,
                      (s & FTDI_MODEM_STATUS_DCD) != 0);
}

void CFTDI1Port::m_ReportLineStatus(UCHAR s)
{
    m_CallLineStatus((s & FTDI_LINE_STATUS_OE) != 0, (s & FTDI_LINE_STATUS_PE) != 0, (s & FTDI_LINE_STATUS_FE) != 0,
                     (s & FTDI_LINE_STATUS_BI) != 0, (s & FTDI_LINE_STATUS_DR) != 0,
                     (s & FTDI_LINE_STATUS_THRE) != 0, (s & FTDI_LINE_STATUS_TEMT) != 0,
                     (s & FTDI_LINE_STATUS_RXFIFO_ERROR) != 0);
}

BOOLEAN CFTDI1Port::m_ReadModemStatusAtConnect()
{
    UCHAR status[2] = {0, 0};
    if (!m_pUSBTransport->m_VendorRequestIN(FTDI_GET_MODEM_STATUS, status, sizeof status)) {
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_ConnectCallback - OUT - Fail-> Error reading the modem status.");
        return FALSE;
    }
    UCHAR modem = status[0], line = status[1];
    if (m_Is422485() && m_ulDuplexMode == 2) modem |= FTDI_MODEM_STATUS_CTS;
    if (modem != m_ucModemStatus) {
        m_ucModemStatus = modem;
        m_ReportModemStatus(modem);
    }
    if (line != m_ucLineStatus) {
        m_ucLineStatus = line;
        m_ReportLineStatus(line);
    }
    return TRUE;
}

BOOLEAN CFTDI1Port::sm_DataArrivedCallback(PVOID port, CJnDataBuffer* pBuffer)
{
    CFTDI1Port* self = static_cast<CFTDI1Port*>(port);
    // No buffer: the transport had no memory for a transfer's copy.
    if (!pBuffer) {
        self->m_ReceiveLost();
        return FALSE;
    }
    return self->m_DataArrivedCallback(pBuffer);
}

// Received bytes the driver had to drop for want of memory are reported to the port as an
// overrun, the way the chip reports characters it had to drop: the application sees
// CE_OVERRUN (and EV_ERR, and an error abort when it asked for one) rather than a silent
// gap in its data.
void CFTDI1Port::m_ReceiveLost()
{
    JnTrace(KW_UBUS_TRACE, "CFTDI1Port - received data dropped for want of memory; reported as an overrun");
    InterlockedExchange(&m_lReceiveLost, 1);
    m_ReportReceiveLoss();
}

// Queues the overrun report of a loss not yet reported. A report that cannot be queued now
// goes with the next transfer (ahead of its data). Runs for every completed read, so the
// common case (nothing lost) is a plain read, not an interlocked exchange.
void CFTDI1Port::m_ReportReceiveLoss()
{
    if (!__atomic_load_n(&m_lReceiveLost, __ATOMIC_RELAXED) || !InterlockedExchange(&m_lReceiveLost, 0)) return;
    if (!m_pQueueA->m_Queue(sm_ReportLineStatus, this, StatusArgument(m_ucLineStatus | FTDI_LINE_STATUS_OE)))
        InterlockedExchange(&m_lReceiveLost, 1);
}

void CFTDI1Port::m_ReadSize(ULONG ulFree, ULONG ulDelivering, PULONG pulSize, BOOLEAN* pbStop)
{
    const ULONG reserve = m_ulRxFifoSize + FTDI_PACKET_PAYLOAD;
    if (ulFree <= ulDelivering || ulFree - ulDelivering <= reserve) {
        *pbStop = TRUE;
        *pulSize = FTDI_PACKET_SIZE;
        return;
    }
    *pbStop = FALSE;
    ULONG packets = (ulFree - ulDelivering - reserve) / FTDI_PACKET_PAYLOAD;
    ULONG size = packets == 0 ? FTDI_PACKET_SIZE : packets * FTDI_PACKET_SIZE;
    if (size > 4096) size = 4096;
    if (m_ulRxTransferSize && size > m_ulRxTransferSize) size = m_ulRxTransferSize;
    *pulSize = size;
}

ULONG CFTDI1Port::m_ChangeRxTransferSize(ULONG ulSize)
{
    m_ReadLock.m_Acquire();
    m_ulRxTransferSize = ulSize;
    const ULONG generation = ++m_ulReadSizeGeneration;
    m_ReadLock.m_Release();
    return generation;
}

// Read without the lock (once per transfer): an aligned ULONG is read whole, and
// m_InstallReadSize compares it again under the lock, so a value that is already old only
// leaves a newer policy's size in force.
ULONG CFTDI1Port::m_ReadSizeGeneration() { return *static_cast<volatile ULONG*>(&m_ulReadSizeGeneration); }

BOOLEAN CFTDI1Port::m_InstallReadSize(ULONG ulSize, ULONG ulGeneration)
{
    m_ReadLock.m_Acquire();
    // A newer policy's size is in force already when the generation moved on.
    const BOOLEAN ok = ulGeneration == m_ulReadSizeGeneration ? m_pUSBTransport->m_SetInterruptPipeBufferSize(ulSize) : TRUE;
    m_ReadLock.m_Release();
    return ok;
}

// The read the policy asks for, no larger than the port has room for: a read posted
// before any delivery (at connect, after a baud change) must not overrun a small receive
// queue either, since a transfer once delivered cannot be held back.
ULONG CFTDI1Port::m_FittingReadSize()
{
    ULONG freeSpace = 0;
    if (!m_ulRxTransferSize ||
        !m_CallAvailableReceiveBufferSize(0, m_ulRxFifoSize + FTDI_PACKET_PAYLOAD, &freeSpace))
        return m_ulRxTransferSize;
    ULONG size;
    BOOLEAN stop;
    m_ReadSize(freeSpace, 0, &size, &stop);
    return size;
}

// Hands over `ulLength` bytes at `ulOffset` of the transfer being parsed as a delivery of
// their own, ahead of the status reports that follow them. The bytes stay where they
// are: the parser only ever writes beyond them.
void CFTDI1Port::m_QueuePart(CJnDataBuffer* pTransfer, ULONG ulOffset, ULONG ulLength)
{
    CJnDataBuffer* part = CJnDataBuffer::sm_CreateCopy(pTransfer->m_GetData() + ulOffset, ulLength);
    if (!part) {
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_DataArrivedCallback - no memory for 0x%X bytes", ulLength);
        m_ReceiveLost();
        return;
    }
    m_CheckXonXoff(part);
    if (!m_pQueueA->m_Queue(sm_DeliverPart, this, part)) {
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_DataArrivedCallback - the delivery could not be queued");
        part->m_Delete();
        m_ReceiveLost();
    }
}

// Xon/Xoff output flow control: an Xoff in the data holds the transmitter until an Xon.
// The characters stay in the data.
void CFTDI1Port::m_CheckXonXoff(CJnDataBuffer* pData)
{
    if (!m_bXonXoffOutputFlowControl) return;
    const PUCHAR data = pData->m_GetData();
    for (ULONG i = 0; i < pData->m_GetLength(); i++) {
        if (data[i] == m_ucXoffChar) {
            m_bXoffReceived = TRUE;
            m_Hold(FALSE);
        } else if (data[i] == m_ucXonChar) {
            m_bXoffReceived = FALSE;
            m_ReevaluateHold();
        }
    }
}

// A transfer is the chip's packets in the order it sent them, and a packet's status
// speaks of the data that came with it: a packet with an error may sit anywhere in a
// transfer, with clean packets after it. So the stream goes to the port in that order.
// A line status concerns the packet's own characters: the data before the packet is
// delivered first, then the report, then the data from the packet on, which the port
// reads under it. A modem status is the lines as they were when the packet left, after
// its characters had arrived (the chip sends a packet as soon as a line changes): the
// data up to the end of the packet goes first, then the report. Within a transfer that
// reports nothing (the common case) the payload is one delivery, in its own buffer.
BOOLEAN CFTDI1Port::m_DataArrivedCallback(CJnDataBuffer* pBuffer)
{
    CJnStopwatch duration;
    const ULONG length = pBuffer->m_GetLength();
    InterlockedExchangeAdd(&m_lBytesReceived, static_cast<LONG>(length));
    if (length < FTDI_STATUS_SIZE) {
        pBuffer->m_Delete();
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_DataArrivedCallback - OUT - Fail-> Invalid data.FTDI transport need at "
                               "least 2 bye of data.");
        return FALSE;
    }
    const LONG readIndex = InterlockedIncrement(&m_lReadCompletions);
    m_ReportReceiveLoss();
    BOOLEAN statusChanged = FALSE;
    CFTDITransferParser parser(pBuffer->m_GetData(), length);
    FTDI_PACKET_STATUS packet;
    ULONG segment = 0;     // where the payload not yet handed over begins
    ULONG delivered = 0;   // payload bytes handed over for delivery
    BOOLEAN parts = FALSE; // deliveries of their own were queued
    for (ULONG before = 0; parser.m_NextPacket(&packet); before = parser.m_GetPayloadLength()) {
        UCHAR modem = packet.ucModemStatus;
        const UCHAR line = packet.ucLineStatus;
        if (m_Is422485() && m_ulDuplexMode == 2) modem |= FTDI_MODEM_STATUS_CTS;
        const UCHAR stored = m_ucModemStatus;
        const BOOLEAN modemReport = modem != stored;
        // A packet's errors are reported even when its status byte is the last one's:
        // each error packet stands for errors of its own characters.
        const BOOLEAN lineReport =
            line != m_ucLineStatus || ((line & kReceiveErrorBits) && !packet.bStatusOnly);
        // Hands over the payload from `segment` up to `end`, which came with `lines`.
        auto handOver = [&](ULONG end, UCHAR lines) {
            if (end <= segment) return;
            if (!(m_bDsrInputSensitivity && !(lines & FTDI_MODEM_STATUS_DSR))) {
                m_QueuePart(pBuffer, segment, end - segment);
                delivered += end - segment;
                parts = TRUE;
            }
            segment = end;
        };
        if (lineReport) {
            handOver(before, stored);
            if (line != m_ucLineStatus) statusChanged = TRUE;
            m_ucLineStatus = line;
            UCHAR report = line;
            if (line & kDataErrorBits) report |= FTDI_LINE_STATUS_DR | FTDI_LINE_STATUS_RXFIFO_ERROR;
            if (line & FTDI_LINE_STATUS_BI) report |= FTDI_LINE_STATUS_FE;
            m_QueueReport(sm_ReportLineStatus, report);
        }
        if (modemReport) {
            // The packet's own data goes by its own lines (DSR sensitivity), the data
            // before it by the lines before.
            if (m_bDsrInputSensitivity && ((modem ^ stored) & FTDI_MODEM_STATUS_DSR)) handOver(before, stored);
            handOver(parser.m_GetPayloadLength(), modem);
            BOOLEAN riTrailingEdge = ((modem ^ stored) & FTDI_MODEM_STATUS_RI) && !(modem & FTDI_MODEM_STATUS_RI);
            if (riTrailingEdge)
                modem |= FTDI_MODEM_STATUS_RI_TRAILING_EDGE;
            else
                modem &= ~FTDI_MODEM_STATUS_RI_TRAILING_EDGE;
            m_ucModemStatus = modem;
            m_QueueReport(sm_ReportModemStatus, modem);
            statusChanged = TRUE;
        }
        // Hardware output flow control follows this packet's lines; every other reason to
        // hold (an Xoff received or sent, SET_XOFF) still holds.
        if (m_bCtsOutputFlowControl || m_bDsrOutputFlowControl) m_ReevaluateHold();
        // RTS toggle: the chip's transmitter ran empty after the last transfer.
        if (m_bRtsTogglePending && (line & FTDI_LINE_STATUS_TEMT) && readIndex >= m_lRtsToggleAfterRead) {
            m_bRtsTogglePending = FALSE;
            m_pQueueA->m_Queue(sm_ClearRtsAfterTransmit, this, nullptr);
        }
        if (packet.ulPacket == 0 && packet.bStatusOnly) {
            pBuffer->m_Delete();
            if (statusChanged) m_ClearBackOff();
            m_ulDataArrivedDuration = duration.m_Read();
            return TRUE;
        }
    }
    if (statusChanged) m_ClearBackOff();
    // The rest, from the last reported packet on, is delivered in the transfer's buffer.
    const ULONG payload = parser.m_GetPayloadLength();
    CJnDataBuffer* last = pBuffer;
    if ((m_bDsrInputSensitivity && !(m_ucModemStatus & FTDI_MODEM_STATUS_DSR)) || payload == segment) {
        pBuffer->m_Delete();
        last = nullptr;
    } else {
        pBuffer->m_Truncate(payload);
        pBuffer->m_Consume(segment);
        m_CheckXonXoff(pBuffer);
        delivered += payload - segment;
    }
    if (!last && !parts) {
        m_ulDataArrivedDuration = duration.m_Read();
        return TRUE;
    }

    ULONG freeSpace = 0;
    BOOLEAN stop = FALSE;
    const ULONG generation = m_ReadSizeGeneration();
    if (m_CallAvailableReceiveBufferSize(delivered, m_ulRxFifoSize + FTDI_PACKET_PAYLOAD, &freeSpace)) {
        ULONG size;
        m_ReadSize(freeSpace, delivered, &size, &stop);
        KW_SYNC_POINT(kReadSizeSyncPoint);
        m_InstallReadSize(size, generation);
    }
    JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_DataArrivedCallback - OUT - RxDataLen:0x%X", delivered);
    // One pending delivery per transfer: its last (or, when the parts took everything, an
    // empty one) ends it.
    LONG pending = InterlockedIncrement(&m_lPendingDeliveries);
    if (pending > 1 || stop) {
        m_ReadLock.m_Acquire();
        m_bReadPaused = TRUE;
        m_ReadLock.m_Release();
        m_pUSBTransport->m_DisableRead();
    }
    m_bDeliveryInProgress = TRUE;
    m_DeliveryStopwatch.m_Restart();
    if (!m_pQueueA->m_Queue(sm_Deliver, this, last)) {
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_DataArrivedCallback - the delivery could not be queued");
        if (last) {
            last->m_Delete();
            m_ReceiveLost();
        }
        // Reading paused for this delivery would wait for it for ever: it resumes now,
        // unless an earlier delivery is still to come (its end resumes it).
        if (InterlockedDecrement(&m_lPendingDeliveries) <= 0 && (pending > 1 || stop)) {
            m_ReadLock.m_Acquire();
            m_bReadPaused = FALSE;
            m_ReadLock.m_Release();
            m_pUSBTransport->m_EnableRead();
        }
    }
    m_ulDataArrivedDuration = duration.m_Read();
    return TRUE;
}

void CFTDI1Port::sm_DeliverPart(PVOID port, PVOID buffer)
{
    CFTDI1Port* self = static_cast<CFTDI1Port*>(port);
    KeWaitForMutexObject(&self->m_DeliveryMutex, Executive, KernelMode, FALSE, nullptr);
    self->m_CallDataReceived(static_cast<CJnDataBuffer*>(buffer));
    KeReleaseMutex(&self->m_DeliveryMutex, FALSE);
}

void CFTDI1Port::sm_Deliver(PVOID port, PVOID buffer)
{
    CFTDI1Port* self = static_cast<CFTDI1Port*>(port);
    self->m_ulDeliveryDelay = self->m_DeliveryStopwatch.m_Read();
    CJnStopwatch duration;
    KeWaitForMutexObject(&self->m_DeliveryMutex, Executive, KernelMode, FALSE, nullptr);
    if (buffer) self->m_CallDataReceived(static_cast<CJnDataBuffer*>(buffer));
    if (InterlockedDecrement(&self->m_lPendingDeliveries) <= 0) {
        InterlockedExchange(&self->m_lPendingDeliveries, 0);
        if (self->m_bReadPaused) self->m_RestartReading();
        self->m_bDeliveryInProgress = FALSE;
    }
    KeSetPriorityThread(KeGetCurrentThread(), 31);
    KeReleaseMutex(&self->m_DeliveryMutex, FALSE);
    self->m_ulDeliveryDuration = duration.m_Read();
}

void CFTDI1Port::m_RestartReading()
{
    if (!m_bPortOpen || m_bSavingState) return;
    ULONG freeSpace = 0;
    const ULONG generation = m_ReadSizeGeneration();
    if (!m_CallAvailableReceiveBufferSize(0, m_ulRxFifoSize + FTDI_PACKET_PAYLOAD, &freeSpace)) return;
    ULONG size;
    BOOLEAN stop;
    m_ReadSize(freeSpace, 0, &size, &stop);
    m_InstallReadSize(size, generation);
    // With Xon/Xoff input flow control the chip itself stops the sender; reading waits
    // for room (the port driver's Xon).
    if (m_bXonXoffInputFlowControl && stop) return;
    m_ReadLock.m_Acquire();
    m_bReadPaused = FALSE;
    m_ReadLock.m_Release();
    if (!m_pUSBTransport->m_EnableRead()) {
        m_pUSBTransport->m_StopRead();
        m_pUSBTransport->m_StartRead(size);
    }
}

void CFTDI1Port::sm_ClearRtsAfterTransmit(PVOID port, PVOID)
{
    CFTDI1Port* self = static_cast<CFTDI1Port*>(port);
    // Only when nothing more went out meanwhile.
    self->m_TransmitLock.m_Acquire();
    BOOLEAN idle = !self->m_bWriteInProgress && IsListEmpty(&self->m_TransmitQueue) && !self->m_bRtsTogglePending;
    self->m_TransmitLock.m_Release();
    if (idle && self->m_bRtsToggleFlowControl && self->m_bPortOpen) self->m_RtsCallback(FALSE);
}
