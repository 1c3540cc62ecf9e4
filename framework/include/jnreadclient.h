// CJnReadClient: reads what the device below announces, for a functional device whose
// lower layer serves its data that way (ReadClientType 1). Started, it opens the device
// below (IRP_MJ_CREATE), registers a notification event and the address of a 32-bit
// length with the internal request 0x8000E000, and runs a thread: for every signal it
// reads the announced number of bytes from the device below (IRP_MJ_READ, buffered I/O
// only) and hands the payload after the 32-bit tag to the client callback. Stopping
// ends the thread and closes the device below (IRP_MJ_CLOSE).
#pragma once

#include "jnmemorypool.h"

// The payload of one announcement (valid during the call) and its tag.
typedef void (*JnReadClientCallback)(PVOID context, ULONG tag, PUCHAR payload, ULONG length);

class CJnReadClient : public CJnObject {
public:
    static const ULONG kRegisterIoctl = 0x8000E000;
    static const LONGLONG kOpenTimeout = -5000000;    // 500 ms, the framework's standard wait
    static const LONGLONG kReadTimeout = -50000000;   // 5 s

    // The input of kRegisterIoctl: the event the server signals and where it writes the length.
    struct Registration {
        PKEVENT DataEvent;
        volatile ULONG* AnnouncedLength;
    };

    explicit CJnReadClient(PDEVICE_OBJECT physicalDeviceObject);
    ~CJnReadClient();

    NTSTATUS m_Start(JnReadClientCallback callback, PVOID context);
    void m_Stop();
    bool m_IsStarted() const { return m_pThread != nullptr; }

private:
    NTSTATUS m_SendFileRequest(UCHAR major);
    NTSTATUS m_Read(PUCHAR buffer, ULONG length, PULONG read);
    static void sm_Thread(PVOID context);
    void m_Run();

    PDEVICE_OBJECT m_pPhysicalDeviceObject;
    JnReadClientCallback m_Callback;
    PVOID m_pContext;
    KEVENT m_DataEvent;
    KEVENT m_StopEvent;
    volatile ULONG m_ulAnnouncedLength;
    PVOID m_pThread;
    bool m_bOpen;
    FILE_OBJECT m_FileObject;  // the client's open of the device below
};
