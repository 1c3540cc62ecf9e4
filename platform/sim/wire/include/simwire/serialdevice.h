// Serial devices that announce themselves on the line, for the serial device enumerator:
// a Plug and Play serial device (a modem, say) that sends its identification string when
// the host raises DTR and then RTS, and the legacy serial mice that send 'M' (two
// buttons), "M3" (three) or "MZ" (wheel) when RTS rises. Each is a scripted peer at 1200
// baud, 7 data bits, no parity, one stop bit, to be joined to a chip channel with a null
// modem (the host's DTR reaches the device as DSR, its RTS as CTS; the device's DTR comes
// back as the host's DSR).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simwire/peer.h"

namespace kwsim::wire {

struct SerialDeviceSpec {
    std::vector<uint8_t> answer;  // what it sends when woken
    int answerFrom = 1;           // the first wake it answers (2: only the second and later)
    bool drivesDsr = true;        // a Plug and Play device asserts DSR; a legacy mouse does not
    int64_t delay = 20 * 10'000;  // from the wake to its first character
    bool requiresDtr = true;      // woken by RTS rising while DTR is on (a mouse: RTS alone)
};

// The peer of a device; Wakes() counts the wakes it has seen.
std::shared_ptr<Peer> SerialDevice(const SerialDeviceSpec& spec);
int SerialDeviceWakes(const Peer& device);

// An identification string as external Plug and Play COM devices send it:
// "(" revision (two 6-bit values) manufacturer (3) product (4 hex) and, when any of the
// optional fields is given, "\serial\class\compatible\description" and a two-digit
// checksum (the sum of the characters, checksum excluded, modulo 256), then ")".
// `badChecksum` sends a wrong checksum.
std::vector<uint8_t> PnpIdentification(unsigned revision, const std::string& manufacturer, const std::string& product,
                                       const std::string& serial = "", const std::string& cls = "",
                                       const std::string& compatible = "", const std::string& description = "",
                                       bool badChecksum = false);

// A modem: "KWL4001", serial 0012AB34, class MODEM, compatible PNPC107, "Kwellin Test Modem".
SerialDeviceSpec PnpModem();
// A legacy mouse announcing `id` ("M", "M3", "MZ") when RTS rises.
SerialDeviceSpec SerialMouse(const std::string& id);

}  // namespace kwsim::wire
