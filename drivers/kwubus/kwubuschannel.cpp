/*
 * Builds a serial channel for one port of the bus device. A full bus parameter set is first
 * narrowed to what an engine takes, then applied to a new CFTDI1Port once its m_Init succeeds, and
 * finally the engine's ISerial record is built. The caller gets both the engine and the record, or
 * two nulls.
 */
#include "kwubuschannel.h"

#include "jndebugmanager.h"
#include "kwubustrace.h"

// The USB transfer sizes, latency timer, slider position and SoftTxLimit stay behind. ulPortType
// is carried only to choose RS-422/485 when the channel is created.
KW_BUS_CHANNEL_PARAMETERS KwUBusChannelParametersOf(const KW_BUS_PARAMETERS& v)
{
    KW_BUS_CHANNEL_PARAMETERS p;
    p.ulPolicyType = v.ulPolicyType;
    p.ulMaximumLatency = v.ulMaximumLatency;
    p.ulMaximumLatencyFineTuning = v.ulMaximumLatencyFineTuning;
    p.ulLowCpuUsageFineTuning = v.ulLowCpuUsageFineTuning;
    p.ulRxFifoSize = v.ulRxFifoSize;
    p.ulTxFifoSize = v.ulTxFifoSize;
    p.ulMaximumBaudRate = v.ulMaximumBaudRate;
    p.ulPortType = v.ulPortType;
    return p;
}

// ulPortType is not passed, so calling this on a running engine cannot change its channel type.
void KwUBusApplyChannelParameters(CFTDI1Port* engine, const KW_BUS_CHANNEL_PARAMETERS& p)
{
    engine->m_SetPolicyType(p.ulPolicyType);
    engine->m_SetMaximumLatency(p.ulMaximumLatency);
    engine->m_SetMaximumLatencyFineTuning(p.ulMaximumLatencyFineTuning);
    engine->m_SetLowCpuUsageFineTuning(p.ulLowCpuUsageFineTuning);
    engine->m_SetRxFifoSize(p.ulRxFifoSize);
    engine->m_SetTxFifoSize(p.ulTxFifoSize);
    engine->m_SetMaximumBaudRate(p.ulMaximumBaudRate);
}

NTSTATUS KwUBusCreateChannel(CKwUsbBusDevice* pBusDevice, ULONG ulPortNumber,
                             const KW_BUS_CHANNEL_PARAMETERS* pParameters, CFTDI1Port** ppEngine, ISerial** ppRecord)
{
    *ppEngine = nullptr;
    *ppRecord = nullptr;
    CFTDI1Port* engine = new CFTDI1Port(pBusDevice, ulPortNumber);
    if (!engine) return STATUS_UNSUCCESSFUL;
    if (!engine->m_Init()) {
        delete engine;
        return STATUS_UNSUCCESSFUL;
    }
    // Stays FALSE when there are no parameters, which gives an RS-232 channel.
    BOOLEAN is422485 = FALSE;
    if (pParameters) {
        KwUBusApplyChannelParameters(engine, *pParameters);
        // A port number that names no bit is an RS-232 channel.
        if (!FtdiPortIs422485(pParameters->ulPortType, ulPortNumber, &is422485)) is422485 = FALSE;
    }
    ISerial* record = engine->m_CreateInterface(KWISERIAL_INTERFACE_VERSION, is422485, KWISERIAL_BAUD_RATES_NOT_GIVEN,
                                                FALSE, FALSE, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE);
    if (!record) {
        JnTrace(KW_UBUS_TRACE, "Error: pCreateKwISerialResponseStruct->pISerial is NULL");
        // The engine is deleted when its record cannot be built, so no half-made channel reaches
        // the caller.
        delete engine;
        return STATUS_UNSUCCESSFUL;
    }
    *ppEngine = engine;
    *ppRecord = record;
    return STATUS_SUCCESS;
}
