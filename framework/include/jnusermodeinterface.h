// JnUserModeInterface: the user-mode configuration interface every functional device
// embeds. The specific driver attaches a parameter set (its m_pDeviceAdded); the interface
// then publishes a device interface of the driver's class with the reference string
// "KWGENDRV_" + the device's driver key, recognises handles opened on it (their file name
// begins with "\KWGENDRV_"), and answers six device-control requests whose input starts
// with an 8-byte header (layer, index) and whose payload is the set's block:
//
//   GET_SIZE, GET_VALUES, SET_VALUES, RESTORE_DEFAULTS, GET_DEFAULTS_SIZE, GET_DEFAULTS
//
// The values of index n live below the device's hardware key in "UI<n>", their defaults
// in "UI<n>\Default". Layer 1 requests are passed one layer down (the port's pages reach
// the bus driver's parameters through the port's own interface).
//
// A new set is applied before it is kept: the owner's callback (mode 0) must accept it,
// and only then is it saved; a refused set is replaced at once by the values the key
// still holds, applied again, so the device and the registry never keep a set the device
// refused. A block must be exactly one whole set; anything else changes nothing. Requests
// and trigger updates of one device run one at a time (the interface's own lock), so two
// handles interleaving their requests each see a whole set.
//
// All of it runs at PASSIVE_LEVEL.
#pragma once

#include "jninformationset.h"
#include "jnstring.h"

class CJnSpecificDriver;

// Slot 18 of the callback table: mode 0 applies the set's values, mode 1 fills the set
// with the driver's defaults; the result byte set to 1 asks for the set to be written back.
typedef bool (*JnUserModeInterfaceCallback)(CJnSpecificDriver* context, PVOID informationSet, ULONG index, ULONG mode,
                                            PUCHAR writeBack);

#define KWGENDRV_DEVICE_TYPE 0x8001
// CTL_CODE of the device type, unsigned: the type's top bit is set.
#define KWGENDRV_IOCTL(function)                                                                               \
    (((ULONG)KWGENDRV_DEVICE_TYPE << 16) | ((ULONG)(FILE_READ_DATA | FILE_WRITE_DATA) << 14) | ((ULONG)(function) << 2) | \
     (ULONG)METHOD_BUFFERED)
#define IOCTL_KWGENDRV_GET_SIZE KWGENDRV_IOCTL(0x800)
#define IOCTL_KWGENDRV_GET_VALUES KWGENDRV_IOCTL(0x801)
#define IOCTL_KWGENDRV_SET_VALUES KWGENDRV_IOCTL(0x802)
#define IOCTL_KWGENDRV_RESTORE_DEFAULTS KWGENDRV_IOCTL(0x803)
#define IOCTL_KWGENDRV_GET_DEFAULTS_SIZE KWGENDRV_IOCTL(0x804)
#define IOCTL_KWGENDRV_GET_DEFAULTS KWGENDRV_IOCTL(0x805)

// The first 8 bytes of every request's input.
struct JnUserModeRequestHeader {
    ULONG Layer;  // 0: this device; 1: the layer below
    ULONG Index;  // from 1; kJnDefaultIndex: this device's own
};
const ULONG kJnDefaultIndex = 0xFFFFFFFF;

// What the interface needs of the device that embeds it.
class JnUserModeInterfaceOwner {
public:
    // The specific driver's callback (mode 0 apply, 1 defaults); false when it refused or
    // could not be called.
    virtual bool m_CallUserModeInterface(CJnInformationSet* set, ULONG index, ULONG mode, PUCHAR writeBack) = 0;
    // The physical device's hardware key ("Device Parameters"), or 0.
    virtual HANDLE m_OpenUserModeKey() = 0;
    // Sends a layer-0 request one layer down with the request's file object, synchronously:
    // true with *length the bytes returned.
    virtual bool m_SendUserModeRequestDown(PFILE_OBJECT file, ULONG code, PVOID buffer, PULONG length) = 0;

protected:
    ~JnUserModeInterfaceOwner() {}
};

class JnUserModeInterface {
public:
    static const ULONG kMaximumNameLength = 1024;  // characters; longer names are ordinary
    enum Mode : ULONG { kApply = 0, kDefaults = 1 };

    JnUserModeInterface();
    // Disables the interface and deletes the set.
    ~JnUserModeInterface();
    JnUserModeInterface(const JnUserModeInterface&) = delete;
    JnUserModeInterface& operator=(const JnUserModeInterface&) = delete;

    void m_SetOwner(JnUserModeInterfaceOwner* owner) { m_pOwner = owner; }
    void m_SetDeviceCount(ULONG count) { m_ulIndexCount = count ? count : 1; }
    void m_SetLowerIndex(ULONG index) { m_ulLowerIndex = index; }
    // The specific driver's set (owned from here on; its subkey name is "Default") and
    // the interface class; a null set leaves the device without an interface.
    void m_SetInformationSet(CJnRegistryInformationSet* informationSet, const GUID& interfaceClass);
    bool m_HasInformationSet() const { return m_pInformationSet != nullptr; }

    // Registers and enables the device interface when a set is attached.
    bool m_Init(PDEVICE_OBJECT physicalDeviceObject);
    // A request's file name: `accepted` false when it cannot be checked (no memory),
    // `isInterface` when it names the interface. STATUS_INSUFFICIENT_RESOURCES when the
    // name cannot be copied.
    NTSTATUS m_CheckName(PCUNICODE_STRING fileName, bool* accepted, bool* isInterface);
    // Every index: defaults written the first time, the values applied (mode 0).
    bool m_TriggerUpdate();
    // A device-control request on an interface handle (completes it).
    NTSTATUS m_Request(PIRP irp);

    const CJnString& m_GetReferenceString() const { return m_ReferenceString; }
    PCUNICODE_STRING m_GetSymbolicLink() const { return &m_SymbolicLink; }

private:
    NTSTATUS m_Layer0(ULONG code, ULONG index, PUCHAR buffer, ULONG inLength, ULONG outLength, PULONG_PTR information);
    // The working copy's size (4 bytes) or its block, which must fill the output exactly.
    NTSTATUS m_Answer(bool sizeOnly, PUCHAR buffer, ULONG outLength, PULONG_PTR information);
    NTSTATUS m_PassDown(PIRP irp, JnUserModeRequestHeader* header, ULONG length, PULONG_PTR information);
    // The hardware key's "UI<index>" (created when missing), for reading and writing.
    NTSTATUS m_OpenIndexKey(ULONG index, PHANDLE key);
    // Applies the working copy; a refused set gives way to what `key` holds, applied again.
    NTSTATUS m_ApplyAndKeep(HANDLE key, ULONG index);
    bool m_Apply(ULONG index, PUCHAR writeBack);
    bool m_TriggerIndex(ULONG index);
    bool m_BuildReferenceString();
    void m_Lock();
    void m_Unlock();

    LARGE_INTEGER m_Timeout;
    JnUserModeInterfaceOwner* m_pOwner;
    UNICODE_STRING m_SymbolicLink;
    bool m_bRegistered;
    CJnString m_ReferenceString;
    CJnRegistryInformationSet* m_pInformationSet;
    GUID m_InterfaceClass;
    ULONG m_ulLowerIndex;
    ULONG m_ulIndexCount;
    PDEVICE_OBJECT m_pPhysicalDeviceObject;
    KEVENT m_Serialiser;  // one request or trigger update at a time
};
