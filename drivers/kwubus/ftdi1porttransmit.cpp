// CFTDI1Port: the transmit path. Writes join the transmit queue; the pump thread sends
// everything queued as one bulk-out transfer per pass while transmission is not held.
// Written-byte credit: at 38,400 baud and below the engine keeps an emulated transmit
// FIFO that a periodic timer drains at the character rate, giving up to one chunk in
// advance; above, one chunk goes in advance and the rest follows the USB completions.
// Immediate characters and software flow control ride on the same path.
#include "ftdi1port.h"
#include "jndebugmanager.h"
#include "kwubustrace.h"

namespace {

PVOID CountArgument(ULONG n) { return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(n)); }
ULONG CountOf(PVOID argument) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(argument)); }
ULONG Min(ULONG a, ULONG b) { return a < b ? a : b; }

// The chip's timer resolution while the emulation runs: 1 ms.
const ULONG kEmulationResolution = 10000;

}  // namespace

// ---- holding transmission ----

void CFTDI1Port::m_Hold(BOOLEAN bRelease)
{
    BOOLEAN wake = FALSE;
    m_TransmitLock.m_Acquire();
    if (bRelease && !m_bSavingState && !m_IsReprogramDue()) {
        m_bTransmitHeld = FALSE;
        wake = TRUE;
    } else {
        m_bTransmitHeld = TRUE;
    }
    m_TransmitLock.m_Release();
    if (wake) KeSetEvent(&m_PumpWake, IO_NO_INCREMENT, FALSE);
}

void CFTDI1Port::m_ReevaluateHold()
{
    const UCHAR modem = m_ucModemStatus;
    const BOOLEAN cts = (modem & FTDI_MODEM_STATUS_CTS) != 0;
    const BOOLEAN dsr = (modem & FTDI_MODEM_STATUS_DSR) != 0;
    // The transmitter is held while any reason stands: a handshake line low, an Xoff we
    // sent (without Xoff continue), an Xoff received or asked for.
    BOOLEAN release = TRUE;
    if (m_bCtsOutputFlowControl && !cts) release = FALSE;
    if (m_bDsrOutputFlowControl && !dsr) release = FALSE;
    if (m_bXonXoffInputFlowControl && !m_bXoffContinue && m_bXoffSent) release = FALSE;
    if (m_bXoffReceived) release = FALSE;
    m_Hold(release);
}

BOOLEAN CFTDI1Port::m_PretendXoffReceivedCallback(BOOLEAN bXoff)
{
    m_bXoffReceived = bXoff;
    m_ReevaluateHold();
    return TRUE;
}

// ---- the queue ----

BOOLEAN CFTDI1Port::m_PortWriteCallback(CJnDataBuffer* pBuffer)
{
    if (!m_pUSBTransport) {
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_PortWriteCallback - OUT - Fail-> m_pUSBTransport is NULL.");
        pBuffer->m_Delete();
        return FALSE;
    }
    const ULONG length = pBuffer->m_GetLength();
    m_TransmitLock.m_Acquire();
    m_ulOutstanding += length;
    m_TransmitLock.m_Release();
    BOOLEAN queued = m_Enqueue(pBuffer, KW_TRANSPORT_WRITE_PIPE, FALSE);
    if (!queued) {
        // Nothing of it will be sent or drained.
        m_TransmitLock.m_Acquire();
        m_ulOutstanding -= Min(length, m_ulOutstanding);
        m_TransmitLock.m_Release();
    }
    if (m_bSavingState) return TRUE;
    m_ReevaluateHold();
    JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_PortWriteCallback - OUT (%s)", queued ? "Success" : "Fail");
    return queued;
}

BOOLEAN CFTDI1Port::m_Enqueue(CJnDataBuffer* pBuffer, UCHAR ucPipe, BOOLEAN bAtHead, BOOLEAN bImmediate)
{
    TxItem* item = new TxItem();
    if (!item) {
        pBuffer->m_Delete();
        return FALSE;
    }
    item->pBuffer = pBuffer;
    item->ucPipe = ucPipe;
    item->bImmediate = bImmediate;
    const ULONG length = pBuffer->m_GetLength();
    ULONG credit = 0;
    m_TransmitLock.m_Acquire();
    m_bBackOff = FALSE;
    m_ulQueuedBytes += length;
    if (bAtHead)
        InsertHeadList(&m_TransmitQueue, &item->link);
    else
        InsertTailList(&m_TransmitQueue, &item->link);
    const BOOLEAN emulated = m_IsEmulated();
    if (!m_bTransmitHeld && !m_bXoffReceived) {
        if (emulated && m_ulFifoLevel < m_ulChunk)
            credit = Min(m_ulChunk - m_ulFifoLevel, length);
        else if (!emulated && m_ulPreReported < m_ulChunk)
            credit = Min(m_ulChunk - m_ulPreReported, length);
        m_ulPreReported += credit;
    }
    m_ulFifoLevel += length;
    m_TransmitLock.m_Release();

    m_StartEmulationTimerIfDue();
    if (credit) {
        if (emulated)
            m_ReportWritten(credit);
        else
            m_Settle(credit, TRUE);
    }
    return TRUE;
}

void CFTDI1Port::m_Requeue(TxItem* pItem)
{
    // The bytes were accounted for when they were first queued: only the queue changes.
    m_TransmitLock.m_Acquire();
    m_ulQueuedBytes += pItem->pBuffer->m_GetLength();
    InsertHeadList(&m_TransmitQueue, &pItem->link);
    m_TransmitLock.m_Release();
}

void CFTDI1Port::m_FlushTransmitQueue(BOOLEAN bReportAsWritten)
{
    for (;;) {
        m_TransmitLock.m_Acquire();
        if (IsListEmpty(&m_TransmitQueue)) {
            m_TransmitLock.m_Release();
            return;
        }
        TxItem* item = CONTAINING_RECORD(RemoveHeadList(&m_TransmitQueue), TxItem, link);
        const ULONG length = item->pBuffer->m_GetLength();
        m_ulQueuedBytes -= Min(length, m_ulQueuedBytes);
        m_TransmitLock.m_Release();
        if (bReportAsWritten) m_Settle(length, FALSE);
        item->pBuffer->m_Delete();
        delete item;
    }
}

// ---- written-byte accounting ----

void CFTDI1Port::m_ReportWritten(ULONG ulBytes)
{
    InterlockedExchangeAdd(&m_lBytesWritten, static_cast<LONG>(ulBytes));
    const BOOLEAN passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
    m_TransmitLock.m_Acquire();
    m_ulReported += ulBytes;
    if (!passive) m_ulUndelivered += ulBytes;
    m_TransmitLock.m_Release();
    if (passive)
        m_CallDataWritten(ulBytes);
    else if (!m_pQueueA->m_Queue(sm_ReportWritten, this, CountArgument(ulBytes)))
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port - a written report of %d bytes could not be queued", ulBytes);
}

void CFTDI1Port::sm_ReportWritten(PVOID port, PVOID bytes)
{
    CFTDI1Port* self = static_cast<CFTDI1Port*>(port);
    KeWaitForMutexObject(&self->m_WrittenMutex, Executive, KernelMode, FALSE, nullptr);
    // An abort delivers what is still undelivered itself; a report queued before it finds
    // nothing left.
    self->m_TransmitLock.m_Acquire();
    const ULONG bytesNow = Min(CountOf(bytes), self->m_ulUndelivered);
    self->m_ulUndelivered -= bytesNow;
    self->m_TransmitLock.m_Release();
    if (bytesNow) self->m_CallDataWritten(bytesNow);
    KeReleaseMutex(&self->m_WrittenMutex, FALSE);
    self->m_ReevaluateHold();
}

void CFTDI1Port::m_Settle(ULONG n, BOOLEAN bFromTimer)
{
    BOOLEAN report;
    m_TransmitLock.m_Acquire();
    const BOOLEAN emulated = m_IsEmulated();
    BOOLEAN consume = FALSE;
    if (emulated) {
        // The timer reports; USB completions are only counted.
        report = bFromTimer;
        if (bFromTimer) {
            m_ulOutstanding -= Min(n, m_ulOutstanding);
            consume = m_ulFifoLevel <= m_ulChunk;
        }
    } else {
        report = TRUE;
        if (!bFromTimer) {
            m_ulOutstanding -= Min(n, m_ulOutstanding);
            m_ulFifoLevel -= Min(n, m_ulFifoLevel);
            consume = m_ulFifoLevel < m_ulChunk;
        }
    }
    // The first bytes of n may have been reported in advance already.
    if (consume && m_ulPreReported > 0) {
        if (n > m_ulPreReported) {
            n -= m_ulPreReported;
            m_ulPreReported = 0;
        } else {
            m_ulPreReported -= n;
            n = 0;
        }
    }
    m_TransmitLock.m_Release();
    if (report && n > 0) {
        m_ReportWritten(n);
        // A report queued from raised level re-evaluates the hold itself.
        if (bFromTimer || KeGetCurrentIrql() != PASSIVE_LEVEL) return;
    }
    m_ReevaluateHold();
}

// ---- the pump ----

void CFTDI1Port::sm_Pump(PVOID port) { static_cast<CFTDI1Port*>(port)->m_Pump(); }

void CFTDI1Port::m_ClearBackOff()
{
    if (!m_bBackOff) return;
    m_TransmitLock.m_Acquire();
    m_bBackOff = FALSE;
    m_TransmitLock.m_Release();
    m_ReevaluateHold();
}

CFTDI1Port::TxItem* CFTDI1Port::m_TakeForTransfer(ULONG ulLimit)
{
    TxItem* item = CONTAINING_RECORD(m_TransmitQueue.Flink, TxItem, link);
    // Everything queued behind it for the same pipe goes in the same transfer, as far as
    // the limit allows.
    ULONG total = 0;
    ULONG count = 0;
    for (PLIST_ENTRY e = m_TransmitQueue.Flink; e != &m_TransmitQueue && total < ulLimit; e = e->Flink) {
        TxItem* next = CONTAINING_RECORD(e, TxItem, link);
        if (next->ucPipe != item->ucPipe) break;
        total += Min(next->pBuffer->m_GetLength(), ulLimit - total);
        count++;
    }
    if (count == 1 && total == item->pBuffer->m_GetLength()) {
        RemoveHeadList(&m_TransmitQueue);
        m_ulQueuedBytes -= Min(total, m_ulQueuedBytes);
        return item;
    }
    TxItem* taken = new TxItem();
    CJnDataBuffer* merged = taken ? CJnDataBuffer::sm_Create(total) : nullptr;
    if (!merged) {
        delete taken;
        return nullptr;  // the queue stays as it is; the next wake tries again
    }
    taken->pBuffer = merged;
    taken->ucPipe = item->ucPipe;
    taken->bImmediate = FALSE;
    PUCHAR to = merged->m_GetData();
    ULONG copied = 0;
    while (copied < total) {
        TxItem* next = CONTAINING_RECORD(m_TransmitQueue.Flink, TxItem, link);
        const ULONG length = next->pBuffer->m_GetLength();
        const ULONG take = Min(length, total - copied);
        RtlCopyMemory(to + copied, next->pBuffer->m_GetData(), take);
        copied += take;
        if (take < length) {
            next->pBuffer->m_RemoveRange(0, take);  // the rest waits at the head
            break;
        }
        RemoveHeadList(&m_TransmitQueue);
        next->pBuffer->m_Delete();
        delete next;
    }
    m_ulQueuedBytes -= Min(total, m_ulQueuedBytes);
    return taken;
}

void CFTDI1Port::m_Pump()
{
    KeWaitForMutexObject(&m_PumpMutex, Executive, KernelMode, FALSE, nullptr);
    m_TransmitLock.m_Acquire();
    ULONG limit = MAXULONG;
    if (m_IsEmulated()) {
        // At low rates the bus gets no more than a window ahead of the emulated line: what
        // it holds keeps the line busy, and an abort finds the rest still here.
        const ULONG window = m_TransmitWindow();
        limit = m_ulBusLevel < window ? window - m_ulBusLevel : 0;
        if (limit < Min(window / 2, m_ulQueuedBytes)) limit = 0;
    }
    TxItem* item = m_bTransmitHeld || m_bBackOff || m_bAborting || IsListEmpty(&m_TransmitQueue) || !limit
                       ? nullptr
                       : m_TakeForTransfer(limit);
    if (!item) {
        m_TransmitLock.m_Release();
        KeReleaseMutex(&m_PumpMutex, FALSE);
        return;
    }
    m_bWriteInProgress = TRUE;
    const ULONG length = item->pBuffer->m_GetLength();
    if (m_IsEmulated()) m_ulBusLevel += length;
    m_TransmitLock.m_Release();

    const BOOLEAN rtsToggle = m_bRtsToggleFlowControl;
    if (rtsToggle) {
        m_bRtsTogglePending = FALSE;
        m_RtsCallback(TRUE);
    }
    ULONG written = 0;
    BOOLEAN sent = m_pUSBTransport->m_SendData(item->pBuffer, &written, item->ucPipe);
    if (rtsToggle) {
        // RTS stays up while the chip still shifts the tail out: it goes down when a read
        // that began after this transfer shows the transmitter empty.
        m_lRtsToggleAfterRead = m_lReadCompletions + 2;
        m_bRtsTogglePending = TRUE;
    }
    const USBD_STATUS usbd = sent ? USBD_STATUS_SUCCESS : m_pUSBTransport->m_GetLastSendStatus();
    // A transfer that failed on the bus (not one cancelled here) may have met a port reset,
    // which the read may not see: nobody reads while reading is paused.
    const BOOLEAN settingsLost = !USBD_SUCCESS(usbd) && usbd != USBD_STATUS_CANCELED && usbd != USBD_STATUS_DEVICE_GONE;
    // A gone device takes nothing more: its bytes count as written, like purged ones.
    const ULONG taken = usbd == USBD_STATUS_DEVICE_GONE ? length : written;
    m_TransmitLock.m_Acquire();
    m_ulAccepted += taken;
    if (m_IsEmulated() && taken < length) m_ulBusLevel -= Min(length - taken, m_ulBusLevel);
    m_TransmitLock.m_Release();
    if (sent) {
        m_bStallRetried = FALSE;
        m_Settle(written, FALSE);
        item->pBuffer->m_Delete();
        delete item;
    } else if (usbd == USBD_STATUS_DEVICE_GONE) {
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_Pump - device gone, %d bytes dropped", length - written);
        m_Settle(length, FALSE);
        item->pBuffer->m_Delete();
        delete item;
    } else {
        if (written > 0) {
            m_Settle(written, FALSE);
            item->pBuffer->m_RemoveRange(0, written);
        }
        if (item->pBuffer->m_GetLength()) {
            m_Requeue(item);
        } else {
            item->pBuffer->m_Delete();
            delete item;
        }
        KeSetEvent(&m_WriteFailedEvent, IO_NO_INCREMENT, FALSE);
        // A failed transfer is not tried again at once: the next write or a change of
        // the line status lets the pump go on. A stall is the exception, once: the USB
        // library has reset the stalled pipe, the transfer moved nothing, and nothing else
        // would end the wait (a write with no timeout would never end on an idle line).
        // A second stall in a row waits like any failure.
        const BOOLEAN retryNow = usbd == USBD_STATUS_STALL_PID && !m_bStallRetried;
        m_bStallRetried = retryNow;
        if (!USBD_SUCCESS(usbd) && !retryNow) {
            m_TransmitLock.m_Acquire();
            m_bBackOff = TRUE;
            m_TransmitLock.m_Release();
            JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_Pump - transfer failed (USBD 0x%X); waiting", usbd);
        }
    }
    m_TransmitLock.m_Acquire();
    m_bWriteInProgress = FALSE;
    m_TransmitLock.m_Release();
    KeReleaseMutex(&m_PumpMutex, FALSE);
    if (settingsLost) {
        // The chip is told its settings again before anything more goes to it (the
        // requests wait for a reset's end). The back-off stays: the next write, a change
        // of the line status or the transport's recovery lets the pump go on.
        m_ChannelSettingsLost();
        m_ReprogramChannel();
    }
    m_ReevaluateHold();
}

void CFTDI1Port::m_AbortTransmit()
{
    if (!m_bPortOpen || !m_pUSBTransport) return;
    m_TransmitLock.m_Acquire();
    m_bAborting = TRUE;
    m_TransmitLock.m_Release();
    // The transfer on its way ends now (the chip keeps what it took); the pump's pass ends.
    m_pUSBTransport->m_CancelSends(TRUE);
    KeWaitForMutexObject(&m_PumpMutex, Executive, KernelMode, FALSE, nullptr);

    LIST_ENTRY dropped;
    InitializeListHead(&dropped);
    m_TransmitLock.m_Acquire();
    // What was reported written goes out; so does what the chip took. Written data beyond
    // both never does. Immediate characters are not the writes' and stay.
    const ULONG ahead = static_cast<LONG>(m_ulReported - m_ulAccepted) > 0 ? m_ulReported - m_ulAccepted : 0;
    const ULONG behind = static_cast<LONG>(m_ulAccepted - m_ulReported) > 0 ? m_ulAccepted - m_ulReported : 0;
    ULONG keepData = ahead;
    ULONG kept = 0;
    PLIST_ENTRY e = m_TransmitQueue.Flink;
    while (e != &m_TransmitQueue) {
        TxItem* item = CONTAINING_RECORD(e, TxItem, link);
        e = e->Flink;
        const ULONG length = item->pBuffer->m_GetLength();
        if (item->bImmediate) {
            kept += length;
            continue;
        }
        if (keepData >= length) {
            keepData -= length;
            kept += length;
            continue;
        }
        if (keepData) {
            item->pBuffer->m_Truncate(keepData);
            kept += keepData;
            keepData = 0;
            continue;
        }
        RemoveEntryList(&item->link);
        InsertTailList(&dropped, &item->link);
    }
    m_ulReported += behind;
    const ULONG deliver = m_ulUndelivered + behind;
    m_ulUndelivered = 0;
    // The emulation starts again from what is left, all of it reported except the
    // immediate characters.
    m_ulQueuedBytes = kept;
    m_ulOutstanding = kept;
    m_ulFifoLevel = kept;
    m_ulPreReported = ahead - keepData;
    m_ulBusLevel = 0;
    m_bBackOff = FALSE;
    m_bAborting = FALSE;
    m_TransmitLock.m_Release();
    m_pUSBTransport->m_CancelSends(FALSE);
    KeReleaseMutex(&m_PumpMutex, FALSE);

    ULONG discarded = 0;
    while (!IsListEmpty(&dropped)) {
        TxItem* item = CONTAINING_RECORD(RemoveHeadList(&dropped), TxItem, link);
        discarded += item->pBuffer->m_GetLength();
        item->pBuffer->m_Delete();
        delete item;
    }
    JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_AbortTransmit - %d written, %d dropped", deliver, discarded);
    if (deliver) {
        InterlockedExchangeAdd(&m_lBytesWritten, static_cast<LONG>(behind));
        KeWaitForMutexObject(&m_WrittenMutex, Executive, KernelMode, FALSE, nullptr);
        m_CallDataWritten(deliver);
        KeReleaseMutex(&m_WrittenMutex, FALSE);
    }
    m_ReevaluateHold();
}

// ---- the emulated transmit FIFO ----

void CFTDI1Port::m_RecomputeChunk()
{
    ULONG bits = (m_ulDataBitsCode <= 2 ? 5 + m_ulDataBitsCode : 8) + (m_ulParityCode ? 1 : 0) +
                 (m_ulStopBitsCode == 2 ? 2 : 1);
    m_TransmitLock.m_Acquire();
    m_ulChunk = ((m_ulBaudRate * 1000) / (bits * 1000)) / 1000 + 1;
    m_TransmitLock.m_Release();
}

LONGLONG CFTDI1Port::m_CharacterTime()
{
    const ULONG rate = m_ulBaudRate;
    // Nothing runs on a line without a rate (before the first setting, after a disconnect).
    if (rate == 0) return 0;
    ULONG bits = (m_ulDataBitsCode <= 2 ? 5 + m_ulDataBitsCode : 8) + (m_ulParityCode ? 1 : 0) +
                 (m_ulStopBitsCode == 2 ? 2 : 1) + 1;
    return static_cast<LONGLONG>(bits) * ((rate + 9999999ULL) / rate);
}

void CFTDI1Port::m_WaitCharacterTimes(ULONG ulCount)
{
    LONGLONG characterTime = m_CharacterTime();
    if (characterTime == 0) return;
    LARGE_INTEGER interval;
    interval.QuadPart = -characterTime * ulCount;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void CFTDI1Port::m_StartEmulationTimerIfDue()
{
    m_TransmitLock.m_Acquire();
    const LONGLONG period = m_CharacterTime();
    if (!m_bPortOpen || m_bSavingState || !m_IsEmulated() || m_pEmulationTimer || period == 0 || !m_pTimerList) {
        m_TransmitLock.m_Release();
        return;
    }
    m_EmulationStopwatch.m_Restart();
    m_pEmulationTimer = m_pTimerList->m_ArmPeriodic(sm_FiFoTransmissionEmulationTimerCallback, this, period);
    const BOOLEAN started = m_pEmulationTimer != nullptr;
    m_TransmitLock.m_Release();
    if (started)
        ExSetTimerResolution(kEmulationResolution, TRUE);
    else
        DbgPrint("m_SetFiFoTransmissionEmulationTimer Failed\n");
}

void CFTDI1Port::m_StopEmulationTimer(BOOLEAN bForce)
{
    m_TransmitLock.m_Acquire();
    if (!bForce && m_ulOutstanding > 0) {
        m_TransmitLock.m_Release();
        return;
    }
    JnTimer* timer = m_pEmulationTimer;
    m_pEmulationTimer = nullptr;
    m_TransmitLock.m_Release();
    if (!timer) return;
    m_pTimerList->m_Cancel(timer);
    ExSetTimerResolution(kEmulationResolution, FALSE);
}

void CFTDI1Port::sm_StopEmulationTimer(PVOID port, PVOID) { static_cast<CFTDI1Port*>(port)->m_StopEmulationTimer(FALSE); }

void CFTDI1Port::sm_FiFoTransmissionEmulationTimerCallback(PVOID port)
{
    CFTDI1Port* self = static_cast<CFTDI1Port*>(port);
    if (!self->m_TimerGuard.m_Acquire()) return;
    self->m_EmulationTick();
    self->m_TimerGuard.m_Release();
}

void CFTDI1Port::m_EmulationTick()
{
    JnTrace(KW_UBUS_TRACE, "sm_FiFoTransmissionEmulationTimerCallback %d", m_ulFifoLevel);
    m_TransmitLock.m_Acquire();
    const LONGLONG characterTime = m_CharacterTime();
    if (!m_bPortOpen || m_bSavingState || characterTime == 0) {
        m_EmulationStopwatch.m_Read();  // nothing drains meanwhile
        BOOLEAN stop = m_ulOutstanding == 0 || characterTime == 0;
        m_TransmitLock.m_Release();
        if (stop) m_pQueueA->m_Queue(sm_StopEmulationTimer, this, nullptr);
        return;
    }
    if (m_ulFifoLevel > 0 && !m_bTransmitHeld) {
        const ULONG elapsed = m_EmulationStopwatch.m_Read() + m_ulTickRemainder;
        const ULONG microseconds = static_cast<ULONG>(characterTime / 10);
        ULONG k = elapsed / microseconds;
        m_ulTickRemainder = k ? elapsed % microseconds : elapsed;
        k = Min(k, m_ulOutstanding);
        if (k > m_ulFifoLevel) k = m_ulFifoLevel;
        m_ulFifoLevel -= k;
        m_ulBusLevel -= Min(k, m_ulBusLevel);
        if (k > 0) {
            // The line made room: the pump may hand the bus more.
            const BOOLEAN more = m_ulQueuedBytes != 0;
            m_TransmitLock.m_Release();
            if (more) KeSetEvent(&m_PumpWake, IO_NO_INCREMENT, FALSE);
            m_Settle(k, TRUE);
            return;
        }
        if (m_ulOutstanding == 0) {
            // The emulated line ran empty; the chip's next status packet stores its own.
            const UCHAR line = static_cast<UCHAR>(m_ucLineStatus | FTDI_LINE_STATUS_THRE | FTDI_LINE_STATUS_TEMT);
            m_ucLineStatus = line;
            m_TransmitLock.m_Release();
            m_QueueReport(sm_ReportLineStatus, line);
            return;
        }
        m_TransmitLock.m_Release();
        return;
    }
    // Empty or held: the chip drains nothing of the emulated FIFO meanwhile, so the time
    // that passes now is not counted towards the next drain.
    m_EmulationStopwatch.m_Read();
    BOOLEAN stop = m_ulOutstanding == 0;
    if (stop) m_ulTickRemainder = 0;
    m_TransmitLock.m_Release();
    if (stop) m_pQueueA->m_Queue(sm_StopEmulationTimer, this, nullptr);
}

// ---- immediate characters and software flow control ----

BOOLEAN CFTDI1Port::m_ReportsImmediateCharacter(UCHAR ucChar) const
{
    if (ucChar == m_ucXonChar || ucChar == m_ucXoffChar) return FALSE;
    return static_cast<USHORT>(ucChar) != m_usErrorCharSetting && static_cast<USHORT>(ucChar) != m_usEventCharSetting;
}

BOOLEAN CFTDI1Port::m_SendImmediateCharacterCallback(UCHAR ucChar)
{
    // An application's character: whatever its value it is data to the engine. It goes
    // ahead of the queue, or to its head while transmission is held, and is reported
    // written exactly once.
    CJnDataBuffer* buffer = CJnDataBuffer::sm_CreateCopy(&ucChar, 1);
    if (!buffer || !m_pUSBTransport) {
        if (buffer) buffer->m_Delete();
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_SendImmediateCharacterCallback - OUT (Fail)");
        return FALSE;
    }
    m_TransmitLock.m_Acquire();
    const BOOLEAN held = m_bTransmitHeld;
    if (held) m_ulOutstanding += 1;
    m_TransmitLock.m_Release();
    BOOLEAN result;
    if (!held) {
        ULONG written = 0;
        result = m_pUSBTransport->m_SendData(buffer, &written, KW_TRANSPORT_WRITE_PIPE) && written == 1;
        m_TransmitLock.m_Acquire();
        m_ulAccepted += written;
        m_TransmitLock.m_Release();
        buffer->m_Delete();
        if (m_ReportsImmediateCharacter(ucChar)) m_CallImmediateCharacterSent();
        m_ReportWritten(1);
    } else {
        result = m_Enqueue(buffer, KW_TRANSPORT_WRITE_PIPE, TRUE, TRUE);
        if (m_ReportsImmediateCharacter(ucChar)) m_CallImmediateCharacterSent();
        m_StartEmulationTimerIfDue();
    }
    JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_SendImmediateCharacterCallback - OUT (%s)", result ? "Success" : "Fail");
    return result;
}

BOOLEAN CFTDI1Port::m_SendFlowCharacter(BOOLEAN bXoff)
{
    const UCHAR c = bXoff ? m_ucXoffChar : m_ucXonChar;
    CJnDataBuffer* buffer = CJnDataBuffer::sm_CreateCopy(&c, 1);
    if (!buffer || !m_pUSBTransport) {
        if (buffer) buffer->m_Delete();
        JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_SendImmediateCharacterCallback - OUT (Fail)");
        return FALSE;
    }
    const BOOLEAN inputFlow = m_bXonXoffInputFlowControl;
    if (inputFlow) DbgPrint(bXoff ? "**** Xoff Sent\n" : "**** Xon Sent\n");
    if (bXoff && inputFlow) {
        m_bXoffSent = TRUE;
        m_ReevaluateHold();
    }
    m_ReadLock.m_Acquire();
    const BOOLEAN paused = m_bReadPaused;
    m_ReadLock.m_Release();
    BOOLEAN result;
    // Reading is paused: the chip's own Xon/Xoff handling holds the sender, and an Xon
    // resumes reading instead of going out. An Xon that answers an Xoff of ours still
    // goes out, or the peer would wait for it for ever.
    if (paused && inputFlow && !(!bXoff && m_bXoffSent)) {
        if (!bXoff) m_RestartReading();
        result = TRUE;
    } else {
        if (paused && !bXoff) m_RestartReading();
        ULONG written = 0;
        result = m_pUSBTransport->m_SendData(buffer, &written, KW_TRANSPORT_WRITE_PIPE) && written == 1;
    }
    if (!bXoff && inputFlow) {
        m_bXoffSent = FALSE;
        m_ReevaluateHold();
    }
    if (bXoff && inputFlow) m_CallXoffSent(m_bXoffSent);
    buffer->m_Delete();
    JnTrace(KW_UBUS_TRACE, "CFTDI1Port::m_SendImmediateCharacterCallback - OUT (%s)", result ? "Success" : "Fail");
    return result;
}

void CFTDI1Port::sm_SendXonXoff(PVOID port, PVOID xoff)
{
    static_cast<CFTDI1Port*>(port)->m_SendXonXoffCallback(xoff != nullptr);
}

BOOLEAN CFTDI1Port::m_SendXonXoffCallback(BOOLEAN bSendXoff)
{
    if (KeGetCurrentIrql() > APC_LEVEL) {
        m_pQueueA->m_Queue(sm_SendXonXoff, this, bSendXoff ? this : nullptr);
        return TRUE;
    }
    return m_SendFlowCharacter(bSendXoff);
}
