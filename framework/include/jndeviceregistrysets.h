// The registry parameters of the framework's own devices, as information sets loaded
// once at construction from the device's hardware key ("Device Parameters"; for a child,
// its "Child" subkey). m_IsValid() tells whether that load succeeded: every required value
// present and every value within its rule.
#pragma once

#include "jninformationset.h"

// A functional device's parameters.
class CJnFunctionalDeviceRegistryInformationSet : public CJnRegistryInformationSet {
public:
    explicit CJnFunctionalDeviceRegistryInformationSet(HANDLE hardwareKey);

    ULONG m_ulTypeOfDevice = 0;
    CJnString m_DeviceName;
    // Low byte: the naming policy; bit 0x100: children take this device's index.
    ULONG m_ulDeviceIndexingPolicyType = 0;
    ULONG m_ulNumberChildDevices = 0;
    CJnString m_SymbolicLinkName;
    ULONG m_ulDeviceIsExclusive = 0;
    ULONG m_ulIoType = 0;
    ULONG m_ulDisplayInUi = 0;
    ULONG m_ulReadClientType = 0;
    ULONG m_ulOutgoingWriteType = 0;
    ULONG m_ulLowestStackLayer = 0;
};

// A child device's parameters (a "Child" subkey of its parent's hardware key).
class CJnPhysicalDeviceRegistryInformationSet : public CJnRegistryInformationSet {
public:
    explicit CJnPhysicalDeviceRegistryInformationSet(HANDLE childKey);

    // BusTypeGuid as a GUID.
    bool m_PostLoad() override;

    ULONG m_ulContextID = 0;
    ULONG m_ulTypeOfDevice = 0;
    CJnString m_DeviceName;
    CJnString m_DeviceTextDescription;
    CJnString m_BusQueryDeviceID;
    CJnString m_BusQueryHardwareIDs;
    CJnString m_BusTypeGuid;
    ULONG m_ulLegacyBusType = 0;
    CJnString m_SymbolicLinkName;
    ULONG m_ulDeviceIsExclusive = 0;
    ULONG m_ulIoType = 0;
    ULONG m_ulDoPowerPagable = 0;
    ULONG m_ulChildDeviceID = 0;
    ULONG m_ulLockSupported = 0;
    ULONG m_ulEjectSupported = 0;
    ULONG m_ulRemovable = 0;
    ULONG m_ulDockDevice = 0;
    ULONG m_ulUniqueID = 0;
    ULONG m_ulSilentInstall = 0;
    ULONG m_ulRawDeviceOK = 0;
    ULONG m_ulSurpriseRemovalOK = 0;
    ULONG m_ulWakeFromD0 = 0;
    ULONG m_ulWakeFromD1 = 0;
    ULONG m_ulWakeFromD2 = 0;
    ULONG m_ulWakeFromD3 = 0;
    ULONG m_ulHardwareDisabled = 0;
    ULONG m_ulAddress = 0;
    ULONG m_ulUINumber = 0;
    // Device power state per system state, in POWER_STATE order from PowerSystemWorking
    // to PowerSystemShutdown.
    ULONG m_ulDeviceState[6] = {};
    ULONG m_ulSystemWake = 0;
    ULONG m_ulDeviceWake = 0;
    ULONG m_ulD1Latency = 0;
    ULONG m_ulD2Latency = 0;
    ULONG m_ulD3Latency = 0;
    ULONG m_ulHandleDeviceTextLocationInformation = 0;
    CJnString m_DeviceTextLocationInformation;
    ULONG m_ulHandleBusQueryHardwareIDs = 0;
    ULONG m_ulHandleBusQueryCompatibleIDs = 0;
    CJnString m_BusQueryCompatibleIDs;
    ULONG m_ulHandleBusQueryInstanceID = 0;
    CJnString m_BusQueryInstanceID;
    ULONG m_ulReadServerType = 0;
    ULONG m_ulIncomingWriteType = 0;
    ULONG m_ulBusNumber = 0;

    GUID m_BusTypeGuidValue = {};
};
