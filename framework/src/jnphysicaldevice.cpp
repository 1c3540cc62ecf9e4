// CJnPhysicalDevice, the child devices of a framework functional device, and the parent's
// side of them: the child list and the bus relations.
#include "jnphysicaldevice.h"

#include "jndebugmanager.h"
#include "jnfunctionaldevice.h"
#include "jnirp.h"
#include "jnregistry.h"

namespace {

// The parent's Plug and Play trace channel, used by the parent-side methods at the end of this
// file.
const ULONG kPnpChannelOfParent = CJnFunctionalDevice::kPnpChannel;

// Gives the trace name of a power minor code; every other code gets the same placeholder text.
const char* PowerMinorText(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_WAIT_WAKE: return "IRP_MN_WAIT_WAKE";
    case IRP_MN_POWER_SEQUENCE: return "IRP_MN_POWER_SEQUENCE";
    case IRP_MN_SET_POWER: return "IRP_MN_SET_POWER";
    case IRP_MN_QUERY_POWER: return "IRP_MN_QUERY_POWER";
    default: return "IRP_MN_?????";
    }
}

// Completes without touching the status or information the request carries.
NTSTATUS Leave(PIRP irp)
{
    // The status is read before completion because the request must not be touched once
    // IoCompleteRequest has returned.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

// ---- the read-server registration ----

CJnReadServer::CJnReadServer(PKEVENT event, volatile ULONG* length)
    : m_pEvent(event), m_pLength(length), m_pFirst(nullptr), m_pLast(nullptr)
{
    m_Lock.m_Initialize();
}

// Deletes each item still queued, together with its buffer; runs when the registration is replaced
// or the device goes.
CJnReadServer::~CJnReadServer()
{
    while (Item* item = m_pFirst) {
        m_pFirst = item->pNext;
        item->pBuffer->m_Delete();
        delete item;
    }
}

// Publishes through the client's length cell how many bytes the next read must ask for: the head
// item's data plus its 4-byte tag. A 10-byte buffer announces 14, and an empty queue announces 0.
// The caller holds m_Lock.
void CJnReadServer::m_AnnounceLocked()
{
    *m_pLength = m_pFirst ? m_pFirst->pBuffer->m_GetLength() + 4 : 0;
}

// Takes ownership of the buffer in every case: if no item can be allocated, the buffer is deleted
// and the post fails. Items go to the tail, so the announced length changes only when the queue
// was empty. The event is set after the lock is released.
bool CJnReadServer::m_Post(ULONG tag, CJnDataBuffer* buffer)
{
    Item* item = new Item;
    if (!item) {
        buffer->m_Delete();
        return false;
    }
    item->pNext = nullptr;
    item->ulTag = tag;
    item->pBuffer = buffer;
    m_Lock.m_Acquire();
    if (m_pLast)
        m_pLast->pNext = item;
    else
        m_pFirst = item;
    m_pLast = item;
    m_AnnounceLocked();
    m_Lock.m_Release();
    KeSetEvent(m_pEvent, IO_NO_INCREMENT, FALSE);
    return true;
}

bool CJnReadServer::m_Read(PVOID output, ULONG length, ULONG* written)
{
    m_Lock.m_Acquire();
    Item* item = m_pFirst;
    // The read must ask for exactly the announced size; with any other length, or an empty queue,
    // nothing is taken and the head item stays queued.
    if (!item || length != item->pBuffer->m_GetLength() + 4) {
        m_Lock.m_Release();
        return false;
    }
    m_pFirst = item->pNext;
    if (!m_pFirst) {
        m_pLast = nullptr;
        // The event is cleared under the lock only when the last item leaves, so any post that
        // follows sets it again.
        KeClearEvent(m_pEvent);
    }
    // The output is the 4-byte tag followed by the buffer's data; an empty buffer yields just the
    // tag.
    RtlCopyMemory(output, &item->ulTag, 4);
    if (item->pBuffer->m_GetLength())
        RtlCopyMemory(static_cast<PUCHAR>(output) + 4, item->pBuffer->m_GetData(), item->pBuffer->m_GetLength());
    m_AnnounceLocked();
    bool more = m_pFirst != nullptr;
    m_Lock.m_Release();
    // The client resets its event for each signal before it reads: the next item, already
    // queued, is signalled anew, or it would wait for a post that may never come.
    if (more) KeSetEvent(m_pEvent, IO_NO_INCREMENT, FALSE);
    *written = length;
    // The item is already unlinked, so it and its buffer are deleted outside the lock.
    item->pBuffer->m_Delete();
    delete item;
    return true;
}

// ---- the registration table ----

void JnRegistrationTable::m_Initialize()
{
    RtlZeroMemory(Slots, sizeof Slots);
    Lock.m_Initialize();
    RemoveLock.m_Initialize(TRUE);
}

// Zeroes every slot under the table's lock; the locks themselves stay initialized.
void JnRegistrationTable::m_Clear()
{
    Lock.m_Acquire();
    RtlZeroMemory(Slots, sizeof Slots);
    Lock.m_Release();
}

// ---- the child ----

CJnPhysicalDevice::CJnPhysicalDevice(PDRIVER_OBJECT driverObject, CJnFunctionalDevice* parent, HANDLE childKey,
                                     ULONG index, bool& success)
    : m_pSet(nullptr),
      m_pDirectCallEntry(nullptr),
      m_ulIndex(index),
      m_pParent(parent),
      m_bReportedMissing(0),
      m_pReadServer(nullptr),
      m_pDeviceObject(nullptr),
      m_ulPnpState(CJnFunctionalDevice::kNotStarted),
      m_DevicePowerState(PowerDeviceUnspecified)
{
    // success stays false until every step below has worked; on failure the caller deletes the
    // object, so the destructor runs on a partly built child.
    success = false;
    JnTrace(kLifeChannel, "CJnPhysicalDevice::CJnPhysicalDevice IN");
    m_RegistrationTable.m_Initialize();
    m_ReadServerLock.m_Initialize();
    m_DeviceLock.m_Initialize(TRUE);
    m_PnpDeviceState.m_Clear();
    m_Named.bLinkCreated = false;
    // System states outside Working to Shutdown keep PowerDeviceUnspecified; the loop near the end
    // of the constructor fills the rest from the registry.
    for (int s = 0; s < PowerSystemMaximum; s++) m_PowerMapping[s] = PowerDeviceUnspecified;

    // The set reads the child's settings from childKey during construction; the caller closes the
    // key afterwards.
    m_pSet = new CJnPhysicalDeviceRegistryInformationSet(childKey);
    if (!m_pSet || !m_pSet->m_IsValid()) {
        JnTrace(kLifeChannel, "CJnPhysicalDevice::CJnPhysicalDevice OUT ERROR");
        return;
    }
    JnTrace(kConstructionChannel, "CJnPhysicalDevice::CJnPhysicalDevice CJnPhysicalDeviceRegistryInformationSet SUCCESS");
    // Names come from the set. A non-zero index is appended in decimal to each name that is not
    // empty, so index 2 adds "2" to both names, and index 0 adds nothing. The first failing step
    // ends construction with success false; the last step creates the device object and the link
    // through m_Named.
    if (!NT_SUCCESS(m_DeviceName.m_Copy(m_pSet->m_DeviceName)) ||
        !NT_SUCCESS(m_SymbolicLinkName.m_Copy(m_pSet->m_SymbolicLinkName)) ||
        (index && !m_DeviceName.m_IsEmpty() && !NT_SUCCESS(m_DeviceName.m_AppendDecimal(index))) ||
        (index && !m_SymbolicLinkName.m_IsEmpty() && !NT_SUCCESS(m_SymbolicLinkName.m_AppendDecimal(index))) ||
        !m_Named.m_Create(driverObject, this, m_DeviceName, m_SymbolicLinkName, m_pSet->m_ulTypeOfDevice,
                          m_pSet->m_ulDeviceIsExclusive != 0, &m_pDeviceObject)) {
        JnTrace(kLifeChannel, "CJnPhysicalDevice::CJnPhysicalDevice OUT ERROR");
        return;
    }
    JnTrace(kConstructionChannel, "CJnPhysicalDevice::CJnPhysicalDevice m_CreateDeviceObjectAndSymbolicLink SUCCESS");
    // The registry's I/O type flag is added. Initialization is marked done so that requests can
    // reach the device, and DO_POWER_PAGABLE is copied from the parent.
    m_pDeviceObject->Flags |= m_pSet->m_ulIoType;
    m_pDeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    if (parent->m_GetDeviceObject()->Flags & DO_POWER_PAGABLE) m_pDeviceObject->Flags |= DO_POWER_PAGABLE;
    // The child serves as its own physical device object.
    m_pPhysicalDeviceObject = m_pDeviceObject;
    m_ulDeviceKind = kPhysicalDevice;
    // The registry's state array starts at PowerSystemWorking, so its entry 0 holds the device
    // state for the working system state.
    for (int s = PowerSystemWorking; s <= PowerSystemShutdown; s++)
        m_PowerMapping[s] = (DEVICE_POWER_STATE)m_pSet->m_ulDeviceState[s - PowerSystemWorking];
    JnTrace(kLifeChannel, "CJnPhysicalDevice::CJnPhysicalDevice OUT SUCCESS");
    success = true;
}

CJnPhysicalDevice::~CJnPhysicalDevice()
{
    JnTrace(kLifeChannel, "CJnPhysicalDevice::~CJnPhysicalDevice IN");
    // The read server goes first, along with any buffers it still queues, before the device object
    // is deleted.
    m_DeleteReadServer();
    m_Named.m_Delete(&m_pDeviceObject);
    if (m_pSet) {
        delete m_pSet;
        m_pSet = nullptr;
    }
    JnTrace(kLifeChannel, "CJnPhysicalDevice::~CJnPhysicalDevice OUT");
    m_RegistrationTable.m_Clear();
}

// Returns the child only when all of these hold: the device object's extension is large enough to
// be a framework extension, its routing lock could be taken, and its device is a physical one. On
// success the routing lock stays held until sm_Leave, which every caller must then call.
CJnPhysicalDevice* CJnPhysicalDevice::sm_Enter(PDEVICE_OBJECT deviceObject)
{
    if (!deviceObject || !deviceObject->DeviceExtension ||
        deviceObject->Size < sizeof(DEVICE_OBJECT) + sizeof(JnDeviceExtension))
        return nullptr;
    JnDeviceExtension* ext = JnDeviceExtension::sm_From(deviceObject);
    if (!ext->pDevice || !ext->RoutingLock.m_Acquire()) return nullptr;
    // pDevice is read again once the lock is held, since m_DeleteAllChildDevices clears it.
    if (ext->pDevice && ext->pDevice->m_ulDeviceKind == kPhysicalDevice) return static_cast<CJnPhysicalDevice*>(ext->pDevice);
    ext->RoutingLock.m_Release();
    return nullptr;
}

void CJnPhysicalDevice::sm_Leave(CJnPhysicalDevice* child)
{
    JnDeviceExtension::sm_From(child->m_pDeviceObject)->RoutingLock.m_Release();
}

// Like the accessors that follow, it holds the child only while copying one value, and returns
// false for any device object that is not a framework child.
bool CJnPhysicalDevice::sm_GetIndexOf(PDEVICE_OBJECT deviceObject, ULONG* index)
{
    CJnPhysicalDevice* child = sm_Enter(deviceObject);
    if (!child) return false;
    *index = child->m_ulIndex;
    sm_Leave(child);
    return true;
}

bool CJnPhysicalDevice::sm_GetContextIDOf(PDEVICE_OBJECT deviceObject, ULONG* contextId)
{
    CJnPhysicalDevice* child = sm_Enter(deviceObject);
    if (!child) return false;
    *contextId = child->m_GetContextID();
    sm_Leave(child);
    return true;
}

PDEVICE_OBJECT CJnPhysicalDevice::sm_ReferenceParentOf(PDEVICE_OBJECT deviceObject)
{
    CJnPhysicalDevice* child = sm_Enter(deviceObject);
    if (!child) return nullptr;
    // The parent deletes its children (draining their routing locks) before it goes, so
    // it is there while the child is held; the reference keeps its device object after.
    PDEVICE_OBJECT parent = child->m_pParent ? child->m_pParent->m_GetDeviceObject() : nullptr;
    if (parent) ObReferenceObject(parent);
    sm_Leave(child);
    return parent;
}

bool CJnPhysicalDevice::sm_GetIdentifierOf(PDEVICE_OBJECT deviceObject, CJnString* identifier)
{
    CJnPhysicalDevice* child = sm_Enter(deviceObject);
    if (!child) return false;
    // Fails when the copy fails, even though the child was found.
    bool ok = NT_SUCCESS(identifier->m_Copy(child->m_Identifier));
    sm_Leave(child);
    return ok;
}

void CJnPhysicalDevice::sm_ClearRegistrationTableOf(PDEVICE_OBJECT deviceObject)
{
    CJnPhysicalDevice* child = sm_Enter(deviceObject);
    if (!child) return;
    child->m_RegistrationTable.m_Clear();
    sm_Leave(child);
}

// The pointer is taken out under the lock and the server deleted outside it, so a concurrent
// reader of m_pReadServer sees either the old server or null.
void CJnPhysicalDevice::m_DeleteReadServer()
{
    m_ReadServerLock.m_Acquire();
    CJnReadServer* server = m_pReadServer;
    m_pReadServer = nullptr;
    m_ReadServerLock.m_Release();
    delete server;
}

bool CJnPhysicalDevice::m_PostToReadClient(ULONG tag, CJnDataBuffer* buffer)
{
    // The registration is replaced or deleted only at PASSIVE_LEVEL by requests of this
    // device, which the caller's routing reference keeps out while it posts.
    m_ReadServerLock.m_Acquire();
    CJnReadServer* server = m_pReadServer;
    m_ReadServerLock.m_Release();
    // The buffer is the callee's in every case: with no client registered, it is deleted here.
    if (!server) {
        buffer->m_Delete();
        return false;
    }
    return server->m_Post(tag, buffer);
}

// ---- Plug and Play ----

NTSTATUS CJnPhysicalDevice::m_CompleteWithText(PIRP irp, const CJnString& text, bool multi)
{
    // The Plug and Play manager frees the answer with ExFreePool: it is the system's from
    // here on, so it stays out of the driver pool's record (whose free-all at unload would
    // free it a second time).
    ULONG bytes = text.m_Length() + sizeof(WCHAR) * (multi ? 2 : 1);
    PWCHAR buffer = static_cast<PWCHAR>(CJnMemoryPool::sm_AllocateForSystem(bytes, text.m_PoolType()));
    if (!buffer) return JnCompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    // Zeroing supplies the terminators: a 10-byte text gets 12 bytes, or 14 when multi is set,
    // with the trailing bytes zero.
    RtlZeroMemory(buffer, bytes);
    if (text.m_Length()) RtlCopyMemory(buffer, text.m_Buffer(), text.m_Length());
    return JnCompleteIrp(irp, STATUS_SUCCESS, (ULONG_PTR)buffer);
}

// The device ID is always answered from the set. The other ID types are answered only when the
// set's matching handle flag is non-zero; otherwise the request leaves with the status it came
// with.
NTSTATUS CJnPhysicalDevice::m_QueryId(PIRP irp)
{
    const CJnPhysicalDeviceRegistryInformationSet& set = *m_pSet;
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID: return m_CompleteWithText(irp, set.m_BusQueryDeviceID, false);
    case BusQueryHardwareIDs:
        return set.m_ulHandleBusQueryHardwareIDs ? m_CompleteWithText(irp, set.m_BusQueryHardwareIDs, true) : Leave(irp);
    case BusQueryCompatibleIDs:
        return set.m_ulHandleBusQueryCompatibleIDs ? m_CompleteWithText(irp, set.m_BusQueryCompatibleIDs, true) : Leave(irp);
    case BusQueryInstanceID:
        return set.m_ulHandleBusQueryInstanceID ? m_CompleteWithText(irp, set.m_BusQueryInstanceID, true) : Leave(irp);
    default: return Leave(irp);
    }
}

NTSTATUS CJnPhysicalDevice::m_QueryCapabilities(PIRP irp)
{
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    // Only a structure of version 1 and size 64 is filled in; any other fails the request and
    // leaves the structure untouched.
    if (!caps || caps->Version != 1 || caps->Size != 64) return JnCompleteIrp(irp, STATUS_UNSUCCESSFUL);
    const CJnPhysicalDeviceRegistryInformationSet& set = *m_pSet;
    caps->LockSupported = set.m_ulLockSupported != 0;
    caps->EjectSupported = set.m_ulEjectSupported != 0;
    caps->Removable = set.m_ulRemovable != 0;
    caps->DockDevice = set.m_ulDockDevice != 0;
    caps->UniqueID = set.m_ulUniqueID != 0;
    caps->SilentInstall = set.m_ulSilentInstall != 0;
    caps->RawDeviceOK = set.m_ulRawDeviceOK != 0;
    caps->SurpriseRemovalOK = set.m_ulSurpriseRemovalOK != 0;
    caps->WakeFromD0 = set.m_ulWakeFromD0 != 0;
    caps->WakeFromD1 = set.m_ulWakeFromD1 != 0;
    caps->WakeFromD2 = set.m_ulWakeFromD2 != 0;
    caps->WakeFromD3 = set.m_ulWakeFromD3 != 0;
    caps->HardwareDisabled = set.m_ulHardwareDisabled != 0;
    caps->Address = set.m_ulAddress;
    caps->UINumber = set.m_ulUINumber;
    // The device states come from m_PowerMapping, which was filled from the registry when the
    // child was built.
    for (int s = PowerSystemWorking; s <= PowerSystemShutdown; s++) caps->DeviceState[s] = m_PowerMapping[s];
    caps->SystemWake = (SYSTEM_POWER_STATE)set.m_ulSystemWake;
    caps->DeviceWake = (DEVICE_POWER_STATE)set.m_ulDeviceWake;
    caps->D1Latency = set.m_ulD1Latency;
    caps->D2Latency = set.m_ulD2Latency;
    caps->D3Latency = set.m_ulD3Latency;
    return JnCompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS CJnPhysicalDevice::m_Dispatch_Pnp(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    JnTrace(kPnpChannel, "CJnPhysicalDevice::m_Dispatch_Pnp - Minor Function : %s\n",
            CJnDebugManager::sm_PnpMinorName(stack->MinorFunction));
    // Every minor code is completed here and none is passed on; Leave keeps the status the request
    // brought.
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // Starting puts the device in D0 and tells the power manager so.
        m_ulPnpState = CJnFunctionalDevice::kStarted;
        POWER_STATE d0;
        d0.DeviceState = PowerDeviceD0;
        PoSetPowerState(m_pDeviceObject, DevicePowerState, d0);
        m_DevicePowerState = PowerDeviceD0;
        return JnCompleteIrp(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
        m_ulPnpState = CJnFunctionalDevice::kRemovePending;
        return JnCompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
        m_ulPnpState = CJnFunctionalDevice::kRemoved;
        // On removal, the read client's queue is dropped first. Then the device lock is drained so
        // that no power request is inside, and enabled again afterwards: a child the parent still
        // lists keeps its object and can be started anew.
        m_DeleteReadServer();
        JnTrace(kPnpChannel, "CJnPhysicalDevice::m_Dispatch_Pnp - IRP_MN_REMOVE_DEVICE  - waiting for remove lock");
        m_DeviceLock.m_DisableAndWait();
        m_DeviceLock.m_SetEnabled(TRUE);
        JnTrace(kPnpChannel, "CJnPhysicalDevice::m_Dispatch_Pnp - IRP_MN_REMOVE_DEVICE  - after remove lock");
        // Still listed by the parent: the child is still on the bus and keeps its object;
        // otherwise the driver's routing deletes it after this request.
        if (!m_pParent->m_IsChildListed(m_pDeviceObject)) m_bReportedMissing = 1;
        return JnCompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        m_ulPnpState = CJnFunctionalDevice::kStarted;
        return JnCompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_STOP_DEVICE:
        m_ulPnpState = CJnFunctionalDevice::kStopped;
        return JnCompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_STOP_DEVICE:
        m_ulPnpState = CJnFunctionalDevice::kStopPending;
        return JnCompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        // Only TargetDeviceRelation is answered, with the child itself and a reference that the
        // Plug and Play manager releases; other relation types leave with their incoming status.
        if (stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) return Leave(irp);
        auto* relations = static_cast<PDEVICE_RELATIONS>(CJnMemoryPool::sm_AllocateForSystem(sizeof(DEVICE_RELATIONS), PagedPool));
        if (!relations) return JnCompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
        relations->Count = 1;
        relations->Objects[0] = m_pDeviceObject;
        ObReferenceObject(m_pDeviceObject);
        return JnCompleteIrp(irp, STATUS_SUCCESS, (ULONG_PTR)relations);
    }
    case IRP_MN_QUERY_CAPABILITIES:
        return m_QueryCapabilities(irp);
    case IRP_MN_QUERY_DEVICE_TEXT:
        switch (stack->Parameters.QueryDeviceText.DeviceTextType) {
        case DeviceTextDescription: return m_CompleteWithText(irp, m_pSet->m_DeviceTextDescription, false);
        case DeviceTextLocationInformation:
            return m_pSet->m_ulHandleDeviceTextLocationInformation
                       ? m_CompleteWithText(irp, m_pSet->m_DeviceTextLocationInformation, false)
                       : Leave(irp);
        default: return Leave(irp);
        }
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
        return JnCompleteIrp(irp, STATUS_NOT_SUPPORTED);
    case IRP_MN_QUERY_ID:
        return m_QueryId(irp);
    case IRP_MN_QUERY_PNP_DEVICE_STATE: {
        // The flags start from what the request already carries; when m_Apply reports nothing to
        // apply, the request leaves untouched.
        ULONG_PTR flags = irp->IoStatus.Information;
        if (!m_PnpDeviceState.m_Apply(&flags)) return Leave(irp);
        return JnCompleteIrp(irp, STATUS_SUCCESS, flags);
    }
    case IRP_MN_QUERY_BUS_INFORMATION: {
        // Allocated for the system, like the text answers, since the Plug and Play manager frees
        // it.
        auto* info = static_cast<PPNP_BUS_INFORMATION>(CJnMemoryPool::sm_AllocateForSystem(sizeof(PNP_BUS_INFORMATION), PagedPool));
        if (!info) return JnCompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
        info->BusTypeGuid = m_pSet->m_BusTypeGuidValue;
        info->LegacyBusType = (INTERFACE_TYPE)m_pSet->m_ulLegacyBusType;
        info->BusNumber = m_pSet->m_ulBusNumber;
        return JnCompleteIrp(irp, STATUS_SUCCESS, (ULONG_PTR)info);
    }
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        switch (stack->Parameters.UsageNotification.Type) {
        case DeviceUsageTypePaging:
        case DeviceUsageTypeHibernation:
        case DeviceUsageTypeDumpFile:
            // Only being taken out of the paging, hibernation or dump file path succeeds; being
            // put on one fails, as does any other usage type.
            if (!stack->Parameters.UsageNotification.InPath) return JnCompleteIrp(irp, STATUS_SUCCESS);
            return JnCompleteIrp(irp, STATUS_UNSUCCESSFUL);
        default:
            return JnCompleteIrp(irp, STATUS_UNSUCCESSFUL);
        }
    case IRP_MN_SURPRISE_REMOVAL:
        m_ulPnpState = CJnFunctionalDevice::kSurpriseRemoved;
        return JnCompleteIrp(irp, STATUS_SUCCESS);
    default:
        return Leave(irp);
    }
}

// ---- power ----

NTSTATUS CJnPhysicalDevice::m_Dispatch_Power(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    JnTrace(kPowerChannel, "CJnPhysicalDevice::m_Dispatch_Power - Minor Function : %s\n", PowerMinorText(stack->MinorFunction));
    NTSTATUS status;
    // Every branch calls PoStartNextPowerIrp before it completes the request.
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        status = STATUS_NOT_SUPPORTED;
        break;
    case IRP_MN_POWER_SEQUENCE:
        status = STATUS_NOT_IMPLEMENTED;
        break;
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER: {
        POWER_STATE_TYPE type = stack->Parameters.Power.Type;
        // A device query always succeeds without the lock. System requests and device sets take
        // the device lock and fail with STATUS_DELETE_PENDING while a removal waits on it; only a
        // device set records the new state.
        if (type == DevicePowerState && stack->MinorFunction == IRP_MN_QUERY_POWER) {
            status = STATUS_SUCCESS;
        } else if (type == SystemPowerState || type == DevicePowerState) {
            if (!m_DeviceLock.m_Acquire()) {
                status = STATUS_DELETE_PENDING;
                break;
            }
            if (type == DevicePowerState) {
                PoSetPowerState(m_pDeviceObject, DevicePowerState, stack->Parameters.Power.State);
                m_DevicePowerState = stack->Parameters.Power.State.DeviceState;
            }
            m_DeviceLock.m_Release();
            status = STATUS_SUCCESS;
        } else {
            // Any other power state type fails.
            status = STATUS_UNSUCCESSFUL;
        }
        break;
    }
    default:
        // Unknown power minor codes leave with their incoming status.
        PoStartNextPowerIrp(irp);
        return Leave(irp);
    }
    PoStartNextPowerIrp(irp);
    return JnCompleteIrp(irp, status);
}

// ---- I/O ----

NTSTATUS CJnPhysicalDevice::m_Dispatch_Create(PIRP irp) { return JnCompleteIrp(irp, STATUS_SUCCESS); }
NTSTATUS CJnPhysicalDevice::m_Dispatch_Cleanup(PIRP irp) { return JnCompleteIrp(irp, STATUS_SUCCESS); }
NTSTATUS CJnPhysicalDevice::m_Dispatch_Close(PIRP irp) { return JnCompleteIrp(irp, STATUS_SUCCESS); }
NTSTATUS CJnPhysicalDevice::m_Dispatch_FlushBuffers(PIRP irp) { return JnCompleteIrp(irp, STATUS_SUCCESS); }
NTSTATUS CJnPhysicalDevice::m_Dispatch_Shutdown(PIRP irp) { return JnCompleteIrp(irp, STATUS_SUCCESS); }

NTSTATUS CJnPhysicalDevice::m_Dispatch_Read(PIRP irp)
{
    // Reads need buffered I/O: read-server type 2 hands the request to the parent, type 1 serves
    // it from the registered read client, and anything else fails.
    bool buffered = m_pSet->m_ulIoType == DO_BUFFERED_IO;
    if (buffered && m_pSet->m_ulReadServerType == 2) return m_pParent->m_Dispatch_Read(irp);
    if (!buffered || m_pSet->m_ulReadServerType != 1) return JnCompleteIrp(irp, STATUS_UNSUCCESSFUL);
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    m_ReadServerLock.m_Acquire();
    CJnReadServer* server = m_pReadServer;
    m_ReadServerLock.m_Release();
    ULONG written = 0;
    // m_Read fails unless the length matches the announced size, for example 14 for a 10-byte
    // item; a failed read leaves the item queued.
    if (!server || !irp->AssociatedIrp.SystemBuffer || !server->m_Read(irp->AssociatedIrp.SystemBuffer, length, &written))
        return JnCompleteIrp(irp, STATUS_UNSUCCESSFUL);
    return JnCompleteIrp(irp, STATUS_SUCCESS, written);
}

NTSTATUS CJnPhysicalDevice::m_Dispatch_Write(PIRP irp)
{
    if (m_pSet->m_ulIoType != DO_BUFFERED_IO) return JnCompleteIrp(irp, STATUS_UNSUCCESSFUL);
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    const UCHAR* data = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // Write type 1 copies the whole write for the parent with tag 0 when the parent has a deferred
    // write callback; the write completes with its full length whether or not the copy was made.
    switch (m_pSet->m_ulIncomingWriteType) {
    case 1:
        if (m_pParent->m_HasDeferredWriteCallback()) {
            if (CJnDataBuffer* copy = CJnDataBuffer::sm_CreateCopy(data, length)) m_pParent->m_HandChildWrite(0, copy);
        }
        return JnCompleteIrp(irp, STATUS_SUCCESS, length);
    case 2: {
        // The tag is the first 8 bytes: a shorter write has none.
        if (length < 8 || !data) return JnCompleteIrp(irp, STATUS_INVALID_PARAMETER);
        if (m_pParent->m_HasDeferredWriteCallback()) {
            ULONGLONG tag;
            // For a 20-byte write, the tag is bytes 0 to 7 and the copy holds the remaining 12.
            // Without a deferred write callback, the data is dropped but the write still succeeds.
            RtlCopyMemory(&tag, data, 8);
            CJnDataBuffer* copy = CJnDataBuffer::sm_CreateCopy(data + 8, length - 8);
            if (!copy) return JnCompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
            m_pParent->m_HandChildWrite(tag, copy);
        }
        return JnCompleteIrp(irp, STATUS_SUCCESS, length);
    }
    case 3:
        // Type 3 lets the parent handle the request as its own; any other type accepts the write
        // and drops the data.
        return m_pParent->m_Dispatch_Write(irp);
    default:
        return JnCompleteIrp(irp, STATUS_SUCCESS, length);
    }
}

NTSTATUS CJnPhysicalDevice::m_Dispatch_Device_Control(PIRP irp)
{
    // Device controls reach the parent only while the child is started; in any other state they
    // fail with STATUS_DEVICE_REMOVED.
    if (m_ulPnpState != CJnFunctionalDevice::kStarted) return JnCompleteIrp(irp, STATUS_DEVICE_REMOVED);
    return m_pParent->m_Dispatch_Device_Control(irp);
}

NTSTATUS CJnPhysicalDevice::m_Dispatch_InternalDeviceControl(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    // Registering a read client: the input holds the client's event pointer and length-cell
    // pointer, must be exactly that size, and there is no output.
    if (code == kRegisterReadClient) {
        struct Registration {
            PKEVENT event;
            volatile ULONG* length;
        };
        if (in != sizeof(Registration) || out != 0 || !buffer) return JnCompleteIrp(irp, STATUS_INVALID_PARAMETER);
        const Registration* r = static_cast<const Registration*>(buffer);
        CJnReadServer* server = new CJnReadServer(r->event, r->length);
        if (!server) return JnCompleteIrp(irp, STATUS_UNSUCCESSFUL);
        m_ReadServerLock.m_Acquire();
        // A new registration replaces the old one, whose unread items are deleted with it outside
        // the lock.
        CJnReadServer* old = m_pReadServer;
        m_pReadServer = server;
        m_ReadServerLock.m_Release();
        delete old;
        return JnCompleteIrp(irp, STATUS_SUCCESS);
    }
    if (code == kGetDirectCallEntry) {
        // Hands out the direct-call entry pointer through a pointer-sized output buffer, with no
        // input.
        if (in != 0 || out != sizeof(PVOID) || !buffer) return JnCompleteIrp(irp, STATUS_INVALID_PARAMETER);
        *static_cast<PVOID*>(buffer) = m_pDirectCallEntry;
        return JnCompleteIrp(irp, STATUS_SUCCESS, sizeof(PVOID));
    }
    // The layers above reach the parent's driver through the child.
    return m_pParent->m_Dispatch_InternalDeviceControl(irp);
}

NTSTATUS CJnPhysicalDevice::m_Dispatch_SystemControl(PIRP irp)
{
    // The child registers no WMI blocks of its own: WMILIB sorts the request out.
    WMILIB_CONTEXT none = {};
    SYSCTL_IRP_DISPOSITION disposition;
    NTSTATUS status = WmiSystemControl(&none, m_pDeviceObject, irp, &disposition);
    // Unless WMILIB processed the request, it is completed here with its current status.
    if (disposition == IrpProcessed) return status;
    return Leave(irp);
}

// ---- the parent's side ----

bool CJnFunctionalDevice::m_SetChildIdentifier(ULONG contextId, PCWSTR identifier)
{
    // Finds the first child with the context ID under the list lock, and enters it only after that
    // lock is released, so the list lock is never held while a child's routing lock is taken.
    PDEVICE_OBJECT found = nullptr;
    m_ChildListLock.m_Acquire();
    for (ChildEntry* e = m_pChildren; e && !found; e = e->pNext)
        if (e->ulContextID == contextId) found = e->pDeviceObject;
    m_ChildListLock.m_Release();
    CJnPhysicalDevice* child = found ? CJnPhysicalDevice::sm_Enter(found) : nullptr;
    if (!child) return false;
    bool ok = NT_SUCCESS(child->m_SetIdentifier(identifier));
    CJnPhysicalDevice::sm_Leave(child);
    return ok;
}

bool CJnFunctionalDevice::m_PostToChild(ULONG contextId, ULONG tag, CJnDataBuffer* buffer)
{
    PDEVICE_OBJECT found = nullptr;
    m_ChildListLock.m_Acquire();
    for (ChildEntry* e = m_pChildren; e && !found; e = e->pNext)
        if (e->ulContextID == contextId) found = e->pDeviceObject;
    m_ChildListLock.m_Release();
    CJnPhysicalDevice* child = found ? CJnPhysicalDevice::sm_Enter(found) : nullptr;
    // The buffer is the callee's in every case: it is deleted here when no child can be entered,
    // otherwise it is passed on to the child's read client.
    if (!child) {
        buffer->m_Delete();
        return false;
    }
    bool posted = child->m_PostToReadClient(tag, buffer);
    CJnPhysicalDevice::sm_Leave(child);
    return posted;
}

bool CJnFunctionalDevice::m_IsChildListed(PDEVICE_OBJECT deviceObject)
{
    // A child calls this on removal to tell whether it is still on the bus.
    m_ChildListLock.m_Acquire();
    bool listed = false;
    for (ChildEntry* e = m_pChildren; e && !listed; e = e->pNext) listed = e->pDeviceObject == deviceObject;
    m_ChildListLock.m_Release();
    return listed;
}

ULONG CJnFunctionalDevice::m_GetChildCount()
{
    m_ChildListLock.m_Acquire();
    ULONG count = m_ulChildren;
    m_ChildListLock.m_Release();
    return count;
}

bool CJnFunctionalDevice::m_GetFirstChildContextID(ULONG* contextId)
{
    m_ChildListLock.m_Acquire();
    // The list is kept in creation order, so this is the first child created.
    bool found = m_pChildren != nullptr;
    if (found) *contextId = m_pChildren->ulContextID;
    m_ChildListLock.m_Release();
    return found;
}

bool CJnFunctionalDevice::m_CreateAllChildDevices(HANDLE hardwareKey)
{
    // Nothing is done when the list already holds as many children as the registry asks for.
    ULONG wanted = m_pValues->m_ulNumberChildDevices;
    m_ChildListLock.m_Acquire();
    bool done = wanted == m_ulChildren;
    m_ChildListLock.m_Release();
    if (done) return true;
    // The policy's 0x100 bit decides whether the children's names get the parent's device index;
    // with the bit clear they get 0, which appends nothing.
    ULONG index = (m_pValues->m_ulDeviceIndexingPolicyType & 0x100) ? m_ulDeviceIndex : 0;
    bool ok = true;
    // Children come from subkeys Child1 to ChildN of the hardware key: with 3 wanted, they are
    // Child1, Child2 and Child3. A subkey that cannot be opened stops the whole creation.
    for (ULONG i = 1; i <= wanted && ok; i++) {
        CJnString name;
        HANDLE childKey = nullptr;
        if (!NT_SUCCESS(name.m_Copy("Child")) || !NT_SUCCESS(name.m_AppendDecimal(i)) ||
            !NT_SUCCESS(JnRegistryOpenKey(hardwareKey, name.m_Get(), KEY_READ, &childKey))) {
            ok = false;
            break;
        }
        ULONG skip = 0;
        // A child with DoNotCreateAtStartup set to 1 is skipped and not counted.
        if (NT_SUCCESS(JnRegistryReadDword(childKey, KW_W("DoNotCreateAtStartup"), &skip)) && skip == 1) {
            ZwClose(childKey);
            continue;
        }
        bool constructed = false;
        CJnPhysicalDevice* child = new CJnPhysicalDevice(m_pDriverObject, this, childKey, index, constructed);
        // The key is needed only during construction and is closed whatever the outcome.
        ZwClose(childKey);
        // A failed construction, or no memory for the entry, deletes the child and stops the
        // creation.
        ChildEntry* entry = constructed ? new ChildEntry : nullptr;
        if (!entry) {
            delete child;
            ok = false;
            break;
        }
        entry->pNext = nullptr;
        entry->ulState = 0;
        entry->pDeviceObject = child->m_GetDeviceObject();
        entry->ulContextID = child->m_GetContextID();
        entry->ulReserved[0] = entry->ulReserved[1] = 0;
        m_ChildListLock.m_Acquire();
        // Appended at the tail, keeping the list in creation order.
        ChildEntry** tail = &m_pChildren;
        while (*tail) tail = &(*tail)->pNext;
        *tail = entry;
        m_ulChildren++;
        m_ChildListLock.m_Release();
        JnTrace(kPnpChannelOfParent, "m_CreateAllChildDevices - add %08x", (ULONG)(ULONG_PTR)entry->pDeviceObject);
    }
    if (ok) return true;
    // Children are only made at the first start: whatever is listed was made here, and
    // none of them stays when the start fails.
    m_DeleteAllChildDevices();
    return false;
}

void CJnFunctionalDevice::m_DeleteAllChildDevices()
{
    // One entry is unlinked per pass under the list lock. The child is deleted outside that lock
    // once its routing lock is drained, so no sm_Enter holder is inside the child when it goes.
    for (;;) {
        m_ChildListLock.m_Acquire();
        ChildEntry* entry = m_pChildren;
        if (entry) {
            m_pChildren = entry->pNext;
            m_ulChildren--;
        }
        m_ChildListLock.m_Release();
        if (!entry) return;
        JnTrace(kPnpChannelOfParent, "m_DeleteAllChildDevices - %08x", (ULONG)(ULONG_PTR)entry->pDeviceObject);
        JnDeviceExtension* ext = JnDeviceExtension::sm_From(entry->pDeviceObject);
        ext->RoutingLock.m_DisableAndWait();
        // The destructor deletes the device object, and its extension with it once nothing
        // references it: forget the object first, never write into the extension after.
        CJnDevice* child = ext->pDevice;
        ext->pDevice = nullptr;
        delete child;
        delete entry;
    }
}

NTSTATUS CJnFunctionalDevice::m_HandleBusRelations(PIRP irp)
{
    PDEVICE_RELATIONS old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    // The drivers above may already have put devices in the request; a null list counts as 0.
    ULONG initial = old ? old->Count : 0;
    JnTrace(kPnpChannelOfParent, "HandleBusRelations - FDO = %08x, InitialCount = %d", (ULONG)(ULONG_PTR)m_pDeviceObject, initial);
    m_ChildListLock.m_Acquire();
    ULONG count = initial + m_ulChildren;
    // DEVICE_RELATIONS holds one object itself, so 2 incoming entries and 3 children take 5
    // entries: the structure plus 4 more pointers. A count of 0 takes just the structure.
    SIZE_T size = sizeof(DEVICE_RELATIONS) + (count ? count - 1 : 0) * sizeof(PDEVICE_OBJECT);
    // The list is the Plug and Play manager's once handed over: outside the pool's record.
    auto* relations = static_cast<PDEVICE_RELATIONS>(CJnMemoryPool::sm_AllocateForSystem(size, NonPagedPool));
    if (!relations) {
        m_ChildListLock.m_Release();
        // Without memory for the longer list the request goes on with the list it came
        // with: the drivers above keep what they reported (failing it here would lose
        // their list and its references), and this device's children are asked for again
        // at the next query.
        if (old) return m_PassDown(irp);
        return JnCompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    // The incoming entries carry their own references and are copied as they are; each child gets
    // a new reference for the Plug and Play manager.
    for (ULONG i = 0; i < initial; i++) relations->Objects[i] = old->Objects[i];
    ULONG n = initial;
    for (ChildEntry* e = m_pChildren; e; e = e->pNext) {
        ObReferenceObject(e->pDeviceObject);
        relations->Objects[n++] = e->pDeviceObject;
        JnTrace(kPnpChannelOfParent, "HandleBusRelations - PDO in list = %08x", (ULONG)(ULONG_PTR)e->pDeviceObject);
    }
    m_ChildListLock.m_Release();
    relations->Count = n;
    JnTrace(kPnpChannelOfParent, "HandleBusRelations - Count = %d", n);
    // The old list is freed now that its entries are in the new one.
    if (old) ExFreePool(old);
    irp->IoStatus.Information = (ULONG_PTR)relations;
    irp->IoStatus.Status = STATUS_SUCCESS;
    // The request goes down with the new list and a success status.
    return m_PassDown(irp);
}
