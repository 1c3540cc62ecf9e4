// The simulated PC's Win32 user mode: the subset of windows.h that applications of the
// simulated PC use, with the published names, values and structure layouts. The base
// types are the kernel side's (kwplat/types.h). User-mode code includes kwplat/user.h,
// which brings in the real windows.h on Windows and this header on Linux.
//
// Text: WCHAR is 16 bits; the unsuffixed names (CreateFile, TEXT, TCHAR) follow UNICODE
// as on Windows.
#pragma once

#include "kwplat/types.h"
#include "simwin/winerror.h"

#ifdef UNICODE
typedef WCHAR TCHAR;
#  define __TEXT(s) u##s
#else
typedef CHAR TCHAR;
#  define __TEXT(s) s
#endif
#define TEXT(s) __TEXT(s)
typedef TCHAR* LPTSTR;
typedef const TCHAR* LPCTSTR;

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFF
#define MAXDWORD 0xFFFFFFFF
#ifndef MAXULONG
#  define MAXULONG 0xFFFFFFFFUL
#endif
#ifndef MAXIMUM_WAIT_OBJECTS
#  define MAXIMUM_WAIT_OBJECTS 64
#endif

#ifndef GENERIC_READ
#  define GENERIC_READ 0x80000000L
#  define GENERIC_WRITE 0x40000000L
#  define GENERIC_EXECUTE 0x20000000L
#  define GENERIC_ALL 0x10000000L
#endif
#ifndef SYNCHRONIZE
#  define SYNCHRONIZE 0x00100000L
#endif

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// The I/O status of an overlapped request: Internal is the NTSTATUS (STATUS_PENDING,
// 0x103, while it runs), InternalHigh the bytes transferred.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#define HasOverlappedIoCompleted(lpOverlapped) \
    (((DWORD)__atomic_load_n(&(lpOverlapped)->Internal, __ATOMIC_ACQUIRE)) != 0x00000103L)

#include "simwin/fileapi.h"
#include "simwin/synchapi.h"
#include "simwin/winbase.h"
