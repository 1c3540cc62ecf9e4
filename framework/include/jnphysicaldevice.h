// CJnPhysicalDevice: a child device (PDO) of a framework functional device that acts as a
// bus. Everything that identifies the child comes from its "Child<i>" subkey of the
// parent's hardware key (CJnPhysicalDeviceRegistryInformationSet); the child answers the
// identification, capability and power requests the system sends it and passes its I/O
// on to the parent. The parent's side (its child list, the bus relations) is in
// CJnFunctionalDevice.
#pragma once

#include "jndatabuffer.h"
#include "jndevice.h"
#include "jndeviceregistrysets.h"
#include "jnspinlock.h"
#include "jnstring.h"

class CJnFunctionalDevice;

// What a layer above registered for reading from this child (internal request
// 0x8000E000): pending items, each a tag and a buffer, announced to the client through its
// event and length field.
class CJnReadServer : public CJnObject {
public:
    CJnReadServer(PKEVENT event, volatile ULONG* length);
    ~CJnReadServer();

    // Queues data for the client (ownership of the buffer passes) and announces the first
    // item. False when the item cannot be allocated (the buffer is deleted).
    bool m_Post(ULONG tag, CJnDataBuffer* buffer);
    // Copies the first item (its tag, then its data) into `output`, whose length must be
    // exactly the announced length; false leaves the item first.
    bool m_Read(PVOID output, ULONG length, ULONG* written);

private:
    struct Item : public CJnObject {
        Item* pNext;
        ULONG ulTag;
        CJnDataBuffer* pBuffer;
    };
    void m_AnnounceLocked();

    PKEVENT m_pEvent;
    volatile ULONG* m_pLength;
    Item* m_pFirst;
    Item* m_pLast;
    CJnSpinLock m_Lock;
};

// Ten slots for clients of the layers above this child, each with a read and a write
// half. The framework only creates, clears and destroys it.
struct JnRegistrationTable {
    static const ULONG kSlots = 10;
    struct Half {
        UCHAR ucInUse;
        PVOID pClient;
    };
    struct Slot {
        Half Read;
        Half Write;
    };
    Slot Slots[kSlots];
    CJnSpinLock Lock;
    CJnRemoveLock RemoveLock;

    void m_Initialize();
    void m_Clear();
};

class CJnPhysicalDevice : public CJnDevice {
public:
    // Trace channels.
    static const ULONG kLifeChannel = 35;
    static const ULONG kConstructionChannel = 36;
    static const ULONG kPnpChannel = 37;
    static const ULONG kPowerChannel = 38;
    // Internal requests of the layers above (device type 0x8000, functions 0x800 and
    // 0x801, METHOD_BUFFERED, FILE_READ_DATA | FILE_WRITE_DATA).
    static const ULONG kRegisterReadClient = 0x8000E000;  // in: event pointer, length pointer
    static const ULONG kGetDirectCallEntry = 0x8000E004;  // out: the entry pointer

    CJnPhysicalDevice(PDRIVER_OBJECT driverObject, CJnFunctionalDevice* parent, HANDLE childKey, ULONG index,
                      bool& success);
    ~CJnPhysicalDevice() override;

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
    bool m_IsReportedMissing() override { return m_bReportedMissing != 0; }

    // The index of the framework child `deviceObject` (a device object of this framework
    // layout, whichever driver made it); false when it is none or is being deleted.
    static bool sm_GetIndexOf(PDEVICE_OBJECT deviceObject, ULONG* index);
    // The ContextID of the framework child `deviceObject`; false when it is none.
    static bool sm_GetContextIDOf(PDEVICE_OBJECT deviceObject, ULONG* contextId);
    // The device object of the functional device that owns the framework child
    // `deviceObject`, referenced (the caller dereferences it); null when it is none.
    static PDEVICE_OBJECT sm_ReferenceParentOf(PDEVICE_OBJECT deviceObject);
    // Its own identifier (empty unless its bus's driver gave it one), copied.
    static bool sm_GetIdentifierOf(PDEVICE_OBJECT deviceObject, CJnString* identifier);
    static void sm_ClearRegistrationTableOf(PDEVICE_OBJECT deviceObject);
    // The framework child `deviceObject`, with its routing lock held (sm_Leave releases
    // it), or null.
    static CJnPhysicalDevice* sm_Enter(PDEVICE_OBJECT deviceObject);
    static void sm_Leave(CJnPhysicalDevice* child);
    // The name a functional device above pairs by ("__YB" in its hardware ID).
    NTSTATUS m_SetIdentifier(PCWSTR identifier) { return m_Identifier.m_Copy(identifier); }

    ULONG m_GetContextID() const { return m_pSet ? m_pSet->m_ulContextID : 0; }
    ULONG m_GetIndex() const { return m_ulIndex; }
    ULONG m_GetPnpState() const { return m_ulPnpState; }
    CJnFunctionalDevice* m_GetParent() const { return m_pParent; }
    const CJnPhysicalDeviceRegistryInformationSet* m_GetSet() const { return m_pSet; }
    const CJnString& m_GetDeviceName() const { return m_DeviceName; }
    // The entry the layers above fetch with kGetDirectCallEntry.
    void m_SetDirectCallEntry(PVOID entry) { m_pDirectCallEntry = entry; }
    // Data for the registered read client (ownership passes); false without one.
    bool m_PostToReadClient(ULONG tag, CJnDataBuffer* buffer);
    // Marks one of the QUERY_PNP_DEVICE_STATE pairs pending with a value (flag: PNP_DEVICE_*).
    void m_SetPnpDeviceState(ULONG flag, bool value) { m_PnpDeviceState.m_Set(flag, value); }

    JnRegistrationTable m_RegistrationTable;

private:
    NTSTATUS m_QueryId(PIRP irp);
    NTSTATUS m_QueryCapabilities(PIRP irp);
    NTSTATUS m_CompleteWithText(PIRP irp, const CJnString& text, bool multi);
    void m_DeleteReadServer();

    CJnPhysicalDeviceRegistryInformationSet* m_pSet;
    CJnString m_Identifier;
    PVOID m_pDirectCallEntry;
    ULONG m_ulIndex;
    CJnFunctionalDevice* m_pParent;
    UCHAR m_bReportedMissing;
    CJnReadServer* m_pReadServer;
    CJnSpinLock m_ReadServerLock;

    PDEVICE_OBJECT m_pDeviceObject;
    JnNamedDevice m_Named;
    CJnString m_DeviceName;
    CJnString m_SymbolicLinkName;
    CJnRemoveLock m_DeviceLock;
    volatile ULONG m_ulPnpState;
    DEVICE_POWER_STATE m_DevicePowerState;
    DEVICE_POWER_STATE m_PowerMapping[PowerSystemMaximum];
    JnPnpDeviceState m_PnpDeviceState;
};
