// A function driver for tests that need a device to start and care only about the stack
// below it: it attaches to the PDO, succeeds the Plug and Play requests a function driver
// must answer, and passes everything down. Register it under a service name with
// pnp::RegisterDriver(name, PassThroughDriverEntry) and name that service in an INF.
#pragma once

#include "simkernel/sim.h"

namespace kwsim::test {

NTSTATUS PassThroughDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace kwsim::test
