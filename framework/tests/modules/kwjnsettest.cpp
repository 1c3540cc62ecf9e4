// KwJnSetTest: a driver built on the framework's information sets for their tests (not
// shipped). At DriverEntry it does with its service key's "Parameters" what a device does
// with its hardware key: it loads the functional-device set (and a child's set from
// "Child1" when there is one), writes the set's block as "Block", keeps the set with its
// defaults filled in the "Default" subkey, and applies an "Incoming" block the way a
// block from user mode is applied: whole into the "Applied" subkey, or not at all
// ("IncomingRefused" = 1). An invalid set fails DriverEntry.
#include "jndeviceregistrysets.h"
#include "jnregistry.h"

namespace {

UNICODE_STRING Name(PCWSTR text)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, text);
    return u;
}

NTSTATUS WriteBlock(HANDLE key, const CJnInformationSet& set, PCWSTR valueName)
{
    ULONG size = set.m_SerialisedSize();
    ULONG remaining = size;
    auto* block = static_cast<PUCHAR>(JnAllocate(size ? size : 1, PagedPool));
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (set.m_Serialise(block, &remaining) && remaining == 0) {
        UNICODE_STRING name = Name(valueName);
        status = ZwSetValueKey(key, &name, 0, REG_BINARY, block, size);
    }
    JnFree(block);
    return status;
}

// The "Incoming" block, if any: applied whole or refused whole.
NTSTATUS ApplyIncoming(HANDLE key, CJnRegistryInformationSet& set)
{
    UNICODE_STRING name = Name(KW_W("Incoming"));
    KEY_VALUE_PARTIAL_INFORMATION header;
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, &header, sizeof header, &length);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
    if (NT_SUCCESS(status))
        length = sizeof header;  // at most a few bytes of data
    else if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW)
        return status;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(JnAllocate(length, PagedPool));
    if (!info) return STATUS_INSUFFICIENT_RESOURCES;
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, length, &length);
    if (NT_SUCCESS(status)) {
        if (set.m_DeserialiseExactly(info->Data, info->DataLength)) {
            status = set.m_SetSubkeyName(KW_W("Applied")) && set.m_Save(key, true) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        } else {
            ULONG refused = 1;
            UNICODE_STRING flag = Name(KW_W("IncomingRefused"));
            status = ZwSetValueKey(key, &flag, 0, REG_DWORD, &refused, sizeof refused);
        }
    }
    JnFree(info);
    return status;
}

NTSTATUS Run(PUNICODE_STRING registryPath)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, registryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE service;
    NTSTATUS status = ZwOpenKey(&service, KEY_ALL_ACCESS, &attributes);
    if (!NT_SUCCESS(status)) return status;
    HANDLE parameters;
    UNICODE_STRING name = Name(KW_W("Parameters"));
    status = JnRegistryOpenKey(service, &name, KEY_ALL_ACCESS, &parameters);
    ZwClose(service);
    if (!NT_SUCCESS(status)) return status;

    auto* set = new CJnFunctionalDeviceRegistryInformationSet(parameters);
    status = set && set->m_IsValid() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) status = WriteBlock(parameters, *set, KW_W("Block"));
    if (NT_SUCCESS(status) && !set->m_Save(parameters, true)) status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) status = ApplyIncoming(parameters, *set);
    delete set;

    HANDLE child;
    name = Name(KW_W("Child1"));
    if (NT_SUCCESS(status) && NT_SUCCESS(JnRegistryOpenKey(parameters, &name, KEY_ALL_ACCESS, &child))) {
        auto* childSet = new CJnPhysicalDeviceRegistryInformationSet(child);
        status = childSet && childSet->m_IsValid() ? WriteBlock(child, *childSet, KW_W("Block")) : STATUS_UNSUCCESSFUL;
        delete childSet;
        ZwClose(child);
    }
    ZwClose(parameters);
    return status;
}

void Unload(PDRIVER_OBJECT) { CJnMemoryPool::sm_Release(); }

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    if (!CJnMemoryPool::sm_AddReference()) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = Run(registryPath);
    ULONG left = CJnMemoryPool::sm_Get()->m_RecordedCount();
    if (left) DbgPrint("KwJnSetTest: %lu allocations left behind\n", left);
    if (!NT_SUCCESS(status)) {
        CJnMemoryPool::sm_Release();
        return status;
    }
    driverObject->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
