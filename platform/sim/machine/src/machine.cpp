// The simulated PC with its USB host under Plug and Play (simmachine/machine.h).
#include "simmachine/machine.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "simkernel/pnp.h"
#include "simmachine/ports.h"

#ifndef KW_PACKAGE_SOURCE_DIR
#error "KW_PACKAGE_SOURCE_DIR must name the package source folder"
#endif

namespace kwsim::machine {

namespace {

// gMu guards gMachine and also the machine's infs_ and installations_ lists, because Install runs
// on the Plug and Play thread while the caller's thread may add files or read the records.
std::mutex gMu;
Machine* gMachine = nullptr;  // the one machine of the running boot

// ---- the USB composite parent: one function device per interface of the device ----

struct CompositeExtension {
    // The device directly below this FDO, as returned by IoAttachDeviceToDeviceStack; every IRP
    // this driver does not complete itself is sent to it.
    PDEVICE_OBJECT lower;
    // The USB device's own PDO, kept so bus-relation queries can look up that device's interface
    // PDOs.
    PDEVICE_OBJECT pdo;
};

// The interface PDOs of the device whose PDO is `pdo`, while it is plugged in.
std::vector<PDEVICE_OBJECT> InterfacePdosOf(PDEVICE_OBJECT pdo)
{
    // gMachine is copied under the lock and used after it is released, so the walk over the host's
    // devices does not hold gMu; with no machine, an unknown PDO or an absent device the result is
    // empty.
    Machine* m;
    {
        std::lock_guard<std::mutex> lk(gMu);
        m = gMachine;
    }
    if (!m) return {};
    for (kwsim::usb::PluggedDevice* d : m->Usb().Devices())
        if (d->Pdo() == pdo) return d->Present() ? d->InterfacePdos() : std::vector<PDEVICE_OBJECT>{};
    return {};
}

NTSTATUS CompositePassDown(PDEVICE_OBJECT fdo, PIRP irp)
{
    // Sends the IRP on unchanged: skipping reuses this stack location for the lower driver, so no
    // completion routine can be set here.
    auto* ext = static_cast<CompositeExtension*>(fdo->DeviceExtension);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

NTSTATUS CompositePower(PDEVICE_OBJECT fdo, PIRP irp)
{
    auto* ext = static_cast<CompositeExtension*>(fdo->DeviceExtension);
    // Power IRPs take the power path: the next one is released first, then PoCallDriver forwards
    // this one to the lower device.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->lower, irp);
}

NTSTATUS CompositePnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    auto* ext = static_cast<CompositeExtension*>(fdo->DeviceExtension);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    switch (s->MinorFunction) {
    // The interface PDOs are appended to any list a driver above already built, e.g. have = 2 and
    // three interfaces give count = 5 and room for four extra pointers, since DEVICE_RELATIONS
    // already holds one; each child gets one reference because the receiver of the list drops one
    // per object.
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        // Other relation types are passed down untouched by the final return.
        if (s->Parameters.QueryDeviceRelations.Type != BusRelations) break;
        std::vector<PDEVICE_OBJECT> children = InterfacePdosOf(ext->pdo);
        auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
        ULONG have = old ? old->Count : 0;
        ULONG count = have + ULONG(children.size());
        size_t size = sizeof(DEVICE_RELATIONS) + (count ? count - 1 : 0) * sizeof(PDEVICE_OBJECT);
        auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, KW_TAG("UCmp")));
        // On a failed allocation the IRP is completed here with the error instead of going down
        // the stack.
        if (!rel) {
            irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        rel->Count = count;
        for (ULONG i = 0; i < have; i++) rel->Objects[i] = old->Objects[i];
        for (size_t i = 0; i < children.size(); i++) {
            ObfReferenceObject(children[i]);
            rel->Objects[have + i] = children[i];
        }
        // The old list is freed only after its pointers have been copied into the new one.
        if (old) ExFreePool(old);
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(rel);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    }
    // This FDO keeps no state for these requests, so it marks them successful and lets the final
    // return pass them down.
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    // The remove is passed down first, and only then is the FDO detached and deleted; ext lives
    // inside fdo, so ext->lower must be read before IoDeleteDevice and neither may be used
    // afterwards.
    case IRP_MN_REMOVE_DEVICE: {
        irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = CompositePassDown(fdo, irp);
        IoDetachDevice(ext->lower);
        IoDeleteDevice(fdo);
        return status;
    }
    default:
        break;
    }
    return CompositePassDown(fdo, irp);
}

// Builds one FDO per composite device above its PDO; if attaching fails the new FDO is deleted, so
// nothing half-built is left.
NTSTATUS CompositeAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(CompositeExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto* ext = static_cast<CompositeExtension*>(fdo->DeviceExtension);
    ext->pdo = pdo;
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (!ext->lower) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    // The FDO copies the PDO's pageable-power flag so the stack agrees, then clears
    // DO_DEVICE_INITIALIZING so IRPs may be sent to it.
    fdo->Flags |= pdo->Flags & DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void CompositeUnload(PDRIVER_OBJECT) {}

NTSTATUS CompositeEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Every major function defaults to pass-down; the PnP and power entries are set after the loop
    // so they are not overwritten.
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) driver->MajorFunction[i] = CompositePassDown;
    driver->MajorFunction[IRP_MJ_PNP] = CompositePnp;
    driver->MajorFunction[IRP_MJ_POWER] = CompositePower;
    driver->DriverExtension->AddDevice = CompositeAddDevice;
    driver->DriverUnload = CompositeUnload;
    return STATUS_SUCCESS;
}

// Only ASCII a-z are folded to upper case, so "usb\\composite" matches while other characters must
// match exactly.
bool IsComposite(const std::vector<std::u16string>& compatibleIds)
{
    for (auto& id : compatibleIds) {
        std::u16string up;
        for (char16_t c : id) up += (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c;
        if (up == u"USB\\COMPOSITE") return true;
    }
    return false;
}

}  // namespace

// E.g. "x.inf" becomes KW_PACKAGE_SOURCE_DIR + "/x.inf"; the #error above makes the build fail
// without that macro.
std::string PackageFile(const std::string& name) { return std::string(KW_PACKAGE_SOURCE_DIR) + "/" + name; }

Machine::Machine() : Machine(Options{}) {}

Machine::Machine(kwsim::usb::UsbHost::Options options) : Machine(Options{.usb = options}) {}

// The machine registers itself before Start, so the composite driver and the installer callback
// can reach it through gMachine; a second live Machine aborts the process.
Machine::Machine(Options options) : options_(options)
{
    {
        std::lock_guard<std::mutex> lk(gMu);
        if (gMachine) {
            fprintf(stderr, "simulated PC: a second Machine while one is running\n");
            abort();
        }
        gMachine = this;
    }
    Start();
}

Machine::~Machine()
{
    // Stop runs while gMachine still points here, so removals handled during the unplug can still
    // find the machine.
    Stop();
    std::lock_guard<std::mutex> lk(gMu);
    gMachine = nullptr;
}

// What the PC has at every boot: its USB host, the composite parent, the installer, the
// numbers of its own serial ports.
void Machine::Start()
{
    // Order matters: the driver and installer are registered before the presence handler, so a
    // device reported present can already be installed; claiming COM1 to COMbuiltInComPorts last
    // makes plugged ports number above them, e.g. 2 built-in ports and an otherwise empty database
    // give COM3 to the first.
    usb_ = std::make_unique<kwsim::usb::UsbHost>(options_.usb);
    pnp::RegisterDriver(kCompositeService, CompositeEntry);
    pnp::SetInstaller([this](const std::u16string& path, const std::vector<std::u16string>& ids) {
        return Install(path, ids);
    });
    usb_->SetPresenceHandler([](kwsim::usb::PluggedDevice& d, bool present) {
        if (present) pnp::ReportDevice(d.Pdo());
        else pnp::ReportMissing(d.Pdo());
    });
    for (int n = 1; n <= options_.builtInComPorts; n++) comdb::Claim(n);
}

void Machine::Stop()
{
    // Unplugging and settling come before the handlers are cleared, so every removal is fully
    // processed while the callbacks still exist; the host is destroyed last.
    for (kwsim::usb::PluggedDevice* d : usb_->Devices())
        if (d->Present()) d->Unplug();
    pnp::Settle();
    usb_->SetPresenceHandler({});
    pnp::SetInstaller({});
    usb_.reset();
}

void Machine::Reboot()
{
    Stop();
    // infs_ and installations_ are untouched by Stop and Start, so installed files and records
    // carry over a reboot.
    kwsim::Reboot();
    Start();
}

// The file is read outside the lock and only the append is locked; on failure the list is
// unchanged and, if error is given, it receives "path: message".
bool Machine::InstallInf(const std::string& path, std::string* error)
{
    auto inf = std::make_unique<Inf>();
    std::string e;
    if (!inf->Load(path, &e)) {
        if (error) *error = path + ": " + e;
        return false;
    }
    std::lock_guard<std::mutex> lk(gMu);
    infs_.push_back(std::move(inf));
    return true;
}

// Same as InstallInf but from text; name only prefixes the error message.
bool Machine::InstallInfText(const std::string& name, const std::string& text, std::string* error)
{
    auto inf = std::make_unique<Inf>();
    std::string e;
    if (!inf->Parse(text, &e)) {
        if (error) *error = name + ": " + e;
        return false;
    }
    std::lock_guard<std::mutex> lk(gMu);
    infs_.push_back(std::move(inf));
    return true;
}

kwsim::usb::PluggedDevice* Machine::Plug(std::shared_ptr<kwsim::usb::Device> device) { return usb_->Plug(std::move(device)); }

void Machine::Unplug(kwsim::usb::PluggedDevice* device)
{
    device->Unplug();
    // Settling before returning means the removal has been processed when Unplug returns.
    pnp::Settle();
}

std::u16string Machine::InstancePathOf(kwsim::usb::PluggedDevice* device) const
{
    // A device without a PDO gives an empty path.
    return device->Pdo() ? pnp::InstancePathOf(device->Pdo()) : u"";
}

std::vector<std::u16string> Machine::InterfacePathsOf(kwsim::usb::PluggedDevice* device) const
{
    std::vector<std::u16string> out;
    for (PDEVICE_OBJECT pdo : device->InterfacePdos()) out.push_back(pnp::InstancePathOf(pdo));
    return out;
}

std::u16string Machine::FunctionPathOf(kwsim::usb::PluggedDevice* device, uint8_t interfaceNumber) const
{
    PDEVICE_OBJECT pdo = device->FunctionPdo(interfaceNumber);
    return pdo ? pnp::InstancePathOf(pdo) : u"";
}

std::vector<std::u16string> Machine::PortsOf(kwsim::usb::PluggedDevice* device) const
{
    std::vector<std::u16string> out;
    // Depth-first, parent before children, over the Plug and Play tree below the device; every
    // node whose class is Ports is collected, at any depth.
    std::function<void(const std::u16string&)> walk = [&](const std::u16string& path) {
        if (IsPort(path)) out.push_back(path);
        for (auto& child : pnp::ChildrenOf(path)) walk(child);
    };
    std::u16string root = InstancePathOf(device);
    if (!root.empty()) walk(root);
    return out;
}

std::u16string Machine::PortNameOf(const std::u16string& instancePath) { return kwsim::machine::PortNameOf(instancePath); }

std::vector<Machine::Installation> Machine::Installations() const
{
    std::lock_guard<std::mutex> lk(gMu);
    return installations_;
}

// The class installer's part: runs on the Plug and Play thread for a device without a
// driver.
bool Machine::Install(const std::u16string& path, const std::vector<std::u16string>& hardwareIds)
{
    // The best match is the lowest rank over all files; with equal ranks the earlier file stays
    // chosen because the comparison is strict.
    std::vector<std::u16string> compatibleIds = pnp::CompatibleIdsOf(path);
    const Inf* chosen = nullptr;
    std::optional<InfMatch> best;
    {
        std::lock_guard<std::mutex> lk(gMu);
        for (auto& inf : infs_) {
            auto m = inf->Match(hardwareIds, compatibleIds);
            if (m && (!best || m->rank < best->rank)) {
                best = m;
                chosen = inf.get();
            }
        }
    }
    Installation record;
    record.instancePath = path;
    if (chosen) {
        record.inf = chosen->FileName();
        record.installSection = best->installSection;
        // The Ports class installer's part: the COM name before the file's own values (a
        // device that cannot have one is not installed, and is tried again at its next
        // plug), the friendly name after them.
        bool port = IsPortsClass(InfText(chosen->ClassGuid()));
        // A failed assignment leaves portName empty and puts its message in record.error, which
        // then skips the install below.
        if (port) record.portName = AssignPortName(path, &record.error);
        if (!port || !record.portName.empty()) {
            InfInstallResult r = InstallFromInf(*chosen, *best, path, hardwareIds, compatibleIds);
            record.service = r.service;
            // The install's own error replaces any earlier one.
            record.error = r.error;
            if (port) FinishPortInstall(path, InfText(best->description), record.portName);
        }
    } else if (IsComposite(compatibleIds)) {
        pnp::DeviceSetup setup;
        setup.instancePath = path;
        setup.hardwareIds = hardwareIds;
        setup.compatibleIds = compatibleIds;
        setup.service = kCompositeService;
        setup.classGuid = u"{36FC9E60-C465-11CF-8056-444553540000}";
        setup.className = u"USB";
        setup.description = u"USB Composite Device";
        setup.manufacturer = u"(Standard USB Host Controller)";
        pnp::InstallDevice(setup);
        record.service = kCompositeService;
    }
    // A record is appended on every call, including when nothing matched, which leaves service
    // empty.
    std::lock_guard<std::mutex> lk(gMu);
    installations_.push_back(record);
    // Success needs a named service and no error; a Ports device without a COM name returns false.
    return !record.service.empty() && record.error.empty();
}

void Machine::WaitForPortProbes()
{
    LARGE_INTEGER t;
    // A negative interval is relative, so the thread waits a fixed span before waiting for Plug
    // and Play to settle.
    t.QuadPart = -7 * kSec;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    pnp::Settle();
}

}  // namespace kwsim::machine
