// JnUserModeInterface: the user-mode configuration interface every functional device
// embeds, as far as the functional device needs it: the check of a request's file name
// (a handle opened on the interface, whose name begins with "\KWGENDRV_", is told apart
// from an ordinary open), its device count and index in the layer below, and the
// trigger update of each open and first start.
//
// An interface exists only when the specific driver attaches an information set to it
// (the driver's m_pDeviceAdded); until the information sets and the interface's
// requests are built, no set can be attached: m_Init registers nothing, the trigger
// update has nothing to apply, and requests on an interface handle are refused.
#pragma once

#include "jnstring.h"

class CJnSpecificDriver;

// Slot 18 of the callback table: mode 0 applies the set's values, mode 1 fills the set
// with the driver's defaults; the result byte set to 1 asks for the set to be written back.
typedef bool (*JnUserModeInterfaceCallback)(CJnSpecificDriver* context, PVOID informationSet, ULONG index, ULONG mode,
                                            PUCHAR writeBack);

class JnUserModeInterface {
public:
    static const ULONG kMaximumNameLength = 1024;  // characters; longer names are ordinary

    JnUserModeInterface();
    ~JnUserModeInterface();

    void m_SetDeviceCount(ULONG count) { m_ulIndexCount = count ? count : 1; }
    void m_SetLowerIndex(ULONG index) { m_ulLowerIndex = index; }
    // The specific driver's information set (null: no interface).
    void m_SetInformationSet(PVOID informationSet) { m_pInformationSet = informationSet; }
    bool m_Init(PDEVICE_OBJECT physicalDeviceObject);
    // A request's file name: `accepted` false when it cannot be checked (no memory),
    // `isInterface` when it names the interface. STATUS_INSUFFICIENT_RESOURCES when the
    // name cannot be copied.
    NTSTATUS m_CheckName(PCUNICODE_STRING fileName, bool* accepted, bool* isInterface);
    bool m_TriggerUpdate();
    // A device-control request on an interface handle (completes it).
    NTSTATUS m_Request(PIRP irp);

private:
    PVOID m_pInformationSet;
    ULONG m_ulIndexCount;
    ULONG m_ulLowerIndex;
    PDEVICE_OBJECT m_pPhysicalDeviceObject;
};
