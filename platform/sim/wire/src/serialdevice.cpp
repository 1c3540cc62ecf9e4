/*
 * Models serial peripherals that answer when the host wakes them. Each device is a Peer whose
 * input callback counts CTS rises, with DSR on unless DTR is not required, and sends its fixed
 * answer once the count reaches the spec's threshold. Wake counts live in one map keyed by Peer
 * address and guarded by LineMutex(). PnpIdentification builds an answer with optional fields and
 * a checksum.
 */
#include "simwire/serialdevice.h"

#include <cstdio>
#include <map>

namespace kwsim::wire {

namespace {

std::map<const Peer*, int>& Wakes()
{
    static std::map<const Peer*, int> wakes;  // LineMutex()
    return wakes;
}

}  // namespace

std::shared_ptr<Peer> SerialDevice(const SerialDeviceSpec& spec)
{
    auto device = Peer::Create(Frame::Of(1200, 7));
    std::lock_guard<HostRecursiveMutex> lk(LineMutex());
    // The device's DTR is what the host reads as DSR.
    if (spec.drivesDsr) device->SetDtr(true);
    Wakes()[device.get()] = 0;
    const Peer* key = device.get();
    device->OnInputs([spec, key](Peer& self, const Inputs& before) {
        const Inputs now = self.ReadInputs();
        // The host's RTS is the device's CTS, its DTR the device's DSR.
        const bool woken = now.cts && !before.cts && (now.dsr || !spec.requiresDtr);
        if (!woken) return;
        int n = ++Wakes()[key];
        // With answerFrom 2, the first wake is only counted, and every later wake sends the answer
        // after spec.delay.
        if (n >= spec.answerFrom) self.Delay(spec.delay).Send(spec.answer);
    });
    return device;
}

int SerialDeviceWakes(const Peer& device)
{
    std::lock_guard<HostRecursiveMutex> lk(LineMutex());
    auto it = Wakes().find(&device);
    // Devices not created by SerialDevice report 0.
    return it == Wakes().end() ? 0 : it->second;
}

std::vector<uint8_t> PnpIdentification(unsigned revision, const std::string& manufacturer, const std::string& product,
                                       const std::string& serial, const std::string& cls, const std::string& compatible,
                                       const std::string& description, bool badChecksum)
{
    std::string text = "(";
    // The revision is split into its bits above the low six and its low six: 100 gives characters
    // 1 and 36.
    text += char(revision >> 6);
    text += char(revision & 0x3F);
    text += manufacturer + product;
    const bool fields = !serial.empty() || !cls.empty() || !compatible.empty() || !description.empty();
    if (fields) {
        text += "\\" + serial + "\\" + cls + "\\" + compatible + "\\" + description;
        // The checksum sums every byte from the opening parenthesis through the description plus
        // the closing one, keeping the low eight bits. badChecksum shifts it by 0x11 so it no
        // longer matches.
        unsigned sum = 0;
        for (char c : text) sum += uint8_t(c);
        sum += uint8_t(')');
        if (badChecksum) sum += 0x11;
        char digits[3];
        snprintf(digits, sizeof digits, "%02X", sum & 0xFF);
        text += digits;
    }
    text += ")";
    return std::vector<uint8_t>(text.begin(), text.end());
}

SerialDeviceSpec PnpModem()
{
    SerialDeviceSpec spec;
    spec.answer = PnpIdentification(100, "KWL", "4001", "0012AB34", "MODEM", "PNPC107", "Kwellin Test Modem");
    return spec;
}

SerialDeviceSpec SerialMouse(const std::string& id)
{
    SerialDeviceSpec spec;
    spec.answer.assign(id.begin(), id.end());
    spec.drivesDsr = false;
    spec.requiresDtr = false;
    spec.delay = 5 * 10'000;
    return spec;
}

}  // namespace kwsim::wire
