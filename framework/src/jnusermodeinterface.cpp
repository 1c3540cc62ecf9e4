#include "jnusermodeinterface.h"
#include "jndebugmanager.h"
#include "jnirp.h"
#include "jnregistry.h"

namespace {

const WCHAR kPrefix[] = KW_W("\\KWGENDRV_");
const char kSourcePath[] = "framework\\src\\jnusermodeinterface";
const ULONG kChannel = 3;
const ULONG kHeaderSize = sizeof(JnUserModeRequestHeader);
// The driver key's name is read into a buffer that starts this small and grows to the
// size the system reports.
const ULONG kFirstPropertySize = 4;

// The configuration library sends these very words.
static_assert(IOCTL_KWGENDRV_GET_SIZE == 0x8001E000 && IOCTL_KWGENDRV_GET_VALUES == 0x8001E004 &&
                  IOCTL_KWGENDRV_SET_VALUES == 0x8001E008 && IOCTL_KWGENDRV_RESTORE_DEFAULTS == 0x8001E00C &&
                  IOCTL_KWGENDRV_GET_DEFAULTS_SIZE == 0x8001E010 && IOCTL_KWGENDRV_GET_DEFAULTS == 0x8001E014,
              "the interface's device-control codes");

bool IsOneOfTheSix(ULONG code)
{
    switch (code) {
    case IOCTL_KWGENDRV_GET_SIZE:
    case IOCTL_KWGENDRV_GET_VALUES:
    case IOCTL_KWGENDRV_SET_VALUES:
    case IOCTL_KWGENDRV_RESTORE_DEFAULTS:
    case IOCTL_KWGENDRV_GET_DEFAULTS_SIZE:
    case IOCTL_KWGENDRV_GET_DEFAULTS:
        return true;
    default:
        return false;
    }
}

}  // namespace

JnUserModeInterface::JnUserModeInterface()
    : m_pOwner(nullptr), m_bRegistered(false), m_pInformationSet(nullptr), m_InterfaceClass(),
      m_ulLowerIndex(kJnDefaultIndex), m_ulIndexCount(1), m_pPhysicalDeviceObject(nullptr)
{
    m_Timeout.QuadPart = -5000000;  // 500 ms
    m_SymbolicLink.Buffer = nullptr;
    m_SymbolicLink.Length = m_SymbolicLink.MaximumLength = 0;
    KeInitializeEvent(&m_Serialiser, SynchronizationEvent, TRUE);
}

JnUserModeInterface::~JnUserModeInterface()
{
    if (m_bRegistered) IoSetDeviceInterfaceState(&m_SymbolicLink, FALSE);
    if (m_SymbolicLink.Buffer) RtlFreeUnicodeString(&m_SymbolicLink);
    delete m_pInformationSet;
}

void JnUserModeInterface::m_SetInformationSet(CJnRegistryInformationSet* informationSet, const GUID& interfaceClass)
{
    delete m_pInformationSet;
    m_pInformationSet = informationSet;
    m_InterfaceClass = interfaceClass;
}

void JnUserModeInterface::m_Lock()
{
    KeWaitForSingleObject(&m_Serialiser, Executive, KernelMode, FALSE, nullptr);
}

void JnUserModeInterface::m_Unlock()
{
    KeSetEvent(&m_Serialiser, IO_NO_INCREMENT, FALSE);
}

// ---- registration ----

bool JnUserModeInterface::m_BuildReferenceString()
{
    ULONG size = kFirstPropertySize;
    PVOID buffer = nullptr;
    NTSTATUS status;
    for (;;) {
        buffer = JnAllocate(size, PagedPool);
        if (!buffer) return false;
        ULONG needed = 0;
        status = IoGetDeviceProperty(m_pPhysicalDeviceObject, DevicePropertyDriverKeyName, size, buffer, &needed);
        if (status != STATUS_BUFFER_TOO_SMALL || needed <= size) break;
        JnFree(buffer);
        buffer = nullptr;
        size = needed;
    }
    if (NT_SUCCESS(status)) {
        // The name's bytes up to its terminator.
        ULONG characters = 0;
        const WCHAR* text = static_cast<const WCHAR*>(buffer);
        while (characters < size / sizeof(WCHAR) && text[characters]) characters++;
        status = m_ReferenceString.m_CopyWide(text, characters * sizeof(WCHAR));
    }
    JnFree(buffer);
    if (!NT_SUCCESS(status)) return false;
    // A reference string is one path component: every backslash of the driver key goes
    // (the configuration library removes them all too when it looks for the interface).
    ULONG position;
    while (m_ReferenceString.m_FindCharacter(KW_W('\\'), 1, &position))
        if (!NT_SUCCESS(m_ReferenceString.m_RemoveAt(position))) return false;
    return NT_SUCCESS(m_ReferenceString.m_Prepend(KW_W("KWGENDRV_"))) && NT_SUCCESS(m_ReferenceString.m_UpperCase());
}

bool JnUserModeInterface::m_Init(PDEVICE_OBJECT physicalDeviceObject)
{
    m_pPhysicalDeviceObject = physicalDeviceObject;
    JnTrace(kChannel, "JnUserModeInterface::m_Init IN");
    // Without an information set the device has no user-mode interface.
    if (!m_pInformationSet) return true;
    if (!physicalDeviceObject) {
        JnAssertPrint(kSourcePath, __LINE__);
        return false;
    }
    if (!m_BuildReferenceString()) return false;
    if (!NT_SUCCESS(IoRegisterDeviceInterface(physicalDeviceObject, &m_InterfaceClass, m_ReferenceString.m_Get(),
                                              &m_SymbolicLink)))
        return false;
    if (!NT_SUCCESS(IoSetDeviceInterfaceState(&m_SymbolicLink, TRUE))) return false;
    m_bRegistered = true;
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

// ---- keys ----

NTSTATUS JnUserModeInterface::m_OpenIndexKey(ULONG index, PHANDLE key)
{
    if (!m_pOwner) return STATUS_UNSUCCESSFUL;
    if (index == 0 || (index != kJnDefaultIndex && index > m_ulIndexCount)) {
        JnAssertPrint(kSourcePath, __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    HANDLE hardwareKey = m_pOwner->m_OpenUserModeKey();
    if (!hardwareKey) return STATUS_UNSUCCESSFUL;
    if (index == kJnDefaultIndex) {
        *key = hardwareKey;
        return STATUS_SUCCESS;
    }
    CJnString name;
    NTSTATUS status = name.m_Copy(KW_W("UI"));
    if (NT_SUCCESS(status)) status = name.m_AppendDecimal(index);
    // The key is read as well as written through this handle.
    if (NT_SUCCESS(status)) status = JnRegistryOpenOrCreateKey(hardwareKey, name.m_Get(), KEY_READ | KEY_WRITE, key);
    ZwClose(hardwareKey);
    return status;
}

// ---- applying ----

bool JnUserModeInterface::m_Apply(ULONG index, PUCHAR writeBack)
{
    *writeBack = 0;
    return m_pOwner && m_pOwner->m_CallUserModeInterface(m_pInformationSet, index, kApply, writeBack);
}

NTSTATUS JnUserModeInterface::m_ApplyAndKeep(HANDLE key, ULONG index)
{
    UCHAR writeBack = 0;
    if (m_Apply(index, &writeBack)) {
        // Accepted: kept (with what the device rediscovered, when it asked for that).
        return m_pInformationSet->m_Save(key) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    JnTrace(kChannel, "JnUserModeInterface::m_ApplyAndKeep - the set was refused; the kept values apply again");
    // The device goes back to the values the key still holds.
    if (m_pInformationSet->m_Load(key)) m_Apply(index, &writeBack);
    return STATUS_UNSUCCESSFUL;
}

bool JnUserModeInterface::m_TriggerIndex(ULONG index)
{
    HANDLE key;
    if (!NT_SUCCESS(m_OpenIndexKey(index, &key))) return false;
    bool ok = m_pInformationSet->m_Load(key);
    bool defaultsExisted = false;
    if (ok) {
        HANDLE defaults;
        if (NT_SUCCESS(JnRegistryOpenKey(key, m_pInformationSet->m_GetSubkeyName().m_Get(), KEY_READ, &defaults))) {
            defaultsExisted = true;
            ZwClose(defaults);
        }
    }
    if (ok && !defaultsExisted) {
        // The first time: the driver's own defaults become the "Default" copy.
        UCHAR writeBack = 0;
        ok = m_pOwner->m_CallUserModeInterface(m_pInformationSet, index, kDefaults, &writeBack);
        // Unless the driver wants its own values kept, the registry's values are the defaults.
        if (ok && !writeBack) ok = m_pInformationSet->m_Load(key);
        if (ok) ok = m_pInformationSet->m_Save(key, true);
    }
    ZwClose(key);
    if (!ok) return false;
    UCHAR writeBack = 0;
    if (!m_Apply(index, &writeBack)) return false;
    if (writeBack || !defaultsExisted) {
        if (!NT_SUCCESS(m_OpenIndexKey(index, &key))) return false;
        ok = m_pInformationSet->m_Save(key);
        ZwClose(key);
    }
    return ok;
}

bool JnUserModeInterface::m_TriggerUpdate()
{
    if (!m_pInformationSet) return true;
    m_Lock();
    bool ok = true;
    for (ULONG index = 1; ok && index <= m_ulIndexCount; index++) ok = m_TriggerIndex(index);
    m_Unlock();
    return ok;
}

// ---- requests ----

NTSTATUS JnUserModeInterface::m_Request(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (!m_pInformationSet) return JnCompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (inLength < kHeaderSize || !buffer) return JnCompleteIrp(irp, STATUS_INVALID_PARAMETER);
    JnUserModeRequestHeader header;
    RtlCopyMemory(&header, buffer, sizeof header);
    if (header.Layer > 1) return JnCompleteIrp(irp, STATUS_INVALID_PARAMETER);
    ULONG_PTR information = 0;
    NTSTATUS status;
    if (header.Layer == 1) {
        if (!IsOneOfTheSix(code)) return JnCompleteIrp(irp, STATUS_INVALID_PARAMETER);
        status = m_PassDown(irp, &header, inLength > outLength ? inLength : outLength, &information);
        // The layer below answered into the whole system buffer: an answer longer than the
        // caller's output is none for it (the I/O manager would copy it beyond its buffer).
        if (NT_SUCCESS(status) && information > outLength) {
            status = STATUS_INVALID_PARAMETER;
            information = 0;
        }
        return JnCompleteIrp(irp, status, information);
    }
    // Index 0 names no set; the highest index is checked where the key is opened.
    if (header.Index == 0) return JnCompleteIrp(irp, STATUS_INVALID_PARAMETER);
    ULONG index = header.Index == kJnDefaultIndex ? 1 : header.Index;
    m_Lock();
    status = m_Layer0(code, index, buffer, inLength, outLength, &information);
    m_Unlock();
    return JnCompleteIrp(irp, status, information);
}

NTSTATUS JnUserModeInterface::m_PassDown(PIRP irp, JnUserModeRequestHeader* header, ULONG length,
                                         PULONG_PTR information)
{
    header->Layer = 0;
    if (header->Index == kJnDefaultIndex && m_ulLowerIndex != kJnDefaultIndex) header->Index = m_ulLowerIndex;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    RtlCopyMemory(buffer, header, sizeof *header);
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    ULONG returned = length;
    if (!m_pOwner ||
        !m_pOwner->m_SendUserModeRequestDown(IoGetCurrentIrpStackLocation(irp)->FileObject, code, buffer, &returned))
        return STATUS_UNSUCCESSFUL;
    *information = returned;
    return STATUS_SUCCESS;
}

NTSTATUS JnUserModeInterface::m_Answer(bool sizeOnly, PUCHAR buffer, ULONG outLength, PULONG_PTR information)
{
    ULONG size = m_pInformationSet->m_SerialisedSize();
    if (sizeOnly) {
        RtlCopyMemory(buffer, &size, sizeof size);
        *information = sizeof size;
        return STATUS_SUCCESS;
    }
    if (outLength != size) return STATUS_INVALID_PARAMETER;
    // Never a success for a block that was not written whole.
    ULONG remaining = outLength;
    if (!m_pInformationSet->m_Serialise(buffer, &remaining) || remaining != 0) return STATUS_UNSUCCESSFUL;
    *information = size;
    return STATUS_SUCCESS;
}

NTSTATUS JnUserModeInterface::m_Layer0(ULONG code, ULONG index, PUCHAR buffer, ULONG inLength, ULONG outLength,
                                       PULONG_PTR information)
{
    CJnRegistryInformationSet* set = m_pInformationSet;
    if (!IsOneOfTheSix(code)) return STATUS_INVALID_PARAMETER;
    if ((code == IOCTL_KWGENDRV_GET_SIZE || code == IOCTL_KWGENDRV_GET_DEFAULTS_SIZE) && outLength < sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    HANDLE key;
    if (!NT_SUCCESS(m_OpenIndexKey(index, &key))) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    switch (code) {
    case IOCTL_KWGENDRV_GET_SIZE:
    case IOCTL_KWGENDRV_GET_VALUES:
        // The size is that of the requested index's values, not of whichever set was
        // loaded last: both requests load first.
        status = set->m_Load(key) ? m_Answer(code == IOCTL_KWGENDRV_GET_SIZE, buffer, outLength, information)
                                  : STATUS_UNSUCCESSFUL;
        break;
    case IOCTL_KWGENDRV_GET_DEFAULTS_SIZE:
    case IOCTL_KWGENDRV_GET_DEFAULTS:
        status = set->m_Load(key, true)
                     ? m_Answer(code == IOCTL_KWGENDRV_GET_DEFAULTS_SIZE, buffer, outLength, information)
                     : STATUS_UNSUCCESSFUL;
        // The working copy goes back to the values, whatever happened above.
        if (!set->m_Load(key) && NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
        break;
    case IOCTL_KWGENDRV_SET_VALUES:
        // Exactly one whole block, else nothing changes. The working copy is read first
        // so a refused block leaves it on this index's values too.
        if (!set->m_Load(key)) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if (!set->m_DeserialiseExactly(buffer + kHeaderSize, inLength - kHeaderSize)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        status = m_ApplyAndKeep(key, index);
        break;
    case IOCTL_KWGENDRV_RESTORE_DEFAULTS:
        if (!set->m_Load(key, true)) {
            set->m_Load(key);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        status = m_ApplyAndKeep(key, index);
        break;
    }
    ZwClose(key);
    return status;
}
