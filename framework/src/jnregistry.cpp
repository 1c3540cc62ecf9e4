/*
 * Builds absolute registry paths from a root chosen by an RTL_REGISTRY_* index, opens and creates
 * keys as kernel handles, and reads and writes DWORD and string values. Reads take an open key
 * handle and check the value's type and size before copying. Writes take a path, make it absolute
 * and go through RtlWriteRegistryValue.
 */
#include "jnregistry.h"

namespace {

// Indexed by the RTL_REGISTRY_* relative-to values, ABSOLUTE through USER; the null first entry
// leaves an absolute path without a prefix.
const PCWSTR kRoots[] = {
    nullptr,
    KW_W("\\Registry\\Machine\\System\\CurrentControlSet\\Services"),
    KW_W("\\Registry\\Machine\\System\\CurrentControlSet\\Control"),
    KW_W("\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion"),
    KW_W("\\Registry\\Machine\\Hardware\\DeviceMap"),
    KW_W("\\Registry\\User\\CurrentUser"),
};

NTSTATUS OpenAbsolute(PCUNICODE_STRING path, ACCESS_MASK access, PHANDLE key)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(path), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    return ZwOpenKey(key, access, &attributes);
}

// A value name as a counted string.
UNICODE_STRING Name(PCWSTR valueName)
{
    UNICODE_STRING u;
    // The result points at valueName's own characters without copying them, so it is valid only
    // while that text is.
    RtlInitUnicodeString(&u, valueName);
    return u;
}

}  // namespace

// Example: relativeTo 1 (services) and path "Foo\Bar" give
// "\Registry\Machine\System\CurrentControlSet\Services\Foo\Bar"; relativeTo 0 and
// "\Registry\Machine\X" give the path unchanged.
NTSTATUS JnRegistryMakeAbsolute(ULONG relativeTo, PCUNICODE_STRING path, CJnString& absolute)
{
    // An empty or null path is refused, which also keeps Buffer[0] below within the string.
    if (!path || !path->Length || !path->Buffer) return STATUS_INVALID_PARAMETER;
    if (relativeTo >= sizeof kRoots / sizeof kRoots[0]) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = absolute.m_Copy(kRoots[relativeTo] ? kRoots[relativeTo] : KW_W(""));
    // A separator is added only when the path does not start with one, so a path with or without a
    // leading backslash gives exactly one.
    if (NT_SUCCESS(status) && path->Buffer[0] != KW_W('\\')) status = absolute.m_Append(KW_W("\\"));
    if (NT_SUCCESS(status)) status = absolute.m_Append(path);
    return status;
}

NTSTATUS JnRegistryCreateKey(PCUNICODE_STRING pathBelowServices, PHANDLE key)
{
    CJnString absolute;
    NTSTATUS status = JnRegistryMakeAbsolute(RTL_REGISTRY_SERVICES, pathBelowServices, absolute);
    if (!NT_SUCCESS(status)) return status;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, absolute.m_Get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ULONG disposition;
    // Opens the key if it exists and creates it otherwise; which of the two happened is not
    // reported.
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
}

NTSTATUS JnRegistryOpenKey(HANDLE parent, PCUNICODE_STRING name, ACCESS_MASK access, PHANDLE key)
{
    OBJECT_ATTRIBUTES attributes;
    // With a null parent the name must be a full path; otherwise it is taken below parent.
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(name), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               parent, nullptr);
    return ZwOpenKey(key, access, &attributes);
}

NTSTATUS JnRegistryOpenOrCreateKey(HANDLE parent, PCUNICODE_STRING name, ACCESS_MASK access, PHANDLE key)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(name), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               parent, nullptr);
    ULONG disposition;
    return ZwCreateKey(key, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
}

NTSTATUS JnRegistryReadDword(HANDLE key, PCWSTR valueName, PULONG value)
{
    UNICODE_STRING name = Name(valueName);
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        // The partial-information header already holds one data byte, so this leaves room for a
        // 4-byte value; a longer value overflows and is refused below.
        UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    } buffer;
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, &buffer, sizeof buffer, &length);
    // A value that does not fit is no DWORD either.
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) return STATUS_OBJECT_TYPE_MISMATCH;
    if (!NT_SUCCESS(status)) return status;
    if (buffer.info.Type != REG_DWORD || buffer.info.DataLength != sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
    RtlCopyMemory(value, buffer.info.Data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS JnRegistryReadDwordAt(PCUNICODE_STRING absolutePath, PCWSTR valueName, PULONG value)
{
    CJnString path;
    NTSTATUS status = JnRegistryMakeAbsolute(RTL_REGISTRY_ABSOLUTE, absolutePath, path);
    if (!NT_SUCCESS(status)) return status;
    HANDLE key;
    status = OpenAbsolute(path.m_Get(), KEY_READ, &key);
    if (!NT_SUCCESS(status)) return status;
    status = JnRegistryReadDword(key, valueName, value);
    // Closed whether or not the read succeeded.
    ZwClose(key);
    return status;
}

NTSTATUS JnRegistryReadString(HANDLE key, PCWSTR valueName, CJnString& value)
{
    UNICODE_STRING name = Name(valueName);
    // Most values fit a small first query; a longer one is asked again at its size.
    ULONG size = 16;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(JnAllocate(size, PagedPool));
    if (!info) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, size, &length);
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
        JnFree(info);
        // length now holds the size the value needs; one WCHAR more is allocated and zeroed, so
        // the text always has room after it.
        size = length + sizeof(WCHAR);
        info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(JnAllocate(size, PagedPool));
        if (!info) return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(info, size);
        // A value that grew between the two queries fails this query, and that status is returned.
        status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, size, &length);
    }
    // Only REG_SZ is accepted; REG_EXPAND_SZ and REG_MULTI_SZ are refused as mismatches.
    if (NT_SUCCESS(status) && info->Type != REG_SZ) status = STATUS_OBJECT_TYPE_MISMATCH;
    if (NT_SUCCESS(status)) {
        // The text is bounded by what the query put into the buffer, whatever length the
        // value announces; a text longer than a string can hold is refused, not cut.
        ULONG room = size - (ULONG)FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        // Rounded down to whole WCHARs: a DataLength of 7 gives 6 bytes.
        ULONG bytes = (info->DataLength < room ? info->DataLength : room) & ~1u;
        const UCHAR* data = info->Data;
        // The stored terminator (if any) is not part of the string.
        while (bytes >= sizeof(WCHAR) && data[bytes - 1] == 0 && data[bytes - 2] == 0) bytes -= sizeof(WCHAR);
        // Example: "ab" stored with its terminator is 6 bytes and becomes 4; every trailing zero
        // WCHAR is dropped, so an all-zero value becomes empty.
        status = value.m_CopyWide(data, bytes);
    }
    JnFree(info);
    return status;
}

NTSTATUS JnRegistryWriteDword(PCUNICODE_STRING absolutePath, PCWSTR valueName, ULONG value)
{
    CJnString path;
    NTSTATUS status = JnRegistryMakeAbsolute(RTL_REGISTRY_ABSOLUTE, absolutePath, path);
    if (!NT_SUCCESS(status)) return status;
    // Written as a 4-byte REG_DWORD under the absolute path, replacing any value of that name.
    return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path.m_Buffer(), valueName, REG_DWORD, &value, sizeof value);
}

NTSTATUS JnRegistryWriteString(PCUNICODE_STRING absolutePath, PCWSTR valueName, ULONG type, PCUNICODE_STRING value)
{
    // Only text types are written; any other type is refused before a path is built.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return STATUS_INVALID_PARAMETER;
    CJnString path, text;
    NTSTATUS status = JnRegistryMakeAbsolute(RTL_REGISTRY_ABSOLUTE, absolutePath, path);
    if (NT_SUCCESS(status)) status = text.m_Copy(value);  // zero-terminated copy
    if (!NT_SUCCESS(status)) return status;
    // The size passed is the text's length plus one WCHAR for the terminator; with no buffer, a
    // lone terminator is written.
    return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path.m_Buffer(), valueName, type,
                                 const_cast<PWSTR>(text.m_Buffer() ? text.m_Buffer() : KW_W("")),
                                 text.m_Length() + sizeof(WCHAR));
}
