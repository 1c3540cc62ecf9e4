// Parsing what a serial device sends when the enumerator raises DTR and RTS.
#include "kwenumparse.h"

namespace {

const UCHAR kBegin7 = '(', kEnd7 = ')';
const UCHAR kBegin6 = 0x08, kEnd6 = 0x09;  // the same characters less 0x20
const ULONG kMostBeforeBegin = 16;

bool IsHex(UCHAR c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

void Clear(KwEnumIdentity* p)
{
    UCHAR* b = reinterpret_cast<UCHAR*>(p);
    for (ULONG i = 0; i < sizeof *p; i++) b[i] = 0;
}

ULONG Length(const char* s)
{
    ULONG n = 0;
    while (s[n]) n++;
    return n;
}

// Copies n characters and a terminator; false when they do not fit.
bool Put(char* to, ULONG room, const char* from, ULONG n)
{
    if (n + 1 > room) return false;
    for (ULONG i = 0; i < n; i++) to[i] = from[i];
    to[n] = 0;
    return true;
}

// Appends one entry (n characters) to a multi-string list.
bool MultiAdd(char* list, ULONG room, const char* entry, ULONG n)
{
    ULONG end = 0;
    while (list[end]) end += Length(list + end) + 1;
    if (end + n + 2 > room) return false;
    for (ULONG i = 0; i < n; i++) list[end + i] = entry[i];
    list[end + n] = 0;
    list[end + n + 1] = 0;
    return true;
}

bool MultiHas(const char* list, const char* entry)
{
    for (ULONG at = 0; list[at]; at += Length(list + at) + 1) {
        ULONG i = 0;
        while (list[at + i] && list[at + i] == entry[i]) i++;
        if (!list[at + i] && !entry[i]) return true;
    }
    return false;
}

bool SameIgnoringCase(const UCHAR* a, ULONG n, const char* b)
{
    if (Length(b) != n) return false;
    for (ULONG i = 0; i < n; i++) {
        UCHAR x = a[i] >= 'a' && a[i] <= 'z' ? UCHAR(a[i] - 32) : a[i];
        if (x != UCHAR(b[i])) return false;
    }
    return true;
}

}  // namespace

ULONG KwEnumMultiCount(const char* pszList)
{
    ULONG count = 0;
    for (ULONG at = 0; pszList[at]; at += Length(pszList + at) + 1) count++;
    return count;
}

bool KwEnumParseMouse(const UCHAR* pucData, ULONG ulLength, KwEnumIdentity* p)
{
    Clear(p);
    if (ulLength > KWENUM_MAX_READ) ulLength = KWENUM_MAX_READ;
    for (ULONG i = 0; i < ulLength; i++) {
        UCHAR c = pucData[i];
        if (c == kBegin7 || c == kBegin6) return false;
        if (c == 'M') {
            const bool threeButtons = i + 1 < ulLength && pucData[i + 1] == '3';
            p->mouse = true;
            const char* id = threeButtons ? "*PNP0F08" : "*PNP0F01";
            return MultiAdd(p->hardwareIds, sizeof p->hardwareIds, id, 8) &&
                   MultiAdd(p->compatibleIds, sizeof p->compatibleIds, "SERIAL_MOUSE", 12) &&
                   Put(p->deviceId, sizeof p->deviceId, "Serenum\\Mouse", 13);
        }
        if (c == 'B') {
            p->mouse = true;
            return MultiAdd(p->hardwareIds, sizeof p->hardwareIds, "*PNP0F09", 8) &&
                   MultiAdd(p->compatibleIds, sizeof p->compatibleIds, "*PNP0F0F", 8) &&
                   MultiAdd(p->compatibleIds, sizeof p->compatibleIds, "SERIAL_MOUSE", 12) &&
                   Put(p->deviceId, sizeof p->deviceId, "Serenum\\BallPoint", 17);
        }
    }
    return false;
}

bool KwEnumParsePnpId(const UCHAR* pucData, ULONG ulLength, KwEnumIdentity* p)
{
    Clear(p);
    if (ulLength > KWENUM_MAX_READ) ulLength = KWENUM_MAX_READ;
    UCHAR buf[KWENUM_MAX_READ + 1];
    for (ULONG i = 0; i < ulLength; i++) buf[i] = pucData[i];
    buf[ulLength] = 0;

    // The begin character, after at most 16 others; an 'M' or a 'B' among those is a mouse
    // that also speaks Plug and Play.
    ULONG begin = 0;
    bool found = false, sixBit = false;
    for (; begin < ulLength && begin <= kMostBeforeBegin; begin++) {
        if (buf[begin] == kBegin7 || buf[begin] == kBegin6) {
            found = true;
            sixBit = buf[begin] == kBegin6;
            break;
        }
        if (buf[begin] == 'M' || buf[begin] == 'B') p->mouse = true;
    }
    if (!found) return false;
    // The 6-bit form: every character after the revision, up to the end character, is
    // the 7-bit one less 0x20.
    if (sixBit) {
        for (ULONG j = begin + 3; j < ulLength; j++) {
            const bool end = buf[j] == kEnd6;
            buf[j] = UCHAR(buf[j] + 0x20);
            if (end) break;
        }
    }
    // The end character 10 characters after the begin: no optional fields (and no
    // checksum). Anywhere else: the fields, then a two-digit checksum before it, which is
    // taken off (the checksum itself is not checked).
    ULONG end = begin + 10;
    if (!(end < ulLength && buf[end] == kEnd7)) {
        end = begin + 1;
        while (end < ulLength && buf[end] != kEnd7) end++;
        if (end >= ulLength || end < begin + 5) return false;
        if (!IsHex(buf[end - 1]) || !IsHex(buf[end - 2])) return false;
        end -= 2;
        buf[end] = kEnd7;
        buf[end + 1] = 0;
    }
    // The revision: two 6-bit values.
    const UCHAR r1 = buf[begin + 1], r2 = buf[begin + 2];
    if (r1 >= 0x40 || r2 >= 0x40) return false;
    const ULONG revision = (ULONG(r1) << 6) + r2;
    {
        char text[16];
        ULONG n = 0;
        char digits[12];
        ULONG d = 0, whole = revision / 100;
        do {
            digits[d++] = char('0' + whole % 10);
            whole /= 10;
        } while (whole);
        while (d) text[n++] = digits[--d];
        text[n++] = '.';
        text[n++] = char('0' + (revision % 100) / 10);
        text[n++] = char('0' + revision % 10);
        if (!Put(p->pnpRevision, sizeof p->pnpRevision, text, n)) return false;
    }
    // The device name: the manufacturer's three characters and up to four hexadecimal
    // digits of the product.
    if (begin + 6 > end) return false;
    char name[8];
    ULONG nameLength = 0;
    for (ULONG j = begin + 3; j < begin + 6; j++) {
        if (buf[j] == '\\' || buf[j] == kEnd7) return false;
        name[nameLength++] = char(buf[j]);
    }
    ULONG at = begin + 6;
    while (at < end && nameLength < 7 && IsHex(buf[at])) name[nameLength++] = char(buf[at++]);

    // The optional fields, each after a '\': serial number, class, compatible IDs,
    // description.
    struct Field {
        ULONG start, length;
    } fields[4] = {};
    ULONG count = 0;
    while (at < end && buf[at] != '\\') at++;  // what a newer device puts between
    while (at < end && buf[at] == '\\' && count < 4) {
        ULONG start = ++at;
        while (at < end && buf[at] != '\\') at++;
        fields[count++] = {start, at - start};
    }
    const Field& serial = fields[0];
    const Field& cls = fields[1];
    const Field& compatible = fields[2];
    const Field& description = fields[3];
    if (serial.length) {
        if (serial.length != 8) return false;
        for (ULONG j = 0; j < 8; j++)
            if (!IsHex(buf[serial.start + j])) return false;
        if (!Put(p->serialNumber, sizeof p->serialNumber, reinterpret_cast<const char*>(buf + serial.start), 8))
            return false;
    }
    if (cls.length > 32 || compatible.length > 40 || description.length > 40) return false;
    if (description.length &&
        !Put(p->description, sizeof p->description, reinterpret_cast<const char*>(buf + description.start),
             description.length))
        return false;

    char id[16] = "SERENUM\\";
    for (ULONG j = 0; j < nameLength; j++) id[8 + j] = name[j];
    if (!Put(p->deviceId, sizeof p->deviceId, id, 8 + nameLength) ||
        !MultiAdd(p->hardwareIds, sizeof p->hardwareIds, id, 8 + nameLength) ||
        !MultiAdd(p->hardwareIds, sizeof p->hardwareIds, name, nameLength))
        return false;
    // Compatible IDs: each entry of the field with a '*' before it, then the class
    // ("MOUSE" is the serial mouse class), then the serial mouse class for a mouse.
    for (ULONG j = 0; j < compatible.length;) {
        char entry[48];
        ULONG n = 0;
        entry[n++] = '*';
        while (j < compatible.length && buf[compatible.start + j] != ',') entry[n++] = char(buf[compatible.start + j++]);
        j++;  // the comma
        if (n > 1 && !MultiAdd(p->compatibleIds, sizeof p->compatibleIds, entry, n)) return false;
    }
    if (cls.length) {
        if (SameIgnoringCase(buf + cls.start, cls.length, "MOUSE")) {
            if (!MultiAdd(p->compatibleIds, sizeof p->compatibleIds, "SERIAL_MOUSE", 12)) return false;
        } else if (!MultiAdd(p->compatibleIds, sizeof p->compatibleIds, reinterpret_cast<const char*>(buf + cls.start),
                             cls.length)) {
            return false;
        }
    }
    if (p->mouse && !MultiHas(p->compatibleIds, "SERIAL_MOUSE") &&
        !MultiAdd(p->compatibleIds, sizeof p->compatibleIds, "SERIAL_MOUSE", 12))
        return false;
    return true;
}

bool KwEnumIdsAreValid(const KwEnumIdentity* p)
{
    auto valid = [](const char* s, bool multi) {
        ULONG i = 0;
        for (;;) {
            UCHAR c = UCHAR(s[i]);
            if (!c) {
                if (!multi || !s[i + 1]) return true;
                i++;
                continue;
            }
            if (c < 0x20 || c > 0x7F || c == ',') return false;
            i++;
        }
    };
    return p->deviceId[0] && valid(p->deviceId, false) && valid(p->hardwareIds, true) && valid(p->compatibleIds, true);
}
