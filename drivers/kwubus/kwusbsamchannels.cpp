// CKwUsbSamDriver: the channel engines of the bus device. A port driver on a child asks
// for its channel's ISerial record with IOCTL_CREATE_KWISERIAL, sent down its own stack
// and passed by the child to this device, and gives it back with IOCTL_RELEASE_KWISERIAL.
// Each create makes a channel engine (CFTDI1Port) that owns the record; the engines are
// kept in the channel list, saved and restored around the device's power changes, and
// deleted by the release for their port number or, when none came, at removal.
#include "jndebugmanager.h"
#include "kwubustrace.h"
#include "kwusbsam.h"

namespace {

// The highest port number: PortType has one bit per port.
const ULONG kMaximumPortNumber = 32;

}  // namespace

CKwUsbSamDriver::CKwUsbSamDriver() : m_pDevice(nullptr)
{
    InitializeListHead(&m_Channels);
    KeInitializeMutex(&m_ChannelsMutex, 0);
}

CKwUsbSamDriver::~CKwUsbSamDriver()
{
    // Engines still listed here saw no removal (the device's start failed or the removal
    // never came): they go without further power requests of a device that is going.
    m_pDevice = nullptr;
    m_DeleteAllChannels();
}

PDEVICE_OBJECT CKwUsbSamDriver::m_GetPhysicalDeviceObject()
{
    return m_pDevice ? m_pDevice->m_pPhysicalDeviceObject : nullptr;
}

BOOLEAN CKwUsbSamDriver::m_GotoPowerState(ULONG ulDevicePowerState)
{
    if (!m_pDevice || ulDevicePowerState < PowerDeviceD0 || ulDevicePowerState > PowerDeviceD3) return FALSE;
    return m_pDevice->m_GotoPowerState(static_cast<DEVICE_POWER_STATE>(ulDevicePowerState)) ? TRUE : FALSE;
}

void CKwUsbSamDriver::m_InstallChannelCallbacks(JnFunctionalDeviceCallbacks& table)
{
    table.m_InternalDeviceControlCallback = sm_InternalDeviceControl;
    table.m_PowerDownResetDeviceFunction = sm_PowerDownResetDevice;
    table.m_PowerUpInitDeviceFunction = sm_PowerUpInitDevice;
}

void CKwUsbSamDriver::m_LockChannels()
{
    KeWaitForSingleObject(&m_ChannelsMutex, Executive, KernelMode, FALSE, nullptr);
}

void CKwUsbSamDriver::m_UnlockChannels() { KeReleaseMutex(&m_ChannelsMutex, FALSE); }

void CKwUsbSamDriver::m_ForEachChannel(bool (*visit)(CFTDI1Port* engine, PVOID context), PVOID context)
{
    m_LockChannels();
    for (PLIST_ENTRY e = m_Channels.Flink; e != &m_Channels; e = e->Flink)
        if (!visit(CONTAINING_RECORD(e, Channel, link)->pEngine, context)) break;
    m_UnlockChannels();
}

NTSTATUS CKwUsbSamDriver::sm_InternalDeviceControl(CJnSpecificDriver* context, ULONG code, PVOID input,
                                                   ULONG inputLength, PVOID output, ULONG outputLength,
                                                   PULONG_PTR information)
{
    CKwUsbSamDriver* self = sm_Of(context);
    JnTrace(KW_UBUS_TRACE, "KwUBus m_InternalDeviceControlCallback - IN - IOCTL - 0x%X", code);
    NTSTATUS status;
    switch (code) {
    case IOCTL_CREATE_KWISERIAL:
        JnTrace(KW_UBUS_TRACE, "KwUBus m_InternalDeviceControlCallback - IOCTL_CREATE_KWISERIAL");
        status = self->m_CreateChannel(input, inputLength, output, outputLength, information);
        break;
    case IOCTL_RELEASE_KWISERIAL:
        JnTrace(KW_UBUS_TRACE, "KwUBus m_InternalDeviceControlCallback - IOCTL_RELEASE_KWISERIAL");
        status = self->m_ReleaseChannel(input, inputLength);
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    JnTrace(KW_UBUS_TRACE, "KwUBus m_InternalDeviceControlCallback - OUT - IOCTL - 0x%X (NTSTATUS:0x%X)", code, status);
    return status;
}

NTSTATUS CKwUsbSamDriver::m_CreateChannel(PVOID input, ULONG inputLength, PVOID output, ULONG outputLength,
                                          PULONG_PTR information)
{
    // Both sides size the reply by the structure: one pointer, whatever its width.
    if (!input || inputLength != sizeof(CreateKwISerialRequestStruct) || !output ||
        outputLength != sizeof(CreateKwISerialResponseStruct))
        return STATUS_INVALID_PARAMETER;
    // Input and output may share one buffer: the request is read before the reply is
    // written.
    CreateKwISerialRequestStruct request = *static_cast<PCreateKwISerialRequestStruct>(input);
    // Ports are numbered from 1, one PortType bit each: another number names no channel
    // of this device.
    if (request.ulPortNumber == 0 || request.ulPortNumber > kMaximumPortNumber) {
        JnTrace(KW_UBUS_TRACE, "KwUBus m_InternalDeviceControlCallback - port number %u refused", request.ulPortNumber);
        return STATUS_INVALID_PARAMETER;
    }
    // Any interface version is answered with the one this driver builds.
    Channel* entry = new Channel();
    if (!entry) return STATUS_UNSUCCESSFUL;
    // The engine starts on the last bus parameter set applied for its channel, if any.
    KW_BUS_PARAMETERS values;
    bool haveParameters = m_GetChannelParameters(request.ulPortNumber, &values);
    KW_BUS_CHANNEL_PARAMETERS parameters = {};
    if (haveParameters) parameters = KwUBusChannelParametersOf(values);
    // The engine's initialisation asks for D0, which the power callbacks finish under the
    // list's mutex: it is made before the list is taken.
    CFTDI1Port* engine = nullptr;
    ISerial* record = nullptr;
    NTSTATUS status =
        KwUBusCreateChannel(this, request.ulPortNumber, haveParameters ? &parameters : nullptr, &engine, &record);
    if (!NT_SUCCESS(status)) {
        delete entry;
        return status;
    }
    entry->pEngine = engine;
    static_cast<PCreateKwISerialResponseStruct>(output)->pISerial = record;
    m_LockChannels();
    InsertTailList(&m_Channels, &entry->link);
    m_UnlockChannels();
    *information = sizeof(CreateKwISerialResponseStruct);
    return STATUS_SUCCESS;
}

NTSTATUS CKwUsbSamDriver::m_ReleaseChannel(PVOID input, ULONG inputLength)
{
    if (!input || inputLength != sizeof(ReleaseKwISerialRequestStruct)) return STATUS_INVALID_PARAMETER;
    // Every engine of the port goes; a port number without one is no failure.
    m_DeleteChannels(false, static_cast<PReleaseKwISerialRequestStruct>(input)->ulPortNumber);
    return STATUS_SUCCESS;
}

void CKwUsbSamDriver::m_DeleteAllChannels() { m_DeleteChannels(true, 0); }

void CKwUsbSamDriver::m_DeleteChannels(bool all, ULONG portNumber)
{
    // The engines leave the list under the mutex; closing one asks for D3, so they are
    // closed and deleted after it is released.
    LIST_ENTRY leaving;
    InitializeListHead(&leaving);
    m_LockChannels();
    for (PLIST_ENTRY e = m_Channels.Flink; e != &m_Channels;) {
        PLIST_ENTRY next = e->Flink;
        if (all || CONTAINING_RECORD(e, Channel, link)->pEngine->m_GetPortNumber() == portNumber) {
            RemoveEntryList(e);
            InsertTailList(&leaving, e);
        }
        e = next;
    }
    m_UnlockChannels();
    while (!IsListEmpty(&leaving)) {
        Channel* entry = CONTAINING_RECORD(RemoveHeadList(&leaving), Channel, link);
        entry->pEngine->m_DeInit();
        delete entry->pEngine;
        delete entry;
    }
}

void CKwUsbSamDriver::sm_PowerDownResetDevice(CJnSpecificDriver* context)
{
    // Each engine in list order; a failure of one does not keep the device up.
    sm_Of(context)->m_ForEachChannel(
        [](CFTDI1Port* engine, PVOID) {
            engine->m_SaveDeviceState();
            return true;
        },
        nullptr);
}

void CKwUsbSamDriver::sm_PowerUpInitDevice(CJnSpecificDriver* context)
{
    sm_Of(context)->m_ForEachChannel(
        [](CFTDI1Port* engine, PVOID) {
            engine->m_RestoreDeviceState();
            return true;
        },
        nullptr);
}
