// Compiled on both builds: the Win32 names user-mode code and applications use must have
// the same values and layouts on Linux (the simulated PC's Win32 layer) as on Windows
// (windows.h). A mismatch fails the build that has it.
#include <stddef.h>

#include "kwplat/user.h"

// Each name is cast to DWORD before comparing, so it is checked as the 32-bit value Win32 passes;
// a name given a negative or wider type compares as its DWORD form.
#define KW_VALUE(name, value) static_assert((unsigned long long)(DWORD)(name) == (value), #name)
#define KW_SIZE(type, size) static_assert(sizeof(type) == (size), "sizeof " #type)
#define KW_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

// The bit fields of DCB and COMSTAT in their published places.
static constexpr DWORD DcbFlags(void (*set)(DCB&))
{
    // Value-initialized, so every bit field starts at zero and the result shows only the field the
    // lambda sets.
    DCB d{};
    set(d);
    // fDtrControl and fRtsControl are two bits wide, which is why the next shifts jump from 4 to 6
    // and from 12 to 14.
    return (DWORD)d.fBinary | (DWORD)d.fParity << 1 | (DWORD)d.fOutxCtsFlow << 2 | (DWORD)d.fOutxDsrFlow << 3 |
           (DWORD)d.fDtrControl << 4 | (DWORD)d.fDsrSensitivity << 6 | (DWORD)d.fTXContinueOnXoff << 7 |
           (DWORD)d.fOutX << 8 | (DWORD)d.fInX << 9 | (DWORD)d.fErrorChar << 10 | (DWORD)d.fNull << 11 |
           (DWORD)d.fRtsControl << 12 | (DWORD)d.fAbortOnError << 14;
}
// RTS_CONTROL_TOGGLE is 3, so both bits of the field at bit 12 must read back: 3 << 12 = 0x3000; a
// narrower field or another place fails here.
static_assert(DcbFlags([](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }) == 0x3000, "DCB.fRtsControl");
static_assert(DcbFlags([](DCB& d) { d.fAbortOnError = 1; }) == 0x4000, "DCB.fAbortOnError");

// BaudRate follows the 4-byte DCBlength, and wReserved at 12 follows the 4-byte word of bit fields
// at 8.
KW_SIZE(DCB, 28);
KW_AT(DCB, BaudRate, 4);
KW_AT(DCB, wReserved, 12);
KW_AT(DCB, XonLim, 14);
KW_AT(DCB, XoffLim, 16);
KW_AT(DCB, ByteSize, 18);
KW_AT(DCB, StopBits, 20);
KW_AT(DCB, XonChar, 21);
KW_AT(DCB, EvtChar, 25);
KW_AT(DCB, wReserved1, 26);
KW_SIZE(COMMTIMEOUTS, 20);
KW_AT(COMMTIMEOUTS, WriteTotalTimeoutConstant, 16);
KW_SIZE(COMSTAT, 12);
KW_AT(COMSTAT, cbInQue, 4);
KW_SIZE(COMMPROP, 64);
KW_AT(COMMPROP, dwServiceMask, 4);
KW_AT(COMMPROP, wSettableData, 40);
KW_AT(COMMPROP, dwCurrentTxQueue, 44);
KW_AT(COMMPROP, wcProvChar, 60);
KW_SIZE(COMMCONFIG, 52);
KW_AT(COMMCONFIG, dcb, 8);
KW_AT(COMMCONFIG, dwProviderSubType, 36);
KW_AT(COMMCONFIG, wcProviderData, 48);
// Depends on pointer width: on a 64-bit build 2 * 8 + 8 + 8 = 32 bytes, on a 32-bit build 2 * 4 +
// 8 + 4 = 20.
KW_SIZE(OVERLAPPED, 2 * sizeof(ULONG_PTR) + 8 + sizeof(HANDLE));
KW_AT(OVERLAPPED, InternalHigh, sizeof(ULONG_PTR));
KW_AT(OVERLAPPED, Offset, 2 * sizeof(ULONG_PTR));
KW_AT(OVERLAPPED, hEvent, 2 * sizeof(ULONG_PTR) + 8);

KW_VALUE(EV_RXCHAR, 0x0001);
KW_VALUE(EV_TXEMPTY, 0x0004);
KW_VALUE(EV_BREAK, 0x0040);
KW_VALUE(EV_ERR, 0x0080);
KW_VALUE(EV_RX80FULL, 0x0400);
KW_VALUE(EV_EVENT2, 0x1000);
KW_VALUE(PURGE_RXCLEAR, 0x0008);
KW_VALUE(CE_RXOVER, 0x0001);
KW_VALUE(CE_BREAK, 0x0010);
KW_VALUE(CE_MODE, 0x8000);
KW_VALUE(MS_RLSD_ON, 0x0080);
KW_VALUE(CLRBREAK, 9);
KW_VALUE(RESETDEV, 7);
KW_VALUE(PST_RS422, 3);
KW_VALUE(PCF_INTTIMEOUTS, 0x0080);
KW_VALUE(BAUD_USER, 0x10000000);
KW_VALUE(PARITY_SPACE, 0x1000);
// The DWORD cast in KW_VALUE compares this full 32-bit value as unsigned, whatever type the header
// gives it.
KW_VALUE(COMMPROP_INITIALIZED, 0xE73CF52E);
KW_VALUE(FILE_FLAG_OVERLAPPED, 0x40000000);
KW_VALUE(OPEN_EXISTING, 3);
KW_VALUE(WAIT_TIMEOUT, 258);
KW_VALUE(WAIT_ABANDONED_0, 0x80);
KW_VALUE(STILL_ACTIVE, 259);
KW_VALUE(ERROR_OPERATION_ABORTED, 995);
KW_VALUE(ERROR_IO_PENDING, 997);
KW_VALUE(ERROR_IO_INCOMPLETE, 996);
KW_VALUE(ERROR_COUNTER_TIMEOUT, 1121);
KW_VALUE(ERROR_GEN_FAILURE, 31);
KW_VALUE(ERROR_DEVICE_NOT_CONNECTED, 1167);
KW_VALUE(ERROR_NO_SYSTEM_RESOURCES, 1450);
