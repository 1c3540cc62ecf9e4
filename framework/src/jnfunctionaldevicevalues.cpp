#include "jnfunctionaldevicevalues.h"
#include "jnregistry.h"

CJnFunctionalDeviceValues::CJnFunctionalDeviceValues()
    : m_ulTypeOfDevice(0),
      m_ulDeviceIndexingPolicyType(0),
      m_ulNumberChildDevices(0),
      m_ulDeviceIsExclusive(1),
      m_ulIoType(4),
      m_ulDisplayInUi(1),
      m_ulReadClientType(0),
      m_ulOutgoingWriteType(0),
      m_ulLowestStackLayer(0)
{
}

namespace {

// An optional value keeps its default when it is absent; any other failure fails the load.
bool Optional(HANDLE key, PCWSTR name, ULONG& value)
{
    ULONG read;
    NTSTATUS status = JnRegistryReadDword(key, name, &read);
    if (NT_SUCCESS(status)) {
        value = read;
        return true;
    }
    return status == STATUS_OBJECT_NAME_NOT_FOUND;
}

bool OptionalString(HANDLE key, PCWSTR name, CJnString& value)
{
    NTSTATUS status = JnRegistryReadString(key, name, value);
    return NT_SUCCESS(status) || status == STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // namespace

bool CJnFunctionalDeviceValues::m_Load(HANDLE key)
{
    if (!NT_SUCCESS(JnRegistryReadDword(key, KW_W("TypeOfDevice"), &m_ulTypeOfDevice))) return false;
    if (!NT_SUCCESS(JnRegistryReadString(key, KW_W("DeviceName"), m_DeviceName))) return false;
    if (!NT_SUCCESS(JnRegistryReadDword(key, KW_W("DeviceIndexingPolicyType"), &m_ulDeviceIndexingPolicyType))) return false;
    if (!Optional(key, KW_W("NumberChildDevices"), m_ulNumberChildDevices)) return false;
    if (!OptionalString(key, KW_W("SymbolicLinkName"), m_SymbolicLinkName)) return false;
    if (!Optional(key, KW_W("DeviceIsExclusive"), m_ulDeviceIsExclusive)) return false;
    if (!Optional(key, KW_W("IoType"), m_ulIoType)) return false;
    if (m_ulIoType != 0 && m_ulIoType != 4 && m_ulIoType != 16) return false;
    if (!Optional(key, KW_W("DisplayInUi"), m_ulDisplayInUi)) return false;
    if (!Optional(key, KW_W("ReadClientType"), m_ulReadClientType)) return false;
    if (!Optional(key, KW_W("OutgoingWriteType"), m_ulOutgoingWriteType)) return false;
    if (!Optional(key, KW_W("LowestStackLayer"), m_ulLowestStackLayer)) return false;
    return true;
}
