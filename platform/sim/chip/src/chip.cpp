// The chip as a USB device: descriptors, the vendor requests, bulk endpoints by channel.
#include "simchip/chip.h"

#include <atomic>

namespace kwsim::chip {

using Guard = std::lock_guard<kwsim::HostRecursiveMutex>;
using usb::ControlReply;
using usb::Handshake;

namespace {

// Size of the EEPROM image the constructor builds when the options supply none. Control checks
// each read and write index against the image's real size, so a supplied image of another length
// is honoured.
constexpr size_t kEepromWords = 64;

// Every count other than 1 or 2 gives the quad product. Create has already forced the count to 1,
// 2 or 4 before this is called.
uint16_t ProductFor(int channels)
{
    return channels == 1 ? kProductSingle : channels == 2 ? kProductDual : kProductQuad;
}

std::u16string ProductName(int channels)
{
    return channels == 1 ? u"Kwellin USB Serial Adapter"
                         : channels == 2 ? u"Kwellin Dual USB Serial Adapter" : u"Kwellin Quad USB Serial Adapter";
}

constexpr uint64_t kSeedBase = 0x4B57434849500001ull;
std::atomic<uint64_t> g_defaultSeed{0};  // 0: none set, the run's seed decides

}  // namespace

// One seed fixes the whole run: a chip without a seed of its own takes the simulated PC's.
uint64_t DefaultSeed()
{
    uint64_t seed = g_defaultSeed.load();
    // With no seed set, run seed n gives kSeedBase + (n - 1) times a fixed odd step, wrapping
    // modulo 2^64. Run seed 1 therefore gives kSeedBase itself, and each run seed gives a
    // different chip seed.
    return seed ? seed : kSeedBase + (kwsim::Seed() - 1) * 0x9E3779B97F4A7C15ull;
}
void SetDefaultSeed(uint64_t seed) { g_defaultSeed.store(seed); }

std::shared_ptr<Chip> Chip::Create(const ChipOptions& options)
{
    ChipOptions o = options;
    // Any other count, including 0 or 3, becomes a single channel. The product id and name below
    // are then chosen from the corrected count.
    if (o.channels != 2 && o.channels != 4) o.channels = 1;
    if (!o.productId) o.productId = ProductFor(o.channels);
    if (o.product.empty()) o.product = ProductName(o.channels);

    usb::DeviceSpec d;
    d.vendorId = kVendorId;
    d.productId = o.productId;
    d.bcdDevice = o.bcdDevice;
    d.iManufacturer = 1;
    d.iProduct = 2;
    // String index 0 tells the host there is no serial number string. Index 3 is only filled when
    // a serial number is given.
    d.iSerialNumber = o.serialNumber.empty() ? 0 : 3;
    std::map<uint8_t, std::u16string> strings{{1, o.manufacturer}, {2, o.product}};
    if (!o.serialNumber.empty()) strings[3] = o.serialNumber;
    usb::ConfigurationSpec c;
    // 0x80 is the attribute bit USB requires, with no self-powered bit, so the chip reports bus
    // powered. maxPower is in 2 mA units, so 45 is 90 mA, the same as EEPROM word 4.
    c.attributes = 0x80;
    c.maxPower = 45;
    for (int k = 0; k < o.channels; k++) {
        uint8_t text = 0;
        // Only multi-channel chips name their interfaces, with strings 4, 5, … reading "<product>
        // A", "<product> B". A single channel's interface keeps string index 0.
        if (o.channels > 1) {
            text = uint8_t(4 + k);
            strings[text] = o.product + u" " + char16_t(u'A' + k);
        }
        // Interface k is vendor class 0xFF with two 64-byte bulk (type 2) endpoints: IN 0x81 + 2k
        // and OUT 0x02 + 2k. For example, channel B gets 0x83 and 0x04, which is what
        // ChannelForEndpoint matches against.
        c.interfaces.push_back({uint8_t(k), 0, 0xFF, 0xFF, 0xFF, text, {},
                                {{uint8_t(0x81 + 2 * k), 2, 64, 0}, {uint8_t(0x02 + 2 * k), 2, 64, 0}}});
    }
    std::shared_ptr<Chip> chip(new Chip(d, {c}, std::move(strings), o));
    return chip;
}

Chip::Chip(usb::DeviceSpec device, std::vector<usb::ConfigurationSpec> configurations,
           std::map<uint8_t, std::u16string> strings, const ChipOptions& options)
    : DescribedDevice(device, std::move(configurations), std::move(strings)), eeprom_(options.eeprom)
{
    // A supplied image is kept exactly as given. Otherwise every word reads erased (0xFFFF) except
    // the header words, which echo the device descriptor.
    if (eeprom_.empty()) {
        eeprom_.assign(kEepromWords, 0xFFFF);
        eeprom_[0] = 0x0000;
        eeprom_[1] = device.vendorId;
        eeprom_[2] = device.productId;
        eeprom_[3] = device.bcdDevice;
        eeprom_[4] = 0x2D80;  // bus powered, 90 mA
    }
    // Channels are built, destroyed and driven only under the line mutex. Control, BulkIn and
    // BulkOut take it too, so channel state never changes under a running request.
    Guard lk(wire::LineMutex());
    for (int k = 0; k < options.channels; k++) channels_.push_back(std::make_unique<ChipChannel>(*this, k, options));
}

Chip::~Chip()
{
    Guard lk(wire::LineMutex());
    channels_.clear();
}

std::vector<uint16_t> Chip::Eeprom() const
{
    Guard lk(wire::LineMutex());
    return eeprom_;
}

// Request channel numbers are 1-based, and 0 is taken as channel A like 1. On a dual chip, 2 gives
// channels_[1] and 3 gives nullptr, which callers turn into a stall.
ChipChannel* Chip::ChannelFor(uint8_t index)
{
    if (index == 0) index = 1;
    return index <= channels_.size() ? channels_[index - 1].get() : nullptr;
}

ChipChannel* Chip::ChannelForEndpoint(uint8_t endpointAddress)
{
    // This matches either direction. BulkIn and BulkOut then check bit 7 themselves, so a
    // direction mismatch still stalls.
    for (auto& ch : channels_)
        if (ch->InEndpoint() == endpointAddress || ch->OutEndpoint() == endpointAddress) return ch.get();
    return nullptr;
}

void Chip::Detached()
{
    DescribedDevice::Detached();
    Guard lk(wire::LineMutex());
    // PowerOn runs on both detach and bus reset, after the base class has handled the detach.
    for (auto& ch : channels_) ch->PowerOn();  // unpowered: the lines drop, the FIFOs are gone
}

void Chip::BusReset()
{
    Guard lk(wire::LineMutex());
    for (auto& ch : channels_) ch->PowerOn();
}

ControlReply Chip::Control(const usb::SetupPacket& s, std::span<const uint8_t>)
{
    Guard lk(wire::LineMutex());
    // Only vendor requests (type 2) addressed to the device or an interface are handled. Standard
    // and class requests stall here.
    if (s.Type() != 2 || s.Recipient() > 1) return ControlReply::Stalled();
    switch (s.bRequest) {
    case kReadEeprom:
        if (s.wIndex >= eeprom_.size()) return ControlReply::Stalled();
        // The word goes out low byte first. For example, word 4 of the default image, 0x2D80,
        // reads back as {0x80, 0x2D}.
        return ControlReply::Ok({uint8_t(eeprom_[s.wIndex]), uint8_t(eeprom_[s.wIndex] >> 8)});
    case kWriteEeprom:
        if (s.wIndex >= eeprom_.size()) return ControlReply::Stalled();
        // The write changes only this in-memory image. Eeprom() hands out a copy of it.
        eeprom_[s.wIndex] = s.wValue;
        return ControlReply::Ok();
    case kEraseEeprom:
        std::fill(eeprom_.begin(), eeprom_.end(), 0xFFFF);
        return ControlReply::Ok();
    case kSetBaudRate: {
        // Composite decides where the channel is carried. When composite, it is the low byte of
        // wIndex and the fraction bit comes from the high byte. Otherwise the channel is 0, which
        // ChannelFor maps to A.
        BaudRequest r = DecodeBaudRequest(s.wValue, s.wIndex, Composite());
        ChipChannel* ch = ChannelFor(r.channel);
        if (!ch || !r.setting.Allowed()) return ControlReply::Stalled();
        ch->SetBaud(r.setting);
        return ControlReply::Ok();
    }
    default: {
        // Only the low byte of wIndex picks the channel. Every request not handled above, known or
        // not, is left to that channel's Control to answer or stall.
        ChipChannel* ch = ChannelFor(uint8_t(s.wIndex));
        if (!ch) return ControlReply::Stalled();
        return ch->Control(s);
    }
    }
}

Handshake Chip::BulkOut(uint8_t endpointAddress, std::span<const uint8_t> packet)
{
    Guard lk(wire::LineMutex());
    ChipChannel* ch = ChannelForEndpoint(endpointAddress);
    if (!ch || (endpointAddress & 0x80)) return Handshake::Stall;
    return ch->BulkOut(packet);
}

Handshake Chip::BulkIn(uint8_t endpointAddress, size_t maxLength, std::vector<uint8_t>& packet)
{
    Guard lk(wire::LineMutex());
    ChipChannel* ch = ChannelForEndpoint(endpointAddress);
    if (!ch || !(endpointAddress & 0x80)) return Handshake::Stall;
    return ch->BulkIn(maxLength, packet);
}

}  // namespace kwsim::chip
