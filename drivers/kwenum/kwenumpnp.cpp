// KwEnum36: Plug and Play and power of the filter and of the child it reports.
#include "kwenum.h"

namespace {

// The serial enumerator's bus type. {77114A87-8944-11D1-BD90-00A0C906BE2D}
const GUID kBusType = {0x77114a87, 0x8944, 0x11d1, {0xbd, 0x90, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0x2d}};

ULONG TextLength(const char* s)
{
    ULONG n = 0;
    while (s[n]) n++;
    return n;
}

// A wide copy of an 8-bit string (multi: up to and with its final double zero) in paged
// pool, as Plug and Play wants IDs and texts; null without memory.
PWCHAR WideCopy(const char* text, bool multi)
{
    // Example for the list "AB", "C": n steps from 0 to 3 to 5, stops on the zero at 5, then
    // becomes 6. That copies both entries and the list's final zero.
    ULONG n = 0;
    if (multi) {
        while (text[n]) n += TextLength(text + n) + 1;
        n++;  // the list's final zero
    } else {
        n = TextLength(text) + 1;
    }
    // An empty list counts n = 1, so one more character is allocated for its second zero.
    PWCHAR out = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, (n + (multi && n == 1 ? 1 : 0)) * sizeof(WCHAR),
                                                           KWENUM_TAG));
    if (!out) return nullptr;
    for (ULONG i = 0; i < n; i++) out[i] = WCHAR(UCHAR(text[i]));
    if (multi && n == 1) out[1] = 0;  // an empty list is two zeros
    return out;
}

void WriteString(HANDLE key, PCWSTR valueName, const char* text)
{
    // An empty string writes no value at all, so no empty registry entry appears.
    if (!text[0]) return;
    WCHAR wide[48];
    ULONG n = 0;
    // At most 47 characters fit beside the terminator; longer text is cut off there.
    for (; text[n] && n < 47; n++) wide[n] = WCHAR(UCHAR(text[n]));
    wide[n] = 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    ZwSetValueKey(key, &name, 0, REG_SZ, wide, (n + 1) * sizeof(WCHAR));
}

NTSTATUS OnCapabilities(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void ReadDebugLevel(KwEnumFilter* filter)
{
    // zero is the default that RtlQueryRegistryValues uses when DebugLevel is absent.
    ULONG level = 0, zero = 0;
    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof table);
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(KW_W("DebugLevel"));
    table[0].EntryContext = &level;
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &zero;
    table[0].DefaultLength = sizeof zero;
    // Reads DebugLevel under the services key named Serenum. On failure, ulDebugLevel keeps its
    // earlier value.
    if (NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, KW_W("Serenum"), table, nullptr, nullptr)))
        filter->ulDebugLevel = level;
}

}  // namespace

// The caller must already have taken the child off the filter, so nothing can reach the freed
// extension.
void KwEnumDeleteChild(PDEVICE_OBJECT child) { IoDeleteDevice(child); }

NTSTATUS KwEnumFilterPnp(KwEnumFilter* filter, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // After removal, every Plug and Play request fails, since the device object is being deleted.
    if (filter->bRemoved) return KwEnumComplete(irp, STATUS_NO_SUCH_DEVICE);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // The port has to start first; bStarted and the debug level are set only when it did.
        status = KwEnumForwardAndWait(filter, irp);
        if (NT_SUCCESS(status)) {
            ReadDebugLevel(filter);
            filter->bStarted = true;
        }
        return KwEnumComplete(irp, status, irp->IoStatus.Information);

    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Only bus relations are the filter's; every other relation type is the port's to answer.
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) return KwEnumBusRelations(filter, irp);
        return KwEnumPassDown(filter, irp);

    case IRP_MN_QUERY_REMOVE_DEVICE:
        // No enumeration thread may still be using the port once removal is agreed to.
        KwEnumWaitForThread(filter);
        // From here on, FilterDispatch refuses new requests other than cleanup and close, until a
        // cancel-remove clears the flag.
        filter->bRemovePending = true;
        return KwEnumPassDown(filter, irp);

    case IRP_MN_CANCEL_REMOVE_DEVICE:
        filter->bRemovePending = false;
        return KwEnumPassDown(filter, irp);

    case IRP_MN_SURPRISE_REMOVAL:
        // The application's handle stays until it closes; its requests go on to the port,
        // which answers for a device that is gone.
        filter->bSurpriseRemoved = true;
        // Set before the wait, so a running probe sees KwEnumGoing and ends instead of being
        // waited out.
        KwEnumWaitForThread(filter);
        return KwEnumPassDown(filter, irp);

    case IRP_MN_REMOVE_DEVICE: {
        KwEnumWaitForThread(filter);
        // Set only after the thread is gone; from now on, KwEnumEnter fails for any new request.
        filter->bRemoved = true;
        if (filter->InterfaceName.Buffer) IoSetDeviceInterfaceState(&filter->InterfaceName, FALSE);
        // The status has to be success before the request goes down. The port's answer is returned
        // as it is.
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = KwEnumPassDown(filter, irp);
        // The add-device's count, then every request still in progress.
        KwEnumLeave(filter);
        KeWaitForSingleObject(&filter->NoOutstanding, Executive, KernelMode, FALSE, nullptr);
        // Detached only after NoOutstanding is signalled, so no request still in progress uses
        // pLower.
        IoDetachDevice(filter->pLower);
        if (filter->InterfaceName.Buffer) RtlFreeUnicodeString(&filter->InterfaceName);
        // A child Plug and Play still knew was removed before this; one it no longer knew
        // (dropped, never reported again) goes here.
        if (filter->pChild) KwEnumDeleteChild(filter->pChild);
        filter->pChild = nullptr;
        IoDeleteDevice(filter->pSelf);
        return status;
    }

    case IRP_MN_QUERY_STOP_DEVICE: {
        KwEnumWaitForThread(filter);
        KIRQL irql;
        KeAcquireSpinLock(&filter->Lock, &irql);
        // A stop is refused while a child exists or an enumeration thread runs. The wait above
        // lets a finished thread clear its flag first.
        bool busy = filter->pChild || (filter->ulFlags & KWENUM_THREAD_RUNNING);
        KeReleaseSpinLock(&filter->Lock, irql);
        if (busy) return KwEnumComplete(irp, STATUS_UNSUCCESSFUL);
        return KwEnumPassDown(filter, irp);
    }

    case IRP_MN_STOP_DEVICE:
        filter->bStarted = false;
        return KwEnumPassDown(filter, irp);

    case IRP_MN_QUERY_CAPABILITIES: {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        // The same pattern as KwEnumForwardAndWait, repeated here so the capabilities can be read
        // after the port has filled them.
        IoSetCompletionRoutine(irp, OnCapabilities, &done, TRUE, TRUE, TRUE);
        if (IoCallDriver(filter->pLower, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
        if (NT_SUCCESS(status)) {
            // The child wakes as the port does.
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            // Kept so the child's own capabilities query can report these same wake states.
            filter->SystemWake = caps->SystemWake;
            filter->DeviceWake = caps->DeviceWake;
        }
        return KwEnumComplete(irp, status, irp->IoStatus.Information);
    }

    default:
        return KwEnumPassDown(filter, irp);
    }
}

NTSTATUS KwEnumChildPnp(KwEnumChild* child, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    KwEnumFilter* filter = child->pFilter;
    // Defaults to the values the request came with, so a minor function not handled below goes
    // back unchanged. The child is the bottom of its stack and completes every request itself.
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        HANDLE key = nullptr;
        if (NT_SUCCESS(IoOpenDeviceRegistryKey(child->pSelf, PLUGPLAY_REGKEY_DEVICE, KEY_WRITE, &key))) {
            WriteString(key, KW_W("PnPRev"), child->Identity.pnpRevision);
            WriteString(key, KW_W("Serial Number"), child->Identity.serialNumber);
            ZwClose(key);
        }
        child->bStarted = true;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_STOP_DEVICE:
        child->bStarted = false;
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        child->bStarted = false;
        // The next enumeration runs in the bus-relations query itself.
        KIRQL irql;
        KeAcquireSpinLock(&filter->Lock, &irql);
        // After a child's removal, the next bus-relations query probes in its own thread rather
        // than starting another one.
        filter->ulFlags |= KWENUM_RUN_INLINE;
        // Still reported (its port is going, or Plug and Play removes it for its own
        // reasons): it stays until the filter goes. No longer reported: it goes now.
        bool keep = child->bReported && filter->pChildExtension == child;
        if (!keep && filter->pChildExtension == child) {
            // Taken out of the answers (REMOVE_SELF) but still the filter's child: the
            // filter must not find it again once it is deleted.
            filter->pChild = nullptr;
            filter->pChildExtension = nullptr;
            filter->bChildReported = false;
        }
        KeReleaseSpinLock(&filter->Lock, irql);
        // Completed before the delete; child->pSelf is read while the extension still exists.
        KwEnumComplete(irp, STATUS_SUCCESS);
        if (!keep) KwEnumDeleteChild(child->pSelf);
        return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Answered only when nothing above filled Information. The reference taken here is the one
        // Plug and Play releases when it is done with the relations.
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation && !information) {
            auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS),
                                                                                  KWENUM_TAG));
            if (!relations) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            ObReferenceObject(child->pSelf);
            relations->Count = 1;
            relations->Objects[0] = child->pSelf;
            information = reinterpret_cast<ULONG_PTR>(relations);
            status = STATUS_SUCCESS;
        }
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        caps->Version = 1;
        caps->Size = sizeof(DEVICE_CAPABILITIES);
        // Every child gets the same instance ID, "0000", so the ID is not unique across the
        // system.
        caps->UniqueID = FALSE;
        caps->SystemWake = filter->SystemWake;
        caps->DeviceWake = filter->DeviceWake;
        caps->D1Latency = caps->D2Latency = caps->D3Latency = 0;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT:
        // With no description, or for any other text type, the request keeps its incoming status.
        if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription && child->Identity.description[0]) {
            PWCHAR text = WideCopy(child->Identity.description, false);
            status = text ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            information = reinterpret_cast<ULONG_PTR>(text);
        }
        break;
    case IRP_MN_QUERY_ID: {
        PWCHAR id = nullptr;
        bool known = true;
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: id = WideCopy(child->Identity.deviceId, false); break;
        case BusQueryHardwareIDs: id = WideCopy(child->Identity.hardwareIds, true); break;
        case BusQueryCompatibleIDs: id = WideCopy(child->Identity.compatibleIds, true); break;
        // A port reports at most one child, so a fixed instance ID is enough.
        case BusQueryInstanceID: id = WideCopy("0000", false); break;
        // Any other ID type keeps its incoming status and information.
        default: known = false; break;
        }
        if (known) {
            status = id ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            information = reinterpret_cast<ULONG_PTR>(id);
        }
        break;
    }
    case IRP_MN_QUERY_BUS_INFORMATION: {
        auto* bus = static_cast<PPNP_BUS_INFORMATION>(ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION),
                                                                           KWENUM_TAG));
        if (!bus) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        bus->BusTypeGuid = kBusType;
        // The bus type is the kBusType GUID above, and the bus number is always 0.
        bus->LegacyBusType = PNPBus;
        bus->BusNumber = 0;
        information = reinterpret_cast<ULONG_PTR>(bus);
        status = STATUS_SUCCESS;
        break;
    }
    default:
        break;
    }
    return KwEnumComplete(irp, status, information);
}

NTSTATUS KwEnumFilterPower(KwEnumFilter* filter, PIRP irp)
{
    // Called first on every power request, whatever happens to it afterwards.
    PoStartNextPowerIrp(irp);
    if (filter->bRemoved) return KwEnumComplete(irp, STATUS_NO_SUCH_DEVICE);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(filter->pLower, irp);
}

NTSTATUS KwEnumChildPower(KwEnumChild*, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    // Only set-power and query-power succeed. A set also records the new state for the child's
    // device object through PoSetPowerState. Every other power request keeps its status.
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS;
        if (stack->MinorFunction == IRP_MN_SET_POWER)
            PoSetPowerState(stack->DeviceObject, stack->Parameters.Power.Type, stack->Parameters.Power.State);
    }
    return KwEnumComplete(irp, status, irp->IoStatus.Information);
}
