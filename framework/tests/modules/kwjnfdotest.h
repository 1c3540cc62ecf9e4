// KwJnFdoTest: a specific driver on the framework's functional device, for the tests of
// the functional device under the simulated Plug and Play and power managers (not
// shipped). The test and the driver meet through a probe: its address is in the
// service key's REG_QWORD "Probe"; the driver reads the test's wishes from it and tells
// the test every call the framework makes into it, with the IRQL of the call.
#pragma once

#include "kwplat/kernel.h"

#define KWJNFDOTEST_IOCTL(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
// Output: KwJnFdoTestState of the device.
#define IOCTL_KWJNFDOTEST_STATE KWJNFDOTEST_IOCTL(0)
// Input: KwJnFdoTestPost followed by the data, for the read client of the bus's child.
#define IOCTL_KWJNFDOTEST_POST_TO_CHILD KWJNFDOTEST_IOCTL(1)

struct KwJnFdoTestPost {
    ULONG contextId;
    ULONG tag;
};

struct KwJnFdoTestState {
    ULONG pnpState;
    ULONG devicePowerState;
    ULONG deviceIndex;
    ULONG powerMappingS3;
};

struct KwJnFdoTestProbe {
    // ---- the test's wishes, read when the driver is asked ----
    LONG failCreate;          // m_CreateCallback returns false
    LONG failStart;           // m_PnpStartDeviceCallback returns false
    LONG rebalanceRefuses;    // bit n: m_RebalanceDeviceCallback(n) returns false
    LONG noRebalanceCallback; // the table has no m_RebalanceDeviceCallback (at creation)
    LONG useDeviceCreation;   // the table has m_DeviceCreation (at creation)
    LONG deferredWrites;      // the table has m_DeferredWriteCallback instead of m_WriteCallback
    LONG startReadClient;     // the first start starts the device's read client
    // Non-empty: a bus's start gives its child of ContextID 1 this identifier (the name a
    // device above it pairs by).
    WCHAR childIdentifier[32];

    // ---- what the driver tells ----
    void* testSide;
    void (*record)(void* testSide, const char* event, ULONG irql);
    // Bytes the write callbacks took (the bus side's view).
    void (*written)(void* testSide, const UCHAR* data, ULONG length);

    // ---- what the driver lends the test (the bus side of its last device) ----
    void* device;
    // Received data for the device's pending reads.
    void (*dataArrived)(void* device, const UCHAR* data, ULONG length);
    // Bytes of the writes that left the wire.
    void (*dataWritten)(void* device, ULONG length);
};
