// A new parameter set for the port: checked against the device, then kept as the port's
// own copy. The port never runs on the user-mode interface's working copy, which every
// request of the property pages reloads; a set the device refuses leaves the port on the
// values it had, and the framework then applies the values it still keeps.
#include "jndebugmanager.h"
#include "vcp.h"

namespace {

void TraceSet(const CVcpParameters& p)
{
    static const char* const kParities[] = {"None", "Odd", "Even", "Mark", "Space"};
    static const char* const kStopBits[] = {"1", "1.5", "2"};
    const ULONG channel = CVcpBase::kTraceChannel;
    JnTrace(channel, "===================KwUVCP UI Parameters======================");
    JnTrace(channel, "    PortType %lu, DuplexMode %lu, 422485CtsTrue %lu", p.m_ulPortType, p.m_ulDuplexMode,
            p.m_ul422485CtsTrue);
    JnTrace(channel, "    Baud rates %lu..%lu, Baudrate %lu", p.m_ulMinBaudRate, p.m_ulMaxBaudRate, p.m_ulBaudrate);
    JnTrace(channel, "    Data bits %lu, Parity %s, Stop bits %s, FlowControl %lu", p.m_ulDatabits + 5,
            p.m_ulParity < 5 ? kParities[p.m_ulParity] : "?", p.m_ulStopbits < 3 ? kStopBits[p.m_ulStopbits] : "?",
            p.m_ulFlowControl);
    JnTrace(channel, "    Trigger levels: receive %lu%%, transmit %lu%%, flow control %lu%%", p.m_ulReceiveTriggerLevel,
            p.m_ulTransmitTriggerLevel, p.m_ulFlowControlTriggerLevel);
    JnTrace(channel, "    Supported: rates %08lx, parities %04lx, data bits %lx, stop bits %lx, flow %lx, duplex %lx",
            p.m_ulSupportedBaudRates, p.m_ulSupportedParities, p.m_ulSupportedDataBits, p.m_ulSupportedStopBits,
            p.m_ulSupportedFlowControls, p.m_ulSupportedDuplexModes);
    JnTrace(channel, "    Overrides: rate %lu, data bits %lu, parity %lu, stop bits %lu, flow %lu", p.m_ulOverridBaudRates,
            p.m_ulOverrideDataBits, p.m_ulOverrideParity, p.m_ulOverrideStopbits, p.m_ulOverrideFlowControl);
    JnTrace(channel, "    Emulate CTS %lu, DSR %lu", p.m_ulEmulateCTSTrue, p.m_ulEmulateDSRTrue);
}

}  // namespace

BOOLEAN CVCP::m_UserModeInterface(CVcpParameters* pSet, ULONG ulMode, PUCHAR pucWriteBack)
{
    TraceSet(*pSet);
    // What the port runs with until the new set passed every check.
    const CVcpParameters previous = m_Parameters;
    CVcpParameters* const previousPointer = m_pParameters;
    m_HoldLock.m_Acquire();  // the receive path reads the set
    m_Parameters = *pSet;
    m_pParameters = &m_Parameters;
    m_HoldLock.m_Release();

    if (m_CheckSupportedBaudRates()) *pucWriteBack = 1;
    const char* failure = nullptr;
    if (!m_IsBaudRateSettable(m_Parameters.m_ulBaudrate)) {
        JnTrace(kTraceChannel,
                "CKwUVCPDriver::m_UserModeInterface - OUT - Failed because checking Baudrate (%d) is settable baudrate",
                m_Parameters.m_ulBaudrate);
        failure = "";
    } else if (!m_SetTriggerLevels((UCHAR)m_Parameters.m_ulTransmitTriggerLevel,
                                   (UCHAR)m_Parameters.m_ulReceiveTriggerLevel,
                                   (UCHAR)m_Parameters.m_ulFlowControlTriggerLevel)) {
        failure = "CKwUVCPDriver::m_UserModeInterface - OUT - m_SetTriggerLevels failed.";
    }
    if (failure) {
        if (*failure) JnTrace(kTraceChannel, "%s", failure);
        JnTrace(kTraceChannel, "CKwUVCPDriver::m_UserModeInterface - OUT (Error)");
        m_HoldLock.m_Acquire();
        m_Parameters = previous;
        m_pParameters = previousPointer;
        m_HoldLock.m_Release();
        return FALSE;
    }
    if (m_CheckSupportedSignals()) *pucWriteBack = 1;
    if (ulMode == 1) {
        ULONG portType = m_GetPortType();
        if (portType != m_Parameters.m_ulPortType) m_Parameters.m_ulPortType = portType;
        if (portType == CVcpParameters::kPortTypeRs232)
            m_Parameters.m_ulDuplexMode = 0;
        else if (m_Parameters.m_ulDuplexMode == 0)
            m_Parameters.m_ulDuplexMode = 1;
        *pucWriteBack = 1;
    }
    // What the device told goes back into the set, for the framework to keep.
    *pSet = m_Parameters;
    JnTrace(kTraceChannel, "CKwUVCPDriver::m_UserModeInterface - OUT (Success)");
    return TRUE;
}
