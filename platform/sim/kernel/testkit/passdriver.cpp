/*
 * A minimal function driver built from four handlers that share one piece of state, the lower
 * device pointer held in each device's extension. PassAdd creates a device whose extension is
 * exactly one PDEVICE_OBJECT and attaches it above the PDO. It stores the returned lower device in
 * that extension, which LowerOf reads back. Every major function forwards the IRP unchanged with a
 * skipped stack location. Power forwarding first releases the next power IRP, and Plug and Play
 * marks the listed requests successful before forwarding. Remove forwards the IRP, then detaches
 * and deletes the device.
 */
#include "passdriver.h"

namespace kwsim::test {

namespace {

// The extension is sized in PassAdd to hold only this pointer, so the cast reads the device
// returned by IoAttachDeviceToDeviceStack.
PDEVICE_OBJECT LowerOf(PDEVICE_OBJECT d) { return *static_cast<PDEVICE_OBJECT*>(d->DeviceExtension); }

NTSTATUS PassDown(PDEVICE_OBJECT d, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(LowerOf(d), irp);
}

NTSTATUS PassPower(PDEVICE_OBJECT d, PIRP irp)
{
    // Power IRPs go down through PoCallDriver, after PoStartNextPowerIrp lets the next power IRP
    // for this device proceed.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(LowerOf(d), irp);
}

NTSTATUS PassPnp(PDEVICE_OBJECT d, PIRP irp)
{
    // Read before the switch because the remove case deletes d, and its extension with it.
    PDEVICE_OBJECT lower = LowerOf(d);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_REMOVE_DEVICE: {
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The IRP is passed down while d still exists; only then are the attachment and the device
        // torn down.
        NTSTATUS status = PassDown(d, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(d);
        return status;
    }
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        // A function driver must answer these minors, so the status is set to success before the
        // lower drivers see the IRP; other minors keep whatever status they arrived with.
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    }
    return PassDown(d, irp);
}

NTSTATUS PassAdd(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo;
    NTSTATUS status = IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension) = IoAttachDeviceToDeviceStack(fdo, pdo);
    // The device stays unusable for requests until this flag is cleared.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void PassUnload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS PassThroughDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) driver->MajorFunction[i] = PassDown;
    driver->MajorFunction[IRP_MJ_PNP] = PassPnp;
    driver->MajorFunction[IRP_MJ_POWER] = PassPower;
    driver->DriverExtension->AddDevice = PassAdd;
    driver->DriverUnload = PassUnload;
    return STATUS_SUCCESS;
}

}  // namespace kwsim::test
