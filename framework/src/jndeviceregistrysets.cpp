/*
 * Declares which registry values describe a functional device and a child physical device. Each
 * constructor registers every value with its target member, a default or a required flag and an
 * optional check, then loads them all from the given key. Registration stops at the first call
 * that fails, and m_bValid ends true only when it started true from the base constructor and every
 * registration and the load succeeded. The physical set can also turn its bus type GUID text into
 * a binary GUID.
 */
#include "jndeviceregistrysets.h"

namespace {

// The device object's I/O method: none, DO_BUFFERED_IO or DO_DIRECT_IO.
bool IsIoType(ULONG value) { return value == 0 || value == DO_BUFFERED_IO || value == DO_DIRECT_IO; }

// A GUID in the registry's text form, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
bool IsGuidText(const CJnString& text)
{
    GUID guid;
    // Empty text is refused before parsing; text RtlGUIDFromString cannot parse, such as a GUID
    // without braces, fails the check.
    return !text.m_IsEmpty() && NT_SUCCESS(RtlGUIDFromString(const_cast<PUNICODE_STRING>(text.m_Get()), &guid));
}

}  // namespace

CJnFunctionalDeviceRegistryInformationSet::CJnFunctionalDeviceRegistryInformationSet(HANDLE hardwareKey)
{
    // Required values have no default, so a missing one fails the load; optional ones fall back,
    // e.g. an absent IoType becomes DO_BUFFERED_IO and an absent DeviceIsExclusive becomes 1.
    bool ok = m_bValid && m_AddRequiredValue(KW_W("TypeOfDevice"), &m_ulTypeOfDevice) &&
              m_AddRequiredString(KW_W("DeviceName"), &m_DeviceName) &&
              m_AddRequiredValue(KW_W("DeviceIndexingPolicyType"), &m_ulDeviceIndexingPolicyType) &&
              m_AddValue(KW_W("NumberChildDevices"), &m_ulNumberChildDevices, 0) &&
              m_AddString(KW_W("SymbolicLinkName"), &m_SymbolicLinkName, "") &&
              m_AddValue(KW_W("DeviceIsExclusive"), &m_ulDeviceIsExclusive, 1) &&
              m_AddValue(KW_W("IoType"), &m_ulIoType, DO_BUFFERED_IO, JnRule::ValueCheck(IsIoType)) &&
              m_AddValue(KW_W("DisplayInUi"), &m_ulDisplayInUi, 1) &&
              m_AddValue(KW_W("ReadClientType"), &m_ulReadClientType, 0) &&
              m_AddValue(KW_W("OutgoingWriteType"), &m_ulOutgoingWriteType, 0) &&
              m_AddValue(KW_W("LowestStackLayer"), &m_ulLowestStackLayer, 0);
    // m_Load runs only if every registration succeeded.
    m_bValid = ok && m_Load(hardwareKey);
}

CJnPhysicalDeviceRegistryInformationSet::CJnPhysicalDeviceRegistryInformationSet(HANDLE childKey)
{
    static const struct {
        PCWSTR name;
        // A pointer to member, so one loop can register each entry against this object.
        ULONG CJnPhysicalDeviceRegistryInformationSet::*member;
        ULONG defaultValue;
    } flags[] = {
        {KW_W("DoPowerPagable"), &CJnPhysicalDeviceRegistryInformationSet::m_ulDoPowerPagable, 0},
        {KW_W("ChildDeviceID"), &CJnPhysicalDeviceRegistryInformationSet::m_ulChildDeviceID, 0},
        {KW_W("LockSupported"), &CJnPhysicalDeviceRegistryInformationSet::m_ulLockSupported, 0},
        {KW_W("EjectSupported"), &CJnPhysicalDeviceRegistryInformationSet::m_ulEjectSupported, 0},
        {KW_W("Removable"), &CJnPhysicalDeviceRegistryInformationSet::m_ulRemovable, 0},
        {KW_W("DockDevice"), &CJnPhysicalDeviceRegistryInformationSet::m_ulDockDevice, 0},
        {KW_W("UniqueID"), &CJnPhysicalDeviceRegistryInformationSet::m_ulUniqueID, 0},
        {KW_W("SilentInstall"), &CJnPhysicalDeviceRegistryInformationSet::m_ulSilentInstall, 0},
        {KW_W("RawDeviceOK"), &CJnPhysicalDeviceRegistryInformationSet::m_ulRawDeviceOK, 0},
        {KW_W("SurpriseRemovalOK"), &CJnPhysicalDeviceRegistryInformationSet::m_ulSurpriseRemovalOK, 0},
        {KW_W("WakeFromD0"), &CJnPhysicalDeviceRegistryInformationSet::m_ulWakeFromD0, 0},
        {KW_W("WakeFromD1"), &CJnPhysicalDeviceRegistryInformationSet::m_ulWakeFromD1, 0},
        {KW_W("WakeFromD2"), &CJnPhysicalDeviceRegistryInformationSet::m_ulWakeFromD2, 0},
        {KW_W("WakeFromD3"), &CJnPhysicalDeviceRegistryInformationSet::m_ulWakeFromD3, 0},
        {KW_W("HardwareDisabled"), &CJnPhysicalDeviceRegistryInformationSet::m_ulHardwareDisabled, 0},
        {KW_W("Address"), &CJnPhysicalDeviceRegistryInformationSet::m_ulAddress, 0xFFFFFFFF},
        {KW_W("UINumber"), &CJnPhysicalDeviceRegistryInformationSet::m_ulUINumber, 0xFFFFFFFF},
    };
    // Index i fills m_ulDeviceState[i], in this order from working to shutdown.
    static const PCWSTR states[] = {
        KW_W("DeviceState_PowerSystemWorking"),   KW_W("DeviceState_PowerSystemSleeping1"),
        KW_W("DeviceState_PowerSystemSleeping2"), KW_W("DeviceState_PowerSystemSleeping3"),
        KW_W("DeviceState_PowerSystemHibernate"), KW_W("DeviceState_PowerSystemShutdown"),
    };
    bool ok = m_bValid && m_AddRequiredValue(KW_W("ContextID"), &m_ulContextID) &&
              m_AddRequiredValue(KW_W("TypeOfDevice"), &m_ulTypeOfDevice) &&
              m_AddRequiredString(KW_W("DeviceName"), &m_DeviceName) &&
              m_AddRequiredString(KW_W("DeviceTextDescription"), &m_DeviceTextDescription) &&
              m_AddRequiredString(KW_W("BusQueryDeviceID"), &m_BusQueryDeviceID) &&
              m_AddRequiredString(KW_W("BusQueryHardwareIDs"), &m_BusQueryHardwareIDs) &&
              m_AddRequiredString(KW_W("BusTypeGuid"), &m_BusTypeGuid, JnRule::StringCheck(IsGuidText)) &&
              m_AddRequiredValue(KW_W("LegacyBusType"), &m_ulLegacyBusType, JnRule::Range(0, 15)) &&
              m_AddString(KW_W("SymbolicLinkName"), &m_SymbolicLinkName, "") &&
              m_AddValue(KW_W("DeviceIsExclusive"), &m_ulDeviceIsExclusive, 1) &&
              m_AddValue(KW_W("IoType"), &m_ulIoType, DO_BUFFERED_IO, JnRule::ValueCheck(IsIoType));
    // Keeps short-circuiting: once ok is false nothing more is registered. Address and UINumber
    // default to 0xFFFFFFFF, every other flag to 0.
    for (const auto& f : flags) ok = ok && m_AddValue(f.name, &(this->*f.member), f.defaultValue);
    for (ULONG i = 0; i < sizeof states / sizeof states[0]; i++)
        ok = ok && m_AddValue(states[i], &m_ulDeviceState[i], i == 0 ? 1 : 4, JnRule::Range(0, 4));
    // SystemWake is limited to 0 to 6 and DeviceWake to 0 to 4; BusQueryInstanceID defaults to
    // "0000", and HandleBusQueryHardwareIDs and HandleBusQueryInstanceID to 1.
    ok = ok && m_AddValue(KW_W("SystemWake"), &m_ulSystemWake, 0, JnRule::Range(0, 6)) &&
         m_AddValue(KW_W("DeviceWake"), &m_ulDeviceWake, 0, JnRule::Range(0, 4)) &&
         m_AddValue(KW_W("D1Latency"), &m_ulD1Latency, 0) && m_AddValue(KW_W("D2Latency"), &m_ulD2Latency, 0) &&
         m_AddValue(KW_W("D3Latency"), &m_ulD3Latency, 0) &&
         m_AddValue(KW_W("HandleDeviceTextLocationInformation"), &m_ulHandleDeviceTextLocationInformation, 0) &&
         m_AddString(KW_W("DeviceTextLocationInformation"), &m_DeviceTextLocationInformation, "") &&
         m_AddValue(KW_W("HandleBusQueryHardwareIDs"), &m_ulHandleBusQueryHardwareIDs, 1) &&
         m_AddValue(KW_W("HandleBusQueryCompatibleIDs"), &m_ulHandleBusQueryCompatibleIDs, 0) &&
         m_AddString(KW_W("BusQueryCompatibleIDs"), &m_BusQueryCompatibleIDs, "") &&
         m_AddValue(KW_W("HandleBusQueryInstanceID"), &m_ulHandleBusQueryInstanceID, 1) &&
         m_AddString(KW_W("BusQueryInstanceID"), &m_BusQueryInstanceID, "0000") &&
         m_AddValue(KW_W("ReadServerType"), &m_ulReadServerType, 0) &&
         m_AddValue(KW_W("IncomingWriteType"), &m_ulIncomingWriteType, 0) &&
         m_AddValue(KW_W("BusNumber"), &m_ulBusNumber, 1);
    m_bValid = ok && m_Load(childKey);
}

bool CJnPhysicalDeviceRegistryInformationSet::m_PostLoad()
{
    // Stores the parsed GUID in m_BusTypeGuidValue; returns false if the text does not parse.
    return NT_SUCCESS(RtlGUIDFromString(m_BusTypeGuid.m_Get(), &m_BusTypeGuidValue));
}
