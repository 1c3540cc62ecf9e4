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

// The class of the devices' user-mode interface (when the probe asks for one).
// {5A0C6E11-2B7D-4C3E-9F41-7D8E0B1A2C33}
const GUID KWJNFDOTEST_INTERFACE_GUID = {0x5a0c6e11, 0x2b7d, 0x4c3e, {0x9f, 0x41, 0x7d, 0x8e, 0x0b, 0x1a, 0x2c, 0x33}};

// The device's parameter set, in block order: "Speed" (default 100, 1..100000), "Mode"
// (default 0) and the text "Label" (default "plain").
const ULONG KWJNFDOTEST_DEFAULT_SPEED = 100;
// What the driver's own defaults are (mode 1): the device reports this speed.
const ULONG KWJNFDOTEST_DEVICE_SPEED = 250;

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
    LONG userModeInterface;   // the devices have a parameter set and the user-mode callback (at creation)
    LONG refuseSpeed;         // applying a set with this Speed fails (0: every set is taken)
    LONG defaultsWriteBack;   // the defaults callback asks for its own values to be kept
    LONG applyWriteBack;      // applying asks for a write-back, and sets bit 0x100 of Mode (rediscovery)

    // ---- what the driver tells ----
    void* testSide;
    void (*record)(void* testSide, const char* event, ULONG irql);
    // Bytes the write callbacks took (the bus side's view).
    void (*written)(void* testSide, const UCHAR* data, ULONG length);

    // What the last device runs with (its own copy of the last set it took).
    ULONG appliedSpeed;
    ULONG appliedMode;
    char appliedLabel[32];

    // ---- what the driver lends the test (the bus side of its last device) ----
    void* device;
    // Received data for the device's pending reads.
    void (*dataArrived)(void* device, const UCHAR* data, ULONG length);
    // Bytes of the writes that left the wire.
    void (*dataWritten)(void* device, ULONG length);
};
