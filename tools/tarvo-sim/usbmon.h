// The record header of a Linux usbmon capture (link type USB_LINUX_MMAPPED).
#pragma once

#include <cstdint>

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

}  // namespace tarvosim
