/*
 * Gives one channel a USB device object and routes every call through a run lock. m_Init creates
 * and brings up the device and then enables the lock. m_DeInit disables the lock, waits for the
 * current holders and deletes the device. Public operations go through m_WithDevice or
 * m_Use/m_Done, so they get a fallback value instead of a device once it is gone. Completed reads
 * and recovery events come in through two static callbacks, whose context is the transport, and
 * are passed on to the handlers set by m_SetOwner. Sends wait on a kernel mutex when the IRQL
 * allows it and record the last USB status.
 */
#include "usbtransport.h"

#include "jndebugmanager.h"
#include "kwubustrace.h"

CUSBTransport::CUSBTransport(CKwUsbBusDevice* pBusDevice, ULONG ulReadPipe, ULONG ulWritePipe, USHORT usChannelIndex)
    : m_pBusDevice(pBusDevice), m_pUsbDevice(nullptr), m_pOwner(nullptr), m_ReadHandler(nullptr),
      m_RecoveryHandler(nullptr),
      m_ulReadPipe(ulReadPipe), m_ulWritePipe(ulWritePipe), m_usChannelIndex(usChannelIndex), m_lLastSendStatus(USBD_STATUS_SUCCESS)
{
    // The lock starts with FALSE; m_Init enables it with TRUE only after the device is up, and
    // m_Use still checks m_pUsbDevice for null after acquiring.
    m_RunLock.m_Initialize(FALSE);
    KeInitializeMutex(&m_TransmitMutex, 0);
}

CUSBTransport::~CUSBTransport() { m_DeInit(); }

BOOLEAN CUSBTransport::m_Init()
{
    JnTrace(KW_UBUS_TRACE, "CUSBTransport::m_Init - IN - Channel %d", m_usChannelIndex);
    // A second m_Init without an m_DeInit in between returns FALSE and leaves the existing device
    // alone.
    if (m_pUsbDevice) return FALSE;
    CUsbDevice* device = new CUsbDevice();
    if (!device) return FALSE;
    PDEVICE_OBJECT pdo = m_pBusDevice ? m_pBusDevice->m_GetPhysicalDeviceObject() : nullptr;
    if (!pdo) {
        delete device;
        JnTrace(KW_UBUS_TRACE, "CUSBTransport::m_Init - OUT - Fail-> no physical device object.");
        return FALSE;
    }
    // The recovery callback is registered before m_Initialize, so it is already in place while the
    // device is brought up.
    device->m_RegisterRecoveryCallback(sm_RecoveryCallback, this);
    // The || short-circuits: when m_Initialize fails, no read callback is registered. Either
    // failure deletes the device, and m_pUsbDevice stays null.
    if (!device->m_Initialize(pdo, pdo) || !device->m_RegisterReadCallback(sm_ReadInterruptPipeCallback, this)) {
        delete device;
        JnTrace(KW_UBUS_TRACE, "CUSBTransport::m_Init - OUT - Fail-> the USB device could not be brought up.");
        return FALSE;
    }
    // The pointer is stored before the run lock is enabled, so the first holder that gets in
    // already sees the device.
    m_pUsbDevice = device;
    m_RunLock.m_Initialize(TRUE);
    JnTrace(KW_UBUS_TRACE, "CUSBTransport::m_Init - OUT (Success)");
    return TRUE;
}

BOOLEAN CUSBTransport::m_DeInit()
{
    // A transport that was never initialised, or was already torn down, returns TRUE at once; this
    // covers the destructor's call after an explicit m_DeInit.
    if (!m_pUsbDevice) return TRUE;
    // Whoever is inside the device leaves first; nobody gets in again.
    m_RunLock.m_DisableAndWait();
    CUsbDevice* device = m_pUsbDevice;
    // The pointer is cleared before the delete; after the disable, m_Use fails for every new
    // caller.
    m_pUsbDevice = nullptr;
    delete device;
    return TRUE;
}

CUsbDevice* CUSBTransport::m_Use()
{
    // On success the run lock stays held and the caller must give it back with m_Done exactly
    // once. On failure nothing is held.
    if (!m_RunLock.m_Acquire()) return nullptr;
    if (!m_pUsbDevice) {
        m_RunLock.m_Release();
        return nullptr;
    }
    return m_pUsbDevice;
}

void CUSBTransport::m_SetOwner(PVOID pOwner, KwTransportReadHandler handler, KwTransportRecoveryHandler recovery)
{
    m_pOwner = pOwner;
    m_ReadHandler = handler;
    m_RecoveryHandler = recovery;
}

void CUSBTransport::sm_RecoveryCallback(PVOID context, BOOLEAN bRecovered)
{
    CUSBTransport* self = static_cast<CUSBTransport*>(context);
    // The handler may still be null before m_SetOwner runs; the event is then dropped.
    if (self->m_RecoveryHandler) self->m_RecoveryHandler(self->m_pOwner, bRecovered);
}

void CUSBTransport::sm_ReadInterruptPipeCallback(PVOID context, PUCHAR data, ULONG length)
{
    CUSBTransport* self = static_cast<CUSBTransport*>(context);
    // A transfer without both status bytes carries nothing the engine can use.
    if (length < 2 || !self->m_ReadHandler) return;
    // The data is copied because it belongs to the device's transfer. The new buffer passes to the
    // handler, and the handler's return value is ignored.
    CJnDataBuffer* buffer = CJnDataBuffer::sm_CreateCopy(data, length);
    if (!buffer) {
        JnTrace(KW_UBUS_TRACE, "CUSBTransport::m_ReadInterruptPipeCallback - no memory for %d bytes", length);
        // The owner learns that a transfer was lost (it carried data: it is reported).
        if (length > 2) self->m_ReadHandler(self->m_pOwner, nullptr);
        return;
    }
    self->m_ReadHandler(self->m_pOwner, buffer);
}

BOOLEAN CUSBTransport::m_Connect()
{
    // Connecting allocates the spare bulk request; FALSE when the device is gone.
    return m_WithDevice(FALSE, [](CUsbDevice* d) { return d->m_AllocateSpareBulkRequest(); });
}

BOOLEAN CUSBTransport::m_Disconnect()
{
    return m_WithDevice(FALSE, [](CUsbDevice* d) {
        // A read between its completion and its re-submission is running too: left alone it
        // would be sent again after the disconnect, and the next connect could not start one.
        if (d->m_IsReadRunning()) d->m_StopRead();
        d->m_ClearStatistics();
        d->m_FreeSpareBulkRequest();
        return BOOLEAN(TRUE);
    });
}

BOOLEAN CUSBTransport::m_SendData(CJnDataBuffer* pBuffer, PULONG pulWritten, UCHAR ucPipe)
{
    *pulWritten = 0;
    CUsbDevice* device = m_Use();
    if (!device) return FALSE;
    // KW_TRANSPORT_WRITE_PIPE (0xFF) selects the write pipe given to the constructor; any other
    // selector is used as the pipe handle itself, e.g. 3 sends on handle 3.
    ULONG handle = ucPipe == KW_TRANSPORT_WRITE_PIPE ? m_ulWritePipe : ucPipe;
    // Transfers go out one at a time. At DISPATCH_LEVEL nobody may wait for the mutex;
    // the library then sends a copy from passive level, in turn with the others.
    BOOLEAN waited = KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (waited) KeWaitForMutexObject(&m_TransmitMutex, Executive, KernelMode, FALSE, nullptr);
    BOOLEAN ok = device->m_SendData(handle, pBuffer->m_GetData(), pBuffer->m_GetLength(), pulWritten);
    // The status is read while the mutex is still held, so among senders that waited it belongs to
    // this transfer.
    m_lLastSendStatus = device->m_GetLastSendStatus();
    if (waited) KeReleaseMutex(&m_TransmitMutex, FALSE);
    // The run lock is released only after the mutex, so m_DeInit cannot delete the device while a
    // send is inside it.
    m_Done();
    return ok;
}

BOOLEAN CUSBTransport::m_SetInterruptPipeBufferSize(ULONG ulSize)
{
    if (ulSize == 0) return FALSE;
    return m_WithDevice(FALSE, [ulSize](CUsbDevice* d) {
        d->m_SetReadSize(ulSize);
        return BOOLEAN(TRUE);
    });
}

ULONG CUSBTransport::m_GetInterruptPipeBufferSize()
{
    return m_WithDevice(0UL, [](CUsbDevice* d) { return d->m_GetInterruptUrbSize(); });
}

BOOLEAN CUSBTransport::m_StartRead(ULONG ulSize)
{
    return m_WithDevice(FALSE, [this, ulSize](CUsbDevice* d) { return d->m_StartRead(m_ulReadPipe, ulSize); });
}

BOOLEAN CUSBTransport::m_StopRead()
{
    return m_WithDevice(FALSE, [](CUsbDevice* d) { return d->m_StopRead(); });
}

BOOLEAN CUSBTransport::m_EnableRead()
{
    return m_WithDevice(FALSE, [](CUsbDevice* d) { return d->m_EnableRead(); });
}

BOOLEAN CUSBTransport::m_DisableRead()
{
    return m_WithDevice(FALSE, [](CUsbDevice* d) { return d->m_DisableRead(); });
}

LONG CUSBTransport::m_GetReadState()
{
    // A missing device reports kUninitialised rather than a read state.
    return m_WithDevice(LONG(CUsbTransport::kUninitialised), [](CUsbDevice* d) { return d->m_GetReadState(); });
}

// Same as m_Connect: it allocates the spare bulk request under the run lock.
BOOLEAN CUSBTransport::m_AllocateSpareBulkRequest() { return m_Connect(); }

void CUSBTransport::m_FreeSpareBulkRequest()
{
    m_WithDevice(FALSE, [](CUsbDevice* d) {
        d->m_FreeSpareBulkRequest();
        return BOOLEAN(TRUE);
    });
}

void CUSBTransport::m_CancelSends(BOOLEAN bOn)
{
    m_WithDevice(FALSE, [bOn](CUsbDevice* d) {
        d->m_CancelSends(bOn);
        return BOOLEAN(TRUE);
    });
}

BOOLEAN CUSBTransport::m_VendorRequestIN(UCHAR ucRequest, PUCHAR pucBuffer, ULONG ulLength)
{
    return m_WithDevice(FALSE, [=](CUsbDevice* d) {
        return d->m_VendorInterfaceRequestIN(ucRequest, 0, m_usChannelIndex, pucBuffer, ulLength);
    });
}

BOOLEAN CUSBTransport::m_WriteSettings(UCHAR ucRequest, USHORT usValue, USHORT usIndex)
{
    return m_WithDevice(FALSE, [=](CUsbDevice* d) {
        // Unlike m_VendorRequestIN, wIndex is the caller's usIndex, not the channel index.
        return d->m_VendorInterfaceRequestOUT(ucRequest, usValue, usIndex, nullptr, 0);
    });
}

ULONG CUSBTransport::m_GetReadInterval()
{
    return m_WithDevice(0UL, [](CUsbDevice* d) { return d->m_GetReadInterval(); });
}

ULONG CUSBTransport::m_GetReadCallbackDuration()
{
    return m_WithDevice(0UL, [](CUsbDevice* d) { return d->m_GetReadCallbackDuration(); });
}
