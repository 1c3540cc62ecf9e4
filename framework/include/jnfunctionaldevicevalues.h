// What the functional device reads from its hardware key ("Device Parameters") at
// construction, and the lists of hardware resources it keeps from its start.
//
// The values are loaded through the functional device's information set
// (CJnFunctionalDeviceRegistryInformationSet), with its defaults and rules: TypeOfDevice,
// DeviceName and DeviceIndexingPolicyType are required; IoType must be 0, 4 or 16.
#pragma once

#include "jnstring.h"

class CJnFunctionalDeviceValues : public CJnObject {
public:
    CJnFunctionalDeviceValues();
    // False when a required value is missing or a value breaks its rule (or no memory).
    bool m_Load(HANDLE hardwareKey);

    ULONG m_ulTypeOfDevice;
    CJnString m_DeviceName;
    ULONG m_ulDeviceIndexingPolicyType;
    ULONG m_ulNumberChildDevices;
    CJnString m_SymbolicLinkName;
    ULONG m_ulDeviceIsExclusive;
    ULONG m_ulIoType;
    ULONG m_ulDisplayInUi;
    ULONG m_ulReadClientType;
    ULONG m_ulOutgoingWriteType;
    ULONG m_ulLowestStackLayer;
};

// Start resources kept by the functional device.
struct JnPortResource {
    LARGE_INTEGER RawStart;
    ULONG Length;
    LARGE_INTEGER Translated;
};
struct JnMemoryResource {
    LARGE_INTEGER RawStart;
    ULONG Length;
    LARGE_INTEGER Translated;
};

// A start-resource list: up to kCapacity entries (a USB device has none; a PCI card a few).
template <typename T>
class JnResourceList {
public:
    static const ULONG kCapacity = 8;
    JnResourceList() : m_ulCount(0) {}
    bool m_Add(const T& entry)
    {
        if (m_ulCount == kCapacity) return false;
        m_Entries[m_ulCount++] = entry;
        return true;
    }
    // Entry n, counted from 1; null for 0 or past the end.
    const T* m_Get(ULONG n) const { return n == 0 || n > m_ulCount ? nullptr : &m_Entries[n - 1]; }
    ULONG m_Count() const { return m_ulCount; }
    void m_Clear() { m_ulCount = 0; }

private:
    T m_Entries[kCapacity];
    ULONG m_ulCount;
};
