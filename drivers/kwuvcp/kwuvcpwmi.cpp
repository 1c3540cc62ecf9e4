// The port as a WMI data provider: the blocks of kwuvcpwmi.h through the framework's
// provider. Every block is written whole; set requests are refused by the provider (the
// blocks are read-only) and the callbacks the provider still calls do nothing.
#include "kwuvcpwmi.h"

#include "jndebugmanager.h"
#include "kwuvcpdriver.h"

// These are the eight block identifiers in the order of g_KwUVcpWmiGuids; m_WmiQuery treats a
// block's position in that table as its guidIndex, with 0 as the port name.
const GUID KWUVCP_WMI_PORT_NAME_GUID = {0xa0ec11a8, 0xb16c, 0x11d1, {0xbd, 0x98, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0x2d}};
const GUID KWUVCP_WMI_COMM_INFO_GUID = {0xedb16a62, 0xb16c, 0x11d1, {0xbd, 0x98, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0x2d}};
const GUID KWUVCP_WMI_HARDWARE_GUID = {0x270b9b86, 0xb16d, 0x11d1, {0xbd, 0x98, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0x2d}};
const GUID KWUVCP_WMI_PERFORMANCE_GUID = {0x56415acc, 0xb16d, 0x11d1, {0xbd, 0x98, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0x2d}};
const GUID KWUVCP_WMI_PROPERTIES_GUID = {0x8209ec2a, 0x2d6b, 0x11d2, {0xba, 0x49, 0x00, 0xa0, 0xc9, 0x06, 0x29, 0x10}};
const GUID KWUVCP_WMI_TIMING_GUID = {0xa16071a1, 0xff65, 0x4830, {0x95, 0x13, 0xcf, 0xd8, 0x62, 0x60, 0x01, 0x00}};
const GUID KWUVCP_WMI_CONFIGURATION_GUID = {0x848b61d3, 0x3f3b, 0x4343, {0xad, 0x13, 0x56, 0x54, 0x2e, 0x25, 0x93, 0x53}};
const GUID KWUVCP_WMI_SNAPSHOT_GUID = {0x41afef2a, 0x2ed2, 0x4d2c, {0xa4, 0x5f, 0x6a, 0x8a, 0xc3, 0xbb, 0xbc, 0x1f}};

// Only the first entry, the port name, gives 0 for its size; its length comes from
// m_WmiGetRequiredSizeCallback, which accepts index 0 alone.
const JnWmiGuidEntry g_KwUVcpWmiGuids[KWUVCP_WMI_BLOCKS] = {
    {&KWUVCP_WMI_PORT_NAME_GUID, 1, 0, 0, 1, 0, 0},
    {&KWUVCP_WMI_COMM_INFO_GUID, 1, 0, KWUVCP_WMI_COMM_INFO_SIZE, 1, 0, 0},
    {&KWUVCP_WMI_HARDWARE_GUID, 1, 0, KWUVCP_WMI_HARDWARE_SIZE, 1, 0, 0},
    {&KWUVCP_WMI_PERFORMANCE_GUID, 1, 0, KWUVCP_WMI_PERFORMANCE_SIZE, 1, 0, 0},
    {&KWUVCP_WMI_PROPERTIES_GUID, 1, 0, KWUVCP_WMI_PROPERTIES_SIZE, 1, 0, 0},
    {&KWUVCP_WMI_TIMING_GUID, 1, 0, KWUVCP_WMI_TIMING_SIZE, 1, 0, 0},
    {&KWUVCP_WMI_CONFIGURATION_GUID, 1, 0, KWUVCP_WMI_CONFIGURATION_SIZE, 1, 0, 0},
    {&KWUVCP_WMI_SNAPSHOT_GUID, 1, 0, KWUVCP_WMI_SNAPSHOT_SIZE, 1, 0, 0},
};

namespace {

// Passed with __LINE__ to JnAssertPrint when a callback receives a guid or instance index it does
// not serve.
const char kSourcePath[] = "drivers\\kwuvcp\\kwuvcpwmi";
const ULONG kChannel = CKwUVCPDriver::kTraceChannel;

// Stores a 32-bit value byte by byte, low byte first, so the result depends on neither buffer
// alignment nor host byte order; e.g. 115200 (0x1C200) becomes 00 C2 01 00.
void Put32(PUCHAR p, ULONG value)
{
    p[0] = (UCHAR)value;
    p[1] = (UCHAR)(value >> 8);
    p[2] = (UCHAR)(value >> 16);
    p[3] = (UCHAR)(value >> 24);
}

}  // namespace

// Fills the comm-info block from the port object's current line settings; bytes 13..15 are never
// written and stay zero from the clear below.
void KwUVcpWmiWriteCommInfo(const CVCP& vcp, BOOLEAN bOpened, PUCHAR b)
{
    RtlZeroMemory(b, KWUVCP_WMI_COMM_INFO_SIZE);
    Put32(b + 0, vcp.m_ulBaudRate);
    UCHAR wordLength = vcp.m_LineControl.WordLength;
    // A word length outside 5..8 is reported as 8; e.g. 0 gives 8 and 7 gives 7.
    Put32(b + 4, wordLength >= 5 && wordLength <= 8 ? wordLength : 8);
    // The WMI class counts space before mark; the serial interface the other way round.
    ULONG parity;
    switch (vcp.m_LineControl.Parity) {
    case ODD_PARITY: parity = 1; break;
    case EVEN_PARITY: parity = 2; break;
    case SPACE_PARITY: parity = 3; break;
    case MARK_PARITY: parity = 4; break;
    // Any parity the switch does not name is reported as 0, the same as none.
    default: parity = 0; break;
    }
    Put32(b + 8, parity);
    // Byte 12 is the parity-enabled flag, true for every mapped value except 0.
    b[12] = parity != 0;
    // STOP_BITS_1_5 maps to 1, STOP_BITS_2 to 2, and any other value, one stop bit included, to 0.
    Put32(b + 16, vcp.m_LineControl.StopBits == STOP_BITS_1_5 ? 1 : vcp.m_LineControl.StopBits == STOP_BITS_2 ? 2 : 0);
    Put32(b + 20, vcp.m_SpecialChars.XoffChar);
    Put32(b + 24, (ULONG)vcp.m_HandFlow.XoffLimit);
    Put32(b + 28, vcp.m_SpecialChars.XonChar);
    Put32(b + 32, (ULONG)vcp.m_HandFlow.XonLimit);
    // Without a parameter set, the maximum baud rate falls back to 115200.
    Put32(b + 36, vcp.m_pParameters ? vcp.m_pParameters->m_ulMaxBaudRate : 115200);
    Put32(b + 40, 0xFFFFFFFF);
    Put32(b + 44, 0xFFFFFFFF);
    b[48] = FALSE;  // Support16BitMode
    for (int i = 49; i < 60; i++) b[i] = TRUE;  // SupportDTRDSR .. SettableStopBits
    b[60] = bOpened ? TRUE : FALSE;              // IsBusy
}

// Lays out the configuration block: 17 words, then handshake and duplex flag bytes from 68,
// override words from 76, and three flag bytes at 96..98.
void KwUVcpWmiWriteConfiguration(const CVcpParameters& p, ULONG ulPortType, PUCHAR b)
{
    RtlZeroMemory(b, KWUVCP_WMI_CONFIGURATION_SIZE);
    const ULONG words[] = {ulPortType,          p.m_ulMaxBaudRate,          p.m_ulMinBaudRate,
                           p.m_ulTransmitTriggerLevel, p.m_ulReceiveTriggerLevel, p.m_ulFlowControlTriggerLevel,
                           p.m_ulDuplexMode,    p.m_ulBaudrate,             p.m_ulDatabits,
                           p.m_ulParity,        p.m_ulStopbits,             p.m_ulFlowControl,
                           p.m_ulLogLevel,      p.m_ulSupportedBaudRates,   p.m_ulSupportedParities,
                           p.m_ulSupportedDataBits, p.m_ulSupportedStopBits};
    // Word i goes to offset 4*i, so the 17 words fill bytes 0..67; this is why the flag bytes
    // start at 68.
    for (ULONG i = 0; i < sizeof words / sizeof words[0]; i++) Put32(b + 4 * i, words[i]);
    // An RS-422/485 port in duplex mode 2 has no handshake to offer.
    bool noFlow = ulPortType == CVcpParameters::kPortTypeRs422485 && p.m_ulDuplexMode == 2;
    // A handshake flag is set only when the set lists it and the port is not RS-422/485 in duplex
    // mode 2; e.g. CTS/RTS listed on such a port still yields 0.
    b[68] = !noFlow && (p.m_ulSupportedFlowControls & CVcpParameters::kFlowCtsRts) != 0;
    b[69] = !noFlow && (p.m_ulSupportedFlowControls & CVcpParameters::kFlowDtrDsr) != 0;
    b[70] = !noFlow && (p.m_ulSupportedFlowControls & CVcpParameters::kFlowXonXoff) != 0;
    // Only the two lowest bits of the supported duplex modes are reported; any higher bits are
    // dropped.
    b[71] = (p.m_ulSupportedDuplexModes & 0x1) != 0;
    b[72] = (p.m_ulSupportedDuplexModes & 0x2) != 0;
    // Each override is reduced to 0 or 1 whatever value the set holds; e.g. 5 is written as 1.
    Put32(b + 76, p.m_ulOverridBaudRates != 0);
    Put32(b + 80, p.m_ulOverrideDataBits != 0);
    Put32(b + 84, p.m_ulOverrideParity != 0);
    Put32(b + 88, p.m_ulOverrideStopbits != 0);
    Put32(b + 92, p.m_ulOverrideFlowControl != 0);
    b[96] = p.m_ulEmulateCTSTrue != 0;
    b[97] = p.m_ulEmulateDSRTrue != 0;
    b[98] = p.m_ul422485CtsTrue != 0;
}

// Called from m_AddDevice, so the table and callbacks are in place before the device starts;
// g_KwUVcpWmiGuids is one global table that every device of the driver shares.
void CKwUVCPDriver::m_InstallWmi(JnFunctionalDeviceCallbacks& table)
{
    table.m_ulWmiGuidCount = KWUVCP_WMI_BLOCKS;
    table.m_pWmiGuidTable = g_KwUVcpWmiGuids;
    table.m_Wmi.m_WmiGetRequiredSizeCallback = m_WmiGetRequiredSizeCallback;
    table.m_Wmi.m_WmiQueryDataBlockCallback = m_WmiQueryDataBlockCallback;
    table.m_Wmi.m_WmiSetDataBlockCallback = m_WmiSetDataBlockCallback;
    table.m_Wmi.m_WmiSetDataItemCallback = m_WmiSetDataItemCallback;
    table.m_Wmi.m_WmiGetRequiredSizeForMethodCallback = m_WmiGetRequiredSizeForMethodCallback;
    table.m_Wmi.m_WmiExecuteMethodCallback = m_WmiExecuteMethodCallback;
    table.m_Wmi.m_WmiFunctionControlCallback = m_WmiFunctionControlCallback;
}

// Only the port-name block at instance 0 is sized here; any other pair asserts and fails. The size
// is the name's byte length plus two for the count; e.g. "COM3" is 8 bytes, so 10.
bool CKwUVCPDriver::m_WmiGetRequiredSizeCallback(CJnSpecificDriver* context, ULONG guidIndex, ULONG instanceIndex,
                                                 PULONG size)
{
    // Only the port name has no fixed size: a 16-bit byte count and the characters.
    if (guidIndex != 0 || instanceIndex != 0) {
        JnAssertPrint(kSourcePath, __LINE__);
        return false;
    }
    *size = sm_Of(context)->m_PortName.m_Get()->Length + sizeof(USHORT);
    return true;
}

// Each block has a single instance, 0; once that is checked, the guid index alone selects the
// block in m_WmiQuery.
bool CKwUVCPDriver::m_WmiQueryDataBlockCallback(CJnSpecificDriver* context, ULONG guidIndex, ULONG instanceIndex,
                                                PUCHAR buffer)
{
    if (instanceIndex != 0) {
        JnAssertPrint(kSourcePath, __LINE__);
        return false;
    }
    return sm_Of(context)->m_WmiQuery(guidIndex, buffer);
}

// The port name is served from m_PortName without the port object. Every other block holds
// m_VcpLock through m_TakeVcp and fails when there is no port object or the lock is refused.
bool CKwUVCPDriver::m_WmiQuery(ULONG guidIndex, PUCHAR buffer)
{
    if (guidIndex == 0) {
        PCUNICODE_STRING name = m_PortName.m_Get();
        // The length goes out as two bytes, low byte first, followed by the UTF-16 characters
        // without a terminating zero; an empty name writes only the count.
        buffer[0] = (UCHAR)name->Length;
        buffer[1] = (UCHAR)(name->Length >> 8);
        if (name->Length) RtlCopyMemory(buffer + sizeof(USHORT), name->Buffer, name->Length);
        return true;
    }
    // Indexes past the table fail before the lock is taken, so no release is owed.
    if (guidIndex >= KWUVCP_WMI_BLOCKS) return false;
    CVCP* vcp = m_TakeVcp();
    // A null here means nothing is held, so there is nothing to give back.
    if (!vcp) return false;
    switch (guidIndex) {
    case 1:
        KwUVcpWmiWriteCommInfo(*vcp, m_bOpened, buffer);
        break;
    case 2:
        // In the hardware block, only the interrupt-type word at offset 24 is nonzero.
        RtlZeroMemory(buffer, KWUVCP_WMI_HARDWARE_SIZE);
        Put32(buffer + 24, 1);  // InterruptType: latched
        break;
    case 3: {
        SERIALPERF_STATS stats;
        vcp->m_GetStatistics(&stats);
        // The statistics structure is copied whole, so this block's layout is that of
        // SERIALPERF_STATS.
        RtlCopyMemory(buffer, &stats, sizeof stats);
        break;
    }
    case 4: {
        SERIAL_COMMPROP properties;
        if (!NT_SUCCESS(vcp->m_GetPortProperties(&properties))) {
            // Without a parameter set: the port's defaults.
            RtlZeroMemory(&properties, sizeof properties);
            properties.PacketLength = sizeof properties;
            properties.PacketVersion = 2;
            properties.ServiceMask = SERIAL_SP_SERIALCOMM;
            properties.MaxBaud = SERIAL_BAUD_USER;
            properties.ProvSubType = SERIAL_SP_RS232;
            properties.SettableBaud = CVcpParameters::kKnownBaudRates;
            properties.SettableData = 0xF;
            properties.SettableStopParity = 0x1F07;
        }
        RtlCopyMemory(buffer, &properties, sizeof properties);
        break;
    }
    case 5:
        // The three words are the last-receive time in microseconds, then the transmitted and
        // received counts.
        Put32(buffer + 0, vcp->m_ulLastReceiveMicroseconds);
        Put32(buffer + 4, CVCP::sm_Read(vcp->m_TransmittedCount));
        Put32(buffer + 8, CVCP::sm_Read(vcp->m_ReceivedCount));
        break;
    case 6: {
        // A default-constructed parameter set is used when the port object has none, so this block
        // is written in either case.
        const CVcpParameters defaults;
        KwUVcpWmiWriteConfiguration(vcp->m_pParameters ? *vcp->m_pParameters : defaults, vcp->m_GetPortType(), buffer);
        break;
    }
    case 7: {
        VcpLineSnapshot snapshot;
        // The snapshot is zeroed first, so any field the getter leaves unset reads as zero; byte 3
        // of the block stays zero as padding.
        RtlZeroMemory(&snapshot, sizeof snapshot);
        vcp->m_GetLineSnapshot(&snapshot);
        RtlZeroMemory(buffer, KWUVCP_WMI_SNAPSHOT_SIZE);
        buffer[0] = snapshot.ucModemControl;
        buffer[1] = snapshot.ucModemStatus;
        buffer[2] = snapshot.ucLineStatus;
        Put32(buffer + 4, snapshot.ulTransmitHoldReasons);
        Put32(buffer + 8, snapshot.ulReceiveHoldReasons);
        Put32(buffer + 12, snapshot.ulWaitMask);
        break;
    }
    }
    // Every index from 1 to 7 has a case, so each one that reaches this point has written its
    // block and releases the lock taken above.
    m_GiveVcp();
    return true;
}

// Returns true with no effect, as do the three callbacks below it, so a call that reaches them
// reports success while the port stays unchanged.
bool CKwUVCPDriver::m_WmiSetDataBlockCallback(CJnSpecificDriver*, ULONG, ULONG, ULONG, PUCHAR)
{
    JnTrace(kChannel, "CKwUVCPDriver::m_WmiSetDataBlockCallback - IN and OUT (do nothing in this function)");
    return true;
}

bool CKwUVCPDriver::m_WmiSetDataItemCallback(CJnSpecificDriver*, ULONG, ULONG, ULONG, ULONG, PUCHAR)
{
    JnTrace(kChannel, "CKwUVCPDriver::m_WmiSetDataItemCallback - IN and OUT (do nothing in this function)");
    return true;
}

bool CKwUVCPDriver::m_WmiGetRequiredSizeForMethodCallback(CJnSpecificDriver*, ULONG, ULONG, ULONG, PULONG, PULONG)
{
    JnTrace(kChannel, "CKwUVCPDriver::m_WmiGetRequiredSizeForMethodCallback - IN and OUT (do nothing in this function)");
    return true;
}

bool CKwUVCPDriver::m_WmiExecuteMethodCallback(CJnSpecificDriver*, ULONG, ULONG, ULONG, ULONG, ULONG, PUCHAR)
{
    JnTrace(kChannel, "CKwUVCPDriver::m_WmiExecuteMethodCallback - IN and OUT (do nothing in this function)");
    return true;
}

// A request to enable or disable collection for a block is accepted and ignored; queries are
// served the same way either way.
bool CKwUVCPDriver::m_WmiFunctionControlCallback(CJnSpecificDriver*, ULONG, ULONG, bool)
{
    JnTrace(kChannel, "CKwUVCPDriver::m_WmiFunctionControlCallback - IN and OUT (do nothing in this function)");
    return true;
}
