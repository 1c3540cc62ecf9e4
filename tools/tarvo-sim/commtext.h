// Win32 communications values as the timeline prints them and as scenarios name them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kwplat/user.h"

namespace tarvosim {

struct NamedBit {
    const char* name;
    DWORD bit;
};
// Events of SetCommMask/WaitCommEvent ("rxchar", "break", ...), errors of ClearCommError
// ("framing", "overrun", ...) and modem lines of GetCommModemStatus ("cts", "dsr", ...).
std::span<const NamedBit> CommEvents();
std::span<const NamedBit> CommErrors();
std::span<const NamedBit> ModemLines();
// "rxchar break", "none" when no bit is set.
std::string BitNames(std::span<const NamedBit> names, DWORD value);

// "ERROR_SUCCESS", "ERROR_OPERATION_ABORTED", ... or the number.
std::string Win32ErrorName(DWORD error);
// The value of such a name; false when there is none.
bool Win32ErrorValue(const std::string& name, DWORD* value);
std::span<const std::pair<const char*, DWORD>> Win32Errors();

// Bytes as quoted text: printable characters as they are, \r \n \" \\ and \xNN.
std::string Quote(const void* data, size_t n);

}  // namespace tarvosim
