// The host as tests and the simulated PC see it: plugging and unplugging devices, the
// plugged device's faults and PDOs, knobs and the log.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "host_internal.h"

namespace kwsim::usb {

using namespace detail;

namespace detail {

const ConfigInfo* DeviceState::Config(uint8_t value) const
{
    for (auto& c : configs)
        if (c.value == value) return &c;
    return nullptr;
}

PdoContext* DeviceState::View(int view) const
{
    for (PdoContext* ctx : pdos)
        if (ctx->view == view) return ctx;
    return nullptr;
}

namespace {

// A serial number makes the instance ID when it is one Plug and Play accepts.
bool UsableSerial(const std::u16string& s)
{
    // Accepts a serial number only if it has 1 to 100 characters and every character is printable
    // ASCII above space and not a comma. For example, "AB12" passes, while "AB 12" fails because
    // space is 0x20 and is excluded.
    if (s.empty() || s.size() > 100) return false;
    for (char16_t c : s)
        if (c <= 0x20 || c > 0x7F || c == ',') return false;
    return true;
}

}  // namespace

}  // namespace detail

// ---- PluggedDevice ----

const DeviceState& PluggedDevice::State() const { return static_cast<const DeviceState&>(*this); }
// The static_cast relies on every PluggedDevice being the DeviceState that Plug allocated and
// keeps in core->devices.
DeviceState& PluggedDevice::State() { return static_cast<DeviceState&>(*this); }

int PluggedDevice::Port() const { return State().port; }
bool PluggedDevice::Composite() const { return State().composite; }
Device& PluggedDevice::Model() const { return *State().model; }

// `present` is cleared by Unplug under mu, possibly from another thread, so even this single read
// takes the lock.
bool PluggedDevice::Present() const
{
    std::lock_guard<kwsim::HostMutex> lk(State().core->mu);
    return State().present;
}

// The device PDO is the context whose view is -1. The result is null if no such context exists.
PDEVICE_OBJECT PluggedDevice::Pdo() const
{
    std::lock_guard<kwsim::HostMutex> lk(State().core->mu);
    PdoContext* ctx = State().View(-1);
    return ctx ? ctx->pdo : nullptr;
}

// Interface PDOs are the contexts with a view of 0 or more, returned in `pdos` order. A device
// that was not plugged as composite gets none, so the result is empty.
std::vector<PDEVICE_OBJECT> PluggedDevice::InterfacePdos() const
{
    std::lock_guard<kwsim::HostMutex> lk(State().core->mu);
    std::vector<PDEVICE_OBJECT> out;
    for (PdoContext* ctx : State().pdos)
        if (ctx->view >= 0) out.push_back(ctx->pdo);
    return out;
}

PDEVICE_OBJECT PluggedDevice::InterfacePdo(uint8_t interfaceNumber) const
{
    std::lock_guard<kwsim::HostMutex> lk(State().core->mu);
    PdoContext* ctx = State().View(interfaceNumber);
    return ctx ? ctx->pdo : nullptr;
}

// Lets callers address a function the same way on either kind of device: for a non-composite
// device `interfaceNumber` is ignored and the device PDO is returned.
PDEVICE_OBJECT PluggedDevice::FunctionPdo(uint8_t interfaceNumber) const
{
    return Composite() ? InterfacePdo(interfaceNumber) : Pdo();
}

// Appends `count` entries behind any control faults already queued, so faults stack up across
// calls. A count of 0 or less adds nothing.
void PluggedDevice::FailControl(int count, USBD_STATUS status)
{
    std::lock_guard<kwsim::HostMutex> lk(State().core->mu);
    for (int i = 0; i < count; i++) State().controlFaults.push_back({ControlFault::What::Fail, status});
}

void PluggedDevice::StallControl(int count)
{
    std::lock_guard<kwsim::HostMutex> lk(State().core->mu);
    for (int i = 0; i < count; i++) State().controlFaults.push_back({ControlFault::What::Stall, USBD_STATUS_STALL_PID});
}

void PluggedDevice::HangControl(int count)
{
    std::lock_guard<kwsim::HostMutex> lk(State().core->mu);
    for (int i = 0; i < count; i++) State().controlFaults.push_back({ControlFault::What::Hang, USBD_STATUS_SUCCESS});
}

// Bulk faults are queued per endpoint address. `operator[]` creates that endpoint's queue the
// first time it is used.
void PluggedDevice::FailBulk(uint8_t endpointAddress, int count, USBD_STATUS status)
{
    std::lock_guard<kwsim::HostMutex> lk(State().core->mu);
    for (int i = 0; i < count; i++) State().bulkFaults[endpointAddress].push_back({BulkFault::What::Fail, status, 0});
}

void PluggedDevice::ShortBulk(uint8_t endpointAddress, ULONG bytes, int count)
{
    std::lock_guard<kwsim::HostMutex> lk(State().core->mu);
    for (int i = 0; i < count; i++)
        State().bulkFaults[endpointAddress].push_back({BulkFault::What::Short, USBD_STATUS_SUCCESS, bytes});
}

// Does nothing on an unplugged device. Per BeginReset's contract, a reset already under way is not
// restarted.
void PluggedDevice::ResetPort()
{
    DeviceState& d = State();
    std::lock_guard<kwsim::HostMutex> lk(d.core->mu);
    if (d.present) d.core->BeginReset(d);
}

// Plug takes this setting with std::exchange, which zeroes nextPlugFaultAt. The fault therefore
// arms exactly one later plug, counted from that device's first transfer.
void UsbHost::FaultTransferOfNextPlug(uint64_t nth, TransferFault fault)
{
    std::lock_guard<kwsim::HostMutex> lk(core_->mu);
    core_->nextPlugFaultAt = nth;
    core_->nextPlugFault = fault;
}

void UsbHost::RecordTransferSignatures(bool on)
{
    std::lock_guard<kwsim::HostMutex> lk(core_->mu);
    core_->recordSignatures = on;
}

// Counts relative to transfers already begun. For example, with transfersStarted at 5 and nth 2,
// faultAtTransfer becomes 7, so PositionalFaultNow fires on the second transfer started after this
// call. An nth of 0 disarms it.
void PluggedDevice::FaultTransfer(uint64_t nth, TransferFault fault)
{
    std::lock_guard<kwsim::HostMutex> lk(State().core->mu);
    State().faultAtTransfer = nth ? State().transfersStarted + nth : 0;
    State().positionalFault = fault;
}

uint64_t PluggedDevice::TransfersStarted() const
{
    std::lock_guard<kwsim::HostMutex> lk(State().core->mu);
    return State().transfersStarted;
}

std::vector<uint32_t> PluggedDevice::TransferSignatures() const
{
    std::lock_guard<kwsim::HostMutex> lk(State().core->mu);
    return State().signatures;
}

// Disarms the positional fault but leaves its kind in positionalFault. The host-wide next-plug
// fault is untouched.
void PluggedDevice::ClearFaults()
{
    std::lock_guard<kwsim::HostMutex> lk(State().core->mu);
    State().controlFaults.clear();
    State().bulkFaults.clear();
    State().faultAtTransfer = 0;
}

// The presence handler is copied under mu and invoked only after mu is released, because handler
// code must not run with the host lock held. A second Unplug returns early. The DeviceState stays
// in core.devices, so the pointer remains valid.
void PluggedDevice::Unplug()
{
    DeviceState& d = State();
    Core& core = *d.core;
    std::function<void(PluggedDevice&, bool)> presence;
    {
        std::lock_guard<kwsim::HostMutex> lk(core.mu);
        if (!d.present) return;
        d.present = false;
        core.FailAll(&d, USBD_STATUS_DEVICE_GONE);
        d.model->Detached();
        core.ScheduleTick();
        presence = core.presence;
    }
    if (presence) presence(*this, false);
}

// ---- UsbHost ----

UsbHost::UsbHost() : UsbHost(Options{}) {}

// Every major function of the hub driver object is routed to HubDispatch. Completions run on a
// service thread at DISPATCH_LEVEL.
UsbHost::UsbHost(Options options) : core_(std::make_shared<Core>())
{
    core_->options = options;
    core_->hub = CreateDriverObject(u"\\Driver\\KwSimUsbHub");
    for (auto& f : core_->hub->MajorFunction) f = HubDispatch;
    core_->completion = StartServiceThread("USB completion", DISPATCH_LEVEL);
}

// Unplugging first fails the outstanding transfers, and their completions then drain when the
// completion thread is stopped.
UsbHost::~UsbHost()
{
    for (PluggedDevice* d : Devices()) d->Unplug();
    std::vector<PdoContext*> unowned;
    {
        std::lock_guard<kwsim::HostMutex> lk(core_->mu);
        core_->stopped = true;
        if (core_->tickAt) CancelScheduled(core_->tickId);
        core_->tickAt.reset();
        // PDOs with no driver attached are gathered under mu but deleted later, because DeletePdo
        // must run with mu not held.
        for (auto& d : core_->devices)
            for (PdoContext* ctx : d->pdos)
                if (!ctx->pdo->AttachedDevice) unowned.push_back(ctx);
    }
    // What the unplugging completed runs before the thread ends.
    StopServiceThread(core_->completion);
    // A PDO that still has a driver on it stays: removing it is Plug and Play's part, and
    // the kernel reports it at shutdown if nobody does.
    for (PdoContext* ctx : unowned) DeletePdo(ctx);
}

// Returns null, adding nothing to devices, if the device descriptor is unusable or CreatePdos
// fails. In the second case the pending next-plug fault has already been consumed.
PluggedDevice* UsbHost::Plug(std::shared_ptr<Device> model)
{
    Core& core = *core_;
    auto owned = std::make_unique<DeviceState>();
    DeviceState& d = *owned;
    d.core = &core;
    d.model = std::move(model);
    d.link.core = core_;
    d.link.dev = &d;
    std::function<void(PluggedDevice&, bool)> presence;
    {
        std::lock_guard<kwsim::HostMutex> lk(core.mu);
        std::vector<uint8_t> dd = d.model->DeviceDescriptor();
        // The descriptor must supply at least a full USB_DEVICE_DESCRIPTOR, claim at least that
        // length in bLength (byte 0), and have the device descriptor type in byte 1.
        if (dd.size() < sizeof(USB_DEVICE_DESCRIPTOR) || dd[0] < sizeof(USB_DEVICE_DESCRIPTOR) ||
            dd[1] != USB_DEVICE_DESCRIPTOR_TYPE)
            return nullptr;
        memcpy(&d.descriptor, dd.data(), sizeof d.descriptor);
        d.faultAtTransfer = std::exchange(core.nextPlugFaultAt, 0);
        d.positionalFault = core.nextPlugFault;
        d.recordSignatures = core.recordSignatures;
        // A configuration that fails to parse is skipped. `configs` can therefore hold fewer
        // entries than bNumConfigurations, and an entry's position need not equal its index.
        for (uint8_t i = 0; i < d.descriptor.bNumConfigurations; i++) {
            ConfigInfo config;
            if (ParseConfiguration(d.model->ConfigurationDescriptor(i), config)) d.configs.push_back(std::move(config));
        }
        // Ports are numbered from 1; a device takes the lowest one no present device uses.
        for (d.port = 1;; d.port++) {
            bool used = false;
            for (auto& other : core.devices) used |= other->present && other->port == d.port;
            if (!used) break;
        }
        const USB_DEVICE_DESCRIPTOR& desc = d.descriptor;
        // The device counts as composite if its class is 0 or the EF/02/01 triple and its first
        // configuration has more than one interface. A class-0 device with a single interface is
        // not composite.
        bool compositeClass = desc.bDeviceClass == 0 ||
                              (desc.bDeviceClass == 0xEF && desc.bDeviceSubClass == 2 && desc.bDeviceProtocol == 1);
        d.composite = compositeClass && !d.configs.empty() && d.configs[0].interfaceNumbers.size() > 1;
        // The serial is read in language 0x0409. If it is missing or not usable, the instance ID
        // is a fixed prefix followed by the port number.
        std::u16string serial =
            desc.iSerialNumber ? StringDescriptorText(d.model->StringDescriptor(desc.iSerialNumber, 0x0409)) : u"";
        d.serialInstance = UsableSerial(serial);
        if (d.serialInstance) {
            d.instanceId = serial;
        } else {
            char buf[32];
            snprintf(buf, sizeof buf, "6&1D5F2C39&0&%d", d.port);
            // Converts the ASCII text into the u16string one character at a time.
            d.instanceId.assign(buf, buf + strlen(buf));
        }
        // Rolls back the PDOs created so far. Each context's magic is cleared before its device
        // object is deleted.
        if (!CreatePdos(core, d)) {
            for (PdoContext* ctx : std::vector<PdoContext*>(d.pdos)) {
                ctx->magic = 0;
                IoDeleteDevice(ctx->pdo);
                delete ctx;
            }
            return nullptr;
        }
        d.model->Attached(d.link);
        // Puts the composite device into its first configuration with every interface at alternate
        // 0. This happens after Attached, so the model is linked before it sees SetConfiguration.
        if (d.composite) {
            // The composite parent driver configures the device before its children start.
            d.configuration = d.configs[0].value;
            d.configHandle = core.NewHandle();
            for (uint8_t n : d.configs[0].interfaceNumbers) d.alternates[n] = 0;
            d.model->SetConfiguration(d.configuration);
        }
        core.devices.push_back(std::move(owned));
        presence = core.presence;
    }
    // Called without mu, like the unplug notification. `d` stays valid because core.devices now
    // owns it.
    if (presence) presence(d, true);
    return &d;
}

// Returns a snapshot that also includes devices already unplugged, since they are never removed
// from core.devices.
std::vector<PluggedDevice*> UsbHost::Devices() const
{
    std::lock_guard<kwsim::HostMutex> lk(core_->mu);
    std::vector<PluggedDevice*> out;
    for (auto& d : core_->devices) out.push_back(d.get());
    return out;
}

void UsbHost::SetCompletion(Completion completion)
{
    std::lock_guard<kwsim::HostMutex> lk(core_->mu);
    core_->options.completion = completion;
}

Completion UsbHost::GetCompletion() const
{
    std::lock_guard<kwsim::HostMutex> lk(core_->mu);
    return core_->options.completion;
}

// The handler runs outside mu on each successful Plug and each first Unplug.
void UsbHost::SetPresenceHandler(std::function<void(PluggedDevice&, bool)> handler)
{
    std::lock_guard<kwsim::HostMutex> lk(core_->mu);
    core_->presence = std::move(handler);
}

// Read without the lock; hub is set in the constructor.
PDRIVER_OBJECT UsbHost::HubDriver() const { return core_->hub; }

}  // namespace kwsim::usb
