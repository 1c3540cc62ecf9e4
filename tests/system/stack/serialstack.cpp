/*
 * Locates each channel's installed port on the simulated PC and steers it through Plug and Play,
 * its user-mode interfaces and WMI, without touching the driver stack itself. SerialChannel takes
 * the channel's USB function path from the machine and the first Plug and Play child below it. It
 * starts, stops and inspects that child. Parameter writes read the whole value block over the
 * user-mode interface, patch words in it and write it back. SerialAdapter installs both INF files,
 * plugs the chip, builds every channel and checks that each one has a started port. With bus
 * parameters it then writes them and restarts each port, and the first failure ends construction
 * with a message in error_.
 */
#include "serialstack.h"

#include <cstring>
#include <string>

#include "jnusermodeinterface.h"
#include "kwusbsamwmi.h"
#include "kwuvcpusermodeinterface.h"
#include "simkernel/app.h"
#include "simkernel/pnp.h"
#include "simkernel/wmi.h"

namespace kwsim::system {

namespace {

// The user-mode interface of `classGuid` that belongs to the device at `instancePath`, by
// its kernel name; "" when the device has none enabled.
std::u16string InterfaceOf(const GUID& classGuid, const std::u16string& instancePath)
{
    // The first interface of the class whose device is `instancePath` wins; later matches are
    // ignored.
    for (const std::u16string& link : pnp::Interfaces(classGuid))
        if (pnp::InterfaceDevice(link) == instancePath) return pnp::KernelLinkName(link);
    return u"";
}

// A user-mode interface request on set `index`: the 8-byte header {layer 0, index}, then
// the payload.
AppResult InterfaceRequest(AppFile& file, ULONG code, ULONG index, const std::vector<uint8_t>& payload,
                           std::vector<uint8_t>* out, ULONG outLength)
{
    std::vector<uint8_t> in(8, 0);
    // Bytes 0..3 stay zero for layer 0 and bytes 4..7 take `index` in the machine's byte order, so
    // set 1 gives 01 00 00 00 there.
    memcpy(in.data() + 4, &index, 4);
    in.insert(in.end(), payload.begin(), payload.end());
    std::vector<uint8_t> output(outLength);
    AppResult r = file.Ioctl(code, in.data(), ULONG(in.size()), outLength ? output.data() : nullptr, outLength);
    // The copy is capped at outLength, so a reported count larger than the buffer cannot read past
    // it.
    if (out) out->assign(output.begin(), output.begin() + std::min<size_t>(r.information, outLength));
    return r;
}

bool Enabled(const std::u16string& instancePath) { return pnp::StateOf(instancePath) == pnp::State::Started; }

}  // namespace

// ---- SerialChannel ----

SerialChannel::SerialChannel(SerialAdapter& adapter, unsigned index)
{
    function_ = adapter.pc_->FunctionPathOf(adapter.plugged_, uint8_t(index));
    // An unknown function path leaves child_ empty, and Start, Stop and PortDevice then fail
    // early.
    std::vector<std::u16string> children = function_.empty() ? std::vector<std::u16string>() : pnp::ChildrenOf(function_);
    if (!children.empty()) child_ = children[0];
    portName = kwsim::machine::Machine::PortNameOf(child_);
}

bool SerialChannel::Start()
{
    if (child_.empty()) return false;
    // An already started port is not enabled again, but its parameters are still applied below.
    if (!Enabled(child_)) {
        // The state is checked again because a successful Enable call alone does not prove the
        // port started.
        if (!pnp::Enable(child_).ok || !Enabled(child_)) return false;
        // Parameters go out only after the port probes have finished.
        kwsim::machine::Machine::WaitForPortProbes();
    }
    return ApplyParameters();
}


bool SerialChannel::Stop()
{
    if (child_.empty() || !Enabled(child_)) return false;
    return pnp::Disable(child_).ok;
}

bool SerialChannel::ApplyParameters()
{
    const CVcpParameters defaults;
    std::vector<ULONG> changed;
    // Each item is compared with a default-constructed table, and only the indices that differ are
    // kept.
    for (ULONG i = 0; i < CVcpParameters::kItemCount; i++)
        if (const_cast<CVcpParameters&>(parameters).m_Value(i) != const_cast<CVcpParameters&>(defaults).m_Value(i))
            changed.push_back(i);
    // When nothing changed, no interface is opened, so a port without one still starts.
    if (changed.empty()) return true;
    // As the property pages do: the port's set as it is, the changed values in it, back.
    AppFile ui;
    if (ui.Open(ParametersInterface()) != STATUS_SUCCESS) return false;
    // Item i is the 4-byte word at offset 4*i; item 3, for example, is bytes 12..15.
    const ULONG size = CVcpParameters::kItemCount * 4;
    std::vector<uint8_t> block;
    bool ok = InterfaceRequest(ui, IOCTL_KWGENDRV_GET_VALUES, 1, {}, &block, size).status == STATUS_SUCCESS &&
              block.size() == size;
    if (ok) {
        // Only the changed words are overwritten, so every other item keeps the port's current
        // value rather than the default.
        for (ULONG i : changed) memcpy(block.data() + 4 * i, &parameters.m_Value(i), 4);
        ok = InterfaceRequest(ui, IOCTL_KWGENDRV_SET_VALUES, 1, block, nullptr, 0).status == STATUS_SUCCESS;
    }
    ui.Close();
    return ok;
}

PDEVICE_OBJECT SerialChannel::PortDevice() const
{
    if (child_.empty() || !Enabled(child_)) return nullptr;
    std::vector<PDEVICE_OBJECT> stack = pnp::StackOf(child_);
    // The top is taken only when something sits above the child's bottom device object.
    return stack.size() > 1 ? stack.back() : nullptr;
}

PDEVICE_OBJECT SerialChannel::BusDevice() const
{
    if (function_.empty()) return nullptr;
    std::vector<PDEVICE_OBJECT> stack = pnp::StackOf(function_);
    return stack.empty() ? nullptr : stack.back();
}

std::u16string SerialChannel::HardwareKey() const
{
    return u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + child_ + u"\\Device Parameters";
}

std::u16string SerialChannel::ParametersInterface() const
{
    return InterfaceOf(KWUVCP_USER_MODE_INTERFACE_GUID, child_);
}

FTDI_CHANNEL_SNAPSHOT SerialChannel::Snapshot() const
{
    FTDI_CHANNEL_SNAPSHOT s{};
    PDEVICE_OBJECT bus = BusDevice();
    if (!bus) return s;
    WmiResult r = WmiQuerySingleInstance(bus, KWUBUS_WMI_SNAPSHOT_GUID, 0, KWUBUS_WMI_SNAPSHOT_SIZE);
    if (r.status != STATUS_SUCCESS || r.instances.size() != 1 || r.instances[0].size() != KWUBUS_WMI_SNAPSHOT_SIZE)
        return s;
    const uint8_t* b = r.instances[0].data();
    // The first twelve words are read in this order from offsets 0..47.
    ULONG* words[] = {&s.ulRxTransferSize, &s.ulTxTransferSize,  &s.ulLatency,      &s.ulLineStatus,
                      &s.ulModemStatus,    &s.ulQueuedBytes,     &s.ulTransmitNotHeld, &s.ulReadNotPaused,
                      &s.ulModemControl,   &s.ulFlowControlIndex, &s.ulDivisor,      &s.ulDataFormat};
    for (int i = 0; i < 12; i++) memcpy(words[i], b + 4 * i, 4);
    // bOpen is byte 48, ulDuplexMode the word at 52, and the four flags bytes 56..59.
    s.bOpen = b[48] != 0;
    memcpy(&s.ulDuplexMode, b + 52, 4);
    s.bDeliveryInProgress = b[56] != 0;
    s.bWriteInProgress = b[57] != 0;
    s.bXoffSent = b[58] != 0;
    s.bXoffReceived = b[59] != 0;
    return s;
}

// ---- SerialAdapter ----

SerialAdapter::SerialAdapter(int channels, const KW_BUS_CHANNEL_PARAMETERS* bus, kwsim::usb::UsbHost::Options usb)
{
    pc_ = std::make_unique<kwsim::machine::Machine>(usb);
    for (const char* inf : {"KwUBus36.inf", "KwUSer36.inf"}) {
        // Installation stops at the first INF that fails, and InstallInf fills error_.
        if (!pc_->InstallInf(kwsim::machine::PackageFile(inf), &error_)) return;
    }
    chip_ = kwsim::chip::Chip::Create({.channels = channels});
    plugged_ = pc_->Plug(chip_);
    if (!plugged_) {
        error_ = "the chip could not be plugged";
        return;
    }
    // Every channel has its view, so that a test sees a port that did not start as one.
    for (int k = 0; k < channels; k++) channels_.push_back(std::make_unique<SerialChannel>(*this, unsigned(k)));
    for (int k = 0; k < channels; k++) {
        SerialChannel& channel = *channels_[k];
        if (channel.Child().empty() || !channel.PortDevice() || channel.portName.empty()) {
            error_ = "channel " + std::to_string(k) + " has no started port";
            return;
        }
        if (!bus) continue;
        // The port's engine was made at its start on the defaults: the set goes to the bus
        // device, and the port starts again on an engine made on it.
        if (!SetBusParameters(k, *bus) || !channel.Stop() || !channel.Start()) {
            error_ = "channel " + std::to_string(k) + ": the bus parameters were not applied";
            return;
        }
    }
    kwsim::machine::Machine::WaitForPortProbes();
}

SerialAdapter::~SerialAdapter()
{
    channels_.clear();
    // The channels are released before the machine.
    pc_.reset();  // unplugs the chip and waits for Plug and Play
}

// The bus set's block: six words, the interface type as text (8 bytes), seven words.
bool SerialAdapter::SetBusParameters(int index, const KW_BUS_CHANNEL_PARAMETERS& bus)
{
    SerialChannel& channel = *channels_.at(index);
    AppFile ui;
    if (ui.Open(InterfaceOf(KWUBUS_USER_MODE_INTERFACE_GUID, channel.Function())) != STATUS_SUCCESS) return false;
    constexpr ULONG kSize = 60;
    std::vector<uint8_t> block;
    // Channel 0 uses set 1, channel 1 uses set 2, and so on.
    const ULONG set = ULONG(index + 1);  // the channel's child's ContextID
    bool ok = InterfaceRequest(ui, IOCTL_KWGENDRV_GET_VALUES, set, {}, &block, kSize).status == STATUS_SUCCESS &&
              block.size() == kSize;
    if (ok) {
        auto put = [&](size_t offset, ULONG value) { memcpy(block.data() + offset, &value, 4); };
        // Offsets 12..20 are the fourth to sixth words, and 32 onward are the seven words after
        // the 8-byte text. Offsets 40 and 56 and the first three words keep the values read.
        put(12, bus.ulRxFifoSize);
        put(16, bus.ulTxFifoSize);
        put(20, bus.ulMaximumBaudRate);
        put(32, bus.ulPolicyType);
        put(36, bus.ulMaximumLatency);
        put(44, bus.ulMaximumLatencyFineTuning);
        put(48, bus.ulLowCpuUsageFineTuning);
        put(52, bus.ulPortType);
        ok = InterfaceRequest(ui, IOCTL_KWGENDRV_SET_VALUES, set, block, nullptr, 0).status == STATUS_SUCCESS;
    }
    ui.Close();
    return ok;
}

}  // namespace kwsim::system
