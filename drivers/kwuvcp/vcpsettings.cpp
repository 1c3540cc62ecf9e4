// Line settings of the port object: baud rate (and the discovery of the rates and signals the
// device offers), line control, timeouts, special characters, queue size, LSR/MST insertion,
// FIFO and trigger levels, properties, duplex mode, loop-back, EEPROM and the basic settings
// of serial enumerators.
#include "vcp.h"
#include "jndebugmanager.h"

namespace {

// The rates tried for each SERIAL_BAUD_* bit, in the order they are tried. 60 baud is tried
// only for a mask the device gives itself.
struct RateProbe {
    // The SERIAL_BAUD_* bit that this rate earns when the device accepts it.
    ULONG bit;
    ULONG rate;
    // When true, both probing loops skip the entry; only the bounds pass of
    // m_CheckSupportedBaudRates tries it, and only for a mask the device gives itself.
    bool maskOnly;
};
// Several entries share a bit: SERIAL_BAUD_075 has 60 and 75, and SERIAL_BAUD_USER has 230400,
// 460800 and 921600. SERIAL_BAUD_134_5 is asked of the device as 135.
const RateProbe kRateProbes[] = {
    {SERIAL_BAUD_075, 60, true},     {SERIAL_BAUD_075, 75, false},    {SERIAL_BAUD_110, 110, false},
    {SERIAL_BAUD_150, 150, false},   {SERIAL_BAUD_300, 300, false},   {SERIAL_BAUD_600, 600, false},
    {SERIAL_BAUD_134_5, 135, false}, {SERIAL_BAUD_1200, 1200, false}, {SERIAL_BAUD_1800, 1800, false},
    {SERIAL_BAUD_2400, 2400, false}, {SERIAL_BAUD_4800, 4800, false}, {SERIAL_BAUD_7200, 7200, false},
    {SERIAL_BAUD_9600, 9600, false}, {SERIAL_BAUD_14400, 14400, false}, {SERIAL_BAUD_19200, 19200, false},
    {SERIAL_BAUD_38400, 38400, false}, {SERIAL_BAUD_56K, 56000, false}, {SERIAL_BAUD_128K, 128000, false},
    {SERIAL_BAUD_115200, 115200, false}, {SERIAL_BAUD_57600, 57600, false}, {SERIAL_BAUD_USER, 230400, false},
    {SERIAL_BAUD_USER, 460800, false}, {SERIAL_BAUD_USER, 921600, false},
};

const char* ParityName(UCHAR parity)
{
    static const char* const kNames[] = {"NO_PARITY", "ODD_PARITY", "EVEN_PARITY", "MARK_PARITY", "SPACE_PARITY"};
    // The lookup relies on NO_PARITY through SPACE_PARITY being 0 to 4, so the value indexes the
    // table directly; any larger value gives "unknown".
    return parity <= SPACE_PARITY ? kNames[parity] : "unknown";
}
}  // namespace

// ---- baud rate ----

NTSTATUS CVCP::m_SetBaudRate(const SERIAL_BAUD_RATE* pBaudRate)
{
    if (!pBaudRate) return STATUS_INVALID_PARAMETER;
    ULONG rate = pBaudRate->BaudRate;
    JnTrace(kTraceChannel, "\tParameter: pSerialBaudRate->BaudRate:%d", rate);
    // Without the device's record or the parameters, the request fails before the rate is checked.
    if (!m_Serial("m_SetBaudRate") || !m_HaveParameters()) return STATUS_UNSUCCESSFUL;
    // No line runs at 0 baud, and the character time divides by the rate.
    if (!rate) {
        JnTrace(kTraceChannel, "CVCP::m_SetBaudRate - OUT - Failed -> BaudRate:%d is not supported.", rate);
        return STATUS_INVALID_PARAMETER;
    }
    // A rate the port does not run is the caller's error, as with any serial port.
    if (!m_pParameters->IsBaudRateSupported(rate)) {
        JnTrace(kTraceChannel, "CVCP::m_SetBaudRate - OUT - Failed -> BaudRate:%d is not supported.", rate);
        return STATUS_INVALID_PARAMETER;
    }
    // With an override set, the device always runs at the configured m_ulBaudrate. For example, a
    // caller asks for 9600 with an override of 115200: the device is set to 115200, and
    // m_ulBaudRate still records 9600.
    ULONG deviceRate = m_pParameters->m_ulOverridBaudRates ? m_pParameters->m_ulBaudrate : rate;
    if (!m_Bus(&ISerial::m_BaudrateCallback, deviceRate)) {
        JnTrace(kTraceChannel, "CVCP::m_SetBaudRate - OUT - Failed -> BaudRate:%d is not settable.", deviceRate);
        return STATUS_INVALID_PARAMETER;
    }
    // The stored rate is the caller's, not deviceRate, and it changes only after the device
    // accepted the call.
    m_ulBaudRate = rate;
    return STATUS_SUCCESS;
}

BOOLEAN CVCP::m_IsBaudRateSettable(ULONG ulBaudRate)
{
    // Without the device's record the answer is FALSE and the device is not asked.
    BOOLEAN settable = m_Serial("m_IsBaudRateSettable") ? m_Bus(&ISerial::m_IsBaudRateSettableCallback, ulBaudRate)
                                                        : FALSE;
    JnTrace(kTraceChannel, "CVCP::m_IsBaudRateSettable - OUT (%s)", settable ? "Success" : "Fail");
    return settable;
}

ULONG CVCP::m_SettableBaudRates()
{
    // Each rate bit stays when one of its rates lies within the bounds and the device runs
    // it; so does SERIAL_BAUD_USER for the rates above the standard ones.
    ULONG supported = m_pParameters->m_ulSupportedBaudRates;
    // Bits outside kKnownBaudRates pass through without a probe. Each known bit has to be earned
    // again by a rate the device accepts.
    ULONG settable = supported & ~CVcpParameters::kKnownBaudRates;
    for (const RateProbe& probe : kRateProbes) {
        // Once an earlier rate has set a bit, the later rates of that bit are not asked. For
        // example, 230400 accepted sets SERIAL_BAUD_USER, so 460800 and 921600 are skipped.
        if (probe.maskOnly || !(supported & probe.bit) || (settable & probe.bit)) continue;
        // Both bounds are inclusive. With a minimum of 300 and a maximum of 115200, 110 and the
        // SERIAL_BAUD_USER rates are never probed.
        if (probe.rate < m_pParameters->m_ulMinBaudRate || probe.rate > m_pParameters->m_ulMaxBaudRate) continue;
        if (m_Bus(&ISerial::m_IsBaudRateSettableCallback, probe.rate)) settable |= probe.bit;
    }
    return settable;
}

BOOLEAN CVCP::m_CheckSupportedBaudRates()
{
    // Returns TRUE when the stored mask or either bound changed, so the caller can tell whether
    // the parameters moved.
    ISerial* record = m_Serial("m_CheckSupportedBaudRates");
    if (!record || !m_HaveParameters()) return FALSE;
    CVcpParameters& p = *m_pParameters;
    // In this branch only the mask is rebuilt; the bounds keep their old values.
    if (record->lSupportedBaudRates == KWISERIAL_BAUD_RATES_NOT_GIVEN) {
        // The device gives no mask: ask it for every rate the bounds allow.
        ULONG mask = 0;
        for (const RateProbe& probe : kRateProbes) {
            if (probe.maskOnly || probe.rate < p.m_ulMinBaudRate || probe.rate > p.m_ulMaxBaudRate) continue;
            if (m_Bus(&ISerial::m_IsBaudRateSettableCallback, probe.rate)) mask |= probe.bit;
        }
        BOOLEAN changed = mask != p.m_ulSupportedBaudRates;
        // A mask without any known bit, 0 included, leaves the old mask in place.
        if (mask & CVcpParameters::kKnownBaudRates) p.m_ulSupportedBaudRates = mask;
        return changed;
    }
    ULONG mask = (ULONG)record->lSupportedBaudRates;
    BOOLEAN changed = mask != p.m_ulSupportedBaudRates;
    if (mask & CVcpParameters::kKnownBaudRates) p.m_ulSupportedBaudRates = mask;
    // The bounds become the slowest and fastest rate of the mask the device accepts.
    ULONG oldMin = p.m_ulMinBaudRate, oldMax = p.m_ulMaxBaudRate;
    ULONG newMin = 0xFFFFFFFF, newMax = 0;
    // Only rates the device accepts move the bounds. A rejected rate leaves newMin and newMax
    // untouched.
    auto widen = [&](ULONG rate) {
        if (!m_Bus(&ISerial::m_IsBaudRateSettableCallback, rate)) return;
        if (rate > newMax) newMax = rate;
        if (rate < newMin) newMin = rate;
    };
    // This loop also tries the maskOnly 60 entry. For a mask of SERIAL_BAUD_9600 and
    // SERIAL_BAUD_115200 with both accepted, the bounds become 9600 and 115200.
    for (const RateProbe& probe : kRateProbes)
        if (mask & probe.bit) widen(probe.rate);
    ULONG deviceMaximum = 0;
    // With SERIAL_BAUD_USER in the mask, a nonzero device maximum is tried as well. If 3000000 is
    // accepted, it becomes the new maximum.
    if ((mask & SERIAL_BAUD_USER) && m_Bus(&ISerial::m_GetMaximumBaudRateCallback, &deviceMaximum) && deviceMaximum)
        widen(deviceMaximum);
    p.m_ulMaxBaudRate = newMax ? newMax : oldMax;
    p.m_ulMinBaudRate = newMin != 0xFFFFFFFF ? newMin : oldMin;
    // TRUE if the mask differed or either bound moved.
    return changed || p.m_ulMaxBaudRate != oldMax || p.m_ulMinBaudRate != oldMin;
}

BOOLEAN CVCP::m_CheckSupportedSignals()
{
    ISerial* record = m_Serial("m_CheckSupportedSignals");
    if (!record || !m_HaveParameters()) return FALSE;
    // The references bind to the parameter fields, so the assignment in the loop writes straight
    // into m_pParameters.
    struct Signal {
        ULONG& parameter;
        BOOLEAN device;
    } signals[] = {
        {m_pParameters->m_ulCtsSupported, record->bCtsSupported}, {m_pParameters->m_ulRtsSupported, record->bRtsSupported},
        {m_pParameters->m_ulDtrSupported, record->bDtrSupported}, {m_pParameters->m_ulDsrSupported, record->bDsrSupported},
        {m_pParameters->m_ulDcdSupported, record->bDcdSupported}, {m_pParameters->m_ulRiSupported, record->bRiSupported},
    };
    BOOLEAN changed = FALSE;
    for (Signal& s : signals) {
        // The two values are compared only as true or false. A parameter of 1 and a device value
        // of 2 count as equal and are not rewritten; when they differ, the device's raw value is
        // copied.
        if ((s.parameter != 0) == (s.device != 0)) continue;
        s.parameter = s.device;
        changed = TRUE;
    }
    return changed;
}

ULONG CVCP::m_GetPortType()
{
    ISerial* record = m_Serial("m_GetPortType");
    // Without a record, and for a zero bIs422485, the port reports RS-232. Any nonzero flag gives
    // RS-422/485.
    ULONG type = record && record->bIs422485 ? CVcpParameters::kPortTypeRs422485 : CVcpParameters::kPortTypeRs232;
    JnTrace(kTraceChannel, "CVCP::m_GetPortType - OUT (Success) - PortType %d", type);
    return type;
}

// ---- line control, timeouts, characters ----

NTSTATUS CVCP::m_SetLineControl(const SERIAL_LINE_CONTROL* pLineControl)
{
    if (!pLineControl) return STATUS_INVALID_PARAMETER;
    JnTrace(kTraceChannel, "\tParameter: WordLength:%d Parity:%s StopBits:%d", pLineControl->WordLength,
            ParityName(pLineControl->Parity), pLineControl->StopBits);
    if (!m_Serial("m_SetLineControl") || !m_HaveParameters()) return STATUS_UNSUCCESSFUL;
    // These tables turn the request's values into the matching SERIAL_* bits of the supported
    // masks. They are indexed by WordLength - 5, by Parity and by StopBits.
    static const ULONG kDataBitsMask[] = {SERIAL_DATABITS_5, SERIAL_DATABITS_6, SERIAL_DATABITS_7, SERIAL_DATABITS_8};
    static const ULONG kParityMask[] = {SERIAL_PARITY_NONE, SERIAL_PARITY_ODD, SERIAL_PARITY_EVEN, SERIAL_PARITY_MARK,
                                        SERIAL_PARITY_SPACE};
    static const ULONG kStopBitsMask[] = {SERIAL_STOPBITS_10, SERIAL_STOPBITS_15, SERIAL_STOPBITS_20};
    UCHAR wordLength = pLineControl->WordLength;
    // The range test runs before the table is read, so the index is 0 to 3. For example,
    // WordLength 7 tests SERIAL_DATABITS_7 against m_ulSupportedDataBits.
    if (wordLength < 5 || wordLength > 8 || !(m_pParameters->m_ulSupportedDataBits & kDataBitsMask[wordLength - 5])) {
        JnTrace(kTraceChannel, "CVCP::m_SetLineControl - OUT - Fail-> DataBits is not supported.");
        return STATUS_INVALID_PARAMETER;
    }
    // Parity is bounded by SPACE_PARITY (4), the last index of kParityMask.
    if (pLineControl->Parity > SPACE_PARITY || !(m_pParameters->m_ulSupportedParities & kParityMask[pLineControl->Parity])) {
        JnTrace(kTraceChannel, "CVCP::m_SetLineControl - OUT - Fail-> Parity is not supported.");
        return STATUS_INVALID_PARAMETER;
    }
    // STOP_BIT_1, STOP_BITS_1_5 and STOP_BITS_2 are 0, 1 and 2, the three indices of
    // kStopBitsMask.
    if (pLineControl->StopBits > STOP_BITS_2 ||
        !(m_pParameters->m_ulSupportedStopBits & kStopBitsMask[pLineControl->StopBits])) {
        JnTrace(kTraceChannel, "CVCP::m_SetLineControl - OUT - Fail-> StopBits is not supported.");
        return STATUS_INVALID_PARAMETER;
    }
    m_LineControl = *pLineControl;
    ULONG dataBits, parity, stopBits;
    // The stored line control is translated into the codes the device's settings callback takes.
    m_DeviceLineCodes(m_LineControl, dataBits, parity, stopBits);
    if (m_Bus(&ISerial::m_CommSettingsCallback, dataBits, parity, stopBits)) return STATUS_SUCCESS;
    JnTrace(kTraceChannel, "CVCP::m_SetLineControl - OUT (NTSTATUS:0x%X)", STATUS_UNSUCCESSFUL);
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CVCP::m_SetTimeouts(const SERIAL_TIMEOUTS* pTimeouts)
{
    if (!pTimeouts) return STATUS_INVALID_PARAMETER;
    const SERIAL_TIMEOUTS& t = *pTimeouts;
    JnTrace(kTraceChannel, "\tParameter: RI:%d RTM:%d RTC:%d WTM:%d WTC:%d", t.ReadIntervalTimeout,
            t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant, t.WriteTotalTimeoutMultiplier,
            t.WriteTotalTimeoutConstant);
    // Only the exact combination of all three read values set to MAXULONG is refused. Any other
    // mix is accepted as it stands.
    if (t.ReadIntervalTimeout == MAXULONG && t.ReadTotalTimeoutMultiplier == MAXULONG &&
        t.ReadTotalTimeoutConstant == MAXULONG) {
        JnTrace(kTraceChannel, "CVCP::m_SetTimeouts - OUT - Failed- Incorrect parameters.");
        return STATUS_INVALID_PARAMETER;
    }
    // No device record is needed: the values are kept and split between the queues, three for
    // reads and two for writes.
    m_Timeouts = t;
    m_pDevice->m_ReadQueue.m_SetTimeouts(t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier,
                                         t.ReadTotalTimeoutConstant);
    m_pDevice->m_WriteQueue.m_SetTimeouts(t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant);
    return STATUS_SUCCESS;
}

NTSTATUS CVCP::m_SetSpecialCharacters(const SERIAL_CHARS* pChars)
{
    if (!pChars) return STATUS_INVALID_PARAMETER;
    if (!m_Serial("m_SetSpecialCharacters")) return STATUS_UNSUCCESSFUL;
    // The check runs only when LSR/MST insertion is on (a nonzero escape), and it keeps the escape
    // distinct from Xon and Xoff. m_SetLsrMstInsert checks the same rule from the other side.
    UCHAR escape = (UCHAR)sm_Read(m_ucLsrMstEscapeChar);
    if (escape && (escape == pChars->XonChar || escape == pChars->XoffChar)) {
        JnTrace(kTraceChannel, "CVCP::m_SetSpecialCharacters - OUT - Failed- Incorrect parameter.");
        return STATUS_INVALID_PARAMETER;
    }
    m_SpecialChars = *pChars;
    if (!m_Bus(&ISerial::m_SetSpecialCharactersCallback, pChars->BreakChar, pChars->EofChar, pChars->ErrorChar,
               pChars->EventChar, pChars->XonChar, pChars->XoffChar)) {
        JnTrace(kTraceChannel, "CVCP::m_SetSpecialCharacters - OUT - Failed- Error setting special characters.");
        return STATUS_UNSUCCESSFUL;
    }
    JnTrace(kTraceChannel, "CVCP::m_SetSpecialCharacters - OUT (Success)");
    return STATUS_SUCCESS;
}

NTSTATUS CVCP::m_SetQueueSize(const SERIAL_QUEUE_SIZE* pQueueSize)
{
    if (!pQueueSize) return STATUS_INVALID_PARAMETER;
    JnTrace(kTraceChannel, "\tpQueueSize->InSize:0x%X", pQueueSize->InSize);
    JnTrace(kTraceChannel, "\tpQueueSize->OutSize:0x%X (value ignored)", pQueueSize->OutSize);
    // The port keeps up to this much received data in kernel memory: an application may
    // ask for more room than the minimum, not for any amount.
    ULONG size = pQueueSize->InSize;
    // A request is raised to the port's minimum and capped at kMaximumReceiveBufferSize.
    if (size < m_ulMinimumReceiveBufferSize) size = m_ulMinimumReceiveBufferSize;
    if (size > kMaximumReceiveBufferSize) size = kMaximumReceiveBufferSize;
    // The buffer never shrinks: what it holds now must all stay readable.
    if (size < m_ulReceiveBufferSize) size = m_ulReceiveBufferSize;
    m_ulReceiveBufferSize = size;
    // The 64-bit product keeps size * 80 from overflowing 32 bits. With a size of 8192, the
    // threshold is 655360 / 100 = 6553.
    m_ulReceiveBuffer80Percent = (ULONG)((ULONGLONG)size * 80 / 100);
    return STATUS_SUCCESS;
}

NTSTATUS CVCP::m_SetLsrMstInsert(UCHAR ucEscapeChar)
{
    ISerial* record = m_Serial("m_SetLsrMstInsert");
    if (!record) return STATUS_UNSUCCESSFUL;
    // An escape of 0 is always accepted. A nonzero escape is refused if it equals Xon or Xoff, or
    // while error-character replacement (SERIAL_ERROR_CHAR) is set in the flow replace flags.
    if (ucEscapeChar && (ucEscapeChar == m_SpecialChars.XoffChar || ucEscapeChar == m_SpecialChars.XonChar ||
                         (m_FlowReplace() & SERIAL_ERROR_CHAR))) {
        JnTrace(kTraceChannel, "CVCP::m_SetLsrMstInsert - OUT - Invalid parameter");
        return STATUS_INVALID_PARAMETER;
    }
    if (!record->bExtendedCharacterProcessing) {
        // The device does not insert: the port does it itself.
        sm_Exchange(m_ucLsrMstEscapeChar, ucEscapeChar);
        return STATUS_SUCCESS;
    }
    // Only a flag value of 1 forwards the escape to the device. Any other nonzero value fails
    // without a call.
    if (record->bExtendedCharacterProcessing == 1 && m_Bus(&ISerial::m_LsrMstInsertCallback, ucEscapeChar))
        return STATUS_SUCCESS;
    JnTrace(kTraceChannel, "CVCP::m_SetLsrMstInsert - OUT - Failed- Error setting Lsr Mst Insert.");
    return STATUS_UNSUCCESSFUL;
}

// ---- FIFO and trigger levels ----

BOOLEAN CVCP::m_SetTriggerLevels(UCHAR ucTransmit, UCHAR ucReceive, UCHAR ucFlowControl)
{
    // Without the device's record this returns FALSE and nothing reaches the device.
    BOOLEAN result = m_Serial("m_SetTriggerLevels")
                         ? m_Bus(&ISerial::m_TriggerLevelsCallback, ucTransmit, ucReceive, ucFlowControl)
                         : FALSE;
    JnTrace(kTraceChannel, "CVCP::m_SetTriggerLevels - OUT (%s)", result ? "Success" : "Fail");
    return result;
}

BOOLEAN CVCP::m_SetFifoEnable(BOOLEAN bEnable)
{
    // A nonzero m_ucSavedReceiveTriggerLevel marks the FIFO as disabled and holds the receive
    // level to restore. For example, with a receive level of 8, disabling sends (tx, 1, flow) and
    // saves 8, and enabling sends (tx, 8, flow) and clears the saved value.
    if (!m_HaveParameters()) return FALSE;
    UCHAR tx = (UCHAR)m_pParameters->m_ulTransmitTriggerLevel;
    UCHAR flow = (UCHAR)m_pParameters->m_ulFlowControlTriggerLevel;
    if (bEnable) {
        if (!m_ucSavedReceiveTriggerLevel) return TRUE;  // enabled already
        UCHAR saved = m_ucSavedReceiveTriggerLevel;
        m_ucSavedReceiveTriggerLevel = 0;
        return m_SetTriggerLevels(tx, saved, flow);
    }
    if (m_ucSavedReceiveTriggerLevel) return TRUE;  // disabled already
    // A receive trigger level of 1 is what a disabled FIFO means to the device.
    m_ucSavedReceiveTriggerLevel = (UCHAR)m_pParameters->m_ulReceiveTriggerLevel;
    return m_SetTriggerLevels(tx, 1, flow);
}

NTSTATUS CVCP::m_SetFifoControl(ULONG ulFifoControl)
{
    // Only the SERIAL_FIFO_ENABLE bit is read; every other bit of the request is ignored.
    return m_SetFifoEnable((ulFifoControl & SERIAL_FIFO_ENABLE) ? TRUE : FALSE) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- properties, duplex mode, loop-back, EEPROM ----

NTSTATUS CVCP::m_GetPortProperties(PSERIAL_COMMPROP pCommProp)
{
    if (!pCommProp) {
        JnTrace(kTraceChannel, "CVCP::m_GetPortProperties - OUT - Fail-> pCommProp is NULL.");
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_HaveParameters()) return STATUS_UNSUCCESSFUL;
    // Zeroing first leaves every field that is not set below at 0.
    RtlZeroMemory(pCommProp, sizeof *pCommProp);
    pCommProp->PacketLength = sizeof *pCommProp;
    pCommProp->PacketVersion = 2;
    pCommProp->ServiceMask = SERIAL_SP_SERIALCOMM;
    // MaxBaud is reported as SERIAL_BAUD_USER whatever the device's maximum is.
    pCommProp->MaxBaud = SERIAL_BAUD_USER;
    pCommProp->ProvSubType = m_GetPortType() == CVcpParameters::kPortTypeRs422485 ? SERIAL_SP_RS422 : SERIAL_SP_RS232;
    pCommProp->ProvCapabilities = SERIAL_PCF_DTRDSR | SERIAL_PCF_RTSCTS | SERIAL_PCF_CD | SERIAL_PCF_PARITY_CHECK |
                                  SERIAL_PCF_XONXOFF | SERIAL_PCF_SETXCHAR | SERIAL_PCF_TOTALTIMEOUTS |
                                  SERIAL_PCF_INTTIMEOUTS;
    pCommProp->SettableParams = SERIAL_SP_PARITY | SERIAL_SP_BAUD | SERIAL_SP_DATABITS | SERIAL_SP_STOPBITS |
                                SERIAL_SP_HANDSHAKING | SERIAL_SP_PARITY_CHECK | SERIAL_SP_CARRIER_DETECT;
    // This probes the device once for each candidate rate on every properties request.
    pCommProp->SettableBaud = m_SettableBaudRates();
    pCommProp->SettableData = (USHORT)m_pParameters->m_ulSupportedDataBits;
    // The stop-bit bits and the parity bits occupy separate bits of the word (parity from 0x0100
    // up), so a single OR carries both.
    pCommProp->SettableStopParity =
        (USHORT)(m_pParameters->m_ulSupportedStopBits | m_pParameters->m_ulSupportedParities);
    // This reports the size last settled by m_SetQueueSize.
    pCommProp->CurrentRxQueue = m_ulReceiveBufferSize;
    return STATUS_SUCCESS;
}

NTSTATUS CVCP::m_SetDuplexMode(ULONG ulDuplexMode, BOOLEAN bCtsTrue)
{
    ISerial* record = m_Serial("m_SetDuplexMode");
    if (!record || !m_HaveParameters()) return STATUS_UNSUCCESSFUL;
    // Mode 0 means no duplex mode. Mode 0 is refused on an RS-422/485 device, and any nonzero mode
    // is refused on an RS-232 device.
    if (!ulDuplexMode && record->bIs422485 == 1) {
        JnTrace(kTraceChannel, "CVCP::m_DuplexModeSettings - OUT - Fail->DUPLEX_MODE_NONE set on 422/485 device.");
        return STATUS_UNSUCCESSFUL;
    }
    if (ulDuplexMode && !record->bIs422485) {
        JnTrace(kTraceChannel, "CVCP::m_DuplexModeSettings - OUT - Fail->DUPLEX_MODE_%d set on 232 device.",
                ulDuplexMode);
        return STATUS_UNSUCCESSFUL;
    }
    // Modes above 5 are refused before the device is asked.
    if (ulDuplexMode > 5) return STATUS_INVALID_PARAMETER;
    if (record->bIs422485 != 1 || !m_Bus(&ISerial::m_DuplexModeSettingsCallback, ulDuplexMode, bCtsTrue)) {
        JnTrace(kTraceChannel, "CVCP::m_DuplexModeSettings - OUT - Fail->Error setting duplex mode.");
        return STATUS_UNSUCCESSFUL;
    }
    // The mode and the CTS choice are recorded only after the device accepted them.
    m_pParameters->m_ulDuplexMode = ulDuplexMode;
    m_pParameters->m_ul422485CtsTrue = bCtsTrue;
    return STATUS_SUCCESS;
}

NTSTATUS CVCP::m_SetInternalLoopBackMode(BOOLEAN bOn)
{
    if (!m_Serial("m_SetInternalLoopBackMode")) return STATUS_UNSUCCESSFUL;
    // When the device refuses, m_bLoopback keeps its old value.
    if (!m_Bus(&ISerial::m_InternalLoopbackCallback, bOn)) {
        JnTrace(kTraceChannel, "CVCP::m_SetInternalLoopBackMode - OUT - Fail->Error setting Internal Loopback mode.");
        return STATUS_NOT_IMPLEMENTED;
    }
    m_bLoopback = bOn;
    return STATUS_SUCCESS;
}

NTSTATUS CVCP::m_Eeprom(bool write, ULONG ulStartOffset, ULONG ulLength, PUCHAR pucBuffer)
{
    ISerial* record = m_Serial(write ? "m_WriteEeprom" : "m_ReadEeprom");
    if (!record) return STATUS_UNSUCCESSFUL;
    // A gate of 0 means not supported and returns STATUS_NOT_IMPLEMENTED. Only 1 forwards the
    // request; any other nonzero value fails without a call.
    BOOLEAN gate = write ? record->bWriteEepromSupported : record->bReadEepromSupported;
    if (!gate) {
        JnTrace(kTraceChannel, write ? "CVCP::m_WriteEeprom - OUT - Fail -> Writing Eeprom not supported."
                                     : "CVCP::m_ReadEeprom - OUT - Fail -> Reading Eeprom not supported.");
        return STATUS_NOT_IMPLEMENTED;
    }
    BOOLEAN done = gate == 1 && (write ? m_Bus(&ISerial::m_WriteEepromCallback, ulStartOffset, ulLength, pucBuffer)
                                       : m_Bus(&ISerial::m_ReadEepromCallback, ulStartOffset, ulLength, pucBuffer));
    if (done) return STATUS_SUCCESS;
    JnTrace(kTraceChannel, write ? "CVCP::m_WriteEeprom - OUT - Fail -> Error writing Eeprom."
                                 : "CVCP::m_ReadEeprom - OUT - Fail -> Error reading Eeprom.");
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CVCP::m_ReadEeprom(ULONG ulStartOffset, ULONG ulLength, PUCHAR pucBuffer)
{
    return m_Eeprom(false, ulStartOffset, ulLength, pucBuffer);
}

NTSTATUS CVCP::m_WriteEeprom(ULONG ulStartOffset, ULONG ulLength, PUCHAR pucBuffer)
{
    return m_Eeprom(true, ulStartOffset, ulLength, pucBuffer);
}

// ---- serial enumerators' basic settings, wait-wake ----

NTSTATUS CVCP::m_InternalBasicSettings(PSERIAL_BASIC_SETTINGS pSettings)
{
    if (!pSettings) return STATUS_INVALID_PARAMETER;
    // The current settings go to the caller first, so m_RestoreBasicSettings can put them back
    // later.
    pSettings->Timeouts = m_Timeouts;
    pSettings->HandFlow = m_HandFlow;
    // The FIFO levels reported are the configured ones from the parameters, or 0 without
    // parameters.
    pSettings->RxFifo = m_pParameters ? m_pParameters->m_ulReceiveTriggerLevel : 0;
    pSettings->TxFifo = m_pParameters ? m_pParameters->m_ulTransmitTriggerLevel : 0;
    // No timeouts, no handshake (refused unless the port allows none), no FIFO.
    SERIAL_TIMEOUTS timeouts = {};
    SERIAL_HANDFLOW handFlow = {};
    // The results of these three calls are not checked, and the request succeeds regardless.
    m_SetTimeouts(&timeouts);
    m_SetHandFlow(&handFlow);
    // Disabling saves the receive trigger level, which m_SetFifoEnable(TRUE) in
    // m_RestoreBasicSettings puts back.
    m_SetFifoEnable(FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS CVCP::m_RestoreBasicSettings(const SERIAL_BASIC_SETTINGS* pSettings)
{
    if (!pSettings) return STATUS_INVALID_PARAMETER;
    m_SetTimeouts(&pSettings->Timeouts);
    m_SetHandFlow(&pSettings->HandFlow);
    // The FIFO comes back at the level saved on disable; pSettings->RxFifo and TxFifo are not
    // used.
    m_SetFifoEnable(TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS CVCP::m_CancelWaitWake()
{
    PIRP irp = m_pWaitWakeIrp;
    // The field is cleared before the cancel, so m_pWaitWakeIrp no longer refers to the IRP by the
    // time it is cancelled.
    m_pWaitWakeIrp = nullptr;
    if (irp) IoCancelIrp(irp);
    return STATUS_SUCCESS;
}

// Wait-wake is never armed here: every request is answered with STATUS_NOT_SUPPORTED.
NTSTATUS CVCP::m_DoWaitWake() { return STATUS_NOT_SUPPORTED; }
