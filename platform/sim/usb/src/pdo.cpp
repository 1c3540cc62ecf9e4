// The physical device objects of plugged devices: what they answer to Plug and Play
// (identifiers as the Windows hub and composite drivers report them, texts,
// capabilities, relations, state changes), power, and where USB requests go.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host_internal.h"
#include "simkernel/pnp.h"

namespace kwsim::usb::detail {

namespace {

// Pool tag for every buffer this file returns to Plug and Play through IoStatus.Information: ID
// strings, device texts, the relations list and the bus information.
constexpr ULONG kTextTag = KW_TAG("UsbT");
constexpr GUID kBusTypeUsb = {0x9D7DEBBC, 0xC85D, 0x11D1, {0x9E, 0xB4, 0x00, 0x60, 0x08, 0xC3, 0xA1, 0x9A}};

// Widens char by char, so only ASCII text maps faithfully; the IDs and texts formatted in this
// file are ASCII.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    // vsnprintf truncates output longer than 159 characters, which is far more than any ID or text
    // built here needs.
    char buf[160];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

std::vector<std::u16string> ClassIds(const char* prefix, uint8_t cls, uint8_t sub, uint8_t prot)
{
    // Three IDs, from most to least specific. For example, prefix "Class" with 08/06/50 gives
    // USB\Class_08&SubClass_06&Prot_50, then USB\Class_08&SubClass_06, then USB\Class_08, in
    // lowercase hex.
    return {Wide(Format("USB\\%s_%02x&SubClass_%02x&Prot_%02x", prefix, cls, sub, prot)),
            Wide(Format("USB\\%s_%02x&SubClass_%02x", prefix, cls, sub)), Wide(Format("USB\\%s_%02x", prefix, cls))};
}

// Looks only at the first configuration. It returns the alternate-0 setting of interface `number`,
// or of the first interface listed when number is negative. It returns null when there is no
// configuration or no match.
const AltSetting* FirstSetting(const DeviceState& d, int number)
{
    if (d.configs.empty()) return nullptr;
    for (auto& s : d.configs[0].settings)
        if ((number < 0 || s.number == number) && s.alternate == 0) return &s;
    return nullptr;
}

// view -1 is the whole device and view n ≥ 0 is interface n of a composite device, which appends
// &MI_nn. For example, VID 1234, PID 0040, bcdDevice 0100 and view 2 give the device ID
// USB\VID_1234&PID_0040&MI_02, and the hardware IDs …&REV_0100&MI_02 and then …&MI_02.
std::vector<std::u16string> Ids(const DeviceState& d, int view, BUS_QUERY_ID_TYPE type)
{
    const USB_DEVICE_DESCRIPTOR& dd = d.descriptor;
    std::string base = Format("USB\\VID_%04X&PID_%04X", dd.idVendor, dd.idProduct);
    std::string mi = view >= 0 ? Format("&MI_%02X", view) : "";
    switch (type) {
    case BusQueryDeviceID: return {Wide(base + mi)};
    case BusQueryHardwareIDs: return {Wide(base + Format("&REV_%04X", dd.bcdDevice) + mi), Wide(base + mi)};
    case BusQueryCompatibleIDs: {
        if (view < 0 && d.composite) {
            auto ids = ClassIds("DevClass", dd.bDeviceClass, dd.bDeviceSubClass, dd.bDeviceProtocol);
            ids.push_back(u"USB\\COMPOSITE");
            return ids;
        }
        // Device class 0 leaves the class to the interfaces, so that case falls through to the
        // first interface's alternate-0 setting.
        if (view < 0 && dd.bDeviceClass) return ClassIds("DevClass", dd.bDeviceClass, dd.bDeviceSubClass, dd.bDeviceProtocol);
        const AltSetting* s = FirstSetting(d, view);
        // With no configuration or no such interface, the compatible list is empty.
        if (!s) return {};
        return ClassIds("Class", s->cls, s->subClass, s->protocol);
    }
    case BusQueryInstanceID: {
        if (view < 0) return {d.instanceId};
        // The composite driver names its children after the parent and the interface.
        uint32_t hash = 2166136261u;
        // Each UTF-16 unit is xored in and then multiplied, wrapping modulo 2^32. The same parent
        // ID therefore always yields the same child IDs. For example, hash 1A2B3C4D and view 1
        // give 7&1A2B3C4D&0&0001.
        for (char16_t c : d.instanceId) hash = (hash ^ c) * 16777619u;
        return {Wide(Format("7&%08X&0&%04X", hash, view))};
    }
    default: return {};
    }
}

std::u16string DeviceString(DeviceState& d, uint8_t index)
{
    // Index 0 means the device has no such string: it returns empty without asking the model, so
    // Description falls back to the next choice.
    if (!index) return u"";
    return StringDescriptorText(d.model->StringDescriptor(index, 0x0409));
}

std::u16string Description(DeviceState& d, int view)
{
    // An interface PDO prefers its interface string, then the product string. Any PDO with neither
    // gets "USB Device".
    if (view < 0 && d.composite) return u"USB Composite Device";
    std::u16string text;
    if (view >= 0)
        if (const AltSetting* s = FirstSetting(d, view)) text = DeviceString(d, s->iInterface);
    if (text.empty()) text = DeviceString(d, d.descriptor.iProduct);
    return text.empty() ? u"USB Device" : text;
}

NTSTATUS Pnp(PdoContext* ctx, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    Core& core = *ctx->core;
    DeviceState& d = *ctx->dev;
    // Starting from the status the IRP came with means every minor code left unhandled, and every
    // case that breaks early, completes with that status unchanged.
    NTSTATUS status = irp->IoStatus.Status;
    bool remove = false;
    // These state changes need no work from the simulated device, so all of them succeed.
    switch (s->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        status = STATUS_SUCCESS;
        // A device still plugged in keeps its PDO (Plug and Play may start it again).
        std::lock_guard<kwsim::HostMutex> lk(core.mu);
        // Only decided here. The deletion waits until after IoCompleteRequest, because DeletePdo
        // deletes the device object this IRP targets.
        remove = !d.present;
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = s->Parameters.DeviceCapabilities.Capabilities;
        std::lock_guard<kwsim::HostMutex> lk(core.mu);
        caps->Removable = 1;
        caps->SurpriseRemovalOK = 1;
        caps->UniqueID = d.serialInstance ? 1 : 0;
        caps->EjectSupported = 0;
        caps->LockSupported = 0;
        // Address is the port for the whole device and the interface number for an interface PDO,
        // while UINumber is always the port. For example, port 3 and view 1 give Address 1 and
        // UINumber 3.
        caps->Address = ctx->view < 0 ? (ULONG)d.port : (ULONG)ctx->view;
        caps->UINumber = (ULONG)d.port;
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        // Every state from Sleeping1 up to PowerSystemMaximum, hibernate and shutdown included,
        // maps to D3.
        for (int st = PowerSystemSleeping1; st < PowerSystemMaximum; st++) caps->DeviceState[st] = PowerDeviceD3;
        // No wake ability is reported.
        caps->SystemWake = PowerSystemUnspecified;
        caps->DeviceWake = PowerDeviceUnspecified;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_ID: {
        BUS_QUERY_ID_TYPE type = s->Parameters.QueryId.IdType;
        // ID types after BusQueryInstanceID in the enum leave the IRP's incoming status untouched.
        if (type > BusQueryInstanceID) break;
        std::vector<std::u16string> ids;
        {
            // The lock covers only reading device state; the pool allocation happens after it is
            // released.
            std::lock_guard<kwsim::HostMutex> lk(core.mu);
            ids = Ids(d, ctx->view, type);
        }
        // Hardware and compatible IDs go out as a list, while device and instance IDs go out as a
        // single string.
        bool multi = type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs;
        PWCHAR text = kwsim::pnp::PoolText(ids, multi, kTextTag);
        if (!text) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        irp->IoStatus.Information = (ULONG_PTR)text;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
        std::u16string text;
        {
            std::lock_guard<kwsim::HostMutex> lk(core.mu);
            if (s->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription)
                text = Description(d, ctx->view);
            else if (s->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation)
                text = Wide(Format("Port_#%04d.Hub_#0001", d.port));
        }
        // Text types other than description and location leave text empty, so nothing is allocated
        // and the incoming status stands.
        if (text.empty()) break;
        PWCHAR pool = kwsim::pnp::PoolText({text}, false, kTextTag);
        if (!pool) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        irp->IoStatus.Information = (ULONG_PTR)pool;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        // Only the target relation is answered; other relation types keep their incoming status.
        if (s->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) break;
        // DEVICE_RELATIONS already holds room for one object, so sizeof is enough for Count 1.
        auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTextTag));
        if (!rel) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        rel->Count = 1;
        rel->Objects[0] = ctx->pdo;
        // The relations list carries its own reference on the PDO, to be released by whoever
        // receives the list.
        ObfReferenceObject(ctx->pdo);
        irp->IoStatus.Information = (ULONG_PTR)rel;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_PNP_DEVICE_STATE: {
        std::lock_guard<kwsim::HostMutex> lk(core.mu);
        // A present device leaves both status and Information as they came. A gone device ORs
        // PNP_DEVICE_REMOVED into Information.
        if (!d.present) {
            irp->IoStatus.Information |= PNP_DEVICE_REMOVED;
            status = STATUS_SUCCESS;
        }
        break;
    }
    case IRP_MN_QUERY_BUS_INFORMATION: {
        auto* info = static_cast<PPNP_BUS_INFORMATION>(ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kTextTag));
        if (!info) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        info->BusTypeGuid = kBusTypeUsb;
        info->LegacyBusType = PNPBus;
        info->BusNumber = 0;
        irp->IoStatus.Information = (ULONG_PTR)info;
        status = STATUS_SUCCESS;
        break;
    }
    default:
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // DeletePdo frees ctx and deletes the device object, so it must follow completion. status is a
    // local variable, so returning it afterwards is fine.
    if (remove) DeletePdo(ctx);
    return status;
}

}  // namespace

// The extension holds nothing but a PdoContext pointer. A null pointer (DeletePdo clears it) or a
// wrong magic gives null, which HubDispatch turns into STATUS_NO_SUCH_DEVICE.
PdoContext* ContextOf(PDEVICE_OBJECT pdo)
{
    if (!pdo || !pdo->DeviceExtension) return nullptr;
    auto* ctx = *static_cast<PdoContext**>(pdo->DeviceExtension);
    return ctx && ctx->magic == PdoContext::kMagic ? ctx : nullptr;
}

NTSTATUS HubDispatch(PDEVICE_OBJECT pdo, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    PdoContext* ctx = ContextOf(pdo);
    NTSTATUS status;
    if (!ctx) {
        status = STATUS_NO_SUCH_DEVICE;
    } else if (s->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        // Core::Internal and Pnp complete the IRP themselves, so these branches return without
        // reaching the completion below.
        return ctx->core->Internal(ctx, irp);
    } else if (s->MajorFunction == IRP_MJ_PNP) {
        return Pnp(ctx, irp);
    } else if (s->MajorFunction == IRP_MJ_POWER) {
        // Only set and query power succeed; any other power minor code is not supported.
        status = s->MinorFunction == IRP_MN_SET_POWER || s->MinorFunction == IRP_MN_QUERY_POWER ? STATUS_SUCCESS
                                                                                               : STATUS_NOT_SUPPORTED;
    } else if (s->MajorFunction == IRP_MJ_SYSTEM_CONTROL) {
        status = irp->IoStatus.Status;  // no WMI of its own: passed on unchanged
    } else {
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

bool CreatePdos(Core& core, DeviceState& d)
{
    // View -1, the whole device, comes first. A composite device adds one view per interface
    // number of configuration 0, which it must therefore have.
    std::vector<int> views{-1};
    if (d.composite)
        for (uint8_t n : d.configs[0].interfaceNumbers) views.push_back(n);
    for (int view : views) {
        PDEVICE_OBJECT pdo = nullptr;
        NTSTATUS st;
        if (view < 0) {
            // The hub's names: \Device\USBPDO-n.
            do {
                // On a collision the counter is simply bumped again and the next number tried, so
                // numbers are never reused. A device plugged in again after USBPDO-0 was deleted
                // gets USBPDO-1.
                std::u16string name = Wide(Format("\\Device\\USBPDO-%d", core.nextPdoName++));
                UNICODE_STRING u;
                u.Buffer = reinterpret_cast<PWSTR>(name.data());
                u.Length = u.MaximumLength = (USHORT)(name.size() * sizeof(WCHAR));
                st = IoCreateDevice(core.hub, sizeof(PdoContext*), &u, FILE_DEVICE_USB, 0, FALSE, &pdo);
            } while (st == STATUS_OBJECT_NAME_COLLISION);
        } else {
            // Interface PDOs are unnamed apart from the system-generated name.
            st = IoCreateDevice(core.hub, sizeof(PdoContext*), nullptr, FILE_DEVICE_USB, FILE_AUTOGENERATED_DEVICE_NAME,
                                FALSE, &pdo);
        }
        if (!NT_SUCCESS(st)) return false;
        pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
        // Until DO_DEVICE_INITIALIZING is cleared, the I/O manager does not let the new device
        // object receive IRPs.
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        auto* ctx = new PdoContext;
        // Each context owns a shared reference to Core, so the host state lives as long as any PDO
        // does.
        ctx->core = core.shared_from_this();
        ctx->dev = &d;
        ctx->view = view;
        ctx->pdo = pdo;
        *static_cast<PdoContext**>(pdo->DeviceExtension) = ctx;
        d.pdos.push_back(ctx);
    }
    return true;
}

void DeletePdo(PdoContext* ctx)
{
    {
        std::lock_guard<kwsim::HostMutex> lk(ctx->core->mu);
        auto& pdos = ctx->dev->pdos;
        // ctx must be in its device's list, since the find result is erased unchecked.
        pdos.erase(std::find(pdos.begin(), pdos.end(), ctx));
    }
    // Clearing the magic and the extension pointer before the object goes makes any late lookup
    // through ContextOf return null.
    ctx->magic = 0;
    *static_cast<PdoContext**>(ctx->pdo->DeviceExtension) = nullptr;
    IoDeleteDevice(ctx->pdo);
    delete ctx;  // may release the last reference to the host's state
}

}  // namespace kwsim::usb::detail
