// KwUBus36's entry: the framework driver with CKwUsbSamDriver as its specific object.
#include "kwusbsam.h"

namespace {
// Passed as the unload callback; releasing the framework services is its only work.
void UnloadCallback() { JnReleaseFrameworkServices(); }
}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    // Names the driver and its image, and hands the framework the creation, deletion, unload and
    // device-added callbacks; the last field stays null.
    JnDriverEntryParameters parameters = {driverObject,
                                          registryPath,
                                          KW_W("KwUBus36"),
                                          KW_W("KwUBus36.sys"),
                                          CKwUsbSamDriver::sm_Creation,
                                          CKwUsbSamDriver::sm_Deletion,
                                          UnloadCallback,
                                          CKwUsbSamDriver::sm_DeviceAdded,
                                          nullptr};
    // Any failure status from the framework is reported as STATUS_UNSUCCESSFUL.
    return NT_SUCCESS(JnFrameworkDriverEntry(parameters)) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
