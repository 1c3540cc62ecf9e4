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
#include "usbmon.h"

namespace tarvosim {

constexpr int kUsbmonBus = 1;

// Writes `traffic` (completed requests) to `path`; the records written in `packets`.
bool WriteUsbCapture(const std::string& path, const std::vector<kwsim::usb::UrbRecord>& traffic, size_t* packets,
                     std::string* error);

}  // namespace tarvosim
