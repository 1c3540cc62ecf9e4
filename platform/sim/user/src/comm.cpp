// The communications functions: each sends the serial driver the device controls Windows'
// own kernel32 sends for it, synchronously (on an overlapped handle too).
#include <cstring>

#include "commstate.h"
#include "process.h"

namespace kwsim::user {

namespace {

template <typename T>
BOOL Get(HANDLE h, DWORD code, T* value)
{
    return Control(h, code, nullptr, 0, value, sizeof *value);
}

template <typename T>
BOOL Set(HANDLE h, DWORD code, const T& value)
{
    return Control(h, code, &value, sizeof value, nullptr, 0);
}

BOOL Do(HANDLE h, DWORD code) { return Control(h, code, nullptr, 0, nullptr, 0); }

// The four settings, in the order GetCommState asks for them.
BOOL GetState(HANDLE h, SerialState* s)
{
    return Get(h, IOCTL_SERIAL_GET_BAUD_RATE, &s->baud) && Get(h, IOCTL_SERIAL_GET_LINE_CONTROL, &s->line) &&
           Get(h, IOCTL_SERIAL_GET_CHARS, &s->chars) && Get(h, IOCTL_SERIAL_GET_HANDFLOW, &s->handFlow);
}

// SetCommState's requests. `sent` counts the settings requests sent (1 baud, 2 line
// control, 3 characters, 4 handshake), the failed one included. The manual DTR and RTS
// levels of the DCB go out right after the rate, their results unchecked: under a
// handshake the driver refuses them and the handshake request that follows rules.
BOOL SendState(HANDLE h, const SerialState& s, const DCB* dcb, int* sent)
{
    *sent = 1;
    if (!Set(h, IOCTL_SERIAL_SET_BAUD_RATE, s.baud)) return FALSE;
    if (dcb) {
        if (dcb->fRtsControl == RTS_CONTROL_ENABLE) Do(h, IOCTL_SERIAL_SET_RTS);
        if (dcb->fRtsControl == RTS_CONTROL_DISABLE) Do(h, IOCTL_SERIAL_CLR_RTS);
        if (dcb->fDtrControl == DTR_CONTROL_ENABLE) Do(h, IOCTL_SERIAL_SET_DTR);
        if (dcb->fDtrControl == DTR_CONTROL_DISABLE) Do(h, IOCTL_SERIAL_CLR_DTR);
    }
    *sent = 2;
    if (!Set(h, IOCTL_SERIAL_SET_LINE_CONTROL, s.line)) return FALSE;
    *sent = 3;
    if (!Set(h, IOCTL_SERIAL_SET_CHARS, s.chars)) return FALSE;
    *sent = 4;
    return Set(h, IOCTL_SERIAL_SET_HANDFLOW, s.handFlow);
}

BOOL SetState(HANDLE h, const DCB& dcb)
{
    SerialState old;
    if (!GetState(h, &old)) return FALSE;
    const SerialState wanted = StateFromDcb(dcb, old);
    int sent = 0;
    if (SendState(h, wanted, &dcb, &sent)) return TRUE;
    // Put back what was in force, as far as it was changed; the first failure is the
    // caller's error.
    const DWORD error = GetLastError();
    if (sent >= 1) Set(h, IOCTL_SERIAL_SET_BAUD_RATE, old.baud);
    if (sent >= 2) Set(h, IOCTL_SERIAL_SET_LINE_CONTROL, old.line);
    if (sent >= 3) Set(h, IOCTL_SERIAL_SET_CHARS, old.chars);
    if (sent >= 4) Set(h, IOCTL_SERIAL_SET_HANDFLOW, old.handFlow);
    return Fail(error);
}

// SERIAL_ERROR_* to CE_*.
DWORD CommErrors(ULONG errors)
{
    DWORD out = 0;
    if (errors & SERIAL_ERROR_QUEUEOVERRUN) out |= CE_RXOVER;
    if (errors & SERIAL_ERROR_OVERRUN) out |= CE_OVERRUN;
    if (errors & SERIAL_ERROR_PARITY) out |= CE_RXPARITY;
    if (errors & SERIAL_ERROR_FRAMING) out |= CE_FRAME;
    if (errors & SERIAL_ERROR_BREAK) out |= CE_BREAK;
    return out;
}

}  // namespace

}  // namespace kwsim::user

using namespace kwsim;
using namespace kwsim::user;

extern "C" {

BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB)
{
    if (!lpDCB) return Fail(ERROR_INVALID_PARAMETER);
    SerialState s;
    if (!GetState(hFile, &s)) return FALSE;
    DcbFromState(s, lpDCB);
    return TRUE;
}

BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB)
{
    if (!lpDCB) return Fail(ERROR_INVALID_PARAMETER);
    return SetState(hFile, *lpDCB);
}

BOOL WINAPI GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    if (!lpCommTimeouts) return Fail(ERROR_INVALID_PARAMETER);
    static_assert(sizeof(COMMTIMEOUTS) == sizeof(SERIAL_TIMEOUTS), "the same five values");
    return Get(hFile, IOCTL_SERIAL_GET_TIMEOUTS, reinterpret_cast<SERIAL_TIMEOUTS*>(lpCommTimeouts));
}

BOOL WINAPI SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    if (!lpCommTimeouts) return Fail(ERROR_INVALID_PARAMETER);
    return Set(hFile, IOCTL_SERIAL_SET_TIMEOUTS, *reinterpret_cast<const SERIAL_TIMEOUTS*>(lpCommTimeouts));
}

BOOL WINAPI GetCommMask(HANDLE hFile, LPDWORD lpEvtMask)
{
    if (!lpEvtMask) return Fail(ERROR_INVALID_PARAMETER);
    return Get(hFile, IOCTL_SERIAL_GET_WAIT_MASK, lpEvtMask);
}

BOOL WINAPI SetCommMask(HANDLE hFile, DWORD dwEvtMask) { return Set(hFile, IOCTL_SERIAL_SET_WAIT_MASK, dwEvtMask); }

BOOL WINAPI WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped)
{
    if (!lpEvtMask) return Fail(ERROR_INVALID_PARAMETER);
    return DeviceIoControl(hFile, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask, sizeof *lpEvtMask, nullptr,
                           lpOverlapped);
}

BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat)
{
    SERIAL_STATUS status;
    if (!Get(hFile, IOCTL_SERIAL_GET_COMMSTATUS, &status)) return FALSE;
    if (lpErrors) *lpErrors = CommErrors(status.Errors);
    if (lpStat) {
        memset(lpStat, 0, sizeof *lpStat);
        const ULONG hold = status.HoldReasons;
        lpStat->fCtsHold = (hold & SERIAL_TX_WAITING_FOR_CTS) != 0;
        lpStat->fDsrHold = (hold & SERIAL_TX_WAITING_FOR_DSR) != 0;
        lpStat->fRlsdHold = (hold & SERIAL_TX_WAITING_FOR_DCD) != 0;
        lpStat->fXoffHold = (hold & SERIAL_TX_WAITING_FOR_XON) != 0;
        lpStat->fXoffSent = (hold & SERIAL_TX_WAITING_XOFF_SENT) != 0;
        lpStat->fEof = status.EofReceived != 0;
        lpStat->fTxim = status.WaitForImmediate != 0;
        lpStat->cbInQue = status.AmountInInQueue;
        lpStat->cbOutQue = status.AmountInOutQueue;
    }
    return TRUE;
}

BOOL WINAPI GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat)
{
    if (!lpModemStat) return Fail(ERROR_INVALID_PARAMETER);
    return Get(hFile, IOCTL_SERIAL_GET_MODEMSTATUS, lpModemStat);
}

// The provider may say more than COMMPROP holds: a caller that made room for it says so
// with COMMPROP_INITIALIZED in dwProvSpec1 and the room in wPacketLength.
BOOL WINAPI GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp)
{
    if (!lpCommProp) return Fail(ERROR_INVALID_PARAMETER);
    DWORD length = sizeof(COMMPROP);
    if (lpCommProp->dwProvSpec1 == COMMPROP_INITIALIZED && lpCommProp->wPacketLength > length)
        length = lpCommProp->wPacketLength;
    static_assert(sizeof(COMMPROP) == sizeof(SERIAL_COMMPROP), "the same layout");
    memset(lpCommProp, 0, length);
    return Control(hFile, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, lpCommProp, length);
}

BOOL WINAPI SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue)
{
    return Set(hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{dwInQueue, dwOutQueue});
}

BOOL WINAPI PurgeComm(HANDLE hFile, DWORD dwFlags) { return Set(hFile, IOCTL_SERIAL_PURGE, dwFlags); }

BOOL WINAPI EscapeCommFunction(HANDLE hFile, DWORD dwFunc)
{
    static const DWORD kCodes[] = {0,
                                   IOCTL_SERIAL_SET_XOFF,
                                   IOCTL_SERIAL_SET_XON,
                                   IOCTL_SERIAL_SET_RTS,
                                   IOCTL_SERIAL_CLR_RTS,
                                   IOCTL_SERIAL_SET_DTR,
                                   IOCTL_SERIAL_CLR_DTR,
                                   IOCTL_SERIAL_RESET_DEVICE,
                                   IOCTL_SERIAL_SET_BREAK_ON,
                                   IOCTL_SERIAL_SET_BREAK_OFF};
    if (dwFunc < SETXOFF || dwFunc > CLRBREAK) return Fail(ERROR_INVALID_PARAMETER);
    return Do(hFile, kCodes[dwFunc]);
}

BOOL WINAPI SetCommBreak(HANDLE hFile) { return Do(hFile, IOCTL_SERIAL_SET_BREAK_ON); }
BOOL WINAPI ClearCommBreak(HANDLE hFile) { return Do(hFile, IOCTL_SERIAL_SET_BREAK_OFF); }

BOOL WINAPI TransmitCommChar(HANDLE hFile, char cChar)
{
    return Set(hFile, IOCTL_SERIAL_IMMEDIATE_CHAR, UCHAR(cChar));
}

// A driver without configuration data of its own (IOCTL_SERIAL_CONFIG_SIZE gives 0, or is
// not supported) gets a COMMCONFIG made of its properties' subtype and its state.
BOOL WINAPI GetCommConfig(HANDLE hCommDev, LPCOMMCONFIG lpCC, LPDWORD lpdwSize)
{
    if (!lpdwSize) return Fail(ERROR_INVALID_PARAMETER);
    ULONG providerSize = 0;
    if (!Get(hCommDev, IOCTL_SERIAL_CONFIG_SIZE, &providerSize)) {
        if (GetLastError() == ERROR_INVALID_HANDLE) return FALSE;
        providerSize = 0;
    }
    const DWORD needed = providerSize ? providerSize : DWORD(sizeof(COMMCONFIG));
    if (!lpCC || *lpdwSize < needed) {
        *lpdwSize = needed;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (providerSize) {
        DWORD returned = 0;
        if (!Control(hCommDev, IOCTL_SERIAL_GET_COMMCONFIG, nullptr, 0, lpCC, needed, &returned)) return FALSE;
        *lpdwSize = returned;
        return TRUE;
    }
    COMMPROP properties{};
    if (!GetCommProperties(hCommDev, &properties)) return FALSE;
    memset(lpCC, 0, sizeof *lpCC);
    lpCC->dwSize = sizeof *lpCC;
    lpCC->wVersion = 1;
    lpCC->dwProviderSubType = properties.dwProvSubType;
    if (!GetCommState(hCommDev, &lpCC->dcb)) return FALSE;
    *lpdwSize = sizeof *lpCC;
    return TRUE;
}

// The DCB goes in as SetCommState; configuration data of the provider, when the caller
// gives some and the driver takes it, with IOCTL_SERIAL_SET_COMMCONFIG.
BOOL WINAPI SetCommConfig(HANDLE hCommDev, LPCOMMCONFIG lpCC, DWORD dwSize)
{
    if (!lpCC || dwSize < offsetof(COMMCONFIG, wcProviderData)) return Fail(ERROR_INVALID_PARAMETER);
    if (!SetCommState(hCommDev, &lpCC->dcb)) return FALSE;
    ULONG providerSize = 0;
    if (lpCC->dwProviderSize && Get(hCommDev, IOCTL_SERIAL_CONFIG_SIZE, &providerSize) && providerSize)
        return Control(hCommDev, IOCTL_SERIAL_SET_COMMCONFIG, lpCC, dwSize, nullptr, 0);
    return TRUE;
}

}  // extern "C"
