// CKwUVCPDriver: the port driver's object for one COM port, a child device of the bus
// driver (one serial channel). The framework owns the device, its queues, Plug and Play and
// power; this object answers the framework's callbacks:
//
//   start     the port's name ("PortName" of "Device Parameters"), its DOS link, the
//             SERIALCOMM entry and the COM-port device interface; the port object CVCP,
//             which obtains the channel's ISerial from the bus driver below
//   open      CVCP::m_Connect; close: m_Disconnect (the line drains first); cleanup
//             cancels the application's requests
//   requests  the serial device controls, each checked and handed to one CVCP operation
//             (kwuvcpdispatch.cpp); the internal ones of drivers above; the nine WMI
//             blocks (kwuvcpwmi.cpp)
//   removal   undoes all of the start (surprise removal and removal alike)
//
// pVCP lives from start to removal; every use holds m_VcpLock, which removal disables and
// drains before it deletes the port object, so a request in progress finishes first and a
// later one fails at once.
#pragma once

#include "jnfunctionaldevice.h"
#include "jnremovelock.h"
#include "jnstring.h"
#include "vcp.h"

class CKwUVCPDriver : public CJnSpecificDriver {
public:
    static const ULONG kTraceChannel = 8;

    // The driver entry's callbacks.
    static bool sm_Creation(JnAddDeviceFunction* addDeviceFunction, JnDeviceCreationFunction* deviceCreation,
                            CJnSpecificDriver** context);
    static void sm_Deletion(CJnSpecificDriver* context);
    // The port parameter set of a new device's user-mode interface.
    static bool sm_DeviceAdded(PVOID userModeInterface);
    static void sm_DeviceRemoved(CJnDevice* device);

    ~CKwUVCPDriver() override;

    // A test parks a removal here: it has closed the queues and is about to wait for the
    // opens and requests still using the port object.
    static constexpr const char* kRemovingSyncPoint = "KwUSer36Removing";

    // A handle has the port. Read without a lock by the device controls and the read
    // queue's notification; a removal may clear it while an open is still connecting (the
    // port object's end then disconnects what that open connected).
    KwShared<BOOLEAN> m_bOpened;
    CJnFunctionalDevice* m_pFunctionalDevice;
    CVCP* pVCP;
    CJnRemoveLock m_VcpLock;
    CJnString m_PortName;
    CJnString m_StartLink;  // "\??\COMn" as the start made it
    CJnString m_InterfaceName;  // the COM-port interface's link; empty when none is registered
    HANDLE m_hParametersKey;    // "Device Parameters" while start or removal reads it
    // This device's start made the DOS link: only then does its removal delete the link of
    // the name (a start that failed on a name another port holds leaves that port's link).
    bool m_bLinkMade;

private:
    CKwUVCPDriver();
    static CKwUVCPDriver* sm_Of(CJnSpecificDriver* context) { return static_cast<CKwUVCPDriver*>(context); }

    // ---- life cycle (kwuvcpdriver.cpp) ----
    static bool m_AddDevice(CJnSpecificDriver* context, CJnDriver* driver, CJnDevice* device);
    static bool m_PnpStartDevice(CJnSpecificDriver* context);
    static bool m_PnpRemoveDevice(CJnSpecificDriver* context);
    static void m_PowerDownResetDevice(CJnSpecificDriver* context);
    static void m_PowerUpInitDevice(CJnSpecificDriver* context);
    static bool m_UserModeInterface(CJnSpecificDriver* context, PVOID informationSet, ULONG index, ULONG mode,
                                    PUCHAR writeBack);
    bool m_DoStartDevice();
    void m_DoRemoveDevice();
    bool m_OpenParametersKey();
    void m_CloseParametersKey();
    // "\Device\" + the device's own name: the SERIALCOMM value's name.
    NTSTATUS m_DeviceMapValueName(CJnString& name, const char** failure);
    // The port number: the ContextID of the bus child below.
    ULONG m_PortNumber();
    // pVCP under m_VcpLock: null (nothing held) when the lock is refused or there is none.
    CVCP* m_TakeVcp();
    void m_GiveVcp() { m_VcpLock.m_Release(); }

    // ---- requests (kwuvcpdispatch.cpp) ----
    static bool m_Create(CJnSpecificDriver* context);
    static bool m_Close(CJnSpecificDriver* context);
    static bool m_CleanUp(CJnSpecificDriver* context);
    static BOOLEAN m_WriteCallback(CJnSpecificDriver* context, CJnDataBuffer* buffer);
    static NTSTATUS m_DeviceControlCallback(CJnSpecificDriver* context, ULONG code, PVOID input, ULONG inputLength,
                                            PVOID output, ULONG outputLength, PULONG_PTR information,
                                            CJnControlQueue** controlQueue);
    static NTSTATUS m_InternalDeviceControlCallback(CJnSpecificDriver* context, ULONG code, PVOID input,
                                                    ULONG inputLength, PVOID output, ULONG outputLength,
                                                    PULONG_PTR information);
    static void m_DataAmountChangedInReadQueue(PVOID context, ULONG newAmount, ULONG oldAmount);
    static BOOLEAN IsTransmitterEmpty(PVOID context);
    static BOOLEAN sm_AbortTransmit(PVOID context);
    static BOOLEAN sm_SendXoffCounterChar(PVOID vcp, UCHAR character);
    NTSTATUS m_DeviceControl(CVCP* vcp, ULONG code, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength,
                             PULONG_PTR information, CJnControlQueue** controlQueue);
    // The slots a started port serves (close, write, the two device controls) and the
    // queues' notifications.
    void m_InstallStartedCallbacks();

    // ---- WMI (kwuvcpwmi.cpp) ----
    void m_InstallWmi(JnFunctionalDeviceCallbacks& table);
    static bool m_WmiGetRequiredSizeCallback(CJnSpecificDriver* context, ULONG guidIndex, ULONG instanceIndex,
                                             PULONG size);
    static bool m_WmiQueryDataBlockCallback(CJnSpecificDriver* context, ULONG guidIndex, ULONG instanceIndex,
                                            PUCHAR buffer);
    static bool m_WmiSetDataBlockCallback(CJnSpecificDriver* context, ULONG guidIndex, ULONG instanceIndex, ULONG size,
                                          PUCHAR buffer);
    static bool m_WmiSetDataItemCallback(CJnSpecificDriver* context, ULONG guidIndex, ULONG instanceIndex,
                                         ULONG itemId, ULONG size, PUCHAR buffer);
    static bool m_WmiGetRequiredSizeForMethodCallback(CJnSpecificDriver* context, ULONG guidIndex,
                                                      ULONG instanceIndex, ULONG methodId, PULONG inSize,
                                                      PULONG outSize);
    static bool m_WmiExecuteMethodCallback(CJnSpecificDriver* context, ULONG guidIndex, ULONG instanceIndex,
                                           ULONG methodId, ULONG inSize, ULONG outSize, PUCHAR buffer);
    static bool m_WmiFunctionControlCallback(CJnSpecificDriver* context, ULONG guidIndex, ULONG function,
                                             bool enable);
    bool m_WmiQuery(ULONG guidIndex, PUCHAR buffer);
};
