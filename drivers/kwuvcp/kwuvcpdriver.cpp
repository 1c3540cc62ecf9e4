// CKwUVCPDriver: creation, the port's start (name, link, SERIALCOMM, interface, port
// object) and its removal, the power routines and the user-mode interface.
#include "kwuvcpdriver.h"

#include "jndebugmanager.h"
#include "jnphysicaldevice.h"
#include "jnregistry.h"
#include "kwuvcpusermodeinterface.h"

namespace {

// The COM-port device interface class, as Windows' ports class defines it.
// {86E0D1E0-8089-11D0-9CE4-08003E301F73}
const GUID kComPortInterface = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

const ULONG kChannel = CKwUVCPDriver::kTraceChannel;

// "\??\<name>" from WDM 1.10 on, "\DosDevices\<name>" before: the DOS link of a name.
NTSTATUS DosLinkOf(const CJnString& name, CJnString& link)
{
    NTSTATUS status = link.m_Copy(IoIsWdmVersionAvailable(1, 0x10) ? KW_W("\\??\\") : KW_W("\\DosDevices\\"));
    return NT_SUCCESS(status) ? link.m_Append(name) : status;
}

}  // namespace

CKwUVCPDriver::CKwUVCPDriver()
    : m_bOpened(FALSE), m_pFunctionalDevice(nullptr), pVCP(nullptr), m_hParametersKey(nullptr), m_bLinkMade(false)
{
    m_VcpLock.m_Initialize(TRUE);
}

CKwUVCPDriver::~CKwUVCPDriver()
{
    // A device that never got its removal (its add failed after the start) still owns these.
    delete pVCP;
    m_CloseParametersKey();
}

bool CKwUVCPDriver::sm_Creation(JnAddDeviceFunction* addDeviceFunction, JnDeviceCreationFunction* deviceCreation,
                                CJnSpecificDriver** context)
{
    CKwUVCPDriver* created = new CKwUVCPDriver();
    if (!created) return false;
    *addDeviceFunction = m_AddDevice;
    *deviceCreation = nullptr;
    *context = created;
    return true;
}

void CKwUVCPDriver::sm_Deletion(CJnSpecificDriver* context) { delete sm_Of(context); }

bool CKwUVCPDriver::sm_DeviceAdded(PVOID userModeInterface)
{
    bool valid = false;
    CKwUVcpUserModeInterface* set = new CKwUVcpUserModeInterface(valid);
    if (!set) return false;
    if (!valid) {
        delete set;
        return false;
    }
    static_cast<JnUserModeInterface*>(userModeInterface)->m_SetInformationSet(set, KWUVCP_USER_MODE_INTERFACE_GUID);
    return true;
}

void CKwUVCPDriver::sm_DeviceRemoved(CJnDevice*) {}

bool CKwUVCPDriver::m_AddDevice(CJnSpecificDriver* context, CJnDriver*, CJnDevice* device)
{
    CKwUVCPDriver* self = sm_Of(context);
    self->m_pFunctionalDevice = static_cast<CJnFunctionalDevice*>(device);
    JnFunctionalDeviceCallbacks& table = self->m_pFunctionalDevice->m_Callbacks();
    table.m_CreateCallback = m_Create;
    table.m_CleanupCallback = m_CleanUp;
    table.m_PnpStartDeviceCallback = m_PnpStartDevice;
    table.m_PnpRemoveDeviceCallback = m_PnpRemoveDevice;
    table.m_PowerDownResetDeviceFunction = m_PowerDownResetDevice;
    table.m_PowerUpInitDeviceFunction = m_PowerUpInitDevice;
    table.m_UserModeInterfaceCallback = m_UserModeInterface;
    self->m_InstallWmi(table);
    return true;
}

CVCP* CKwUVCPDriver::m_TakeVcp()
{
    if (!m_VcpLock.m_Acquire()) return nullptr;
    if (!pVCP) {
        m_VcpLock.m_Release();
        return nullptr;
    }
    return pVCP;
}

ULONG CKwUVCPDriver::m_PortNumber()
{
    ULONG contextId = 0;
    CJnPhysicalDevice::sm_GetContextIDOf(m_pFunctionalDevice->m_pPhysicalDeviceObject, &contextId);
    return contextId;
}

bool CKwUVCPDriver::m_OpenParametersKey()
{
    m_hParametersKey = m_pFunctionalDevice->m_OpenDeviceRegistryKey();
    return m_hParametersKey != nullptr;
}

void CKwUVCPDriver::m_CloseParametersKey()
{
    if (m_hParametersKey) ZwClose(m_hParametersKey);
    m_hParametersKey = nullptr;
}

NTSTATUS CKwUVCPDriver::m_DeviceMapValueName(CJnString& name, const char** failure)
{
    NTSTATUS status = name.m_Copy(KW_W("\\Device\\"));
    if (!NT_SUCCESS(status)) {
        *failure = "\\Device\\";
        return status;
    }
    status = name.m_Append(m_pFunctionalDevice->m_GetDeviceName());
    if (!NT_SUCCESS(status)) *failure = "FullDeviceName";
    return status;
}

// ---- start ----

bool CKwUVCPDriver::m_PnpStartDevice(CJnSpecificDriver* context)
{
    CKwUVCPDriver* self = sm_Of(context);
    if (self->m_DoStartDevice()) return true;
    JnTrace(kChannel, "CKwUVCPDriver::m_PnpStartDevice - OUT (Failed)- It will do remove device.");
    self->m_DoRemoveDevice();
    return false;
}

bool CKwUVCPDriver::m_DoStartDevice()
{
    // A restart after a stop keeps the name, the link and the interface of the first start.
    if (m_PortName.m_IsEmpty()) {
        if (!m_OpenParametersKey()) {
            JnTrace(kChannel, "CKwUVCPDriver::m_DoStartDevice - OUT - Error Opening Device parameter key.");
            return false;
        }
        NTSTATUS status = JnRegistryReadString(m_hParametersKey, KW_W("PortName"), m_PortName);
        m_CloseParametersKey();
        if (status == STATUS_INSUFFICIENT_RESOURCES) {
            JnTrace(kChannel, "CKwUVCPDriver::m_DoStartDevice - OUT - String error ('PortName').");
            return false;
        }
        if (!NT_SUCCESS(status) || m_PortName.m_IsEmpty()) {
            m_PortName.m_Clear();
            JnTrace(kChannel, "CKwUVCPDriver::m_DoStartDevice - OUT - Error reading 'PortName' device parameter key.");
            return false;
        }

        // The link's own name is kept from here: the removal deletes it even when it cannot
        // read "PortName" again then (no memory, no key).
        if (!NT_SUCCESS(DosLinkOf(m_PortName, m_StartLink))) {
            JnTrace(kChannel, "CKwUVCPDriver::m_DoStartDevice - OUT - String error (the link's name).");
            return false;
        }
        if (!m_pFunctionalDevice->m_AddSymbolicLinkName(m_PortName)) {
            m_StartLink.m_Clear();
            JnTrace(kChannel, "CKwUVCPDriver::m_DoStartDevice - OUT - Error m_pFunctionalDevice->m_AddSymbolicLinkName() call.");
            return false;
        }
        m_bLinkMade = true;

        CJnString valueName;
        const char* failure = nullptr;
        if (!NT_SUCCESS(m_DeviceMapValueName(valueName, &failure))) {
            JnTrace(kChannel, "CKwUVCPDriver::m_DoStartDevice - OUT - String error ('%s').", failure);
            return false;
        }
        // The value's data is the name with its terminating zero.
        status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, KW_W("SERIALCOMM"), valueName.m_Get()->Buffer, REG_SZ,
                                       m_PortName.m_Get()->Buffer, m_PortName.m_Get()->Length + sizeof(WCHAR));
        if (!NT_SUCCESS(status)) {
            JnTrace(kChannel, "CKwUVCPDriver::m_DoStartDevice - OUT - Error writing to 'SERIALCOMM' registry key.");
            return false;
        }

        UNICODE_STRING interfaceName = {};
        status = IoRegisterDeviceInterface(m_pFunctionalDevice->m_pPhysicalDeviceObject, &kComPortInterface, nullptr,
                                           &interfaceName);
        if (!NT_SUCCESS(status)) {
            JnTrace(kChannel, "CKwUVCPDriver::m_DoStartDevice - OUT - Error calling IoRegisterDeviceInterface (NTSTATUS:0x%X).",
                    status);
            return false;
        }
        status = m_InterfaceName.m_Copy(&interfaceName);
        RtlFreeUnicodeString(&interfaceName);
        if (!NT_SUCCESS(status)) {
            JnTrace(kChannel, "CKwUVCPDriver::m_DoStartDevice - OUT - Error calling IoRegisterDeviceInterface (NTSTATUS:0x%X).",
                    status);
            return false;
        }
        status = IoSetDeviceInterfaceState(m_InterfaceName.m_Get(), TRUE);
        if (!NT_SUCCESS(status)) {
            JnTrace(kChannel, "CKwUVCPDriver::m_DoStartDevice - OUT - Error calling IoSetDeviceInterfaceState (NTSTATUS:0x%X).",
                    status);
            return false;
        }
    }

    bool haveVcp = false;
    if (m_VcpLock.m_Acquire()) {
        haveVcp = pVCP != nullptr;
        m_VcpLock.m_Release();
    }
    if (!haveVcp) {
        // No request reaches the port object while it is being made.
        m_VcpLock.m_Initialize(FALSE);
        pVCP = new CVCP();
        if (!pVCP) {
            JnTrace(kChannel, "CKwUVCPDriver::m_DoStartDevice - OUT - Error pVCP is NULL after calling m_Init.");
            return false;
        }
        if (!pVCP->m_Init(m_pFunctionalDevice, m_PortNumber())) {
            JnTrace(kChannel, "CKwUVCPDriver::m_DoStartDevice - OUT - Error calling pVCP->m_Init().");
            return false;
        }
        m_VcpLock.m_SetEnabled(TRUE);
    }
    m_InstallStartedCallbacks();
    JnTrace(kChannel, "CKwUVCPDriver::m_DoStartDevice - OUT (Success).");
    return true;
}

// ---- removal ----

bool CKwUVCPDriver::m_PnpRemoveDevice(CJnSpecificDriver* context)
{
    sm_Of(context)->m_DoRemoveDevice();
    return true;
}

void CKwUVCPDriver::m_DoRemoveDevice()
{
    // Reads and writes that come from now on fail at once: nobody is left to serve them or
    // to run their timeouts (after a surprise removal the application still has its handle).
    // Under the queues' locks, so none slips in behind the cancels below.
    m_pFunctionalDevice->m_ReadQueue.m_SetState(FALSE, STATUS_DEVICE_REMOVED);
    m_pFunctionalDevice->m_WriteQueue.m_SetState(FALSE, STATUS_DEVICE_REMOVED);
    if (CVCP* vcp = m_TakeVcp()) {
        if (m_bOpened) {
            // A pending WaitCommEvent learns that the port is going.
            vcp->m_SetCommEventsReceived(SERIAL_EV_EVENT2);
            vcp->m_ResolveCurrentEventMask();
            // The device is going: what is still queued for the line is not waited for.
            vcp->m_bRemoving = TRUE;
            vcp->m_Disconnect();
            m_pFunctionalDevice->m_ControlQueue.m_CancelWait();
            m_pFunctionalDevice->m_ReadQueue.m_CancelAllIrps();
            m_pFunctionalDevice->m_WriteQueue.m_CancelAllIrps();
            m_pFunctionalDevice->m_ReadQueue.m_FlushData();
        }
        m_bOpened = FALSE;
        m_GiveVcp();
    }
    KW_SYNC_POINT(kRemovingSyncPoint);
    // New requests fail from here on; the ones in progress finish before the port object goes.
    m_VcpLock.m_DisableAndWait();
    // An open that was under way when the removal began has opened the queues again: they
    // refuse now for good, and what got in meanwhile ends (a read would wait for ever: no
    // port object is left to serve it or to run its timeouts).
    m_pFunctionalDevice->m_ReadQueue.m_SetState(FALSE, STATUS_DEVICE_REMOVED);
    m_pFunctionalDevice->m_WriteQueue.m_SetState(FALSE, STATUS_DEVICE_REMOVED);
    m_pFunctionalDevice->m_ControlQueue.m_CancelWait();
    m_pFunctionalDevice->m_ReadQueue.m_CancelAllIrps();
    m_pFunctionalDevice->m_WriteQueue.m_CancelAllIrps();
    if (pVCP) {
        pVCP->m_bRemoving = TRUE;
        delete pVCP;  // gives ISerial back; disconnects an open that connected meanwhile, queues kept closed
        pVCP = nullptr;
    }

    if (!m_InterfaceName.m_IsEmpty()) {
        IoSetDeviceInterfaceState(m_InterfaceName.m_Get(), FALSE);
        m_InterfaceName.m_Clear();
    }

    // The link carries the name "PortName" holds now: a rename moves the link and the value
    // together while the port runs. When the name cannot be read now, the link goes by the
    // name this start gave it.
    if (m_bLinkMade) {
        CJnString portName, link;
        BOOLEAN known = FALSE;
        if (m_OpenParametersKey()) {
            if (NT_SUCCESS(JnRegistryReadString(m_hParametersKey, KW_W("PortName"), portName)) &&
                !portName.m_IsEmpty() && NT_SUCCESS(DosLinkOf(portName, link))) {
                known = TRUE;
                IoDeleteSymbolicLink(link.m_Get());
            }
            m_CloseParametersKey();
        }
        if (!known) IoDeleteSymbolicLink(m_StartLink.m_Get());
    }
    m_StartLink.m_Clear();
    m_bLinkMade = false;
    m_PortName.m_Clear();

    CJnString valueName;
    const char* failure = nullptr;
    if (NT_SUCCESS(m_DeviceMapValueName(valueName, &failure)))
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, KW_W("SERIALCOMM"), valueName.m_Get()->Buffer);
    JnTrace(kChannel, "CKwUVCPDriver::m_DoRemoveDevice - OUT");
}

// ---- power and the user-mode interface ----

void CKwUVCPDriver::m_PowerDownResetDevice(CJnSpecificDriver*)
{
    JnTrace(kChannel, "CKwUVCPDriver::m_PowerDownResetDevice - IN and OUT (do nothing in this function)");
}

void CKwUVCPDriver::m_PowerUpInitDevice(CJnSpecificDriver*)
{
    JnTrace(kChannel, "CKwUVCPDriver::m_PowerUpInitDevice - IN and OUT (do nothing in this function)");
}

bool CKwUVCPDriver::m_UserModeInterface(CJnSpecificDriver* context, PVOID informationSet, ULONG, ULONG mode,
                                        PUCHAR writeBack)
{
    CKwUVCPDriver* self = sm_Of(context);
    CVCP* vcp = self->m_TakeVcp();
    if (!vcp) return false;
    auto* set = static_cast<CKwUVcpUserModeInterface*>(static_cast<CJnInformationSet*>(informationSet));
    bool accepted = vcp->m_UserModeInterface(set, mode, writeBack) != FALSE;
    self->m_GiveVcp();
    return accepted;
}
