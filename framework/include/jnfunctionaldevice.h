// CJnFunctionalDevice: the framework's functional device object. One for every physical
// device object the driver's add-device routine is given: it owns the Windows device
// object, attaches it to the stack, creates the specific driver's per-device object and
// keeps the table of callbacks into it, names the device, runs the Plug and Play state
// machine and the power policy, and hands data requests to the queues of its base and
// to the specific driver.
#pragma once

#include "jndriver.h"
#include "jnfunctionaldevicevalues.h"
#include "jnreadclient.h"
#include "jnusermodeinterface.h"
#include "jnwmi.h"

class CJnFunctionalDevice;

// Callback types of the table (the context, the specific driver's object, comes first).
typedef bool (*JnContextCallback)(CJnSpecificDriver* context);
typedef bool (*JnRebalanceCallback)(CJnSpecificDriver* context, ULONG operation);
typedef void (*JnDeferredWriteCallback)(CJnSpecificDriver* context, ULONGLONG tag, CJnDataBuffer* buffer);
typedef BOOLEAN (*JnDeviceWriteCallback)(CJnSpecificDriver* context, CJnDataBuffer* buffer);
typedef NTSTATUS (*JnIoctlCallback)(CJnSpecificDriver* context, ULONG code, PVOID input, ULONG inputLength,
                                    PVOID output, ULONG outputLength, PULONG_PTR information);
typedef NTSTATUS (*JnIrpCallback)(CJnSpecificDriver* context, PIRP irp);
typedef NTSTATUS (*JnQueueingIoctlCallback)(CJnSpecificDriver* context, ULONG code, PVOID input, ULONG inputLength,
                                            PVOID output, ULONG outputLength, PULONG_PTR information,
                                            CJnControlQueue** controlQueue);
typedef void (*JnPowerCallback)(CJnSpecificDriver* context);

// The contract with a specific driver, in slot order. SpecificDriverCreation gets the
// addresses of slots 0 and 1; the specific driver fills the rest through
// JnCallbackTableOf(slot 0) (or through m_Callbacks from its add-device function).
struct JnFunctionalDeviceCallbacks {
    JnAddDeviceFunction m_AddDeviceFunction;                   // 0
    JnDeviceCreationFunction m_DeviceCreation;                 // 1
    JnContextCallback m_CreateCallback;                        // 2
    JnContextCallback m_CloseCallback;                         // 3
    JnContextCallback m_CleanupCallback;                       // 4
    JnContextCallback m_PnpStartDeviceCallback;                // 5
    JnContextCallback m_PnpRemoveDeviceCallback;               // 6 (result ignored)
    JnRebalanceCallback m_RebalanceDeviceCallback;             // 7: 0 query stop, 1 stop, 2 cancel stop, 3 restart
    PVOID m_Reserved;                                          // 8
    JnDeferredWriteCallback m_DeferredWriteCallback;           // 9
    JnDeviceWriteCallback m_WriteCallback;                     // 10
    JnIoctlCallback m_InternalDeviceControlCallback;           // 11
    JnIrpCallback m_InternalDeviceControlIrpCallback;          // 12
    JnIoctlCallback m_SimpleDeviceControlCallback;             // 13
    JnQueueingIoctlCallback m_DeviceControlCallback;           // 14
    JnPowerCallback m_PowerDownResetDeviceFunction;            // 15
    JnPowerCallback m_PowerUpInitDeviceFunction;               // 16
    PVOID m_WriteWorkerSlot;                                   // 17 (the write worker, not a callback)
    JnUserModeInterfaceCallback m_UserModeInterfaceCallback;   // 18
    ULONG m_ulWmiGuidCount;                                    // 19
    const JnWmiGuidEntry* m_pWmiGuidTable;                     // 20
    JnWmiCallbacks m_Wmi;                                      // 21-27
};

// The first of a physical device's hardware IDs (IoGetDeviceProperty, 255 bytes first, then
// the size it reports); false when it cannot be read.
bool JnGetHardwareId(PDEVICE_OBJECT physicalDeviceObject, CJnString* hardwareId);

inline JnFunctionalDeviceCallbacks* JnCallbackTableOf(JnAddDeviceFunction* slot0)
{
    return reinterpret_cast<JnFunctionalDeviceCallbacks*>(slot0);
}

class CJnFunctionalDevice : public CJnDevice, public JnUserModeInterfaceOwner {
public:
    // Plug and Play states.
    enum PnpState : ULONG {
        kNotStarted = 0,
        kStarted = 1,
        kStopped = 2,
        kStopPending = 3,
        kRemoved = 4,
        kRemovePending = 5,
        kSurpriseRemoved = 6
    };
    // Operations of m_RebalanceDeviceCallback.
    enum RebalanceOperation : ULONG { kQueryStop = 0, kStop = 1, kCancelStop = 2, kRestart = 3 };
    // Trace channels.
    static const ULONG kLifeChannel = 31;
    static const ULONG kConstructionChannel = 32;
    static const ULONG kPnpChannel = 33;
    static const ULONG kPowerChannel = 34;

    CJnFunctionalDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject, const CJnString& registryPath,
                        bool& success);
    ~CJnFunctionalDevice() override;

    NTSTATUS m_Dispatch_Pnp(PIRP irp) override;
    NTSTATUS m_Dispatch_Power(PIRP irp) override;
    NTSTATUS m_Dispatch_Create(PIRP irp) override;
    NTSTATUS m_Dispatch_Cleanup(PIRP irp) override;
    NTSTATUS m_Dispatch_Close(PIRP irp) override;
    NTSTATUS m_Dispatch_Read(PIRP irp) override;
    NTSTATUS m_Dispatch_Write(PIRP irp) override;
    NTSTATUS m_Dispatch_Device_Control(PIRP irp) override;
    NTSTATUS m_Dispatch_InternalDeviceControl(PIRP irp) override;
    NTSTATUS m_Dispatch_FlushBuffers(PIRP irp) override;
    NTSTATUS m_Dispatch_Shutdown(PIRP irp) override;
    NTSTATUS m_Dispatch_SystemControl(PIRP irp) override;
    PDEVICE_OBJECT m_GetDeviceObject() override { return m_pDeviceObject; }
    CWmi* m_GetWmi() override { return m_pWmi; }
    PDEVICE_OBJECT m_GetLowerDeviceObject() override { return m_pLowerDeviceObject; }

    // The physical device's hardware key (PLUGPLAY_REGKEY_DEVICE, GENERIC_ALL), or 0.
    virtual HANDLE m_OpenDeviceRegistryKey();
    // The N-th entry (from 1) of a start-resource list, or null.
    virtual const JnPortResource* m_GetPortResource(ULONG n) const { return m_Ports.m_Get(n); }
    virtual const JnMemoryResource* m_GetMemoryResource(ULONG n) const { return m_Memory.m_Get(n); }
    virtual const CM_PARTIAL_RESOURCE_DESCRIPTOR* m_GetInterruptResource(ULONG n) const { return m_Interrupts.m_Get(n); }
    virtual const CM_PARTIAL_RESOURCE_DESCRIPTOR* m_GetMessageInterruptResource(ULONG n) const { return m_MessageInterrupts.m_Get(n); }
    virtual const CM_PARTIAL_RESOURCE_DESCRIPTOR* m_GetDmaResource(ULONG n) const { return m_Dma.m_Get(n); }
    // True and the lowest framework layer's physical device object, or false.
    virtual bool m_GetLowestStackLayerDevice(PDEVICE_OBJECT* physicalDeviceObject);

    // Requests IRP_MN_SET_POWER for a device state of the physical device and waits.
    bool m_GotoPowerState(DEVICE_POWER_STATE state);
    void m_Remove();

    JnFunctionalDeviceCallbacks& m_Callbacks() { return m_CallbackTable; }
    CJnSpecificDriver* m_GetContext() const { return m_pContext; }
    ULONG m_GetPnpState() const { return m_ulPnpState; }
    DEVICE_POWER_STATE m_GetDevicePowerState() const { return m_DevicePowerState; }
    DEVICE_POWER_STATE m_GetPowerMapping(SYSTEM_POWER_STATE s) const { return m_PowerMapping[s]; }
    ULONG m_GetDeviceIndex() const { return m_ulDeviceIndex; }
    const CJnString& m_GetDeviceName() const { return m_DeviceName; }
    const CJnString& m_GetSymbolicLinkName() const { return m_SymbolicLinkName; }
    // A DOS name for the device, made after construction (a port learns its name at
    // start): the name becomes the device's symbolic link name and the link "\??\<name>"
    // (before WDM 1.10 "\DosDevices\<name>") leads to "\Device\<device name>". The
    // caller deletes the link when it is done with it. False unless the link was made.
    bool m_AddSymbolicLinkName(const CJnString& name);
    // Its hardware ID holds "__OB": a device of the same driver whose hardware ID holds
    // "__YB" may take its redirectable requests.
    bool m_IsPairedSource() const { return m_bPairedSource; }
    JnUserModeInterface& m_GetUserModeInterface() { return m_UserModeInterface; }

    // ---- JnUserModeInterfaceOwner ----
    // The specific driver's m_UserModeInterfaceCallback under the callback lock.
    bool m_CallUserModeInterface(CJnInformationSet* set, ULONG index, ULONG mode, PUCHAR writeBack) override;
    HANDLE m_OpenUserModeKey() override { return m_OpenDeviceRegistryKey(); }
    // To the device attached below, with the interface handle's file object, so that a
    // framework device there takes it as a request on its own interface.
    bool m_SendUserModeRequestDown(PFILE_OBJECT file, ULONG code, PVOID buffer, PULONG length) override;
    CJnReadClient* m_GetReadClient() { return m_pReadClient; }
    // Marks one of the QUERY_PNP_DEVICE_STATE pairs pending with a value (flag: PNP_DEVICE_*).
    void m_SetPnpDeviceState(ULONG flag, bool value);

    // ---- the bus side: the children described below the hardware key (jnphysicaldevice) ----
    // Creates the children of NumberChildDevices at the first start; false deletes the ones
    // made in this call.
    bool m_CreateAllChildDevices(HANDLE hardwareKey);
    // Takes every child off the list and deletes it once its requests have drained.
    void m_DeleteAllChildDevices();
    // QUERY_DEVICE_RELATIONS(BusRelations): the lower driver's list and the children.
    NTSTATUS m_HandleBusRelations(PIRP irp);
    bool m_IsChildListed(PDEVICE_OBJECT deviceObject);
    ULONG m_GetChildCount();
    // The ContextID of the first child in the list; false without children.
    bool m_GetFirstChildContextID(ULONG* contextId);
    ULONG m_GetDeviceIndexingPolicyType() const { return m_pValues ? m_pValues->m_ulDeviceIndexingPolicyType : 0; }
    // A child's write for the specific driver (ownership of the buffer passes): through
    // m_DeferredWriteCallback under the callback lock, or deleted when it cannot be called.
    bool m_HasDeferredWriteCallback() const { return m_CallbackTable.m_DeferredWriteCallback != nullptr; }
    void m_HandChildWrite(ULONGLONG tag, CJnDataBuffer* buffer);
    // Gives the child of `contextId` its own identifier, the name a device above it pairs
    // by (see m_Register); false when there is no such child or no memory.
    bool m_SetChildIdentifier(ULONG contextId, PCWSTR identifier);
    // Data for the read client registered on the child of `contextId` (ownership of the
    // buffer passes; it is deleted when there is no such child or client).
    bool m_PostToChild(ULONG contextId, ULONG tag, CJnDataBuffer* buffer);

private:
    // ---- construction ----
    bool m_Construct(PDRIVER_OBJECT driverObject, const CJnString& registryPath);
    bool m_NameDevice(HANDLE hardwareKey);
    bool m_CreateDeviceObjectAndSymbolicLink(PDRIVER_OBJECT driverObject);
    void m_DeleteDeviceObjectAndSymbolicLink();
    bool m_CreateRendezvous();
    // The driver's list and the pairing by hardware ID; undone by m_Unregister.
    bool m_Register();
    void m_Unregister();

    // ---- callbacks through m_CallbackLock ----
    bool m_EnterCallback();
    void m_LeaveCallback() { m_CallbackLock.m_Release(); }
    // NTSTATUS of a bool callback: STATUS_SUCCESS, STATUS_UNSUCCESSFUL, or STATUS_DEVICE_REMOVED
    // when the specific driver is gone.
    NTSTATUS m_CallContext(JnContextCallback callback);
    bool m_CallRebalance(ULONG operation, bool* called);
    void m_CallPower(JnPowerCallback callback);
    // The user-mode interface's name check for a request's file object.
    NTSTATUS m_CheckFileName(PIRP irp, bool* isInterface);

    // ---- Plug and Play ----
    NTSTATUS m_PassDown(PIRP irp);
    NTSTATUS m_SucceedAndPassDown(PIRP irp);
    NTSTATUS m_StartDevice(PIRP irp);
    NTSTATUS m_FirstStart();
    void m_BuildResourceLists(PCM_RESOURCE_LIST raw, PCM_RESOURCE_LIST translated);
    void m_EmptyResourceLists();
    static NTSTATUS sm_QueryCapabilitiesCompletionRoutine(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

    // ---- power ----
    NTSTATUS m_PassOnPower(PIRP irp);
    NTSTATUS m_HandleSystemPowerStateChange(PIRP irp);
    NTSTATUS m_HandleDevicePoweringDown(PIRP irp);
    NTSTATUS m_HandleDevicePoweringUp(PIRP irp);
    static NTSTATUS sm_SystemPowerCompletionRoutine(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
    static void sm_DevicePowerIrpDone(PDEVICE_OBJECT deviceObject, UCHAR minor, POWER_STATE state, PVOID context,
                                      PIO_STATUS_BLOCK status);
    static NTSTATUS sm_PowerUpCompletionRoutine(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
    static void sm_PowerUpWorker(PDEVICE_OBJECT deviceObject, PVOID context);

    // ---- data path ----
    static BOOLEAN sm_WriteQueueCallback(PVOID context, CJnDataBuffer* buffer);
    static void sm_DeferredWrite(PVOID device, PVOID buffer);
    static void sm_Rendezvous(PVOID context, PVOID argument1, PVOID argument2);

public:
    // The callback table, the context and the lock every call into the context takes.
    JnFunctionalDeviceCallbacks m_CallbackTable;
    CJnSpecificDriver* m_pContext;
    CJnRemoveLock m_CallbackLock;

private:
    // Base state of a functional device (CJnDevice keeps kind, PDO, redirect and queues).
    CJnRemoveLock m_DeviceLock;
    DEVICE_POWER_STATE m_DevicePowerState;
    volatile ULONG m_ulPnpState;
    DEVICE_POWER_STATE m_PowerMapping[PowerSystemMaximum];
    JnPnpDeviceState m_PnpDeviceState;

    CJnDriver* m_pDriver;
    PDRIVER_OBJECT m_pDriverObject;
    CJnString m_DeviceName;
    CJnString m_SymbolicLinkName;
    CJnString m_RegistryPath;
    JnNamedDevice m_Named;
    ULONG m_ulDeviceIndex;
    JnResourceList<JnPortResource> m_Ports;
    JnResourceList<JnMemoryResource> m_Memory;
    JnResourceList<CM_PARTIAL_RESOURCE_DESCRIPTOR> m_Interrupts;
    JnResourceList<CM_PARTIAL_RESOURCE_DESCRIPTOR> m_MessageInterrupts;
    JnResourceList<CM_PARTIAL_RESOURCE_DESCRIPTOR> m_Dma;
    CJnFunctionalDeviceValues* m_pValues;
    CJnDeferredQueue* m_pWriteWorker;
    CJnReadClient* m_pReadClient;
    PDEVICE_OBJECT m_pDeviceObject;
    PDEVICE_OBJECT m_pLowerDeviceObject;
    CWmi* m_pWmi;
    PCALLBACK_OBJECT m_pRendezvousObject;
    PVOID m_pRendezvousRegistration;
    JnUserModeInterface m_UserModeInterface;
    CJnRemoveLock m_OpenLock;

    PIO_WORKITEM m_pPowerUpWorkItem;  // the passive-level end of a power-up
    PIRP m_pPowerUpIrp;
    // The children: entries under the child-list lock, never called into while it is held.
    struct ChildEntry : public CJnObject {
        ChildEntry* pNext;
        ULONG ulState;
        PDEVICE_OBJECT pDeviceObject;
        ULONG ulContextID;
        ULONG ulReserved[2];
    };
    ChildEntry* m_pChildren;
    ULONG m_ulChildren;
    CJnSpinLock m_ChildListLock;

    bool m_bPairedSource;
    PDEVICE_OBJECT m_pPairedSource;  // the paired-source device whose requests this one takes

    bool m_bLowestStackLayer;
    // Runs on a framework child (naming policy 2 found one below): only then is the
    // physical device's extension known to be the framework's.
    bool m_bOnFrameworkChild;
    bool m_bListed;
    bool m_bQueuesStarted;
};
