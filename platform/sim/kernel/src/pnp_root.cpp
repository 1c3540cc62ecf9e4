// The root enumerator ("\Driver\PnpManager"): the bus driver of root-enumerated devices.
// Its PDOs answer identification from what was installed, succeed the state changes and
// power requests, and are deleted at REMOVE_DEVICE once the device is no longer there
// (uninstalled or gone).
#include <cstring>

#include "pnp_internal.h"

namespace kwsim::detail {

namespace {

// Pool tag for the text buffers and relation lists that this enumerator hands back through
// IoStatus.Information.
constexpr ULONG kTag = KW_TAG("PnpR");

// What one root PDO answers with. deviceId and instanceId come from splitting the instance path at
// its last backslash. present is cleared through SetRootPdoPresent, and it decides whether
// REMOVE_DEVICE deletes the PDO.
struct RootPdo {
    std::u16string deviceId, instanceId, description;
    std::vector<std::u16string> hardwareIds, compatibleIds;
    bool present = true;
};

// Guards gPdos. gRootDriver is created under K.mu instead.
std::mutex gMu;
std::unordered_map<PDEVICE_OBJECT, std::unique_ptr<RootPdo>> gPdos;
PDRIVER_OBJECT gRootDriver;


// Returns the status it completed with, so a dispatch path can complete and return in one
// statement.
NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// An empty list, or an empty first string, leaves the IRP's incoming status untouched, so the PDO
// gives no answer for that ID rather than an empty one. A filled buffer goes to the requester
// through Information.
NTSTATUS AnswerText(PIRP irp, const std::vector<std::u16string>& parts, bool multi)
{
    if (parts.empty() || parts[0].empty()) return Complete(irp, irp->IoStatus.Status);
    PWCHAR text = kwsim::pnp::PoolText(parts, multi, kTag);
    if (!text) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(text);
    return Complete(irp, STATUS_SUCCESS);
}

// The record is copied under gMu so the rest of dispatch, including IoCompleteRequest, runs
// without the lock. A PDO not in gPdos fails with STATUS_NO_SUCH_DEVICE.
NTSTATUS RootDispatch(PDEVICE_OBJECT pdo, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    RootPdo copy;
    {
        std::lock_guard<std::mutex> lk(gMu);
        auto it = gPdos.find(pdo);
        if (it == gPdos.end()) return Complete(irp, STATUS_NO_SUCH_DEVICE);
        copy = *it->second;
    }
    if (s->MajorFunction == IRP_MJ_POWER) {
        // Called for every power IRP before it is completed, whatever its minor function.
        PoStartNextPowerIrp(irp);
        // Set and query power succeed, and only a set records the new state. Other power minors
        // keep the status they came with.
        if (s->MinorFunction == IRP_MN_SET_POWER || s->MinorFunction == IRP_MN_QUERY_POWER) {
            if (s->MinorFunction == IRP_MN_SET_POWER) PoSetPowerState(pdo, s->Parameters.Power.Type, s->Parameters.Power.State);
            return Complete(irp, STATUS_SUCCESS);
        }
        return Complete(irp, irp->IoStatus.Status);
    }
    // Only PnP and power IRPs are served. Every other major function is refused.
    if (s->MajorFunction != IRP_MJ_PNP) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (s->MinorFunction) {
    case IRP_MN_QUERY_ID:
        switch (s->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: return AnswerText(irp, {copy.deviceId}, false);
        case BusQueryInstanceID: return AnswerText(irp, {copy.instanceId}, false);
        case BusQueryHardwareIDs: return AnswerText(irp, copy.hardwareIds, true);
        case BusQueryCompatibleIDs: return AnswerText(irp, copy.compatibleIds, true);
        default: return Complete(irp, irp->IoStatus.Status);
        }
    case IRP_MN_QUERY_DEVICE_TEXT:
        if (s->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription)
            return AnswerText(irp, {copy.description}, false);
        return Complete(irp, irp->IoStatus.Status);
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = s->Parameters.DeviceCapabilities.Capabilities;
        // Only the version-1 layout, with room for the whole structure, is filled in.
        if (caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) return Complete(irp, STATUS_UNSUCCESSFUL);
        caps->SilentInstall = 1;
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        // Every sleeping state, from S1 up to the last before PowerSystemMaximum, maps to D3. Only
        // the working state keeps D0.
        for (int st = PowerSystemSleeping1; st < PowerSystemMaximum; st++) caps->DeviceState[st] = PowerDeviceD3;
        caps->SystemWake = PowerSystemUnspecified;
        caps->DeviceWake = PowerDeviceUnspecified;
        return Complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (s->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            // The target relation is a one-entry list naming this PDO, with a reference taken on
            // it. Other relation types pass the incoming status through.
            auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTag));
            if (!rel) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            rel->Count = 1;
            rel->Objects[0] = pdo;
            ObfReferenceObject(pdo);
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(rel);
            return Complete(irp, STATUS_SUCCESS);
        }
        return Complete(irp, irp->IoStatus.Status);
    // Root devices have no hardware to program, so each of these state changes simply succeeds.
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        return Complete(irp, STATUS_SUCCESS);
    // The PDO is deleted only when it was marked not present. Otherwise its record stays, and the
    // same PDO can be started again. The IRP is completed before IoDeleteDevice, because
    // completion still uses the device the IRP was sent to.
    case IRP_MN_REMOVE_DEVICE: {
        bool gone;
        {
            std::lock_guard<std::mutex> lk(gMu);
            gone = !gPdos[pdo]->present;
            if (gone) gPdos.erase(pdo);
        }
        Complete(irp, STATUS_SUCCESS);
        if (gone) IoDeleteDevice(pdo);
        return STATUS_SUCCESS;
    }
    default:
        return Complete(irp, irp->IoStatus.Status);
    }
}

}  // namespace

// For example, "ROOT\KWDEMO\0000" gives device ID "ROOT\KWDEMO" and instance ID "0000". A path
// without a backslash, or a failed IoCreateDevice, returns null. The driver object is created
// once, on first use.
PDEVICE_OBJECT CreateRootPdo(const std::u16string& instancePath, const std::vector<std::u16string>& hardwareIds,
                             const std::vector<std::u16string>& compatibleIds, const std::u16string& description)
{
    {
        std::lock_guard<std::mutex> lk(K.mu);
        if (!gRootDriver) gRootDriver = CreateSimDriver(u"\\Driver\\PnpManager", RootDispatch);
    }
    size_t slash = instancePath.rfind(u'\\');
    if (slash == std::u16string::npos) return nullptr;
    PDEVICE_OBJECT pdo;
    if (!NT_SUCCESS(IoCreateDevice(gRootDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE,
                                   &pdo)))
        return nullptr;
    auto r = std::make_unique<RootPdo>();
    r->deviceId = instancePath.substr(0, slash);
    r->instanceId = instancePath.substr(slash + 1);
    r->hardwareIds = hardwareIds;
    r->compatibleIds = compatibleIds;
    r->description = description;
    {
        std::lock_guard<std::mutex> lk(gMu);
        // The record is in place before DO_DEVICE_INITIALIZING is cleared, so any IRP the PDO
        // receives finds it.
        gPdos[pdo] = std::move(r);
    }
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return pdo;
}

// A PDO that is not the root enumerator's is ignored.
void SetRootPdoPresent(PDEVICE_OBJECT pdo, bool present)
{
    std::lock_guard<std::mutex> lk(gMu);
    auto it = gPdos.find(pdo);
    if (it != gPdos.end()) it->second->present = present;
}

bool IsRootPdo(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> lk(gMu);
    return gPdos.count(pdo) != 0;
}

void ResetRootEnumerator()
{
    std::lock_guard<std::mutex> lk(gMu);
    gPdos.clear();
    // Forgetting the driver makes the next CreateRootPdo create a fresh one.
    gRootDriver = nullptr;
}

}  // namespace kwsim::detail

namespace kwsim::pnp {

PWCHAR PoolText(const std::vector<std::u16string>& parts, bool multi, ULONG tag)
{
    // The count is each string plus its terminator, plus one final terminator for a multi-string.
    // For example, {"AB","C"} as multi needs 3+2+1 = 6 WCHARs: A B 0 C 0 0.
    size_t n = multi ? 1 : 0;
    for (auto& p : parts) n += p.size() + 1;
    auto* out = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, n * sizeof(WCHAR), tag));
    // Null when pool allocation fails, which AnswerText reports as STATUS_INSUFFICIENT_RESOURCES.
    if (!out) return nullptr;
    PWCHAR w = out;
    for (auto& p : parts) {
        memcpy(w, p.data(), p.size() * sizeof(WCHAR));
        w += p.size();
        *w++ = 0;
    }
    if (multi) *w = 0;
    return out;
}

}  // namespace kwsim::pnp
