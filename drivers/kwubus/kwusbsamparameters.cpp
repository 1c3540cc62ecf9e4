// The bus parameter set and what the bus device does with it: declared for the user-mode
// interface when the device is added, filled with the table's defaults the first time,
// and, when applied, copied for the channel it belongs to.
#include "kwusbsamparameters.h"

#include "jndebugmanager.h"
#include "jnusermodeinterface.h"
#include "kwubustrace.h"
#include "kwusbsam.h"

const KW_BUS_PARAMETERS g_KwBusParameterDefaults = {
    4096,     // USB_TxTransferSize
    4096,     // USB_RxTransferSize
    16,       // USB_LatencyTimer
    256,      // RxFifoSize
    128,      // TxFifoSize
    1000000,  // MaximumBaudRate
    0,        // PolicyType: specific latency time
    1040,     // MaximumLatency
    6111,     // MaximumLatencySliderPos
    0,        // MaximumLatencyFineTuning
    192,      // LowCpuUsageFineTuning
    0,        // PortType: every channel RS-232
    13,       // SoftTxLimit
};

namespace {
const char kDefaultInterfaceType[] = "USB";
}  // namespace

CKwUBusUserModeInterface::CKwUBusUserModeInterface(bool& valid) : m_Values(g_KwBusParameterDefaults)
{
    const KW_BUS_PARAMETERS& d = g_KwBusParameterDefaults;
    KW_BUS_PARAMETERS& v = m_Values;
    // Block order; the property pages declare the same items in the same order.
    valid = m_bValid && m_AddValue(KW_W("USB_TxTransferSize"), &v.ulUsbTxTransferSize, d.ulUsbTxTransferSize) &&
            m_AddValue(KW_W("USB_RxTransferSize"), &v.ulUsbRxTransferSize, d.ulUsbRxTransferSize) &&
            m_AddValue(KW_W("USB_LatencyTimer"), &v.ulUsbLatencyTimer, d.ulUsbLatencyTimer) &&
            m_AddValue(KW_W("RxFifoSize"), &v.ulRxFifoSize, d.ulRxFifoSize) &&
            m_AddValue(KW_W("TxFifoSize"), &v.ulTxFifoSize, d.ulTxFifoSize) &&
            m_AddValue(KW_W("MaximumBaudRate"), &v.ulMaximumBaudRate, d.ulMaximumBaudRate) &&
            m_AddString(KW_W("InterfaceType"), &m_InterfaceType, kDefaultInterfaceType) &&
            m_AddValue(KW_W("PolicyType"), &v.ulPolicyType, d.ulPolicyType) &&
            m_AddValue(KW_W("MaximumLatency"), &v.ulMaximumLatency, d.ulMaximumLatency) &&
            m_AddValue(KW_W("MaximumLatencySliderPos"), &v.ulMaximumLatencySliderPos, d.ulMaximumLatencySliderPos) &&
            m_AddValue(KW_W("MaximumLatencyFineTuning"), &v.ulMaximumLatencyFineTuning, d.ulMaximumLatencyFineTuning) &&
            m_AddValue(KW_W("LowCpuUsageFineTuning"), &v.ulLowCpuUsageFineTuning, d.ulLowCpuUsageFineTuning) &&
            m_AddValue(KW_W("PortType"), &v.ulPortType, d.ulPortType) &&
            m_AddValue(KW_W("SoftTxLimit"), &v.ulSoftTxLimit, d.ulSoftTxLimit) &&
            NT_SUCCESS(m_InterfaceType.m_Copy(kDefaultInterfaceType));
}

bool CKwUBusUserModeInterface::m_SetDefaults()
{
    m_Values = g_KwBusParameterDefaults;
    return NT_SUCCESS(m_InterfaceType.m_Copy(kDefaultInterfaceType));
}

void CKwUBusUserModeInterface::m_Trace() const
{
    JnTrace(KW_UBUS_TRACE, "==================KwUBus UI Parameter======================");
    JnTrace(KW_UBUS_TRACE, "->InterfaceType: %s", m_InterfaceType.m_Ansi() ? m_InterfaceType.m_Ansi() : "");
    JnTrace(KW_UBUS_TRACE, "->RxFifoSize: %d", m_Values.ulRxFifoSize);
    JnTrace(KW_UBUS_TRACE, "->TxFifoSize: %d", m_Values.ulTxFifoSize);
    JnTrace(KW_UBUS_TRACE, "->PolicyType: %d", m_Values.ulPolicyType);
    JnTrace(KW_UBUS_TRACE, "->Max. Latency: %d", m_Values.ulMaximumLatency);
    JnTrace(KW_UBUS_TRACE, "->Max. Latency Slider Pos: %d", m_Values.ulMaximumLatencySliderPos);
    JnTrace(KW_UBUS_TRACE, "->Max. Latency Fine Tuning: %d", m_Values.ulMaximumLatencyFineTuning);
    JnTrace(KW_UBUS_TRACE, "->Max. Low CPU Usage Fine Tuning: %d", m_Values.ulLowCpuUsageFineTuning);
    JnTrace(KW_UBUS_TRACE, "==========================================================");
}

// ---- what the device keeps ----

CKwUsbSamParameters::CKwUsbSamParameters()
{
    RtlZeroMemory(m_Sets, sizeof m_Sets);
    for (ULONG i = 0; i < kMaximumChannels; i++) m_bKept[i] = false;
}

bool CKwUsbSamParameters::m_Keep(ULONG channel, const KW_BUS_PARAMETERS& values)
{
    if (channel == 0 || channel > kMaximumChannels) return false;
    m_Lock.m_Acquire();
    m_Sets[channel - 1] = values;
    m_bKept[channel - 1] = true;
    m_Lock.m_Release();
    return true;
}

bool CKwUsbSamParameters::m_Get(ULONG channel, KW_BUS_PARAMETERS* values)
{
    if (channel == 0 || channel > kMaximumChannels) return false;
    m_Lock.m_Acquire();
    bool kept = m_bKept[channel - 1];
    if (kept) *values = m_Sets[channel - 1];
    m_Lock.m_Release();
    return kept;
}

// ---- the framework's callbacks ----

bool CKwUsbSamDriver::sm_DeviceAdded(PVOID userModeInterface)
{
    bool valid = false;
    CKwUBusUserModeInterface* set = new CKwUBusUserModeInterface(valid);
    if (!set) return false;
    if (!valid) {
        delete set;
        return false;
    }
    static_cast<JnUserModeInterface*>(userModeInterface)->m_SetInformationSet(set, KWUBUS_USER_MODE_INTERFACE_GUID);
    return true;
}

bool CKwUsbSamDriver::sm_UserModeInterface(CJnSpecificDriver* context, PVOID informationSet, ULONG index, ULONG mode,
                                           PUCHAR)
{
    CKwUBusUserModeInterface* set = static_cast<CKwUBusUserModeInterface*>(informationSet);
    if (mode == JnUserModeInterface::kDefaults) return set->m_SetDefaults();
    set->m_Trace();
    // Index n is channel n. A set for a channel number no create request accepts has
    // nothing to reach; it is kept in the registry all the same.
    CKwUsbSamDriver* self = sm_Of(context);
    if (!self->m_Parameters.m_Keep(index, set->m_Values)) {
        JnTrace(KW_UBUS_TRACE, "KwUBus m_UserModeInterface - no channel %d", index);
        return true;
    }
    // The channel's running engines take the new set at once.
    struct Apply {
        ULONG port;
        KW_BUS_CHANNEL_PARAMETERS parameters;
    } apply = {index, KwUBusChannelParametersOf(set->m_Values)};
    self->m_ForEachChannel(
        [](CFTDI1Port* engine, PVOID context) {
            Apply* a = static_cast<Apply*>(context);
            if (engine->m_GetPortNumber() == a->port) KwUBusApplyChannelParameters(engine, a->parameters);
            return true;
        },
        &apply);
    return true;
}

bool CKwUsbSamDriver::m_GetChannelParameters(ULONG channel, KW_BUS_PARAMETERS* values)
{
    return m_Parameters.m_Get(channel, values);
}
