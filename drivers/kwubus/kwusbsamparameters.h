// The bus parameter set: what the property pages read and change for a channel of the
// bus device through its user-mode interface, and what the device keeps of each set it
// applied. Fourteen values in block order (all REG_DWORD but the text InterfaceType):
//
//   USB_TxTransferSize 4096, USB_RxTransferSize 4096, USB_LatencyTimer 16 (kept only),
//   RxFifoSize 256, TxFifoSize 128, MaximumBaudRate 1000000, InterfaceType "USB" (traced),
//   PolicyType 0, MaximumLatency 1040, MaximumLatencySliderPos 6111 (traced and reported),
//   MaximumLatencyFineTuning 0, LowCpuUsageFineTuning 192, PortType 0, SoftTxLimit 13
//   (kept only)
//
// The interface's indexes are the bus device's channels ("UI<n>" holds channel n's set,
// n = the ContextID of the channel's child). The set handed to the device is the
// interface's working copy, which every request reloads; the device copies the values of
// an applied set for its channel and never keeps a pointer to the working copy.
#pragma once

#include "jninformationset.h"
#include "jnspinlock.h"

// The class of the bus device's user-mode interface.
// {862AB446-2AA7-4B60-8945-F579C09F36CB}
const GUID KWUBUS_USER_MODE_INTERFACE_GUID = {0x862ab446, 0x2aa7, 0x4b60, {0x89, 0x45, 0xf5, 0x79, 0xc0, 0x9f, 0x36, 0xcb}};

// The set's 32-bit values (InterfaceType is text and only traced).
struct KW_BUS_PARAMETERS {
    ULONG ulUsbTxTransferSize;
    ULONG ulUsbRxTransferSize;
    ULONG ulUsbLatencyTimer;
    ULONG ulRxFifoSize;
    ULONG ulTxFifoSize;
    ULONG ulMaximumBaudRate;
    ULONG ulPolicyType;
    ULONG ulMaximumLatency;
    ULONG ulMaximumLatencySliderPos;
    ULONG ulMaximumLatencyFineTuning;
    ULONG ulLowCpuUsageFineTuning;
    ULONG ulPortType;  // bit n-1: channel n is RS-422/485
    ULONG ulSoftTxLimit;
};

extern const KW_BUS_PARAMETERS g_KwBusParameterDefaults;

class CKwUBusUserModeInterface : public CJnRegistryInformationSet {
public:
    // `valid` false when an item could not be declared (the set is then deleted).
    explicit CKwUBusUserModeInterface(bool& valid);
    // The table's defaults into the set.
    bool m_SetDefaults();
    void m_Trace() const;

    KW_BUS_PARAMETERS m_Values;
    CJnString m_InterfaceType;
};

// The values of the sets the device applied, one per channel (1..kMaximumChannels). Read
// by the WMI queries and the create request while the property pages may apply a new
// set: every copy is taken under a spin lock, so a reader sees one whole set.
class CKwUsbSamParameters {
public:
    static const ULONG kMaximumChannels = 32;

    CKwUsbSamParameters();
    // False for a channel number outside 1..kMaximumChannels (nothing is kept).
    bool m_Keep(ULONG channel, const KW_BUS_PARAMETERS& values);
    // False when no set was applied for the channel yet.
    bool m_Get(ULONG channel, KW_BUS_PARAMETERS* values);

private:
    KW_BUS_PARAMETERS m_Sets[kMaximumChannels];
    bool m_bKept[kMaximumChannels];
    CJnSpinLock m_Lock;
};
