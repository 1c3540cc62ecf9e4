// CKwUsbSamDriver: the bus driver's object for one bus device, a USB function of the
// adapter. The framework owns the device, its Plug and Play and power handling and its
// children (one per serial channel, from the "Child" subkeys the installation wrote);
// this object accepts the device by its hardware ID and answers the framework's callbacks.
// It is also the bus device its channel engines see (their PDO and power requests): a
// port driver on a child asks for its channel's engine with IOCTL_CREATE_KWISERIAL and
// gives it back with IOCTL_RELEASE_KWISERIAL (kwusbsamchannels.cpp). Its parameter set
// and WMI blocks are in kwusbsamparameters.cpp and kwusbsamwmi.cpp.
#pragma once

#include "jnfunctionaldevice.h"
#include "kwubuschannel.h"
#include "kwusbsamparameters.h"

class CKwUsbSamDriver : public CJnSpecificDriver, public CKwUsbBusDevice {
public:
    // The vendor's USB vendor ID (an open test range).
    static const USHORT kVendorId = 0x1209;

    // SpecificDriverCreation and SpecificDriverDeletion of the driver entry.
    static bool sm_Creation(JnAddDeviceFunction* addDeviceFunction, JnDeviceCreationFunction* deviceCreation,
                            CJnSpecificDriver** context);
    static void sm_Deletion(CJnSpecificDriver* context);

    // The hardware-ID rule: the upper-cased ID holds "USB\VID_1209&PID_", and a product ID
    // whose first digit is F (the ID beginning with that prefix and "F") is not ours.
    static bool sm_IsOurHardwareId(const CJnString& hardwareId);

    ~CKwUsbSamDriver() override;

    // ---- CKwUsbBusDevice ----
    PDEVICE_OBJECT m_GetPhysicalDeviceObject() override;
    BOOLEAN m_GotoPowerState(ULONG ulDevicePowerState) override;

    // Calls visit for each channel engine in creation order while the channel list is
    // held, until visit returns false. visit must not create or release channels, nor make
    // power requests of the device.
    void m_ForEachChannel(bool (*visit)(CFTDI1Port* engine, PVOID context), PVOID context);
    // The driver entry's device-added callback: the bus parameter set for the device's
    // user-mode interface.
    static bool sm_DeviceAdded(PVOID userModeInterface);
    // The values of the last set applied for a channel (1..32); false before the first.
    bool m_GetChannelParameters(ULONG channel, KW_BUS_PARAMETERS* values);

private:
    // One entry of the channel list.
    struct Channel : CJnObject {
        LIST_ENTRY link;
        CFTDI1Port* pEngine;
    };

    CKwUsbSamDriver();

    static CKwUsbSamDriver* sm_Of(CJnSpecificDriver* context) { return static_cast<CKwUsbSamDriver*>(context); }
    static bool sm_AddDevice(CJnSpecificDriver* context, CJnDriver* driver, CJnDevice* device);
    static bool sm_CleanUp(CJnSpecificDriver* context);
    static bool sm_DoStartDevice(CJnSpecificDriver* context);
    static bool sm_DoRemoveDevice(CJnSpecificDriver* context);
    static bool sm_RebalanceDevice(CJnSpecificDriver* context, ULONG operation);
    static bool sm_UserModeInterface(CJnSpecificDriver* context, PVOID informationSet, ULONG index, ULONG mode,
                                     PUCHAR writeBack);
    // The WMI callbacks and the registration of the four blocks.
    void m_InstallWmi(JnFunctionalDeviceCallbacks& table);
    static bool sm_WmiGetRequiredSize(CJnSpecificDriver* context, ULONG guidIndex, ULONG instanceIndex, PULONG size);
    static bool sm_WmiQueryDataBlock(CJnSpecificDriver* context, ULONG guidIndex, ULONG instanceIndex, PUCHAR buffer);
    static bool sm_WmiSetDataBlock(CJnSpecificDriver* context, ULONG guidIndex, ULONG instanceIndex, ULONG size,
                                   PUCHAR buffer);
    static bool sm_WmiSetDataItem(CJnSpecificDriver* context, ULONG guidIndex, ULONG instanceIndex, ULONG itemId,
                                  ULONG size, PUCHAR buffer);
    static bool sm_WmiGetRequiredSizeForMethod(CJnSpecificDriver* context, ULONG guidIndex, ULONG instanceIndex,
                                               ULONG methodId, PULONG inSize, PULONG outSize);
    static bool sm_WmiExecuteMethod(CJnSpecificDriver* context, ULONG guidIndex, ULONG instanceIndex, ULONG methodId,
                                    ULONG inSize, ULONG outSize, PUCHAR buffer);
    static bool sm_WmiFunctionControl(CJnSpecificDriver* context, ULONG guidIndex, ULONG function, bool enable);

    // ---- the channel engines (kwusbsamchannels.cpp) ----
    static NTSTATUS sm_InternalDeviceControl(CJnSpecificDriver* context, ULONG code, PVOID input, ULONG inputLength,
                                             PVOID output, ULONG outputLength, PULONG_PTR information);
    static void sm_PowerDownResetDevice(CJnSpecificDriver* context);
    static void sm_PowerUpInitDevice(CJnSpecificDriver* context);
    void m_InstallChannelCallbacks(JnFunctionalDeviceCallbacks& table);
    NTSTATUS m_CreateChannel(PVOID input, ULONG inputLength, PVOID output, ULONG outputLength, PULONG_PTR information);
    NTSTATUS m_ReleaseChannel(PVOID input, ULONG inputLength);
    // Takes every engine (or every engine of the port) off the list, then closes and
    // deletes each.
    void m_DeleteAllChannels();
    void m_DeleteChannels(bool all, ULONG portNumber);
    void m_LockChannels();
    void m_UnlockChannels();

    CJnFunctionalDevice* m_pDevice;
    // The engines the create requests made, in creation order. Creation, release, the
    // power callbacks and removal all run at PASSIVE_LEVEL on different threads: every
    // walk and change of the list holds the mutex. Nothing that makes a power request of
    // the device (an engine's m_Init and m_DeInit do) runs while it is held, since the
    // power callbacks need it to finish the request.
    LIST_ENTRY m_Channels;
    KMUTEX m_ChannelsMutex;
    CKwUsbSamParameters m_Parameters;
};
