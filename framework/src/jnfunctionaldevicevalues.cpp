#include "jnfunctionaldevicevalues.h"
#include "jndeviceregistrysets.h"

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

// The values are the functional device's information set: its defaults, its required
// items and its rules (IoType 0, 4 or 16) decide, and a load that fails changes nothing.
bool CJnFunctionalDeviceValues::m_Load(HANDLE key)
{
    CJnFunctionalDeviceRegistryInformationSet set(key);
    if (!set.m_IsValid()) return false;
    m_ulTypeOfDevice = set.m_ulTypeOfDevice;
    m_DeviceName.m_Swap(set.m_DeviceName);
    m_ulDeviceIndexingPolicyType = set.m_ulDeviceIndexingPolicyType;
    m_ulNumberChildDevices = set.m_ulNumberChildDevices;
    m_SymbolicLinkName.m_Swap(set.m_SymbolicLinkName);
    m_ulDeviceIsExclusive = set.m_ulDeviceIsExclusive;
    m_ulIoType = set.m_ulIoType;
    m_ulDisplayInUi = set.m_ulDisplayInUi;
    m_ulReadClientType = set.m_ulReadClientType;
    m_ulOutgoingWriteType = set.m_ulOutgoingWriteType;
    m_ulLowestStackLayer = set.m_ulLowestStackLayer;
    return true;
}
