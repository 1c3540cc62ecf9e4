// KwEnum36, the serial device enumerator: an upper filter on a COM port's stack. It passes
// the port's requests through, and when Plug and Play asks the port for its bus relations
// it wakes whatever is on the line (DTR and RTS, then the identification at 1200 baud, 7
// data bits) and reports at most one raw child device for a Plug and Play serial device or
// a serial mouse it found. The child's own driver then talks to the port through it.
//
// It stands alone (no framework): a filter device object per port, and the child's
// device object, told apart by the first member of their extensions.
#pragma once

#include "kwenumparse.h"
#include "kwplat/kernel.h"
#include "kwplat/serial.h"

#define KWENUM_TAG KW_TAG("KwEn")

struct KwEnumChild;

// The flag bits of KwEnumFilter::ulFlags.
#define KWENUM_THREAD_RUNNING 0x1  // an enumeration thread runs
#define KWENUM_CHILD_CHANGED 0x2   // its result waits for the next bus-relations query
#define KWENUM_RUN_INLINE 0x4      // the next query enumerates in its own thread

struct KwEnumCommon {
    bool bIsFilter;
};

struct KwEnumFilter : KwEnumCommon {
    PDEVICE_OBJECT pSelf;
    PDEVICE_OBJECT pPdo;    // the port's physical device object
    PDEVICE_OBJECT pLower;  // the port's stack below the filter
    bool bStarted;
    // Set by the Plug and Play thread, read by every request and probe without a lock.
    KwShared<bool> bRemoved;
    KwShared<bool> bRemovePending;    // a query-remove succeeded: new requests are refused (delete pending)
    KwShared<bool> bSurpriseRemoved;  // the port is gone: a probe ends, requests still go to the port
    volatile LONG lOutstanding;  // 1 + requests in progress; 0 once removal has begun
    KEVENT NoOutstanding;
    KSEMAPHORE EnumerationSemaphore;  // one enumeration, or one open of the port, at a time
    KSPIN_LOCK Lock;                  // the flags and the child
    ULONG ulFlags;
    KEVENT ThreadDone;  // signalled while no enumeration thread runs
    PETHREAD pThread;   // the last enumeration thread, referenced until waited for
    ULONG ulSkipEnumerations;
    DEVICE_POWER_STATE DeviceWake;
    SYSTEM_POWER_STATE SystemWake;
    ULONG ulDebugLevel;
    PDEVICE_OBJECT pChild;
    KwEnumChild* pChildExtension;
    bool bChildReported;
    bool bChildRemovalRequested;
    UCHAR ucEnumerationCounter;
    UNICODE_STRING InterfaceName;
};

struct KwEnumChild : KwEnumCommon {
    KwEnumFilter* pFilter;
    PDEVICE_OBJECT pSelf;
    bool bStarted;
    bool bReported;
    bool bKnownToPnp;  // has been in a bus-relations answer
    KwEnumIdentity Identity;
};

// ---- kwenumdriver.cpp ----
NTSTATUS KwEnumAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
// Passes a request to the port below the filter.
NTSTATUS KwEnumPassDown(KwEnumFilter* filter, PIRP irp);
// Sends a request down and waits for it.
NTSTATUS KwEnumForwardAndWait(KwEnumFilter* filter, PIRP irp);
NTSTATUS KwEnumComplete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
bool KwEnumEnter(KwEnumFilter* filter);
void KwEnumLeave(KwEnumFilter* filter);

// ---- kwenumpnp.cpp ----
NTSTATUS KwEnumFilterPnp(KwEnumFilter* filter, PIRP irp);
NTSTATUS KwEnumChildPnp(KwEnumChild* child, PIRP irp);
NTSTATUS KwEnumFilterPower(KwEnumFilter* filter, PIRP irp);
NTSTATUS KwEnumChildPower(KwEnumChild* child, PIRP irp);
// The child goes (the caller has taken it off the filter).
void KwEnumDeleteChild(PDEVICE_OBJECT child);

// ---- kwenumprobe.cpp ----
// The bus-relations query: probes (in a thread, or inline) and answers with the child.
NTSTATUS KwEnumBusRelations(KwEnumFilter* filter, PIRP irp);
// The port is going: no probe begins and a running one ends.
inline bool KwEnumGoing(const KwEnumFilter* filter) { return filter->bRemovePending || filter->bSurpriseRemoved; }
// Waits until no enumeration thread runs.
void KwEnumWaitForThread(KwEnumFilter* filter);
