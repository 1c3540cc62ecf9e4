// KwUSer36's entry: the framework driver with CKwUVCPDriver as its specific object.
#include "kwuvcpdriver.h"

namespace {
// Unloading the driver gives back the framework services that the framework entry took.
void UnloadCallback() { JnReleaseFrameworkServices(); }
}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    // The driver's name and image name are paired with CKwUVCPDriver's static hooks for creation,
    // deletion, device arrival and device removal; the unload hook is the local function above.
    JnDriverEntryParameters parameters = {driverObject,
                                          registryPath,
                                          KW_W("KwUSer36"),
                                          KW_W("KwUSer36.sys"),
                                          CKwUVCPDriver::sm_Creation,
                                          CKwUVCPDriver::sm_Deletion,
                                          UnloadCallback,
                                          CKwUVCPDriver::sm_DeviceAdded,
                                          CKwUVCPDriver::sm_DeviceRemoved};
    // Any success code from the framework becomes STATUS_SUCCESS, and any failure becomes
    // STATUS_UNSUCCESSFUL, so the specific error is not passed to the loader.
    return NT_SUCCESS(JnFrameworkDriverEntry(parameters)) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
