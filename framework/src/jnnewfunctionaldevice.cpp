// The add-device routine's device: a functional device. Kept in a file of its own, so
// that a driver bringing its own framework device (the framework's test driver) links
// its own definition instead.
#include "jnfunctionaldevice.h"

CJnDevice* JnNewFunctionalDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                                 CJnString& registryPath, bool& success)
{
    success = false;
    return new CJnFunctionalDevice(driverObject, physicalDeviceObject, registryPath, success);
}
