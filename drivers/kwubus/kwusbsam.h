// CKwUsbSamDriver: the bus driver's object for one bus device, a USB function of the
// adapter. The framework owns the device, its Plug and Play and power handling and its
// children (one per serial channel, from the "Child" subkeys the installation wrote);
// this object accepts the device by its hardware ID and answers the framework's callbacks.
#pragma once

#include "jnfunctionaldevice.h"

class CKwUsbSamDriver : public CJnSpecificDriver {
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

private:
    CKwUsbSamDriver() : m_pDevice(nullptr) {}

    static CKwUsbSamDriver* sm_Of(CJnSpecificDriver* context) { return static_cast<CKwUsbSamDriver*>(context); }
    static bool sm_AddDevice(CJnSpecificDriver* context, CJnDriver* driver, CJnDevice* device);
    static bool sm_CleanUp(CJnSpecificDriver* context);
    static bool sm_DoStartDevice(CJnSpecificDriver* context);
    static bool sm_DoRemoveDevice(CJnSpecificDriver* context);
    static bool sm_RebalanceDevice(CJnSpecificDriver* context, ULONG operation);

    CJnFunctionalDevice* m_pDevice;
};
