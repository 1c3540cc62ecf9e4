// CKwUsbSamDriver: device acceptance and the framework callbacks of the bus device.
#include "kwusbsam.h"

#include "jndebugmanager.h"

// The new object becomes the context that the framework hands back to each static callback, where
// sm_Of casts it back. Only the add-device function is supplied.
bool CKwUsbSamDriver::sm_Creation(JnAddDeviceFunction* addDeviceFunction, JnDeviceCreationFunction* deviceCreation,
                                  CJnSpecificDriver** context)
{
    CKwUsbSamDriver* created = new CKwUsbSamDriver();
    // A failed allocation makes creation fail with nothing handed out.
    if (!created) return false;
    *addDeviceFunction = sm_AddDevice;
    *deviceCreation = nullptr;
    *context = created;
    return true;
}

void CKwUsbSamDriver::sm_Deletion(CJnSpecificDriver* context) { delete sm_Of(context); }

bool CKwUsbSamDriver::sm_IsOurHardwareId(const CJnString& hardwareId)
{
    CJnString upper;
    if (!NT_SUCCESS(upper.m_Copy(hardwareId)) || !NT_SUCCESS(upper.m_UpperCase())) return false;
    // "USB\VID_" + the vendor ID in four upper-case hexadecimal digits + "&PID_".
    static const char kDigits[] = "0123456789ABCDEF";
    char prefix[] = "USB\\VID_xxxx&PID_";
    // Fills xxxx with kVendorId one hex digit at a time, most significant first. For 0x1209,
    // shifting by 12, 8, 4 and 0 and masking gives 1, 2, 0, 9.
    for (int i = 0; i < 4; i++) prefix[8 + i] = kDigits[(kVendorId >> (12 - 4 * i)) & 0xF];
    ULONG position = 0;
    if (!upper.m_Find(prefix, 1, &position)) return false;
    // Product IDs beginning with F are not this package's.
    const char* text = upper.m_Ansi();
    ULONG length = sizeof prefix - 1;
    // Requires the ID to be longer than the prefix, so that text[length] below is a real
    // character.
    bool startsWithPrefix = upper.m_AnsiLength() > length;
    for (ULONG i = 0; startsWithPrefix && i < length; i++) startsWithPrefix = text[i] == prefix[i];
    // Refuses only an ID that begins with the prefix and has F right after it. An ID that holds
    // the prefix elsewhere is accepted.
    return !(startsWithPrefix && text[length] == 'F');
}

bool CKwUsbSamDriver::sm_AddDevice(CJnSpecificDriver* context, CJnDriver*, CJnDevice* device)
{
    CKwUsbSamDriver* self = sm_Of(context);
    // Stored first, because power requests and m_GetPhysicalDeviceObject reach the device through
    // this pointer.
    self->m_pDevice = static_cast<CJnFunctionalDevice*>(device);
    JnFunctionalDeviceCallbacks& table = self->m_pDevice->m_Callbacks();
    table.m_CleanupCallback = sm_CleanUp;
    table.m_PnpStartDeviceCallback = sm_DoStartDevice;
    table.m_PnpRemoveDeviceCallback = sm_DoRemoveDevice;
    table.m_RebalanceDeviceCallback = sm_RebalanceDevice;
    self->m_InstallChannelCallbacks(table);
    table.m_UserModeInterfaceCallback = sm_UserModeInterface;
    self->m_InstallWmi(table);
    CJnString hardwareId;
    // The callbacks are already installed when the ID check runs; returning false refuses the
    // device.
    if (!JnGetHardwareId(self->m_pDevice->m_pPhysicalDeviceObject, &hardwareId) || !sm_IsOurHardwareId(hardwareId)) {
        JnTextTrace("KwUBus m_AddDevice - OUT (FAILED - Device is not a Kwellin ExpressCard Device.)");
        return false;
    }
    JnTextTrace("KwUBus m_AddDevice - OUT (SUCCESS)");
    return true;
}

bool CKwUsbSamDriver::sm_CleanUp(CJnSpecificDriver*)
{
    JnTextTrace("KwUBus m_CleanUp - IN-OUT");
    return true;
}

bool CKwUsbSamDriver::sm_DoStartDevice(CJnSpecificDriver*)
{
    JnTextTrace("KwUBus m_DoStartDevice - IN-OUT");
    return true;
}

bool CKwUsbSamDriver::sm_DoRemoveDevice(CJnSpecificDriver* context)
{
    // The device goes to D0 for the last requests of its channels, then the engines no
    // port gave back go.
    CKwUsbSamDriver* self = sm_Of(context);
    self->m_pDevice->m_GotoPowerState(PowerDeviceD0);
    self->m_DeleteAllChannels();
    return true;
}

bool CKwUsbSamDriver::sm_RebalanceDevice(CJnSpecificDriver* context, ULONG)
{
    // Whatever the operation, the device is returned to D0 and the callback reports success.
    sm_Of(context)->m_pDevice->m_GotoPowerState(PowerDeviceD0);
    return true;
}
