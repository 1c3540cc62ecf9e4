// CUsbTransport: how the framework's USB library talks to the USB stack below a device.
// URBs travel as IOCTL_INTERNAL_USB_SUBMIT_URB to the lower device object (the device's
// PDO); the port reset as IOCTL_INTERNAL_USB_RESET_PORT. It also runs the continuous read:
// one bulk-in transfer kept outstanding on a pipe, re-submitted from passive level after
// every completion, with its state machine. A read that fails (a port reset fails what
// the device carries; babble or a stall halt the pipe) hands on the packets it had
// received, and is followed by a pipe reset and a new read, up to kReadRecoveries times
// in a row; one that finds the device gone ends reading until it is started again.
//
// A port reset returns the device to its default state: whatever its driver told it is
// gone. Nothing says so but the transfers it fails, and a reset made by the driver of
// another function (or the hub) fails only the transfers the device carries. So the
// owner hears of every failed read it recovers from, and of every port reset this
// transport makes, through the recovery callback: first that the device may have lost
// its state, then, once requests reach it again, that it may be told again. A reset is
// the whole device's: the transports of this driver on one USB device (one location,
// as Plug and Play reports it for the PDO) hear of each other's, since a function whose
// read was not on the bus at the moment sees no failure of its own.
//
// Waiting needs PASSIVE_LEVEL (or APC_LEVEL). Requests made at DISPATCH_LEVEL cannot be
// waited for: the ones that move no data back to the caller (vendor requests without an
// IN data stage, bulk-out) are copied and sent from the transport's own passive-level
// queue; the caller learns only that they were handed over.
#pragma once

#include "jndeferredqueue.h"
#include "jnspinlock.h"
#include "jnstopwatch.h"
#include "kwplat/usb.h"

// Called for every completed continuous read with the bytes received, at up to
// DISPATCH_LEVEL from the USB stack's completion (it must not block).
typedef void (*KwUsbReadCallback)(PVOID context, PUCHAR data, ULONG length);

// The device may have lost what it was told. bRecovered FALSE: a read of this transport
// or of another on the same device failed, or a port reset begins; called at
// DISPATCH_LEVEL from where that is seen (it must not block or call the transport); the
// device may be in reset now. bRecovered TRUE: at PASSIVE_LEVEL on the transport's own
// thread, once requests reach the device again (after the failed read's pipe reset,
// before that read is re-submitted; after the port reset). Every FALSE is followed by a
// TRUE unless the device is gone or the failing transport stops reading.
typedef void (*KwUsbRecoveryCallback)(PVOID context, BOOLEAN bRecovered);

class CUsbTransport : public CJnObject {
public:
    // The continuous read's states (its trace names in sm_ReadStateName).
    enum : LONG {
        kUninitialised = 0,  // no callback registered
        kRegistered = 1,     // read callback registered
        kInitialised = 2,    // IRP and URB allocated, no read in flight
        kStarted = 3,        // a read is in flight and will be re-submitted after completion
        kDisabled = 4,       // a read may be in flight; it will not be re-submitted
        kCancelled = 5,      // stop in progress
    };
    static const char* sm_ReadStateName(LONG state);

    // One attempt of a request waits this long with the wait-with-timeout flag.
    static const LONGLONG kRequestTimeout = 10000000;  // 1 s in 100-ns units
    // Failed reads in a row the continuous read recovers from.
    static const ULONG kReadRecoveries = 3;
    // A continuous read whose next buffer cannot be allocated tries again this many times,
    // this far apart (100 ns units), before reading stops.
    static const ULONG kReadBufferRetries = 100;
    static const LONGLONG kReadBufferRetryDelay = 10 * 10000;

    CUsbTransport();
    virtual ~CUsbTransport();

    // Everything goes to `lowerDevice`; the passive-level queue starts here.
    BOOLEAN m_InitTransport(PDEVICE_OBJECT lowerDevice);
    // Deletes the continuous read and ends the queue (its pending work runs first).
    void m_DeInitTransport();
    PDEVICE_OBJECT m_GetLowerDevice() const { return m_pLowerDevice; }

    // ---- requests ----
    // Submits one URB. At PASSIVE or APC level the caller waits for it: with
    // bWaitWithTimeout at most kRequestTimeout, after which the request is cancelled and
    // fails. bForcePassive (or a system before WDM 1.10) moves an APC-level submission to
    // the passive-level queue, the caller waiting until it has run. At DISPATCH_LEVEL the
    // URB and its data are copied and sent from that queue without waiting (vendor and
    // bulk-out requests only; the result is TRUE when it was handed over). With
    // pReusableIrp the request goes in that IRP, which stays the caller's.
    BOOLEAN m_SubmitUrb(PURB pUrb, BOOLEAN bForcePassive, BOOLEAN bWaitWithTimeout, PIRP pReusableIrp = nullptr);
    // An internal device control without buffers (the port reset), waited for without limit.
    // A port reset is told to the recovery callback (FALSE before it is sent, TRUE queued
    // to the transport's thread after it), so the owner can tell the device its state again.
    BOOLEAN m_SubmitUsbRequest(ULONG ulIoControlCode);
    // Who hears that the device may have lost its state (null: nobody). Set before reading
    // starts.
    void m_RegisterRecoveryCallback(KwUsbRecoveryCallback callback, PVOID context);

    // ---- the continuous read ----
    BOOLEAN m_RegisterInterruptUrbCallback(KwUsbReadCallback callback, PVOID context);
    BOOLEAN m_CreateInterruptUrb();
    BOOLEAN m_StartInterruptUrb(USBD_PIPE_HANDLE pipe, ULONG ulSize);
    // The size of the next reads (0 is ignored).
    void m_SetInterruptUrbSize(ULONG ulSize);
    ULONG m_GetInterruptUrbSize() const { return static_cast<ULONG>(m_lReadSize); }
    BOOLEAN m_DisableInterruptUrb();
    BOOLEAN m_EnableInterruptUrb();
    BOOLEAN m_StopInterruptUrb();
    BOOLEAN m_DeleteInterruptUrb();
    LONG m_GetReadState() const { return m_lReadState; }
    // Whether a stop has anything to end: a read started or disabled, or one that has just
    // completed and whose re-submission is still queued (the state reads "initialised"
    // then, but the read goes on unless it is stopped).
    BOOLEAN m_IsReadRunning();

    // Statistics of the continuous read: milliseconds between the last two completions
    // and microseconds the last read callback took.
    ULONG m_GetReadInterval() const { return m_ulReadInterval; }
    ULONG m_GetReadCallbackDuration() const { return m_ulReadCallbackDuration; }
    void m_ClearStatistics();

protected:
    // Resets a pipe and clears its endpoint's halt (at PASSIVE_LEVEL); FALSE when it failed.
    BOOLEAN m_ResetPipe(USBD_PIPE_HANDLE pipe);

    // Sends a URB in a fresh IRP (or pReusableIrp) and, at PASSIVE or APC level, waits.
    BOOLEAN m_SubmitUsbRequestDispatchLevel(ULONG ulIoControlCode, PURB pUrb, BOOLEAN bWaitWithTimeout,
                                            PIRP pReusableIrp);
    // Sends an internal device control without buffers and waits for it without limit.
    BOOLEAN m_SubmitDeviceControl(ULONG ulIoControlCode);
    // Runs `function` on the transport's passive-level queue.
    BOOLEAN m_QueuePassive(JnDeferredFunction function, PVOID argument1, PVOID argument2);

private:
    struct PassiveSubmission;
    static void sm_SubmitUrbAtPassiveLevel(PVOID submission, PVOID transport);
    static void sm_SendCopyAtPassiveLevel(PVOID copy, PVOID transport);
    static void sm_SignalFlushed(PVOID event, PVOID);
    BOOLEAN m_SendCopyLater(PURB pUrb);
    static NTSTATUS sm_OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);

    static NTSTATUS sm_OnInterrupt(PDEVICE_OBJECT, PIRP irp, PVOID context);
    void m_OnInterrupt(PIRP irp);
    void m_NotifyRecovery(BOOLEAN bRecovered);
    static void sm_NotifyRecovered(PVOID transport, PVOID);
    // Every transport of this driver on the same device, this one too, hears that the
    // device may have lost its state (at once, from here).
    void m_TellDeviceLost();
    // ... and that it takes requests again: queued to each one's own thread, except for
    // this one when bHere (the caller tells it itself).
    void m_TellDeviceRecovered(BOOLEAN bHere);
    BOOLEAN m_OnSameDevice(const CUsbTransport* pOther) const;
    void m_QueueRecovered();
    // Joins or leaves the driver's list of transports (by the PDO's location).
    void m_JoinDevice();
    void m_LeaveDevice();
    static void sm_RestartInterruptUrb(PVOID transport, PVOID);
    // After a failed read: resets the pipe, then reads again if reading is still wanted.
    static void sm_RecoverInterruptUrb(PVOID transport, PVOID);
    // Re-submits a queued restart if the state still asks for one (Initialised, or
    // Started by an enable that came meanwhile).
    void m_ResubmitQueued();
    // Queues `routine` for the re-submission marked queued; when it cannot be queued the
    // mark goes (reading then rests until it is enabled or started again).
    void m_QueueResubmission(JnDeferredFunction routine, BOOLEAN bAtDispatch);
    // A re-submission that could not be queued (no memory) is queued again from this
    // timer's DPC a little later.
    static void sm_RetryResubmission(PKDPC dpc, PVOID transport, PVOID, PVOID);
    // Under the read lock: fills the URB with a new buffer and moves 2 -> 3.
    BOOLEAN m_PrepareReadLocked(USBD_PIPE_HANDLE pipe, ULONG ulSize);
    void m_SendRead();
    // Under the read lock: the stop event is set exactly while nothing can still reach
    // the read IRP (no read in flight, no restart queued).
    void m_UpdateIdleLocked();

    PDEVICE_OBJECT m_pLowerDevice;
    CJnDeferredQueue* m_pQueue;

    // The device's location (empty: unknown, this transport hears only its own) and the
    // link in the driver's list of transports.
    static const ULONG kLocationLength = 64;
    WCHAR m_wszLocation[kLocationLength];
    // The entry in the list of every transport; the transport is found from it through
    // this plain record (CONTAINING_RECORD is offsetof, defined for standard layouts).
    struct DeviceLink {
        LIST_ENTRY entry;
        CUsbTransport* owner;
    } m_DeviceLink;
    BOOLEAN m_bJoined;

    // Continuous read.
    volatile LONG m_lReadState;
    KwUsbReadCallback m_ReadCallback;
    PVOID m_pReadContext;
    KwUsbRecoveryCallback m_RecoveryCallback;
    PVOID m_pRecoveryContext;
    PIRP m_pReadIrp;
    PURB m_pReadUrb;
    PVOID m_pvInterruptPipeBuffer;
    USBD_PIPE_HANDLE m_ReadPipe;
    KwShared<LONG> m_lReadSize;  // set without m_ReadLock (a new rate), taken for the next read
    BOOLEAN m_bReadInFlight;
    BOOLEAN m_bRestartQueued;
    ULONG m_ulReadFailures;  // failed reads since the last good one
    KTIMER m_RetryTimer;
    KDPC m_RetryDpc;
    JnDeferredFunction m_RetryRoutine;
    ULONG m_ulQueueRetries;  // re-submissions in a row that could not be queued
    KEVENT m_StopEvent;
    CJnSpinLock m_ReadLock;

    CJnStopwatch m_ReadStopwatch;
    BOOLEAN m_bReadStopwatchRunning;
    ULONG m_ulReadInterval;
    ULONG m_ulReadCallbackDuration;
};
