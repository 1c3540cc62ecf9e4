// What a serial device on a COM port said about itself when the enumerator woke it: the
// published Plug and Play identification string of an external COM device, or a
// legacy serial mouse's announcement. Pure functions on the bytes read (at most 256),
// free of kernel state, so they run the same in the driver and in unit tests.
#pragma once

#include "kwplat/kernel.h"

#define KWENUM_MAX_READ 256

// The strings found, 8-bit. The ID lists are multi-strings: each entry ends with a zero,
// the list with one more.
struct KwEnumIdentity {
    bool mouse;
    char deviceId[64];
    char hardwareIds[128];
    char compatibleIds[128];
    char description[48];
    char serialNumber[16];
    char pnpRevision[16];
};

// The legacy mouse rule: the first 'M' or 'B' (before any begin character) names a mouse
// ('M' with a following '3': three buttons). False when the bytes hold none.
bool KwEnumParseMouse(const UCHAR* pucData, ULONG ulLength, KwEnumIdentity* pIdentity);
// The Plug and Play identification. False when the bytes are not one.
bool KwEnumParsePnpId(const UCHAR* pucData, ULONG ulLength, KwEnumIdentity* pIdentity);
// The IDs may name a device: only characters 0x20..0x7F other than ','.
bool KwEnumIdsAreValid(const KwEnumIdentity* pIdentity);
// Entries of a multi-string list (for tests and traces).
ULONG KwEnumMultiCount(const char* pszList);
