// Handshake and the modem-control lines of the port object: SET_HANDFLOW with its
// validation and the registry override, the holds and lines that follow from it, DTR and RTS
// with their shadows, break, Xon/Xoff by request and the immediate character.
#include "vcp.h"
#include "jndebugmanager.h"

namespace {
// Compares the whole two-bit RTS field rather than testing one bit, so transmit toggle, which sets
// both RTS bits, never matches the RTS handshake or RTS control value.
bool RtsIs(ULONG flowReplace, ULONG mode) { return (flowReplace & SERIAL_RTS_MASK) == mode; }

// Whether the handshake is one the port is configured to allow.
bool IsSupportedHandshake(const SERIAL_HANDFLOW& h, ULONG supported)
{
    // A port configured with kFlowNone accepts every handshake, whatever the other bits of
    // `supported` say.
    if (supported & CVcpParameters::kFlowNone) return true;
    if ((supported & CVcpParameters::kFlowCtsRts) && (h.ControlHandShake & SERIAL_CTS_HANDSHAKE) &&
        (h.FlowReplace & SERIAL_RTS_HANDSHAKE))
        return true;
    if ((supported & CVcpParameters::kFlowDtrDsr) && (h.ControlHandShake & SERIAL_DSR_HANDSHAKE) &&
        (h.ControlHandShake & SERIAL_DTR_HANDSHAKE))
        return true;
    const ULONG xonXoff = SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE;
    // Both automatic Xon/Xoff directions must be asked for together; only one of them passes only
    // if an earlier clause already matched.
    return (supported & CVcpParameters::kFlowXonXoff) && (h.FlowReplace & xonXoff) == xonXoff;
}
}  // namespace

NTSTATUS CVCP::m_SetHandFlow(const SERIAL_HANDFLOW* pHandFlow)
{
    if (!pHandFlow) return STATUS_INVALID_PARAMETER;
    // Works on a local copy so that the registry override below can clear it without changing the
    // caller's structure.
    SERIAL_HANDFLOW h = *pHandFlow;
    JnTrace(kTraceChannel, "\tParameter: ControlHandShake:0x%X FlowReplace:0x%X XonLimit:%d XoffLimit:%d",
            h.ControlHandShake, h.FlowReplace, h.XonLimit, h.XoffLimit);
    if (!m_Serial("m_SetHandFlow") || !m_HaveParameters()) return STATUS_UNSUCCESSFUL;
    const char* failure = nullptr;
    // The first three checks fail with STATUS_INVALID_PARAMETER; the limit and flow-type checks
    // overwrite the status with STATUS_UNSUCCESSFUL.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    LONG size = (LONG)m_ulReceiveBufferSize;
    if (h.ControlHandShake & SERIAL_CONTROL_INVALID) {
        failure = "Incorrect parameter.(SERIAL_CONTROL_INVALID)";
    } else if (h.FlowReplace & SERIAL_FLOW_INVALID) {
        failure = "Incorrect parameter.(SERIAL_FLOW_INVALID)";
    } else if ((h.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK) {
        failure = "Incorrect parameter.(SERIAL_DTR_MASK invalid)";
    } else if (h.XonLimit < 0 || h.XonLimit > size) {
        failure = "Incorrect parameter.(XonLimit out of bound)";
        status = STATUS_UNSUCCESSFUL;
    } else if (h.XoffLimit < 0 || h.XoffLimit > size) {
        failure = "Incorrect parameter.(XoffLimit out of bound)";
        status = STATUS_UNSUCCESSFUL;
    } else if (!IsSupportedHandshake(h, m_pParameters->m_ulSupportedFlowControls)) {
        failure = "Unsupported flow control type.";
        status = STATUS_UNSUCCESSFUL;
    }
    if (failure) {
        JnTrace(kTraceChannel, "CVCP::m_SetHandFlow - OUT - Failed- %s", failure);
        return status;
    }

    // The registry's handshake, whatever was asked (another FlowControl value: none at all).
    if (m_pParameters->m_ulOverrideFlowControl &&
        !CVcpParameters::sm_FlowControlHandshake(m_pParameters->m_ulFlowControl, h.ControlHandShake, h.FlowReplace))
        h.ControlHandShake = h.FlowReplace = 0;
    // The structure is stored under m_HoldLock, the lock the modem-status callback holds while it
    // reads the handshake, so readers never see half of an update.
    m_HoldLock.m_Acquire();
    m_HandFlow = h;
    m_HoldLock.m_Release();

    // A limit of the whole buffer leaves one byte. The Xon level must lie below the Xoff
    // threshold (size - Xoff level), or the flow control would release at once what it
    // has just held.
    ULONG bufferSize = m_ulReceiveBufferSize;
    // Worked example with a 4096-byte buffer: XoffLimit 1024 gives an Xoff threshold of 3072. An
    // XonLimit of 3500 is then lowered to 3071. XoffLimit 4096 becomes 4095, which forces the Xon
    // level to 0.
    ULONG xoffLevel = (ULONG)h.XoffLimit == bufferSize ? bufferSize - 1 : (ULONG)h.XoffLimit;
    ULONG xonLevel = (ULONG)h.XonLimit == bufferSize ? bufferSize - 1 : (ULONG)h.XonLimit;
    if (xonLevel >= bufferSize - xoffLevel) xonLevel = bufferSize - xoffLevel - 1;
    // These levels are what m_AvailableReceiveBufferSizeCallback and
    // m_DataAmountChangedInReadQueue compare the read queue against.
    m_ulXoffLevel = xoffLevel;
    m_ulXonLevel = xonLevel;

    // m_HandFlow already holds the new values when the bus call is made, and it keeps them even if
    // this call fails.
    if (!m_SendHandshake()) {
        JnTrace(kTraceChannel, "CVCP::m_SetHandFlow - OUT - Failed- Error setting handshaking settings.");
        return STATUS_UNSUCCESSFUL;
    }
    return m_SetupHandFlowSignal();
}

BOOLEAN CVCP::m_SendHandshake()
{
    ULONG control = m_HandFlow.ControlHandShake, flow = m_HandFlow.FlowReplace;
    // Error character, null stripping and break character go to the bus only under extended
    // processing; otherwise the port applies them itself in m_Read, m_ApplyLineErrors and
    // m_LineStatusCallback.
    BOOLEAN extended = m_ExtendedProcessing() ? TRUE : FALSE;
    return m_Bus(&ISerial::m_HandshakingSettingsCallback, (BOOLEAN)((control & SERIAL_CTS_HANDSHAKE) != 0),
               (BOOLEAN)((flow & SERIAL_RTS_HANDSHAKE) != 0), (BOOLEAN)((control & SERIAL_DSR_HANDSHAKE) != 0),
               (BOOLEAN)((control & SERIAL_DTR_HANDSHAKE) != 0), (BOOLEAN)((control & SERIAL_DSR_SENSITIVITY) != 0),
               (BOOLEAN)RtsIs(flow, SERIAL_TRANSMIT_TOGGLE), (BOOLEAN)((flow & SERIAL_AUTO_TRANSMIT) != 0),
               (BOOLEAN)((flow & SERIAL_AUTO_RECEIVE) != 0), (BOOLEAN)((flow & SERIAL_XOFF_CONTINUE) != 0),
               (BOOLEAN)(extended && (flow & SERIAL_ERROR_CHAR)), (BOOLEAN)(extended && (flow & SERIAL_NULL_STRIPPING)),
               (BOOLEAN)(extended && (flow & SERIAL_BREAK_CHAR)));
}

NTSTATUS CVCP::m_SetupHandFlowSignal()
{
    m_HoldLock.m_Acquire();
    // Handshake and modem status are read under the same lock the modem callback uses, so the
    // output holds are computed from one consistent pair.
    ULONG control = m_ControlHandShake(), flow = m_FlowReplace();
    m_EvaluateLineHoldsLocked(control, sm_Read(m_ulModemStatus));
    m_HoldLock.m_Release();
    // Receive holds left by an earlier DTR or RTS handshake are dropped before the lines are
    // driven again below.
    m_SetHold(kDtrReceiveHold, false);
    m_SetHold(kRtsReceiveHold, false);

    ULONG dtr = control & SERIAL_DTR_MASK;
    // Only DTR control or DTR handshake raises the line; the disabled value drives it low.
    BOOLEAN dtrOn = dtr == SERIAL_DTR_CONTROL || dtr == SERIAL_DTR_HANDSHAKE;
    if (!m_Bus(&ISerial::m_DtrCallback, dtrOn)) {
        JnTrace(kTraceChannel, dtrOn ? "CVCP::m_SetHandFlow - OUT - Failed- Error setting DTR to TRUE."
                                     : "CVCP::m_SetHandFlow - OUT - Failed- Error setting DTR to FALSE.");
        return STATUS_UNSUCCESSFUL;
    }
    // The shadow follows the lines, so that GET_DTRRTS tells them and CLR_DTR acts.
    m_ucModemControl = dtrOn ? (UCHAR)(m_ucModemControl | SERIAL_MCR_DTR) : (UCHAR)(m_ucModemControl & ~SERIAL_MCR_DTR);
    // Transmit toggle and the disabled value leave RTS low here.
    BOOLEAN rtsOn = RtsIs(flow, SERIAL_RTS_HANDSHAKE) || RtsIs(flow, SERIAL_RTS_CONTROL);
    if (!m_Bus(&ISerial::m_RtsCallback, rtsOn)) {
        JnTrace(kTraceChannel, rtsOn ? "CVCP::m_SetHandFlow - OUT - Failed- Error setting RTS to TRUE."
                                     : "CVCP::m_SetHandFlow - OUT - Failed- Error setting RTS to FALSE.");
        return STATUS_UNSUCCESSFUL;
    }
    m_ucModemControl = rtsOn ? (UCHAR)(m_ucModemControl | SERIAL_MCR_RTS) : (UCHAR)(m_ucModemControl & ~SERIAL_MCR_RTS);
    // Without Xon/Xoff input flow control the Xoff the port sent is taken back; without
    // output flow control no Xoff received may keep holding the transmitter.
    bool release = false;
    // Clearing kXoffSentHold reports whether an Xoff had been sent. Only then, or when a received
    // Xoff still holds the transmitter, is Xon issued.
    if (!(flow & SERIAL_AUTO_RECEIVE) && m_SetHold(kXoffSentHold, false)) release = true;
    if (!(flow & SERIAL_AUTO_TRANSMIT) && m_IsHeld(kXonHold)) release = true;
    // m_SetXon clears kXonHold and tells the bus to behave as if no Xoff had been received.
    if (release && !NT_SUCCESS(m_SetXon())) {
        JnTrace(kTraceChannel, "CVCP::m_SetHandFlow - OUT - Failed- Error setting Xon.");
        return STATUS_UNSUCCESSFUL;
    }
    JnTrace(kTraceChannel, "CVCP::m_SetHandFlow - OUT (Success)");
    return STATUS_SUCCESS;
}

// ---- DTR and RTS ----

NTSTATUS CVCP::m_SetLine(bool dtr, bool on)
{
    // Tables are indexed [dtr][on]: row 0 is RTS and row 1 is DTR, column 0 clears and column 1
    // sets. So m_SetDtr reads kNames[1][1].
    static const char* const kNames[2][2] = {{"m_ClearRts", "m_SetRts"}, {"m_ClearDtr", "m_SetDtr"}};
    static const char* const kFailures[2][2] = {
        {"CVCP::m_ClearRts - OUT - Failed- Error setting RTS to FALSE.",
         "CVCP::m_SetRts - OUT - Failed- Error setting RTS to TRUE."},
        {"CVCP::m_ClearDtr - OUT - Failed- Error setting DTR to FALSE.",
         "CVCP::m_SetDtr - OUT - Failed- Error setting DTR to TRUE."}};
    const char* name = kNames[dtr][on];
    if (!m_Serial(name)) return STATUS_UNSUCCESSFUL;
    // A line the handshake drives is not the application's.
    bool refused = dtr ? (m_ControlHandShake() & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE
                       : RtsIs(m_FlowReplace(), SERIAL_RTS_HANDSHAKE) || RtsIs(m_FlowReplace(), SERIAL_TRANSMIT_TOGGLE);
    if (refused) {
        JnTrace(kTraceChannel, "CVCP::%s - OUT - Invalid parameter", name);
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR bit = dtr ? SERIAL_MCR_DTR : SERIAL_MCR_RTS;
    // When the shadow already shows the requested state, nothing reaches the bus. The shadow
    // changes only after the bus accepts a change, so a failed call leaves it as it was.
    if (((m_ucModemControl & bit) != 0) == on) return STATUS_SUCCESS;
    BOOLEAN done = dtr ? m_Bus(&ISerial::m_DtrCallback, (BOOLEAN)on) : m_Bus(&ISerial::m_RtsCallback, (BOOLEAN)on);
    if (!done) {
        JnTrace(kTraceChannel, kFailures[dtr][on]);
        return STATUS_UNSUCCESSFUL;
    }
    m_ucModemControl = on ? (UCHAR)(m_ucModemControl | bit) : (UCHAR)(m_ucModemControl & ~bit);
    return STATUS_SUCCESS;
}

NTSTATUS CVCP::m_ClearDtr() { return m_SetLine(true, false); }
NTSTATUS CVCP::m_SetDtr() { return m_SetLine(true, true); }
NTSTATUS CVCP::m_ClearRts() { return m_SetLine(false, false); }
NTSTATUS CVCP::m_SetRts() { return m_SetLine(false, true); }

NTSTATUS CVCP::m_SetModemControl(UCHAR ucModemControl)
{
    // RTS is set before DTR, so a failure on RTS leaves DTR untouched. Any failure, including a
    // refusal because the handshake drives the line, is reported as STATUS_UNSUCCESSFUL.
    NTSTATUS status = (ucModemControl & SERIAL_MCR_RTS) ? m_SetRts() : m_ClearRts();
    if (status != STATUS_SUCCESS) {
        JnTrace(kTraceChannel, "CVCP::m_SetModemControl - OUT - Failed-> Error setting RTS.");
        return STATUS_UNSUCCESSFUL;
    }
    status = (ucModemControl & SERIAL_MCR_DTR) ? m_SetDtr() : m_ClearDtr();
    if (status != STATUS_SUCCESS) {
        JnTrace(kTraceChannel, "CVCP::m_SetModemControl - OUT - Failed-> Error setting DTR.");
        return STATUS_UNSUCCESSFUL;
    }
    // After both lines succeed, the whole byte replaces the shadow, including any bits other than
    // DTR and RTS.
    m_ucModemControl = ucModemControl;
    return STATUS_SUCCESS;
}

// ---- break, Xon/Xoff, immediate character ----

NTSTATUS CVCP::m_SetBreakOn()
{
    if (!m_Serial("m_SetBreakOn")) return STATUS_UNSUCCESSFUL;
    if (!m_Bus(&ISerial::m_SetBreakCallback, (BOOLEAN)TRUE)) {
        JnTrace(kTraceChannel, "CVCP::m_SetBreakOn - OUT - Failed- Error setting Break to TRUE.");
        return STATUS_UNSUCCESSFUL;
    }
    // The break hold is set only after the bus has accepted the break.
    m_SetHold(kBreakHold, true);
    return STATUS_SUCCESS;
}

NTSTATUS CVCP::m_SetBreakOff()
{
    if (!m_Serial("m_SetBreakOff")) return STATUS_UNSUCCESSFUL;
    // A break-off request without a held break returns success and makes no bus call.
    if (!m_SetHold(kBreakHold, false)) return STATUS_SUCCESS;
    if (!m_Bus(&ISerial::m_SetBreakCallback, (BOOLEAN)FALSE)) {
        JnTrace(kTraceChannel, "CVCP::m_SetBreakOff - OUT - Failed- Error setting Break to FALSE.");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CVCP::m_SetXon()
{
    if (!m_Serial("m_SetXon")) return STATUS_UNSUCCESSFUL;
    // Xon is asked of the bus as "no Xoff received". kXonHold is cleared even if the bus call
    // fails.
    BOOLEAN done = m_Bus(&ISerial::m_PretendXoffReceivedCallback, (BOOLEAN)FALSE);
    m_SetHold(kXonHold, false);
    JnTrace(kTraceChannel, "CVCP::m_SetXon - OUT (%s)", done ? "Success" : "Fail");
    return done ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CVCP::m_SetXoff()
{
    if (!m_Serial("m_SetXoff")) return STATUS_UNSUCCESSFUL;
    // Xoff acts as if the peer had sent one, holding the transmitter through kXonHold.
    BOOLEAN done = m_Bus(&ISerial::m_PretendXoffReceivedCallback, (BOOLEAN)TRUE);
    m_SetHold(kXonHold, true);
    JnTrace(kTraceChannel, "CVCP::m_SetXoff - OUT (%s)", done ? "Success" : "Fail");
    return done ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CVCP::m_SendImmediateChar(UCHAR ucChar)
{
    if (!m_Serial("m_SendImmediateChar")) return STATUS_UNSUCCESSFUL;
    // Counted before the call: the bus may report it written before the call returns.
    m_AddPending(1);
    sm_Exchange(m_bWaitForImmediate, 1);
    // New data: the transmitter is no longer empty.
    m_pDevice->m_ControlQueue.m_ClearCommEvents(SERIAL_EV_TXEMPTY);
    BOOLEAN done = m_Bus(&ISerial::m_SendImmediateCharacterCallback, ucChar);
    if (!done) {
        // On failure both marks are taken back, so no completion is awaited for a character the
        // bus refused.
        m_TakePending(1);
        sm_Exchange(m_bWaitForImmediate, 0);
    }
    JnTrace(kTraceChannel, "CVCP::m_SendImmediateChar - OUT (%s)", done ? "Success" : "Fail");
    return done ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
