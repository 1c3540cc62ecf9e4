/*
 * Writes a linked list of information items, 32-bit values and strings, into a byte block and
 * reads such a block back into the same list. Option bits set the layout: an optional header
 * carrying m_ulIdentifier, optional one-byte tags, wide or ANSI text, and strings ended by a
 * length prefix, a terminator or both. Numbers travel little-endian. m_Serialise checks the
 * strings, sizes the block with m_SerialisedSize and then writes; m_Deserialise walks the items in
 * list order into each item's staged fields.
 */
#include "jnserialisation.h"

#include "jndebugmanager.h"
#include "jninformationset.h"

namespace {

const char kSourcePath[] = "framework\\src\\jnserialisation";

// Little-endian: 0x01020304 is written as 04 03 02 01, and p moves past the four bytes.
void PutULong(PUCHAR& p, ULONG value)
{
    p[0] = (UCHAR)value;
    p[1] = (UCHAR)(value >> 8);
    p[2] = (UCHAR)(value >> 16);
    p[3] = (UCHAR)(value >> 24);
    p += 4;
}

ULONG GetULong(const UCHAR* p) { return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24; }

// Whether `bytes` of text hold a zero unit (one byte, or two at an even offset).
bool HoldsZero(const UCHAR* text, ULONG bytes, ULONG unit)
{
    // Wide text is checked in pairs at even offsets only, so the 41 00 of a wide "A" holds no zero
    // unit.
    for (ULONG i = 0; i + unit <= bytes; i += unit) {
        if (!text[i] && (unit == 1 || !text[i + 1])) return true;
    }
    return false;
}

// Reading fails here: the trace says where, and the caller stops.
bool Refuse(int line)
{
    JnAssertPrint(kSourcePath, line);
    return false;
}

}  // namespace

ULONG CJnSerialisation::m_StringBytes(const CJnInformationItem* item) const
{
    const CJnString* text = item->m_String();
    return (m_ulOptions & kJnSerialiseWide) ? text->m_Length() : text->m_AnsiLength();
}

ULONG CJnSerialisation::m_SerialisedSize(const CJnInformationItem* first) const
{
    // Counted in 64 bits so a long list cannot wrap; each tag is one byte.
    ULONGLONG tag = (m_ulOptions & kJnSerialiseTags) ? 1 : 0;
    ULONGLONG size = (m_ulOptions & kJnSerialiseHeader) ? tag + 4 : 0;
    for (const CJnInformationItem* item = first; item; item = item->m_pNext) {
        if (item->m_ulKind == kJnItemValue) {
            size += tag + 4;
            continue;
        }
        // Example: with header, tags, length prefix and terminator on ANSI text, a value and the
        // string "hi" take 5 + 5 + (1 + 2 + 4 + 1) = 18 bytes.
        size += tag + m_StringBytes(item);
        if (m_ulOptions & kJnSerialiseLengthPrefix) size += 4;
        if (m_ulOptions & kJnSerialiseTerminated) size += (m_ulOptions & kJnSerialiseWide) ? 2 : 1;
    }
    // A size beyond 32 bits is clamped to 0xFFFFFFFF, which m_Serialise treats as not fitting.
    return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : (ULONG)size;
}

bool CJnSerialisation::m_Serialise(const CJnInformationItem* first, PUCHAR buffer, ULONG* remaining) const
{
    bool wide = (m_ulOptions & kJnSerialiseWide) != 0;
    bool terminated = (m_ulOptions & kJnSerialiseTerminated) != 0;
    bool prefixed = (m_ulOptions & kJnSerialiseLengthPrefix) != 0;
    bool tags = (m_ulOptions & kJnSerialiseTags) != 0;
    ULONG unit = wide ? 2 : 1;
    // A block the other side could not read back is not written: strings need a length
    // or a terminator, and a terminated string must not hold a zero of its own.
    for (const CJnInformationItem* item = first; item; item = item->m_pNext) {
        if (item->m_ulKind != kJnItemString) continue;
        if (!terminated && !prefixed) return Refuse(__LINE__);
        const CJnString* text = item->m_String();
        const void* bytes = wide ? static_cast<const void*>(text->m_Buffer()) : text->m_Ansi();
        if (terminated && bytes && HoldsZero(static_cast<const UCHAR*>(bytes), m_StringBytes(item), unit))
            return Refuse(__LINE__);
    }
    // Nothing is written until every string has passed and the whole block fits, so a failure
    // leaves the buffer and *remaining untouched.
    ULONG size = m_SerialisedSize(first);
    if (size == 0xFFFFFFFFu || size > *remaining) return false;
    PUCHAR p = buffer;
    if (m_ulOptions & kJnSerialiseHeader) {
        if (tags) *p++ = kJnTagHeader;
        PutULong(p, m_ulIdentifier);
    }
    for (const CJnInformationItem* item = first; item; item = item->m_pNext) {
        if (item->m_ulKind == kJnItemValue) {
            if (tags) *p++ = kJnTagValue;
            PutULong(p, *item->m_Value());
            continue;
        }
        const CJnString* text = item->m_String();
        ULONG bytes = m_StringBytes(item);
        if (tags) *p++ = wide ? kJnTagWideString : kJnTagAnsiString;
        // The prefix counts bytes, not characters, and excludes the terminator.
        if (prefixed) PutULong(p, bytes);
        if (bytes) RtlCopyMemory(p, wide ? static_cast<const void*>(text->m_Buffer()) : text->m_Ansi(), bytes);
        p += bytes;
        if (terminated) {
            for (ULONG i = 0; i < unit; i++) *p++ = 0;
        }
    }
    *remaining -= size;
    return true;
}

// p and left advance past each part as it is read, so after a refusal they may stand partway
// through the string.
bool CJnSerialisation::m_ReadString(CJnInformationItem* item, const UCHAR*& p, ULONG& left) const
{
    bool wide = (m_ulOptions & kJnSerialiseWide) != 0;
    bool terminated = (m_ulOptions & kJnSerialiseTerminated) != 0;
    bool prefixed = (m_ulOptions & kJnSerialiseLengthPrefix) != 0;
    ULONG unit = wide ? 2 : 1;
    if (m_ulOptions & kJnSerialiseTags) {
        if (left < 1) return Refuse(__LINE__);
        if (*p != (wide ? kJnTagWideString : kJnTagAnsiString)) return Refuse(__LINE__);
        p++;
        left--;
    }
    // The announced length is believed only as far as the bytes that are really there.
    ULONG announced = 0;
    if (prefixed) {
        if (left < 4) return Refuse(__LINE__);
        announced = GetULong(p);
        p += 4;
        left -= 4;
        if (announced > left) return Refuse(__LINE__);
    }
    ULONG textBytes, consumed;
    if (terminated) {
        textBytes = 0;
        while (textBytes + unit <= left && (p[textBytes] || (unit == 2 && p[textBytes + 1]))) textBytes += unit;
        if (textBytes + unit > left) return Refuse(__LINE__);  // no terminator within the block
        // With both options the scanned text must match the prefix exactly: a prefix of 3 before
        // "hi" and its zero is refused.
        if (prefixed && textBytes != announced) return Refuse(__LINE__);
        consumed = textBytes + unit;
    } else if (prefixed) {
        // An empty string travels as a zero length and nothing else.
        if (announced % unit) return Refuse(__LINE__);
        textBytes = consumed = announced;
    } else {
        return Refuse(__LINE__);  // without length or terminator a string has no end
    }
    // The text goes to the item's staged string, taking the pool type of the item's current
    // string.
    CJnString& staged = item->m_StagedText;
    staged.m_SetPoolType(item->m_String()->m_PoolType());
    NTSTATUS status = wide ? staged.m_CopyWide(p, textBytes) : staged.m_CopyAnsi(p, textBytes);
    if (!NT_SUCCESS(status)) return Refuse(__LINE__);
    p += consumed;
    left -= consumed;
    return true;
}

bool CJnSerialisation::m_Deserialise(CJnInformationItem* first, const UCHAR* buffer, ULONG* remaining) const
{
    bool tags = (m_ulOptions & kJnSerialiseTags) != 0;
    const UCHAR* p = buffer;
    ULONG left = *remaining;
    if (m_ulOptions & kJnSerialiseHeader) {
        if (tags) {
            // Checked in the order m_Serialise writes them: tag byte first, then the identifier,
            // which must equal m_ulIdentifier.
            if (left < 1 || *p != kJnTagHeader) return Refuse(__LINE__);
            p++;
            left--;
        }
        if (left < 4) return Refuse(__LINE__);
        if (GetULong(p) != m_ulIdentifier) return Refuse(__LINE__);
        p += 4;
        left -= 4;
    }
    // Items are read in list order, so the list must hold the same kinds in the same order as the
    // one that wrote the block.
    for (CJnInformationItem* item = first; item; item = item->m_pNext) {
        if (item->m_ulKind == kJnItemString) {
            if (!m_ReadString(item, p, left)) return false;
            continue;
        }
        if (tags) {
            if (left < 1 || *p != kJnTagValue) return Refuse(__LINE__);
            p++;
            left--;
        }
        if (left < 4) return Refuse(__LINE__);
        item->m_ulStaged = GetULong(p);
        p += 4;
        left -= 4;
    }
    *remaining = left;
    return true;
}
