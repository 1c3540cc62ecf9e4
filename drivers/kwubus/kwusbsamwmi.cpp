// The bus device as a WMI data provider: the four blocks of kwusbsamwmi.h through the
// framework's provider. Queries answer from the first channel engine and from the
// parameters applied for the device's own channel; the other requests are refused by
// the provider (the blocks are read-only) or, where it asks the driver, accepted and
// left without effect.
#include "jndebugmanager.h"
#include "kwubustrace.h"
#include "kwusbsam.h"
#include "kwusbsamwmi.h"

namespace {
const char kSourcePath[] = "drivers\\kwubus\\kwusbsamwmi";
}  // namespace

void CKwUsbSamDriver::m_InstallWmi(JnFunctionalDeviceCallbacks& table)
{
    table.m_ulWmiGuidCount = KWUBUS_WMI_BLOCKS;
    table.m_pWmiGuidTable = g_KwUBusWmiGuids;
    table.m_Wmi.m_WmiGetRequiredSizeCallback = sm_WmiGetRequiredSize;
    table.m_Wmi.m_WmiQueryDataBlockCallback = sm_WmiQueryDataBlock;
    table.m_Wmi.m_WmiSetDataBlockCallback = sm_WmiSetDataBlock;
    table.m_Wmi.m_WmiSetDataItemCallback = sm_WmiSetDataItem;
    table.m_Wmi.m_WmiGetRequiredSizeForMethodCallback = sm_WmiGetRequiredSizeForMethod;
    table.m_Wmi.m_WmiExecuteMethodCallback = sm_WmiExecuteMethod;
    table.m_Wmi.m_WmiFunctionControlCallback = sm_WmiFunctionControl;
}

bool CKwUsbSamDriver::sm_WmiGetRequiredSize(CJnSpecificDriver*, ULONG, ULONG, PULONG)
{
    // Every block has its fixed size in the table.
    return false;
}

namespace {

// Reads the first listed channel engine's state with `get`, under the channel list's mutex
// (the engine cannot go meanwhile); false when the device has no engine.
template <class T>
bool FirstEngine(CKwUsbSamDriver* self, void (CFTDI1Port::*get)(T*), T* out)
{
    struct Read {
        void (CFTDI1Port::*get)(T*);
        T* out;
        bool found;
    } read = {get, out, false};
    self->m_ForEachChannel(
        [](CFTDI1Port* engine, PVOID context) {
            Read* r = static_cast<Read*>(context);
            (engine->*(r->get))(r->out);
            r->found = true;
            return false;
        },
        &read);
    return read.found;
}

}  // namespace

bool CKwUsbSamDriver::sm_WmiQueryDataBlock(CJnSpecificDriver* context, ULONG guidIndex, ULONG instanceIndex,
                                           PUCHAR buffer)
{
    if (instanceIndex != 0) {
        JnAssertPrint(kSourcePath, __LINE__);
        return false;
    }
    CKwUsbSamDriver* self = sm_Of(context);
    switch (guidIndex) {
    case 0: {
        // The first channel engine's counters; without an engine the block is zeros.
        FTDI_CHANNEL_TIMING timing;
        KwUBusWmiWriteTiming(FirstEngine(self, &CFTDI1Port::m_GetTiming, &timing) ? &timing : nullptr, buffer);
        return true;
    }
    case 1: {
        KW_BUS_PARAMETERS values;
        ULONG channel = 0;
        bool applied = self->m_pDevice->m_GetFirstChildContextID(&channel) && self->m_GetChannelParameters(channel, &values);
        KwUBusWmiWriteParameters(applied ? &values : nullptr, buffer);
        return true;
    }
    case 2: {
        FTDI_CHANNEL_SNAPSHOT snapshot;
        KwUBusWmiWriteSnapshot(FirstEngine(self, &CFTDI1Port::m_GetSnapshot, &snapshot) ? &snapshot : nullptr, buffer);
        return true;
    }
    case 3:
        KwUBusWmiWriteDescription(buffer);
        return true;
    default:
        return false;
    }
}

bool CKwUsbSamDriver::sm_WmiSetDataBlock(CJnSpecificDriver*, ULONG, ULONG, ULONG, PUCHAR)
{
    JnTrace(KW_UBUS_TRACE, "KwUBus m_WmiSetDataBlockCallback - IN and OUT (do nothing in this function)");
    return true;
}

bool CKwUsbSamDriver::sm_WmiSetDataItem(CJnSpecificDriver*, ULONG, ULONG, ULONG, ULONG, PUCHAR)
{
    JnTrace(KW_UBUS_TRACE, "m_WmiSetDataItemCallback - IN and OUT (do nothing in this function)");
    return true;
}

bool CKwUsbSamDriver::sm_WmiGetRequiredSizeForMethod(CJnSpecificDriver*, ULONG, ULONG, ULONG, PULONG, PULONG)
{
    JnTrace(KW_UBUS_TRACE, "m_WmiGetRequiredSizeForMethodCallback - IN and OUT (do nothing in this function)");
    return true;
}

bool CKwUsbSamDriver::sm_WmiExecuteMethod(CJnSpecificDriver*, ULONG, ULONG, ULONG, ULONG, ULONG, PUCHAR)
{
    JnTrace(KW_UBUS_TRACE, "m_WmiExecuteMethodCallback - IN and OUT (do nothing in this function)");
    return true;
}

bool CKwUsbSamDriver::sm_WmiFunctionControl(CJnSpecificDriver*, ULONG, ULONG, bool)
{
    JnTrace(KW_UBUS_TRACE, "m_WmiFunctionControlCallback - IN and OUT (do nothing in this function)");
    return true;
}
