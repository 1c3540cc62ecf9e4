// The power manager of the simulated PC, seen from tests and the simulator tool.
//
// Sleep and wake of the whole PC send system power requests to every started device of
// the Plug and Play tree as Windows does: going to sleep, IRP_MN_QUERY_POWER for the
// sleep state to every device, children before their parents (a refusal: IRP_MN_SET_POWER
// for S0 to the devices asked, and the PC stays awake), then IRP_MN_SET_POWER for the
// state, children first, each waited for before the next; waking, IRP_MN_SET_POWER for
// S0, parents first. Each goes to the top of the device's stack from the Plug and Play
// thread at PASSIVE_LEVEL. The device power requests are the drivers' own (PoRequestPowerIrp
// by each stack's power policy owner).
//
// A power request a driver holds for longer than the watchdog's time is reported to the
// verifier with the driver that holds it (on Windows: DRIVER_POWER_STATE_FAILURE), and
// the sleep or wake goes on without it. Before Windows Vista every driver a power request
// passes calls PoStartNextPowerIrp for it; one that does not is reported when the request
// is back (a request the power manager made).
#pragma once

#include <string>
#include <vector>

#include "simkernel/sim.h"

namespace kwsim::power {

constexpr int64_t kWatchdog = 300 * kSec;

struct Result {
    bool ok = false;
    std::u16string vetoedBy;  // the device that refused the query or held a request
    NTSTATUS status = STATUS_SUCCESS;
};

// S1 to S4 (PowerSystemSleeping1 .. PowerSystemHibernate).
Result Sleep(SYSTEM_POWER_STATE state = PowerSystemSleeping3);
Result Wake();
SYSTEM_POWER_STATE SystemState();
// What the device's driver last told PoSetPowerState (PowerDeviceUnspecified if never).
DEVICE_POWER_STATE DeviceState(PDEVICE_OBJECT device);

struct IrpRecord {
    std::u16string instancePath;  // the stack it went to
    UCHAR minor;
    POWER_STATE_TYPE type;
    ULONG state;              // SYSTEM_POWER_STATE or DEVICE_POWER_STATE
    NTSTATUS status;          // STATUS_PENDING while it is out
    bool requested;           // a device request made with PoRequestPowerIrp
    KIRQL completionIrql;     // the level it came back at
};
std::vector<IrpRecord> Log();
void ClearLog();

}  // namespace kwsim::power
