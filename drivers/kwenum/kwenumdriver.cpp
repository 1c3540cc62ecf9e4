// KwEnum36: driver entry, the filter's add-device, and the routing of every request of the
// filter and of its child.
#include "kwenum.h"

namespace {

// The device interface the filter registers for the port.
// {4D36E978-E325-11CE-BFC1-08002BE10318}
const GUID kPortsInterface = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The filter and the child both keep KwEnumCommon first in their extensions, so this one cast
// reads bIsFilter on either kind of device object.
KwEnumCommon* CommonOf(PDEVICE_OBJECT device) { return static_cast<KwEnumCommon*>(device->DeviceExtension); }

// Returns 0 when the device key cannot be opened, when the value is absent, when the query fails
// or when the data is not exactly four bytes long.
ULONG ReadSkipEnumerations(PDEVICE_OBJECT pdo)
{
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key))) return 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, KW_W("SkipEnumerations"));
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    ULONG length = 0, value = 0;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof buffer, &length)) &&
        info->DataLength == sizeof(ULONG))
        RtlCopyMemory(&value, info->Data, sizeof value);
    ZwClose(key);
    return value;
}

// IOCTL_SERENUM_GET_PORT_NAME: the port's "PortName" (or "Identifier" when the port has no
// such name), never more than the caller's buffer holds.
NTSTATUS GetPortName(KwEnumFilter* filter, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG room = stack->Parameters.DeviceIoControl.OutputBufferLength;
    HANDLE key = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(filter->pPdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
    // If the port's device key cannot be opened, the request fails with that same status.
    if (!NT_SUCCESS(status)) return KwEnumComplete(irp, status);
    ULONG needed = 0;
    PKEY_VALUE_PARTIAL_INFORMATION info = nullptr;
    static const PCWSTR kNames[] = {KW_W("PortName"), KW_W("Identifier")};
    for (PCWSTR valueName : kNames) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, valueName);
        // The first query has no buffer and only learns the size. STATUS_BUFFER_TOO_SMALL or
        // STATUS_BUFFER_OVERFLOW then leads to a second query into pool memory of that size.
        status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &needed);
        if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) {
            info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, needed, KWENUM_TAG));
            status = info ? ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, needed, &needed)
                          : STATUS_INSUFFICIENT_RESOURCES;
        }
        // Only a missing value (not found, or an invalid parameter) moves the search on to
        // "Identifier". Success or any other failure ends it with that status.
        if (status != STATUS_OBJECT_NAME_NOT_FOUND && status != STATUS_INVALID_PARAMETER) break;
        if (info) ExFreePool(info);
        info = nullptr;
    }
    ZwClose(key);
    ULONG_PTR information = 0;
    if (NT_SUCCESS(status)) {
        // DataLength counts the stored bytes, with the terminator of a REG_SZ included. "COM3" is
        // 10 bytes, so an 8-byte output buffer gets STATUS_BUFFER_TOO_SMALL and no data.
        if (info->DataLength > room) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, info->Data, info->DataLength);
            information = info->DataLength;
        }
    }
    if (info) ExFreePool(info);
    return KwEnumComplete(irp, status, information);
}

NTSTATUS FilterDispatch(KwEnumFilter* filter, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Plug and Play and power requests go to their handlers before the outstanding count is taken,
    // because removal itself has to run while that count drains.
    if (stack->MajorFunction == IRP_MJ_PNP) return KwEnumFilterPnp(filter, irp);
    if (stack->MajorFunction == IRP_MJ_POWER) return KwEnumFilterPower(filter, irp);
    if (!KwEnumEnter(filter)) return KwEnumComplete(irp, STATUS_NO_SUCH_DEVICE);
    NTSTATUS status;
    // After a successful query-remove, only cleanup and close still pass, so handles that are
    // already open can still be closed.
    if (filter->bRemovePending && stack->MajorFunction != IRP_MJ_CLEANUP && stack->MajorFunction != IRP_MJ_CLOSE) {
        status = KwEnumComplete(irp, STATUS_DELETE_PENDING);
    } else {
        switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
            // No application opens the port in the middle of a probe.
            KeWaitForSingleObject(&filter->EnumerationSemaphore, Executive, KernelMode, FALSE, nullptr);
            // The port may have gone while the open waited for a probe.
            status = KwEnumGoing(filter) ? STATUS_DELETE_PENDING : KwEnumForwardAndWait(filter, irp);
            KeReleaseSemaphore(&filter->EnumerationSemaphore, IO_NO_INCREMENT, 1, FALSE);
            // OnForwarded held the request, so it is completed here. A failed open returns no
            // information.
            status = KwEnumComplete(irp, status, NT_SUCCESS(status) ? irp->IoStatus.Information : 0);
            break;
        case IRP_MJ_CLOSE:
            status = KwEnumForwardAndWait(filter, irp);
            // Close is also held until the port finishes, then completed with the port's status
            // and information.
            status = KwEnumComplete(irp, status, irp->IoStatus.Information);
            break;
        case IRP_MJ_DEVICE_CONTROL:
            if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERENUM_GET_PORT_NAME)
                status = GetPortName(filter, irp);
            else
                status = KwEnumPassDown(filter, irp);
            break;
        default:
            status = KwEnumPassDown(filter, irp);
            break;
        }
    }
    KwEnumLeave(filter);
    return status;
}

NTSTATUS ChildDispatch(KwEnumChild* child, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    KwEnumFilter* filter = child->pFilter;
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        return KwEnumChildPnp(child, irp);
    case IRP_MJ_POWER:
        return KwEnumChildPower(child, irp);
    case IRP_MJ_DEVICE_CONTROL:
        // The filter answers what it knows (the port's name) and passes the rest down.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(filter->pSelf, irp);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_SERENUM_REMOVE_SELF) {
            // The child's driver asks to be removed: the next bus relations leave it out.
            KIRQL irql;
            // bChildReported is cleared only when this child is still the filter's current one, so
            // a newer child stays reported.
            KeAcquireSpinLock(&filter->Lock, &irql);
            filter->bChildRemovalRequested = true;
            if (filter->pChildExtension == child) filter->bChildReported = false;
            child->bReported = false;
            KeReleaseSpinLock(&filter->Lock, irql);
            // Asks Plug and Play for new bus relations, which reach KwEnumBusRelations through the
            // filter's PnP handler.
            IoInvalidateDeviceRelations(filter->pPdo, BusRelations);
            return KwEnumComplete(irp, STATUS_SUCCESS);
        }
        break;
    default:
        break;
    }
    // Everything else is the port's, below the filter.
    if (!KwEnumEnter(filter)) return KwEnumComplete(irp, STATUS_NO_SUCH_DEVICE);
    // Other internal requests belong to the port. They count as outstanding while they go down, so
    // removal waits for them.
    NTSTATUS status = KwEnumPassDown(filter, irp);
    KwEnumLeave(filter);
    return status;
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    KwEnumCommon* common = CommonOf(device);
    if (common->bIsFilter) return FilterDispatch(static_cast<KwEnumFilter*>(common), irp);
    return ChildDispatch(static_cast<KwEnumChild*>(common), irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) { return KwEnumAddDevice(driver, pdo); }

void Unload(PDRIVER_OBJECT) {}

// Signals the waiter and stops completion from going further up, so the caller still owns the
// request and must complete it.
NTSTATUS OnForwarded(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS KwEnumComplete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    // Returns the status so a dispatch path can complete and return in one line.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

bool KwEnumEnter(KwEnumFilter* filter)
{
    // The count stays at 1 or more until removal drops the add-device's share. A result of 1
    // therefore means removal has begun: the increment is undone so the count falls back to 0, and
    // NoOutstanding is set again.
    if (InterlockedIncrement(&filter->lOutstanding) > 1 && !filter->bRemoved) return true;
    KwEnumLeave(filter);
    return false;
}

void KwEnumLeave(KwEnumFilter* filter)
{
    if (InterlockedDecrement(&filter->lOutstanding) == 0) KeSetEvent(&filter->NoOutstanding, IO_NO_INCREMENT, FALSE);
}

NTSTATUS KwEnumPassDown(KwEnumFilter* filter, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(filter->pLower, irp);
}

NTSTATUS KwEnumForwardAndWait(KwEnumFilter* filter, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, OnForwarded, &done, TRUE, TRUE, TRUE);
    // Waits only when the lower driver returned STATUS_PENDING; otherwise OnForwarded has already
    // run. The request comes back not yet completed.
    if (IoCallDriver(filter->pLower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS KwEnumAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT self = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(KwEnumFilter), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, TRUE, &self);
    if (!NT_SUCCESS(status)) return status;
    auto* filter = static_cast<KwEnumFilter*>(self->DeviceExtension);
    // Zeroed so the child pointers, the flags and InterfaceName.Buffer start out null or zero.
    RtlZeroMemory(filter, sizeof *filter);
    filter->bIsFilter = true;
    filter->pSelf = self;
    filter->pPdo = pdo;
    // This is the add-device's own count, released only in IRP_MN_REMOVE_DEVICE.
    filter->lOutstanding = 1;
    KeInitializeEvent(&filter->NoOutstanding, NotificationEvent, FALSE);
    // Count 1 and limit 1: a single holder at a time, either a probe or an open.
    KeInitializeSemaphore(&filter->EnumerationSemaphore, 1, 1);
    KeInitializeSpinLock(&filter->Lock);
    // Starts signalled because no enumeration thread runs yet.
    KeInitializeEvent(&filter->ThreadDone, NotificationEvent, TRUE);
    filter->DeviceWake = PowerDeviceUnspecified;
    filter->SystemWake = PowerSystemUnspecified;
    filter->pLower = IoAttachDeviceToDeviceStack(self, pdo);
    if (!filter->pLower) {
        IoDeleteDevice(self);
        return STATUS_NO_SUCH_DEVICE;
    }
    // Takes on the port's buffered or direct I/O flag, so read and write buffers reach the port in
    // the form it expects.
    self->Flags |= filter->pLower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO);
    // A failed registration leaves InterfaceName.Buffer null, and removal checks that before it
    // disables or frees the name.
    if (NT_SUCCESS(IoRegisterDeviceInterface(pdo, &kPortsInterface, nullptr, &filter->InterfaceName)))
        IoSetDeviceInterfaceState(&filter->InterfaceName, TRUE);
    filter->ulSkipEnumerations = ReadSkipEnumerations(pdo);
    self->Flags |= DO_POWER_PAGABLE;
    // Cleared last, once the extension and the attachment are complete.
    self->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // One routine serves every major function; Dispatch tells the filter and the child apart.
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) driver->MajorFunction[i] = Dispatch;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
