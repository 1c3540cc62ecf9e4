#include "jnusermodeinterface.h"
#include "jnirp.h"

namespace {

const WCHAR kPrefix[] = KW_W("\\KWGENDRV_");

}  // namespace

JnUserModeInterface::JnUserModeInterface()
    : m_pInformationSet(nullptr), m_ulIndexCount(1), m_ulLowerIndex(0xFFFFFFFF), m_pPhysicalDeviceObject(nullptr)
{
}

JnUserModeInterface::~JnUserModeInterface() {}

bool JnUserModeInterface::m_Init(PDEVICE_OBJECT physicalDeviceObject)
{
    m_pPhysicalDeviceObject = physicalDeviceObject;
    // Without an information set the device has no user-mode interface.
    return true;
}

NTSTATUS JnUserModeInterface::m_CheckName(PCUNICODE_STRING fileName, bool* accepted, bool* isInterface)
{
    *accepted = true;
    *isInterface = false;
    ULONG characters = fileName->Length / sizeof(WCHAR);
    if (characters > kMaximumNameLength) return STATUS_SUCCESS;
    const ULONG prefixLength = sizeof kPrefix / sizeof(WCHAR) - 1;
    if (characters < prefixLength) return STATUS_SUCCESS;
    // Only the ASCII letters are upper-cased for the comparison.
    for (ULONG i = 0; i < prefixLength; i++) {
        WCHAR c = fileName->Buffer[i];
        if (c >= 'a' && c <= 'z') c = (WCHAR)(c - 'a' + 'A');
        if (c != kPrefix[i]) return STATUS_SUCCESS;
    }
    *isInterface = true;
    return STATUS_SUCCESS;
}

bool JnUserModeInterface::m_TriggerUpdate()
{
    // Nothing to apply without an information set.
    return true;
}

NTSTATUS JnUserModeInterface::m_Request(PIRP irp)
{
    return JnCompleteIrp(irp, m_pInformationSet ? STATUS_UNSUCCESSFUL : STATUS_INVALID_DEVICE_REQUEST, 0);
}
