// Where a continuous read stands in the host's log, for tests that reset a port behind
// a driver's back: a port reset fails the reads waiting at the device, but a read that
// has just had its last packet is finished already, and its driver sees nothing fail.
#pragma once

#include <cstdint>
#include <vector>

#include "simkernel/sim.h"
#include "simusb/log.h"

namespace kwsim::test {

// Whether the read on `endpoint` waits at the device, on an idle line, half way between
// two of the device's latency-timer packets (4 to 10 ms after the last read completed).
inline bool ReadWaitsMidway(const std::vector<kwsim::usb::UrbRecord>& log, uint8_t endpoint, int64_t now)
{
    std::vector<const kwsim::usb::UrbRecord*> reads;
    for (const kwsim::usb::UrbRecord& r : log)
        if (r.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && r.endpoint == endpoint) reads.push_back(&r);
    if (reads.size() < 2 || !reads.back()->Pending()) return false;
    const int64_t since = now - reads[reads.size() - 2]->completed;
    return since >= 4 * kMs && since <= 10 * kMs;
}

}  // namespace kwsim::test
