/*
 * Keeps fixed tables that pair Win32 communications event, error and modem-line bits, and Win32
 * error codes, with the short names scenarios and the timeline use, and converts in both
 * directions through them. BitNames walks a table in its own order, names each set bit and clears
 * it, so whatever bits the table lacks come out together in hex after the names. The error lookups
 * scan one table both ways, so a name and its number are paired in a single place. Quote passes
 * bytes on to the chip library's quoting.
 */
#include "commtext.h"

#include <cstdio>

#include "simchip/traffic.h"

namespace tarvosim {

namespace {

// The order of each table is the order BitNames prints the names in.
const NamedBit kEvents[] = {{"rxchar", EV_RXCHAR}, {"rxflag", EV_RXFLAG}, {"txempty", EV_TXEMPTY}, {"cts", EV_CTS},
                            {"dsr", EV_DSR},       {"rlsd", EV_RLSD},     {"break", EV_BREAK},     {"err", EV_ERR},
                            {"ring", EV_RING},     {"perr", EV_PERR},     {"rx80full", EV_RX80FULL}};
const NamedBit kErrors[] = {{"rxover", CE_RXOVER}, {"overrun", CE_OVERRUN}, {"parity", CE_RXPARITY},
                            {"framing", CE_FRAME}, {"break", CE_BREAK},     {"txfull", CE_TXFULL}};
const NamedBit kLines[] = {{"cts", MS_CTS_ON}, {"dsr", MS_DSR_ON}, {"ring", MS_RING_ON}, {"rlsd", MS_RLSD_ON}};

// Spelling each name from its own constant keeps the printed name and the number from ever
// disagreeing.
#define KW_ERROR(name) {#name, name}
const std::pair<const char*, DWORD> kWin32Errors[] = {
    KW_ERROR(ERROR_SUCCESS),           KW_ERROR(ERROR_INVALID_FUNCTION),   KW_ERROR(ERROR_FILE_NOT_FOUND),
    KW_ERROR(ERROR_ACCESS_DENIED),     KW_ERROR(ERROR_INVALID_HANDLE),     KW_ERROR(ERROR_NOT_ENOUGH_MEMORY),
    KW_ERROR(ERROR_NOT_READY),         KW_ERROR(ERROR_GEN_FAILURE),        KW_ERROR(ERROR_SHARING_VIOLATION),
    KW_ERROR(ERROR_NOT_SUPPORTED),     KW_ERROR(ERROR_INVALID_PARAMETER),  KW_ERROR(ERROR_SEM_TIMEOUT),
    KW_ERROR(ERROR_INSUFFICIENT_BUFFER), KW_ERROR(ERROR_BUSY),             KW_ERROR(ERROR_NO_SUCH_DEVICE),
    KW_ERROR(ERROR_OPERATION_ABORTED), KW_ERROR(ERROR_IO_PENDING),         KW_ERROR(ERROR_COUNTER_TIMEOUT),
    KW_ERROR(ERROR_DEVICE_NOT_CONNECTED), KW_ERROR(ERROR_DEV_NOT_EXIST),
};
#undef KW_ERROR

}  // namespace

std::span<const NamedBit> CommEvents() { return kEvents; }
std::span<const NamedBit> CommErrors() { return kErrors; }
std::span<const NamedBit> ModemLines() { return kLines; }

// Example with the modem lines: 0x31 is MS_CTS_ON, MS_DSR_ON and one unnamed bit, so the text is
// "cts dsr 0x1".
std::string BitNames(std::span<const NamedBit> names, DWORD value)
{
    std::string text;
    for (const NamedBit& n : names)
        if (value & n.bit) {
            text += (text.empty() ? "" : " ") + std::string(n.name);
            // Clearing a named bit leaves only unnamed bits for the hex tail below.
            value &= ~n.bit;
        }
    if (value) {
        char rest[24];
        snprintf(rest, sizeof rest, "0x%X", (unsigned)value);
        text += (text.empty() ? "" : " ") + std::string(rest);
    }
    // A zero value gives "none", never an empty string.
    return text.empty() ? "none" : text;
}

std::span<const std::pair<const char*, DWORD>> Win32Errors() { return kWin32Errors; }

std::string Win32ErrorName(DWORD error)
{
    // A code missing from the table falls back to its decimal number, e.g. 9999 gives "error
    // 9999".
    for (auto& [name, value] : kWin32Errors)
        if (value == error) return name;
    return "error " + std::to_string(error);
}

// The match is exact and case-sensitive; `value` is written only when a name is found.
bool Win32ErrorValue(const std::string& name, DWORD* value)
{
    for (auto& [n, v] : kWin32Errors)
        if (name == n) {
            *value = v;
            return true;
        }
    return false;
}

std::string Quote(const void* data, size_t n)
{
    return kwsim::chip::QuoteBytes(std::span(static_cast<const uint8_t*>(data), n));
}

}  // namespace tarvosim
