// Status of the port object: comm events and the wait mask, comm and modem status, purge and
// reset, the transmitter query, the line snapshot and the statistics.
#include "vcp.h"
#include "jndebugmanager.h"

namespace {
// The transmitter counts as empty only when both the holding register bit and the shift register
// bit are set.
const ULONG kTransmitterEmpty = SERIAL_LSR_THRE | SERIAL_LSR_TEMT;

// The HoldReasons bit of each hold word (0: none).
const ULONG kHoldReason[CVCP::kHoldCount] = {
    SERIAL_TX_WAITING_FOR_CTS,   SERIAL_TX_WAITING_FOR_DSR,  SERIAL_TX_WAITING_FOR_DCD,
    SERIAL_TX_WAITING_FOR_XON,   SERIAL_TX_WAITING_XOFF_SENT, SERIAL_TX_WAITING_ON_BREAK,
    SERIAL_RX_WAITING_FOR_DSR,   0,                          0,
};
// These two reasons are about incoming data (waiting for DSR to receive, and an Xoff sent to the
// peer). The line snapshot splits them from the transmit reasons.
const ULONG kReceiveHoldReasons = SERIAL_RX_WAITING_FOR_DSR | SERIAL_TX_WAITING_XOFF_SENT;
}  // namespace

// ---- events and the wait mask ----

void CVCP::m_SetCommEventsReceived(ULONG ulEvents) { m_pDevice->m_ControlQueue.m_SetCommEventsReceived(ulEvents); }

BOOLEAN CVCP::m_ResolveCurrentEventMask()
{
    // Always returns TRUE; the control queue does the resolving.
    m_pDevice->m_ControlQueue.m_ResolveCurrentEventMask(nullptr);
    return TRUE;
}

NTSTATUS CVCP::m_SetWaitMask(ULONG ulMask)
{
    CJnControlQueue& control = m_pDevice->m_ControlQueue;
    // A refused mask changes nothing, the events recorded included.
    if (ulMask & kInvalidWaitMask) {
        JnTrace(kTraceChannel, "CVCP::m_SetWaitMask - OUT -Fail->setting wait mask.");
        return STATUS_INVALID_PARAMETER;
    }
    // Once a mask is accepted, every recorded event is dropped before the new mask applies.
    control.m_ClearCommEvents(0xFFFFFFFF);
    control.m_SetWaitMask(ulMask);
    return STATUS_SUCCESS;
}

NTSTATUS CVCP::m_GetWaitMask(PULONG pulMask)
{
    if (!pulMask) {
        JnTrace(kTraceChannel, "CVCP::m_GetWaitMask - OUT - Fail->pulNewWaitMask is NULL");
        return STATUS_INVALID_PARAMETER;
    }
    *pulMask = m_pDevice->m_ControlQueue.m_GetWaitMask();
    return STATUS_SUCCESS;
}

NTSTATUS CVCP::m_WaitOnMask(PVOID pOutput, ULONG ulOutputLength, PULONG_PTR pInformation,
                            CJnControlQueue** ppControlQueue)
{
    // The output arguments are not used. The wait stays pending on the control queue handed back
    // to the caller.
    if (!ppControlQueue) return STATUS_INVALID_PARAMETER;
    *ppControlQueue = &m_pDevice->m_ControlQueue;
    return STATUS_PENDING;
}

// ---- status ----

ULONG CVCP::m_HoldReasons()
{
    ULONG reasons = 0;
    // Each held index i adds the bit kHoldReason[i]. The entries of 0 add nothing even while held.
    for (ULONG i = 0; i < kHoldCount; i++)
        if (m_IsHeld((Hold)i)) reasons |= kHoldReason[i];
    return reasons;
}

BOOLEAN CVCP::m_IsErrorAbortPending()
{
    // An abort is pending only with SERIAL_ERROR_ABORT set in the handshake and some line or
    // overflow error recorded.
    return (m_ControlHandShake() & SERIAL_ERROR_ABORT) && (sm_Read(m_ulErrors) || sm_Read(m_ulOverflowErrors));
}

NTSTATUS CVCP::m_GetCommStatus(PSERIAL_STATUS pStatus)
{
    if (!pStatus) return STATUS_INVALID_PARAMETER;
    // Each error word is read and zeroed by its own exchange, so the errors are reported once.
    pStatus->Errors = sm_Exchange(m_ulErrors, 0) | sm_Exchange(m_ulOverflowErrors, 0);
    // Collecting the errors ends an error abort.
    m_SetQueuesAccepting();
    // EofReceived is always reported as FALSE.
    pStatus->EofReceived = FALSE;
    pStatus->AmountInInQueue = m_pDevice->m_ReadQueue.m_GetDataAmount();
    // The out-queue amount adds the bytes handed to the bus and not yet reported written to the
    // bytes still queued.
    pStatus->AmountInOutQueue = m_pDevice->m_WriteQueue.m_GetQueuedBytes() + sm_Read(m_ulPendingTransmitCount);
    pStatus->WaitForImmediate = sm_Read(m_bWaitForImmediate) ? TRUE : FALSE;
    pStatus->HoldReasons = m_HoldReasons();
    JnTrace(kTraceChannel, "\tErrors:0x%X HoldReasons:0x%X AmountInInQueue:%d AmountInOutQueue:%d", pStatus->Errors,
            pStatus->HoldReasons, pStatus->AmountInInQueue, pStatus->AmountInOutQueue);
    JnTrace(kTraceChannel, "\tEofReceived:%d WaitForImmediate:%d", pStatus->EofReceived, pStatus->WaitForImmediate);
    return STATUS_SUCCESS;
}

NTSTATUS CVCP::m_GetModemStatus(PULONG pulStatus)
{
    *pulStatus = 0;
    // Lines that could not be read are not reported as all off: the application learns
    // that the device did not answer.
    if (!m_Serial("m_GetModemStatus")) return STATUS_UNSUCCESSFUL;
    // If the device's modem status cannot be refreshed, the caller gets STATUS_IO_DEVICE_ERROR and
    // a status of 0.
    if (!m_Bus(&ISerial::m_UpdateModemStatusCallback)) {
        JnTrace(kTraceChannel, "CVCP::m_GetModemStatus - OUT - m_UpdateModemStatus failed");
        return STATUS_IO_DEVICE_ERROR;
    }
    // The change bits tell what changed since the previous request: reading clears them.
    ULONG status;
    // The compare-exchange loop retries when m_ulModemStatus changes between the read and the
    // exchange. The delta bits are then cleared without losing a concurrent update, and the value
    // returned still holds them.
    for (;;) {
        status = sm_Read(m_ulModemStatus);
        if ((ULONG)InterlockedCompareExchange(&m_ulModemStatus, (LONG)(status & ~kModemDeltas), (LONG)status) ==
            status)
            break;
    }
    // Emulated CTS and DSR are forced on only in the reported value; m_ulModemStatus is not
    // changed.
    if (m_pParameters && m_pParameters->m_ulEmulateCTSTrue) status |= SERIAL_MSR_CTS;
    if (m_pParameters && m_pParameters->m_ulEmulateDSRTrue) status |= SERIAL_MSR_DSR;
    JnTrace(kTraceChannel, "CVCP::m_GetModemStatus - OUT (Success) - ModemStatus:0x%X", status);
    *pulStatus = status;
    return STATUS_SUCCESS;
}

NTSTATUS CVCP::m_Purge(ULONG ulMask)
{
    if (!m_Serial("m_Purge")) return STATUS_UNSUCCESSFUL;
    // A mask of 0 or one with bits outside kAllPurgeBits is refused before anything is cancelled.
    if (!ulMask || (ulMask & ~kAllPurgeBits)) {
        JnTrace(kTraceChannel, "CVCP::m_Purge - OUT - Invalid parameter");
        return STATUS_INVALID_PARAMETER;
    }
    if (ulMask & SERIAL_PURGE_RXABORT) m_pDevice->m_ReadQueue.m_CancelAllIrps();
    // The writes' bytes on their way are the write queue's to settle with the bus (its
    // transmit abort, as it cancels them): a second transmit purge here could drop the
    // bytes of a write queued meanwhile.
    if (ulMask & SERIAL_PURGE_TXABORT) m_pDevice->m_WriteQueue.m_CancelAllIrps();
    // A bus failure is only traced, and the purge still reports success.
    if (!m_Bus(&ISerial::m_PurgeCallback, (BOOLEAN)FALSE, (BOOLEAN)((ulMask & SERIAL_PURGE_RXCLEAR) != 0)))
        JnTrace(kTraceChannel, "CVCP::m_Purge - OUT - Fail-> Error calling m_Purge.");
    // The read queue's data is flushed after the bus was told to clear its receive side.
    if (ulMask & SERIAL_PURGE_RXCLEAR) m_pDevice->m_ReadQueue.m_FlushData();
    return STATUS_SUCCESS;
}

NTSTATUS CVCP::m_ResetDevice()
{
    if (!m_Serial("m_ResetDevice")) return STATUS_UNSUCCESSFUL;
    BOOLEAN done = m_Bus(&ISerial::m_PurgeCallback, (BOOLEAN)TRUE, (BOOLEAN)TRUE);
    // The writes stay queued: what the bus dropped of them goes to it again.
    m_pDevice->m_WriteQueue.m_RestartTransmission();
    if (!done) {
        JnTrace(kTraceChannel, "CVCP::m_ResetDevice - OUT - Fail-> Error calling m_Purge.");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

BOOLEAN CVCP::m_CheckIsTransmitterIsEmpty()
{
    // Without an interface or a connection, the transmitter is reported empty.
    if (!m_pSerialInterface || !m_pSerialInterface->m_GetInterface() || !m_bConnected) return TRUE;
    ULONG txFifo = 0, rxFifo = 0;
    m_Bus(&ISerial::m_GetFifoSizesCallback, &txFifo, &rxFifo);
    return (sm_Read(m_ulLineStatus) & kTransmitterEmpty) == kTransmitterEmpty;
}

BOOLEAN CVCP::m_GetLineSnapshot(VcpLineSnapshot* pSnapshot)
{
    if (!pSnapshot) return FALSE;
    ULONG reasons = m_HoldReasons();
    pSnapshot->ucModemControl = m_ucModemControl;
    pSnapshot->ucModemStatus = (UCHAR)sm_Read(m_ulModemStatus);
    pSnapshot->ucLineStatus = (UCHAR)sm_Read(m_ulLineStatus);
    // Every reason outside kReceiveHoldReasons counts as a transmit hold.
    pSnapshot->ulTransmitHoldReasons = reasons & ~kReceiveHoldReasons;
    pSnapshot->ulReceiveHoldReasons = reasons & kReceiveHoldReasons;
    pSnapshot->ulWaitMask = m_pDevice->m_ControlQueue.m_GetWaitMask();
    return TRUE;
}

// ---- statistics ----

void CVCP::m_GetStatistics(PSERIALPERF_STATS pStats)
{
    // Each counter is read on its own, so together they are not one consistent moment.
    pStats->ReceivedCount = sm_Read(m_ReceivedCount);
    pStats->TransmittedCount = sm_Read(m_TransmittedCount);
    pStats->FrameErrorCount = sm_Read(m_FrameErrorCount);
    pStats->SerialOverrunErrorCount = sm_Read(m_SerialOverrunErrorCount);
    pStats->BufferOverrunErrorCount = sm_Read(m_BufferOverrunErrorCount);
    pStats->ParityErrorCount = sm_Read(m_ParityErrorCount);
}

void CVCP::m_ClearStatistics()
{
    // The counters are zeroed one at a time. A count that arrives between two exchanges survives
    // in the counters not yet cleared.
    sm_Exchange(m_ReceivedCount, 0);
    sm_Exchange(m_TransmittedCount, 0);
    sm_Exchange(m_FrameErrorCount, 0);
    sm_Exchange(m_SerialOverrunErrorCount, 0);
    sm_Exchange(m_BufferOverrunErrorCount, 0);
    sm_Exchange(m_ParityErrorCount, 0);
}

void CVCP::m_TraceStatistics()
{
    SERIALPERF_STATS s;
    // The trace shows the counters without clearing them.
    m_GetStatistics(&s);
    JnTrace(kTraceChannel, "=================== KwUVCP Tx RX Stat ======================");
    JnTrace(kTraceChannel, "ReceivedCount : %d", s.ReceivedCount);
    JnTrace(kTraceChannel, "TransmittedCount : %d", s.TransmittedCount);
    JnTrace(kTraceChannel, "FrameErrorCount : %d", s.FrameErrorCount);
    JnTrace(kTraceChannel, "SerialOverrunErrorCount : %d", s.SerialOverrunErrorCount);
    JnTrace(kTraceChannel, "BufferOverrunErrorCount : %d", s.BufferOverrunErrorCount);
    JnTrace(kTraceChannel, "ParityErrorCount : %d", s.ParityErrorCount);
}
