/*
 * Builds and stops a device's I/O queues, passes data arriving for pending reads to the read queue
 * and reports its size to the write queue, and places the device extension in the device object's
 * storage. It also keeps PnP device-state flags pending until they are merged into a reported set,
 * and creates and deletes a device object with an optional symbolic link.
 */
#include <new>

#include "jndevice.h"
#include "jndebugmanager.h"

CJnDevice::~CJnDevice() { m_StopQueues(); }

bool CJnDevice::m_InitializeQueues(PDEVICE_OBJECT deviceObject)
{
    // The deferred queue comes first because the read queue is bound to it; if the write queue
    // then fails, the deferred queue is stopped again.
    if (!m_DeferredQueue.m_Init(nullptr)) return false;
    m_ReadQueue.m_Initialize(&m_DeferredQueue);
    if (m_WriteQueue.m_Initialize(deviceObject)) return true;
    m_DeferredQueue.m_Stop();
    return false;
}

void CJnDevice::m_StopQueues()
{
    // Write queue first, then the deferred queue; the read queue itself is not stopped here.
    m_WriteQueue.m_Stop();
    m_DeferredQueue.m_Stop();
}

void CJnDevice::m_DataForPendingReadArrived(CJnDataBuffer* buffer)
{
    bool tracing = CJnIrpQueue::sm_Tracing(CJnReadQueue::kTraceChannel);
    LARGE_INTEGER start = {};
    if (tracing) start = KeQueryPerformanceCounter(nullptr);
    // The read queue may use up and delete the buffer at once.
    ULONG length = buffer ? buffer->m_GetLength() : 0;
    m_ReadQueue.m_DataForPendingIrpArrived(buffer);
    // Only a non-empty buffer is counted by the write queue, and only after the read queue has had
    // the data.
    if (length) m_WriteQueue.m_XoffCounterReceived(length);
    if (tracing)
        JnTrace(CJnReadQueue::kTraceChannel, "CJnDevice::m_DataForPendingReadArrived TD=%dys",
                CJnIrpQueue::sm_MicrosecondsSince(start));
}

JnDeviceExtension* JnDeviceExtension::sm_Initialize(PDEVICE_OBJECT deviceObject, CJnDevice* device)
{
    // Placement new into the extension memory IoCreateDevice reserved with
    // sizeof(JnDeviceExtension) in m_Create.
    auto* extension = new (deviceObject->DeviceExtension) JnDeviceExtension();
    extension->pDevice = device;
    extension->RoutingLock.m_Initialize(TRUE);
    return extension;
}

void JnPnpDeviceState::m_Set(ULONG flag, bool value)
{
    static const ULONG kOrder[6] = {PNP_DEVICE_DISABLED, PNP_DEVICE_DONT_DISPLAY_IN_UI, PNP_DEVICE_FAILED,
                                    PNP_DEVICE_NOT_DISABLEABLE, PNP_DEVICE_REMOVED,
                                    PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED};
    for (int i = 0; i < 6; i++)
        if (kOrder[i] == flag) {
            Pairs[i].ucValue = value ? 1 : 0;
            Pairs[i].ucPending = 1;
        }
}

bool JnPnpDeviceState::m_Apply(ULONG_PTR* flags)
{
    static const ULONG kOrder[6] = {PNP_DEVICE_DISABLED, PNP_DEVICE_DONT_DISPLAY_IN_UI, PNP_DEVICE_FAILED,
                                    PNP_DEVICE_NOT_DISABLEABLE, PNP_DEVICE_REMOVED,
                                    PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED};
    bool any = false;
    // Each pending entry is applied once and cleared, so a second call returns false and changes
    // nothing until m_Set runs again.
    for (int i = 0; i < 6; i++) {
        if (!Pairs[i].ucPending) continue;
        any = true;
        // A false value clears its own flag only: the other flags the stack reports stay.
        if (Pairs[i].ucValue)
            *flags |= kOrder[i];
        else
            *flags &= ~(ULONG_PTR)kOrder[i];
        Pairs[i].ucPending = 0;
    }
    return any;
}

bool JnNamedDevice::m_Create(PDRIVER_OBJECT driverObject, CJnDevice* owner, const CJnString& name,
                             const CJnString& link, ULONG type, bool exclusive, PDEVICE_OBJECT* deviceObject)
{
    bLinkCreated = false;
    CJnString fullName;
    if (!name.m_IsEmpty()) {
        if (!NT_SUCCESS(fullName.m_Copy(KW_W("\\Device\\"))) || !NT_SUCCESS(fullName.m_Append(name.m_Get()))) return false;
    }
    PDEVICE_OBJECT created = nullptr;
    // An empty name creates an unnamed device, which also gets no link.
    NTSTATUS status = IoCreateDevice(driverObject, sizeof(JnDeviceExtension), fullName.m_IsEmpty() ? nullptr : fullName.m_Get(),
                                     (DEVICE_TYPE)type, 0, exclusive, &created);
    if (!NT_SUCCESS(status)) return false;
    *deviceObject = created;
    JnDeviceExtension::sm_Initialize(created, owner);
    if (!fullName.m_IsEmpty() && !link.m_IsEmpty()) {
        PCWSTR prefix = IoIsWdmVersionAvailable(1, 0x10) ? KW_W("\\??\\") : KW_W("\\DosDevices\\");
        if (!NT_SUCCESS(LinkPath.m_Copy(prefix)) || !NT_SUCCESS(LinkPath.m_Append(link.m_Get())) ||
            !NT_SUCCESS(IoCreateSymbolicLink(LinkPath.m_Get(), fullName.m_Get()))) {
            m_Delete(deviceObject);
            return false;
        }
        bLinkCreated = true;
    }
    return true;
}

void JnNamedDevice::m_Delete(PDEVICE_OBJECT* deviceObject)
{
    if (bLinkCreated) {
        IoDeleteSymbolicLink(LinkPath.m_Get());
        bLinkCreated = false;
    }
    if (*deviceObject) {
        // pDevice is cleared before deletion so routing finds no device; a second call does
        // nothing since both fields are reset.
        JnDeviceExtension::sm_From(*deviceObject)->pDevice = nullptr;
        IoDeleteDevice(*deviceObject);
        *deviceObject = nullptr;
    }
}
