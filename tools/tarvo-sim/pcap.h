// The USB traffic of a run as a capture file in the Linux usbmon format
// (DLT_USB_LINUX_MMAPPED): every request that moved something on the bus as a submit and
// a complete record, control requests with their setup packet, OUT data in the submit
// and IN data in the complete record, as a capture reader expects them. Requests that
// put nothing on the bus (pipe aborts and resets, the host's own configuration request)
// are not in it. Timestamps are the virtual time since boot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "simusb/log.h"

namespace tarvosim {

// The fixed part of each record (64 bytes, little-endian as the capturing host wrote it).
struct UsbmonHeader {
    uint64_t id;
    uint8_t type;          // 'S' submit, 'C' complete
    uint8_t transferType;  // 2 control, 3 bulk
    uint8_t endpoint;      // with 0x80 for IN
    uint8_t device;
    uint16_t bus;
    char setupFlag;        // 0: the setup packet follows; '-' none
    char dataFlag;         // 0: data follows; '<' or '>' none
    int64_t seconds;
    int32_t microseconds;
    int32_t status;        // -EINPROGRESS on submit, 0 or -errno on completion
    uint32_t length;       // the transfer's length
    uint32_t captured;     // data bytes that follow the header
    uint8_t setup[8];
    int32_t interval;
    int32_t startFrame;
    uint32_t transferFlags;
    uint32_t descriptors;
};
static_assert(sizeof(UsbmonHeader) == 64);

constexpr int kUsbmonBus = 1;

// Writes `traffic` (completed requests) to `path`; the records written in `packets`.
bool WriteUsbCapture(const std::string& path, const std::vector<kwsim::usb::UrbRecord>& traffic, size_t* packets,
                     std::string* error);

}  // namespace tarvosim
