// CJnFunctionalDevice: construction, naming, the open lock and the data-path requests.
// Plug and Play and power are in jnfunctionaldevicepnp.cpp.
#include "jnfunctionaldevice.h"
#include "jnphysicaldevice.h"
#include "jndebugmanager.h"
#include "jnirp.h"
#include "jnregistry.h"
#include "kwplat/serial.h"

namespace {

// {B7D1E087-F16B-40C1-B55E-A9B412D71BE3}: the rendezvous of the lowest framework layer.
const WCHAR kRendezvousName[] = KW_W("\\Callback\\{B7D1E087-F16B-40C1-B55E-A9B412D71BE3}");

// Wraps RtlInitUnicodeString, which points u at text without copying it, so text must stay alive
// as long as u is used.
void InitUnicode(UNICODE_STRING& u, PCWSTR text)
{
    RtlInitUnicodeString(&u, text);
}

}  // namespace

// The result is reported through success. On failure only m_Unregister and the WMI object are
// undone here; the destructor releases everything else, so each field starts at a value the
// destructor can test or free safely.
CJnFunctionalDevice::CJnFunctionalDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                                         const CJnString& registryPath, bool& success)
    : m_pContext(nullptr),
      m_DevicePowerState(PowerDeviceUnspecified),
      m_ulPnpState(kNotStarted),
      m_pDriver(CJnDriver::sm_FromDriverObject(driverObject)),
      m_pDriverObject(driverObject),
      m_ulDeviceIndex(0),
      m_pValues(nullptr),
      m_pWriteWorker(nullptr),
      m_pReadClient(nullptr),
      m_pDeviceObject(nullptr),
      m_pLowerDeviceObject(nullptr),
      m_pWmi(nullptr),
      m_pRendezvousObject(nullptr),
      m_pRendezvousRegistration(nullptr),
      m_OpenLock(1),
      m_pPowerUpWorkItem(nullptr),
      m_pPowerUpIrp(nullptr),
      m_bPairedSource(false),
      m_pPairedSource(nullptr),
      m_bLowestStackLayer(false),
      m_bOnFrameworkChild(false),
      m_bListed(false),
      m_bQueuesStarted(false)
{
    // Every slot the specific driver leaves unset stays null, and the dispatch methods below test
    // each optional slot for null before calling it.
    RtlZeroMemory(&m_CallbackTable, sizeof m_CallbackTable);
    RtlZeroMemory(m_PowerMapping, sizeof m_PowerMapping);
    m_PnpDeviceState.m_Clear();
    m_Named.bLinkCreated = false;
    m_DeviceLock.m_Initialize(TRUE);
    m_pChildren = nullptr;
    m_ulChildren = 0;
    m_ChildListLock.m_Initialize();
    m_CallbackLock.m_Initialize(FALSE);
    m_OpenLock.m_Initialize(TRUE);
    m_UserModeInterface.m_SetOwner(this);
    m_ulDeviceKind = kFunctionalDevice;
    m_pPhysicalDeviceObject = physicalDeviceObject;
    JnTrace(kLifeChannel, "CJnFunctionalDevice::CJnFunctionalDevice IN");
    // m_Construct stops at its first failing step and returns false, leaving every field set so
    // far for the cleanup below and the destructor.
    success = m_Construct(driverObject, registryPath);
    if (success) {
        JnTrace(kLifeChannel, "CJnFunctionalDevice::CJnFunctionalDevice OUT - SUCCESS");
        return;
    }
    JnTrace(kConstructionChannel, "CJnFunctionalDevice::CJnFunctionalDevice ERROR");
    // m_Unregister only undoes what m_bListed and m_pPairedSource say was done, and clears them.
    // That makes it harmless here if m_Register never ran, and it becomes a no-op when the
    // destructor calls it again.
    m_Unregister();
    // Nulling after the delete turns the destructor's own delete of m_pWmi into a delete of null.
    delete m_pWmi;
    m_pWmi = nullptr;
    JnTrace(kLifeChannel, "CJnFunctionalDevice::CJnFunctionalDevice OUT - ERROR");
    // The creator deletes the object; the destructor takes back the rest.
}

// Steps run in dependency order: specific driver context, registry values, names, device object,
// attachment, user-mode interface, WMI, queues, then listing in the driver. Callbacks stay
// disabled until every step has succeeded.
bool CJnFunctionalDevice::m_Construct(PDRIVER_OBJECT driverObject, const CJnString& registryPath)
{
    if (!NT_SUCCESS(m_RegistryPath.m_Copy(registryPath))) return false;

    // The specific driver's object and the first two slots of its table.
    JnSpecificDriverCreation creation = m_pDriver ? m_pDriver->m_GetSpecificDriverCreation() : nullptr;
    CJnSpecificDriver* context = nullptr;
    // The creation function fills the add-device and device-creation slots and hands out the
    // context. A missing creation function, a false return or a null context all fail
    // construction.
    if (!creation || !creation(&m_CallbackTable.m_AddDeviceFunction, &m_CallbackTable.m_DeviceCreation, &context) ||
        !context)
        return false;
    JnTrace(kConstructionChannel, "CJnFunctionalDevice::CJnFunctionalDevice - SpecificDriverCreation SUCCESS");
    m_CallbackLock.m_SetEnabled(FALSE);
    // m_pContext is set only after creation succeeded. m_EnterCallback also needs it to be
    // non-null, and the destructor deletes it only when set.
    m_pContext = context;

    HANDLE hardwareKey = m_OpenDeviceRegistryKey();
    if (!hardwareKey) return false;
    m_pValues = new CJnFunctionalDeviceValues();
    if (!m_pValues || !m_pValues->m_Load(hardwareKey)) {
        ZwClose(hardwareKey);
        return false;
    }
    JnTrace(kConstructionChannel, "CJnFunctionalDevice::CJnFunctionalDevice - FunctionalDeviceRegistryInformationSet SUCCESS");

    // A DisplayInUi value of 0 sets PNP_DEVICE_DONT_DISPLAY_IN_UI; any nonzero value clears it.
    m_SetPnpDeviceState(PNP_DEVICE_DONT_DISPLAY_IN_UI, m_pValues->m_ulDisplayInUi == 0);
    m_bLowestStackLayer = m_pValues->m_ulLowestStackLayer != 0;
    // Only the lowest layer publishes its physical device object through the named callback
    // object; m_GetLowestStackLayerDevice looks it up there.
    if (m_bLowestStackLayer && !m_CreateRendezvous()) {
        ZwClose(hardwareKey);
        return false;
    }
    // The registry names are only bases; m_NameDevice may append an index to them.
    if (!NT_SUCCESS(m_DeviceName.m_Copy(m_pValues->m_DeviceName)) ||
        !NT_SUCCESS(m_SymbolicLinkName.m_Copy(m_pValues->m_SymbolicLinkName))) {
        ZwClose(hardwareKey);
        return false;
    }
    bool named = m_NameDevice(hardwareKey);
    ZwClose(hardwareKey);
    if (!named) return false;

    if (!m_CreateDeviceObjectAndSymbolicLink(driverObject)) return false;
    JnTrace(kConstructionChannel, "CJnFunctionalDevice::CJnFunctionalDevice - m_CreateDeviceObjectAndSymbolicLink SUCCESS");

    // Only the buffered and direct bits of IoType are taken. Clearing DO_DEVICE_INITIALIZING lets
    // the I/O manager send requests, and DO_POWER_PAGABLE must match the device below it.
    m_pDeviceObject->Flags |= m_pValues->m_ulIoType & (DO_BUFFERED_IO | DO_DIRECT_IO);
    m_pDeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    m_pDeviceObject->Flags |= m_pPhysicalDeviceObject->Flags & DO_POWER_PAGABLE;
    // The pointers are cut to 32 bits for the trace text only.
    JnTrace(kConstructionChannel, "CJnFunctionalDevice::CJnFunctionalDevice - PDO = %08x, FDO = %08x",
            (ULONG)(ULONG_PTR)m_pPhysicalDeviceObject, (ULONG)(ULONG_PTR)m_pDeviceObject);
    // The returned device is the one previously on top of the stack, the target for everything
    // passed down; null means the attach failed.
    m_pLowerDeviceObject = IoAttachDeviceToDeviceStack(m_pDeviceObject, m_pPhysicalDeviceObject);
    if (!m_pLowerDeviceObject) return false;

    JnDeviceAdded added = m_pDriver->m_GetDeviceAdded();
    // The driver-wide added hook is optional; when present, a false return fails construction.
    if (added && !added(&m_UserModeInterface)) return false;
    JnTrace(kConstructionChannel, "CJnFunctionalDevice::CJnFunctionalDevice - m_pDeviceAdded SUCCESS");

    // The child this device runs on gives its ContextID when this is not the lowest layer;
    // children are made by the bus side of the framework, which reaches this device
    // through the child's extension.
    m_UserModeInterface.m_SetDeviceCount(m_pValues->m_ulNumberChildDevices);
    ULONG contextId;
    // m_bOnFrameworkChild is set only by indexing policy 2 in m_NameDevice, so a lower index is
    // taken only in that case, and only if the child reports a ContextID.
    if (!m_bLowestStackLayer && m_bOnFrameworkChild &&
        CJnPhysicalDevice::sm_GetContextIDOf(m_pPhysicalDeviceObject, &contextId))
        m_UserModeInterface.m_SetLowerIndex(contextId);
    if (!m_UserModeInterface.m_Init(m_pPhysicalDeviceObject)) return false;
    JnTrace(kConstructionChannel, "CJnFunctionalDevice::CJnFunctionalDevice - m_UserModeInterface.m_Init SUCCESS");

    // The per-device add function is optional; if present, a false return fails construction.
    if (m_CallbackTable.m_AddDeviceFunction && !m_CallbackTable.m_AddDeviceFunction(m_pContext, m_pDriver, this))
        return false;
    JnTrace(kConstructionChannel, "CJnFunctionalDevice::CJnFunctionalDevice - m_AddDeviceFunction SUCCESS");

    bool wmiCreated = false;
    // CWmi reports its own failure through wmiCreated. m_pWmi stays set even then, so the
    // constructor's failure path deletes it.
    m_pWmi = new CWmi(m_pContext, m_pDeviceObject, m_pLowerDeviceObject, m_pPhysicalDeviceObject, m_RegistryPath.m_Get(),
                      m_CallbackTable.m_pWmiGuidTable, m_CallbackTable.m_ulWmiGuidCount, m_CallbackTable.m_Wmi,
                      wmiCreated);
    if (!m_pWmi || !wmiCreated) return false;
    JnTrace(kConstructionChannel, "CJnFunctionalDevice::CJnFunctionalDevice - CWmi construction SUCCESS");

    // The write worker and the write queue's deferred execution, bound to the device object.
    m_pWriteWorker = new CJnDeferredQueue();
    // The worker is bound to the device object before any write can be queued to it.
    if (!m_pWriteWorker || !m_pWriteWorker->m_Init(m_pDeviceObject)) return false;
    if (!m_InitializeQueues(m_pDeviceObject)) return false;
    // Set only once the queues were initialized, so the destructor stops only queues that were
    // started.
    m_bQueuesStarted = true;
    m_WriteQueue.m_SetWriteCallback(sm_WriteQueueCallback, this);
    // A power-up ends at PASSIVE_LEVEL in this work item.
    m_pPowerUpWorkItem = IoAllocateWorkItem(m_pDeviceObject);
    if (!m_pPowerUpWorkItem) return false;

    // Listing in the driver comes last, so other devices can find this one only once it is
    // complete.
    if (!m_Register()) return false;
    m_CallbackLock.m_SetEnabled(TRUE);
    return true;
}

// A specific driver with a device-creation callback does all the naming itself: it gets the
// hardware key and the base names, with null for an empty one. No index is appended then, and
// m_ulDeviceIndex stays 0.
bool CJnFunctionalDevice::m_NameDevice(HANDLE hardwareKey)
{
    if (m_CallbackTable.m_DeviceCreation) {
        if (!m_CallbackTable.m_DeviceCreation(m_pContext, hardwareKey, m_DeviceName.m_IsEmpty() ? nullptr : m_DeviceName.m_Get(),
                                              m_SymbolicLinkName.m_IsEmpty() ? nullptr : m_SymbolicLinkName.m_Get())) {
            JnTrace(kConstructionChannel, "CJnFunctionalDevice::CJnFunctionalDevice - m_DeviceCreation ERROR");
            return false;
        }
        return true;
    }
    ULONG index;
    // Only the low byte selects the policy; for example 0x0101 selects case 1. Any other value
    // fails naming.
    switch (m_pValues->m_ulDeviceIndexingPolicyType & 0xFF) {
    case 1: {
        // One counter per driver: the service's DeviceCount, advanced for every device
        // that has no index of its own yet (its DeviceNameIndex, stored as index + 1).
        if (m_pContext->m_ulDeviceCounter == 0) {
            ULONG count = 0;
            if (NT_SUCCESS(JnRegistryReadDwordAt(m_RegistryPath.m_Get(), KW_W("DeviceCount"), &count)))
                m_pContext->m_ulDeviceCounter = count;
        }
        ULONG stored = 0;
        // The stored value is index + 1, so 0 or a missing value means no index yet. For example,
        // a stored 3 gives index 2.
        if (NT_SUCCESS(JnRegistryReadDword(hardwareKey, KW_W("DeviceNameIndex"), &stored)) && stored) {
            index = stored - 1;
        } else {
            // A new index takes the counter's value. With counter 2, the index is 2, the counter
            // becomes 3, and both DeviceNameIndex and DeviceCount are written as 3. If either
            // write fails, naming fails, but the counter has already advanced.
            index = m_pContext->m_ulDeviceCounter;
            m_pContext->m_ulDeviceCounter = index + 1;
            UNICODE_STRING name;
            InitUnicode(name, KW_W("DeviceNameIndex"));
            ULONG value = index + 1;
            if (!NT_SUCCESS(ZwSetValueKey(hardwareKey, &name, 0, REG_DWORD, &value, sizeof value))) return false;
            if (!NT_SUCCESS(JnRegistryWriteDword(m_RegistryPath.m_Get(), KW_W("DeviceCount"), value))) return false;
        }
        break;
    }
    case 2: {
        // The index of the framework child this device runs on (the bus driver made it:
        // both drivers are built from one framework, so its object is reached through the
        // child's extension).
        if (!CJnPhysicalDevice::sm_GetIndexOf(m_pPhysicalDeviceObject, &index)) {
            JnTrace(kConstructionChannel, "CJnFunctionalDevice::CJnFunctionalDevice - no child index below");
            return false;
        }
        m_bOnFrameworkChild = true;
        break;
    }
    default:
        return false;
    }
    // Index 0 appends nothing, so the first device keeps the bare names; base "Port" with index 2
    // becomes "Port2". An empty symbolic link name stays empty.
    if (index) {
        if (!NT_SUCCESS(m_DeviceName.m_AppendDecimal(index))) return false;
        if (!m_SymbolicLinkName.m_IsEmpty() && !NT_SUCCESS(m_SymbolicLinkName.m_AppendDecimal(index))) return false;
    }
    m_ulDeviceIndex = index;
    return true;
}

bool CJnFunctionalDevice::m_CreateDeviceObjectAndSymbolicLink(PDRIVER_OBJECT driverObject)
{
    // Any nonzero DeviceIsExclusive value asks for an exclusive device object.
    return m_Named.m_Create(driverObject, this, m_DeviceName, m_SymbolicLinkName, m_pValues->m_ulTypeOfDevice,
                            m_pValues->m_ulDeviceIsExclusive != 0, &m_pDeviceObject);
}

bool CJnFunctionalDevice::m_AddSymbolicLinkName(const CJnString& name)
{
    if (name.m_IsEmpty() || m_DeviceName.m_IsEmpty() || !NT_SUCCESS(m_SymbolicLinkName.m_Copy(name))) return false;
    CJnString link, target;
    PCWSTR prefix = IoIsWdmVersionAvailable(1, 0x10) ? KW_W("\\??\\") : KW_W("\\DosDevices\\");
    if (!NT_SUCCESS(link.m_Copy(prefix)) || !NT_SUCCESS(link.m_Append(name)) ||
        !NT_SUCCESS(target.m_Copy(KW_W("\\Device\\"))) || !NT_SUCCESS(target.m_Append(m_DeviceName)))
        return false;
    return IoCreateSymbolicLink(link.m_Get(), target.m_Get()) == STATUS_SUCCESS;
}

void CJnFunctionalDevice::m_DeleteDeviceObjectAndSymbolicLink() { m_Named.m_Delete(&m_pDeviceObject); }

void CJnFunctionalDevice::sm_Rendezvous(PVOID context, PVOID argument1, PVOID)
{
    // ExNotifyCallback passes the address of the caller's PDEVICE_OBJECT as argument1; the
    // registration context is this layer's physical device object, which is written there.
    if (argument1) *static_cast<PDEVICE_OBJECT*>(argument1) = static_cast<PDEVICE_OBJECT>(context);
}

bool CJnFunctionalDevice::m_CreateRendezvous()
{
    UNICODE_STRING name;
    InitUnicode(name, kRendezvousName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // Create is TRUE so the first lowest layer makes the object, and multiple callbacks are
    // allowed so more than one layer can register on it.
    if (!NT_SUCCESS(ExCreateCallback(&m_pRendezvousObject, &attributes, TRUE, TRUE))) {
        // Cleared so the destructor does not dereference an object that was never obtained.
        m_pRendezvousObject = nullptr;
        return false;
    }
    m_pRendezvousRegistration = ExRegisterCallback(m_pRendezvousObject, sm_Rendezvous, m_pPhysicalDeviceObject);
    return m_pRendezvousRegistration != nullptr;
}

bool CJnFunctionalDevice::m_GetLowestStackLayerDevice(PDEVICE_OBJECT* physicalDeviceObject)
{
    *physicalDeviceObject = nullptr;
    UNICODE_STRING name;
    InitUnicode(name, kRendezvousName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT object;
    // Create is FALSE, so this only opens an existing object and fails when no lowest layer has
    // made it.
    if (!NT_SUCCESS(ExCreateCallback(&object, &attributes, FALSE, TRUE))) return false;
    PDEVICE_OBJECT result = nullptr;
    ExNotifyCallback(object, &result, nullptr);
    // ExCreateCallback took a reference on the object; it is dropped here once the notification
    // has run. The device object returned to the caller gets no reference from this code.
    ObDereferenceObject(object);
    *physicalDeviceObject = result;
    return result != nullptr;
}

HANDLE CJnFunctionalDevice::m_OpenDeviceRegistryKey()
{
    HANDLE key = nullptr;
    // Returns null on failure; the caller closes a returned key with ZwClose.
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(m_pPhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, GENERIC_ALL, &key)))
        return nullptr;
    return key;
}

bool JnGetHardwareId(PDEVICE_OBJECT physicalDeviceObject, CJnString* hardwareId)
{
    // A 255-byte buffer is tried first; on STATUS_BUFFER_TOO_SMALL it is reallocated to the
    // reported size and the query repeated once.
    ULONG size = 255, needed = 0;
    PVOID buffer = JnAllocate(size, PagedPool);
    if (!buffer) return false;
    NTSTATUS status = IoGetDeviceProperty(physicalDeviceObject, DevicePropertyHardwareID, size, buffer, &needed);
    if (status == STATUS_BUFFER_TOO_SMALL && needed) {
        JnFree(buffer);
        size = needed;
        buffer = JnAllocate(size, PagedPool);
        if (!buffer) return false;
        status = IoGetDeviceProperty(physicalDeviceObject, DevicePropertyHardwareID, size, buffer, &needed);
    }
    if (NT_SUCCESS(status) && size >= sizeof(WCHAR)) {
        // The last whole character of the allocation is forced to zero so the copy ends inside the
        // buffer. For 255 bytes that is character 126 (255 / 2 - 1). The hardware ID property is a
        // multi-string, so only its first string is copied.
        static_cast<PWCHAR>(buffer)[size / sizeof(WCHAR) - 1] = 0;  // whatever the property held
        status = hardwareId->m_Copy(static_cast<PCWSTR>(buffer));
    }
    JnFree(buffer);
    return NT_SUCCESS(status);
}

// Registration fails only when the hardware ID cannot be read or the driver refuses to list the
// device; a pairing that finds nothing still returns true.
bool CJnFunctionalDevice::m_Register()
{
    CJnString hardwareId;
    if (!JnGetHardwareId(m_pPhysicalDeviceObject, &hardwareId)) {
        JnTrace(kConstructionChannel, "CJnFunctionalDevice::CJnFunctionalDevice - DevicePropertyHardwareID ERROR");
        return false;
    }
    if (!m_pDriver->m_AddFunctionalDevice(m_pDeviceObject)) return false;
    // From here on m_Unregister removes the device from the driver's list.
    m_bListed = true;
    // IDs of 4 characters or fewer are not searched for the markers.
    if (hardwareId.m_Characters() <= 4) return true;
    ULONG position;
    // An ID containing "__OB" marks this device as a paired source, and no pairing lookup follows.
    if (hardwareId.m_Find("__OB", 1, &position)) {
        m_bPairedSource = true;
        return true;
    }
    // An ID containing "__YB" is paired with a source through the identifier of the child below;
    // an empty or missing identifier leaves it unpaired.
    if (!hardwareId.m_Find("__YB", 1, &position)) return true;
    CJnString identifier;
    if (!CJnPhysicalDevice::sm_GetIdentifierOf(m_pPhysicalDeviceObject, &identifier) || identifier.m_IsEmpty()) return true;
    m_pPairedSource = m_pDriver->m_PairWithSource(identifier, m_pDeviceObject);
    return true;
}

void CJnFunctionalDevice::m_Unregister()
{
    if (m_bListed) {
        m_pDriver->m_RemoveFunctionalDevice(m_pDeviceObject);
        m_bListed = false;
    }
    if (m_pPairedSource) {
        m_pDriver->m_Unpair(m_pPairedSource, m_pDeviceObject);
        m_pPairedSource = nullptr;
    }
}

void CJnFunctionalDevice::m_SetPnpDeviceState(ULONG flag, bool value) { m_PnpDeviceState.m_Set(flag, value); }

// Teardown runs in the reverse order of construction and tests every field, so it also works on a
// device whose construction stopped at any step.
CJnFunctionalDevice::~CJnFunctionalDevice()
{
    JnTrace(kLifeChannel, "CJnFunctionalDevice::~CJnFunctionalDevice IN");
    // No callback runs after the context is gone.
    m_CallbackLock.m_DisableAndWait();
    // Children not yet removed (a failed start, a removal that never came) go with it.
    m_DeleteAllChildDevices();
    if (m_pReadClient) {
        delete m_pReadClient;
        m_pReadClient = nullptr;
    }
    // The worker is stopped before deletion so its queued items stop running against this object.
    if (m_pWriteWorker) {
        m_pWriteWorker->m_Stop();
        delete m_pWriteWorker;
        m_pWriteWorker = nullptr;
    }
    if (m_bQueuesStarted) m_StopQueues();
    // Freed only if allocated, since construction can fail before the allocation.
    if (m_pPowerUpWorkItem) IoFreeWorkItem(m_pPowerUpWorkItem);
    m_Unregister();
    delete m_pWmi;
    if (m_pContext) {
        JnSpecificDriverDeletion deletion = m_pDriver ? m_pDriver->m_GetSpecificDriverDeletion() : nullptr;
        if (deletion)
            deletion(m_pContext);
        else
            delete m_pContext;
        m_pContext = nullptr;
    }
    m_EmptyResourceLists();
    // Detaching comes before the device object is deleted, as the I/O manager requires.
    if (m_pLowerDeviceObject) IoDetachDevice(m_pLowerDeviceObject);
    m_DeleteDeviceObjectAndSymbolicLink();
    delete m_pValues;
    // The registration is removed before the object reference is dropped, so sm_Rendezvous can no
    // longer be reached through it.
    if (m_pRendezvousRegistration) ExUnregisterCallback(m_pRendezvousRegistration);
    if (m_pRendezvousObject) ObDereferenceObject(m_pRendezvousObject);
    JnTrace(kLifeChannel, "CJnFunctionalDevice::~CJnFunctionalDevice OUT");
}

// ---- callbacks ----

bool CJnFunctionalDevice::m_EnterCallback() { return m_pContext && m_CallbackLock.m_Acquire(); }

bool CJnFunctionalDevice::m_CallUserModeInterface(CJnInformationSet* set, ULONG index, ULONG mode, PUCHAR writeBack)
{
    // False covers both a missing callback and disabled callbacks; the caller cannot tell them
    // apart.
    if (!m_CallbackTable.m_UserModeInterfaceCallback || !m_EnterCallback()) return false;
    bool ok = m_CallbackTable.m_UserModeInterfaceCallback(m_pContext, set, index, mode, writeBack);
    m_LeaveCallback();
    return ok;
}

bool CJnFunctionalDevice::m_SendUserModeRequestDown(PFILE_OBJECT file, ULONG code, PVOID buffer, PULONG length)
{
    // On a framework child the layer below is the bus device that owns the child, reached
    // through the child's extension: the request is one on the bus device's own interface,
    // whatever else is attached between this device and the child.
    PDEVICE_OBJECT owner = m_bLowestStackLayer || !m_bOnFrameworkChild
                               ? nullptr
                               : CJnPhysicalDevice::sm_ReferenceParentOf(m_pPhysicalDeviceObject);
    if (owner) {
        // One buffer serves as input and output; on entry length holds the input size and receives
        // the returned size.
        bool sent = JnSendIoctlSynchronously(owner, code, buffer, *length, buffer, length, FALSE, file);
        ObDereferenceObject(owner);
        return sent;
    }
    if (!m_pLowerDeviceObject) return false;
    return JnSendIoctlSynchronously(m_pLowerDeviceObject, code, buffer, *length, buffer, length, FALSE, file);
}

NTSTATUS CJnFunctionalDevice::m_CallContext(JnContextCallback callback)
{
    // STATUS_DEVICE_REMOVED means the callback lock was disabled or there is no context; the bool
    // result maps to success or STATUS_UNSUCCESSFUL.
    if (!m_EnterCallback()) return STATUS_DEVICE_REMOVED;
    bool ok = callback(m_pContext);
    m_LeaveCallback();
    return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

bool CJnFunctionalDevice::m_CallRebalance(ULONG operation, bool* called)
{
    *called = false;
    if (!m_CallbackTable.m_RebalanceDeviceCallback || !m_EnterCallback()) return false;
    *called = true;
    bool ok = m_CallbackTable.m_RebalanceDeviceCallback(m_pContext, operation);
    m_LeaveCallback();
    return ok;
}

void CJnFunctionalDevice::m_CallPower(JnPowerCallback callback)
{
    // A missing callback or disabled callbacks skip the call silently.
    if (!callback || !m_EnterCallback()) return;
    callback(m_pContext);
    m_LeaveCallback();
}

NTSTATUS CJnFunctionalDevice::m_CheckFileName(PIRP irp, bool* isInterface)
{
    *isInterface = false;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    // A request with no file object or an empty file name is an open of the device itself:
    // success, not the interface.
    if (!file || !file->FileName.Length) return STATUS_SUCCESS;
    bool accepted = false;
    NTSTATUS status = m_UserModeInterface.m_CheckName(&file->FileName, &accepted, isInterface);
    // Any failure of the name check becomes STATUS_INSUFFICIENT_RESOURCES; a name the interface
    // rejects becomes STATUS_ACCESS_DENIED.
    if (!NT_SUCCESS(status)) return STATUS_INSUFFICIENT_RESOURCES;
    return accepted ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

// ---- create, cleanup, close ----

NTSTATUS CJnFunctionalDevice::m_Dispatch_Create(PIRP irp)
{
    JnTrace(kLifeChannel, "CJnFunctionalDevice::m_Dispatch_Create IN");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Directory opens are refused before the name is checked.
    if ((stack->Parameters.Create.Options & FILE_DIRECTORY_FILE)) return JnCompleteIrp(irp, STATUS_NOT_A_DIRECTORY);
    bool isInterface;
    NTSTATUS status = m_CheckFileName(irp, &isInterface);
    if (!NT_SUCCESS(status)) return JnCompleteIrp(irp, status);
    // Opens of the user-mode interface skip the open lock and every create callback.
    if (isInterface) return JnCompleteIrp(irp, STATUS_SUCCESS);

    // The open lock taken here stays held after a successful open until m_Dispatch_Close releases
    // it. Every failed open below releases it first.
    if (!m_OpenLock.m_Acquire()) return JnCompleteIrp(irp, STATUS_ACCESS_DENIED);
    m_WriteQueue.m_ResetAccounting();
    status = STATUS_SUCCESS;
    bool created = false;
    if (m_CallbackTable.m_CreateCallback) {
        JnTrace(kLifeChannel, "CJnFunctionalDevice::m_Dispatch_Create - before m_CreateCallback");
        status = m_CallContext(m_CallbackTable.m_CreateCallback);
        created = NT_SUCCESS(status);
    }
    // The interface update is triggered only when the specific driver has a user-mode interface
    // callback.
    if (NT_SUCCESS(status) && m_CallbackTable.m_UserModeInterfaceCallback && !m_UserModeInterface.m_TriggerUpdate()) {
        status = STATUS_UNSUCCESSFUL;
        // The specific driver opened its side already: it closes again, so the failed
        // open leaves nothing connected and the next open can succeed.
        if (created && m_CallbackTable.m_CloseCallback) m_CallContext(m_CallbackTable.m_CloseCallback);
    }
    if (!NT_SUCCESS(status)) {
        m_OpenLock.m_Release();
        return JnCompleteIrp(irp, status);
    }
    JnTrace(kLifeChannel, "CJnFunctionalDevice::m_Dispatch_Create OUT");
    return JnCompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS CJnFunctionalDevice::m_Dispatch_Cleanup(PIRP irp)
{
    JnTrace(kLifeChannel, "CJnFunctionalDevice::m_Dispatch_Cleanup IN");
    bool isInterface;
    NTSTATUS status = m_CheckFileName(irp, &isInterface);
    if (!NT_SUCCESS(status)) return JnCompleteIrp(irp, status);
    if (isInterface) return JnCompleteIrp(irp, STATUS_SUCCESS);
    // The cleanup callback is optional; when it fails, its status completes the request.
    if (m_CallbackTable.m_CleanupCallback) {
        JnTrace(kLifeChannel, "CJnFunctionalDevice::m_Dispatch_Cleanup - before m_CleanupCallback");
        status = m_CallContext(m_CallbackTable.m_CleanupCallback);
        if (!NT_SUCCESS(status)) return JnCompleteIrp(irp, status);
    }
    JnTrace(kLifeChannel, "CJnFunctionalDevice::m_Dispatch_Cleanup OUT");
    return JnCompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS CJnFunctionalDevice::m_Dispatch_Close(PIRP irp)
{
    JnTrace(kLifeChannel, "CJnFunctionalDevice::m_Dispatch_Close IN");
    bool isInterface;
    NTSTATUS status = m_CheckFileName(irp, &isInterface);
    if (!NT_SUCCESS(status)) return JnCompleteIrp(irp, status);
    if (isInterface) return JnCompleteIrp(irp, STATUS_SUCCESS);
    if (m_CallbackTable.m_CloseCallback) {
        JnTrace(kLifeChannel, "CJnFunctionalDevice::m_Dispatch_Close - before m_CloseCallback");
        status = m_CallContext(m_CallbackTable.m_CloseCallback);
    }
    // The open lock is released even when the close callback fails, and the callback's status
    // completes the request.
    m_OpenLock.m_Release();
    JnTrace(kLifeChannel, "CJnFunctionalDevice::m_Dispatch_Close OUT");
    return JnCompleteIrp(irp, status);
}

// ---- data path ----

NTSTATUS CJnFunctionalDevice::m_Dispatch_Read(PIRP irp)
{
    bool isInterface;
    NTSTATUS status = m_CheckFileName(irp, &isInterface);
    if (!NT_SUCCESS(status)) return JnCompleteIrp(irp, status);
    // Reads through the interface handle are refused.
    if (isInterface) return JnCompleteIrp(irp, STATUS_ACCESS_DENIED);
    if (!m_EnterCallback()) return JnCompleteIrp(irp, STATUS_DEVICE_REMOVED);
    // A zero-length read completes at once with 0 bytes, without touching the read queue.
    if (!IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length) {
        m_LeaveCallback();
        return JnCompleteIrp(irp, STATUS_SUCCESS, 0);
    }
    // The queue owns the IRP from here, and its status, possibly pending, is returned. The
    // callback lock is held while queuing so teardown waits for it.
    status = m_ReadQueue.m_QueueIrp(irp);
    m_LeaveCallback();
    return status;
}

void CJnFunctionalDevice::sm_DeferredWrite(PVOID device, PVOID buffer)
{
    CJnFunctionalDevice* self = static_cast<CJnFunctionalDevice*>(device);
    CJnDataBuffer* data = static_cast<CJnDataBuffer*>(buffer);
    // If callbacks are disabled by then, the buffer is freed here. This function is queued only
    // from m_Dispatch_Write after the deferred write slot was found set.
    if (!self->m_EnterCallback()) {
        data->m_Delete();
        return;
    }
    // Writes from this device carry tag 0; m_HandChildWrite passes other tags through.
    self->m_CallbackTable.m_DeferredWriteCallback(self->m_pContext, 0, data);
    self->m_LeaveCallback();
}

void CJnFunctionalDevice::m_HandChildWrite(ULONGLONG tag, CJnDataBuffer* buffer)
{
    // With no deferred write callback, or callbacks disabled, the buffer is freed here.
    if (!m_CallbackTable.m_DeferredWriteCallback || !m_EnterCallback()) {
        buffer->m_Delete();
        return;
    }
    m_CallbackTable.m_DeferredWriteCallback(m_pContext, tag, buffer);
    m_LeaveCallback();
}

NTSTATUS CJnFunctionalDevice::m_Dispatch_Write(PIRP irp)
{
    bool isInterface;
    NTSTATUS status = m_CheckFileName(irp, &isInterface);
    if (!NT_SUCCESS(status)) return JnCompleteIrp(irp, status);
    if (isInterface) return JnCompleteIrp(irp, STATUS_ACCESS_DENIED);
    if (!m_EnterCallback()) return JnCompleteIrp(irp, STATUS_DEVICE_REMOVED);
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    // A deferred write callback is preferred over the write queue. A zero-length write completes
    // at once.
    if (!length) {
        status = JnCompleteIrp(irp, STATUS_SUCCESS, 0);
    } else if (m_CallbackTable.m_DeferredWriteCallback) {
        // The data is copied out of SystemBuffer and the IRP completes with the full length before
        // the specific driver sees the data on the worker.
        CJnDataBuffer* buffer = CJnDataBuffer::sm_CreateCopy(irp->AssociatedIrp.SystemBuffer, length);
        if (!buffer) {
            status = JnCompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        } else if (!m_pWriteWorker->m_Queue(sm_DeferredWrite, this, buffer)) {
            buffer->m_Delete();
            status = JnCompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        } else {
            status = JnCompleteIrp(irp, STATUS_SUCCESS, length);
        }
    } else if (m_CallbackTable.m_WriteCallback) {
        status = m_WriteQueue.m_QueueIrp(irp);
    } else {
        // With neither write callback, every nonempty write fails.
        status = JnCompleteIrp(irp, STATUS_UNSUCCESSFUL, 0);
    }
    m_LeaveCallback();
    return status;
}

BOOLEAN CJnFunctionalDevice::sm_WriteQueueCallback(PVOID context, CJnDataBuffer* buffer)
{
    CJnFunctionalDevice* self = static_cast<CJnFunctionalDevice*>(context);
    // The buffer is freed here and FALSE returned when the callback is missing or callbacks are
    // disabled; otherwise the callback's answer goes back to the queue.
    if (!self->m_CallbackTable.m_WriteCallback || !self->m_EnterCallback()) {
        buffer->m_Delete();
        return FALSE;
    }
    BOOLEAN accepted = self->m_CallbackTable.m_WriteCallback(self->m_pContext, buffer);
    self->m_LeaveCallback();
    return accepted;
}

NTSTATUS CJnFunctionalDevice::m_Dispatch_Device_Control(PIRP irp)
{
    bool isInterface;
    NTSTATUS status = m_CheckFileName(irp, &isInterface);
    if (!NT_SUCCESS(status)) return JnCompleteIrp(irp, status);
    // The name check runs before the start check, so even interface requests fail with
    // STATUS_DEVICE_REMOVED while the device is not started.
    if (m_ulPnpState != kStarted) return JnCompleteIrp(irp, STATUS_DEVICE_REMOVED);
    if (isInterface) return m_UserModeInterface.m_Request(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // Only METHOD_BUFFERED codes (low two bits 0) are passed on, and only if one of the two
    // control callbacks exists.
    if ((code & 3) != METHOD_BUFFERED ||
        (!m_CallbackTable.m_SimpleDeviceControlCallback && !m_CallbackTable.m_DeviceControlCallback))
        return JnCompleteIrp(irp, STATUS_NOT_SUPPORTED);
    if (!m_EnterCallback()) return JnCompleteIrp(irp, STATUS_DEVICE_REMOVED);
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG_PTR information = 0;
    // The simple callback wins when both exist, and its status and byte count complete the IRP at
    // once.
    if (m_CallbackTable.m_SimpleDeviceControlCallback) {
        status = m_CallbackTable.m_SimpleDeviceControlCallback(m_pContext, code, buffer, inLength, buffer, outLength,
                                                               &information);
        m_LeaveCallback();
        return JnCompleteIrp(irp, status, information);
    }
    CJnControlQueue* queue = nullptr;
    status = m_CallbackTable.m_DeviceControlCallback(m_pContext, code, buffer, inLength, buffer, outLength, &information,
                                                     &queue);
    m_LeaveCallback();
    // After the callback lock is released, a successful XOFF counter request is held by the write
    // queue. Any other request goes to the queue the callback named, or completes with the
    // callback's result.
    if (code == IOCTL_SERIAL_XOFF_COUNTER && NT_SUCCESS(status)) return m_WriteQueue.m_QueueXoffCounterIrp(irp);
    if (queue) return queue->m_QueueIrp(irp);
    return JnCompleteIrp(irp, status, information);
}

NTSTATUS CJnFunctionalDevice::m_Dispatch_InternalDeviceControl(PIRP irp)
{
    bool isInterface;
    NTSTATUS status = m_CheckFileName(irp, &isInterface);
    if (!NT_SUCCESS(status)) return JnCompleteIrp(irp, status);
    if (isInterface) return JnCompleteIrp(irp, STATUS_ACCESS_DENIED);
    if (!m_EnterCallback()) return JnCompleteIrp(irp, STATUS_DEVICE_REMOVED);
    // An IRP-level callback gets the whole IRP, and its status is returned as is, without
    // completing the IRP here.
    if (m_CallbackTable.m_InternalDeviceControlIrpCallback) {
        status = m_CallbackTable.m_InternalDeviceControlIrpCallback(m_pContext, irp);
        m_LeaveCallback();
        return status;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (!m_CallbackTable.m_InternalDeviceControlCallback || (code & 3) != METHOD_BUFFERED) {
        m_LeaveCallback();
        return JnCompleteIrp(irp, STATUS_NOT_SUPPORTED);
    }
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    // A missing system buffer is refused before the buffered callback is called.
    if (!buffer) {
        m_LeaveCallback();
        return JnCompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
    ULONG_PTR information = 0;
    status = m_CallbackTable.m_InternalDeviceControlCallback(m_pContext, code, buffer,
                                                             stack->Parameters.DeviceIoControl.InputBufferLength, buffer,
                                                             stack->Parameters.DeviceIoControl.OutputBufferLength,
                                                             &information);
    m_LeaveCallback();
    return JnCompleteIrp(irp, status, information);
}

NTSTATUS CJnFunctionalDevice::m_Dispatch_FlushBuffers(PIRP irp)
{
    bool isInterface;
    NTSTATUS status = m_CheckFileName(irp, &isInterface);
    if (!NT_SUCCESS(status)) return JnCompleteIrp(irp, status);
    if (!m_EnterCallback()) return JnCompleteIrp(irp, STATUS_DEVICE_REMOVED);
    // The write queue holds the flush request; interface handles are not refused here.
    status = m_WriteQueue.m_HoldFlushIrp(irp);
    m_LeaveCallback();
    return status;
}

// Shutdown needs no work and always completes with success.
NTSTATUS CJnFunctionalDevice::m_Dispatch_Shutdown(PIRP irp) { return JnCompleteIrp(irp, STATUS_SUCCESS); }

NTSTATUS CJnFunctionalDevice::m_Dispatch_SystemControl(PIRP irp)
{
    // m_pWmi is null only when construction failed before WMI was created.
    return m_pWmi ? m_pWmi->m_Dispatch(irp) : JnCompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
}
