/*
 * CJnString keeps one text in three forms: a wide, zero-terminated UNICODE_STRING, an 8-bit copy,
 * and the number the wide text parses to in base 16. Every copy, append and prepend goes through
 * m_Set, which builds a new wide buffer and an 8-bit buffer sized for it before it frees anything.
 * The in-place edits m_RemoveAt and m_UpperCase change the wide text and then call m_Refresh to
 * rebuild the other two forms. Each operation stores its result in m_Status_, and positions in the
 * edit and search methods count from 1.
 */
#include "jnstring.h"

namespace {

// Text bytes a string can hold: its terminator must still fit a USHORT MaximumLength.
constexpr ULONG kMaxTextBytes = 0xFFFC;

// Counts characters up to the terminator; a null pointer counts as 0, which m_Set treats as an
// empty piece.
SIZE_T WideCount(PCWSTR s)
{
    SIZE_T n = 0;
    if (s)
        while (s[n]) n++;
    return n;
}

SIZE_T NarrowCount(const char* s)
{
    SIZE_T n = 0;
    if (s)
        while (s[n]) n++;
    return n;
}

// A zero-terminated source longer than any string can hold is cut to an impossible
// count, so that m_Set refuses it instead of taking a wrapped length.
ULONG Clamp(SIZE_T bytes) { return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : (ULONG)bytes; }

}  // namespace

// Starts empty with no buffers; the pool type given here is used for every later allocation in
// m_Set.
CJnString::CJnString(POOL_TYPE poolType)
    : m_pAnsi(nullptr), m_usAnsiLength(0), m_PoolType_(poolType), m_ulInteger(0), m_bIntegerValid(false),
      m_Status_(STATUS_SUCCESS)
{
    m_String.Length = m_String.MaximumLength = 0;
    m_String.Buffer = nullptr;
}

CJnString::~CJnString() { m_Clear(); }

// Leaves the string empty, with both buffers freed and the number invalid.
void CJnString::m_Clear()
{
    if (m_String.Buffer) JnFree(m_String.Buffer);
    if (m_pAnsi) JnFree(m_pAnsi);
    m_String.Buffer = nullptr;
    m_String.Length = m_String.MaximumLength = 0;
    m_pAnsi = nullptr;
    m_usAnsiLength = 0;
    m_ulInteger = 0;
    m_bIntegerValid = false;
}

// The pool type moves with the buffers, so each object later frees and allocates in the pool its
// buffers came from; both statuses are reset.
void CJnString::m_Swap(CJnString& other)
{
    UNICODE_STRING s = m_String;
    m_String = other.m_String;
    other.m_String = s;
    char* a = m_pAnsi;
    m_pAnsi = other.m_pAnsi;
    other.m_pAnsi = a;
    USHORT al = m_usAnsiLength;
    m_usAnsiLength = other.m_usAnsiLength;
    other.m_usAnsiLength = al;
    POOL_TYPE p = m_PoolType_;
    m_PoolType_ = other.m_PoolType_;
    other.m_PoolType_ = p;
    ULONG i = m_ulInteger;
    m_ulInteger = other.m_ulInteger;
    other.m_ulInteger = i;
    bool v = m_bIntegerValid;
    m_bIntegerValid = other.m_bIntegerValid;
    other.m_bIntegerValid = v;
    m_Status_ = other.m_Status_ = STATUS_SUCCESS;
}

// The 8-bit form (in the buffer already sized for it) and the number, after the wide
// text changed in place.
void CJnString::m_Refresh()
{
    // When an edit removes the last character, this frees the now empty buffers too.
    if (!m_String.Length) {
        m_Clear();
        return;
    }
    ANSI_STRING narrow;
    narrow.Buffer = m_pAnsi;
    narrow.Length = 0;
    // This is the 8-bit size including its terminator, the amount m_Set allocated for the text it
    // stored.
    narrow.MaximumLength = (USHORT)RtlxUnicodeStringToAnsiSize(&m_String);
    // A failed conversion leaves an empty 8-bit form rather than a partial one.
    if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&narrow, &m_String, FALSE))) narrow.Length = 0;
    m_pAnsi[narrow.Length] = 0;
    m_usAnsiLength = narrow.Length;
    // A text that does not parse in base 16 keeps 0 with the number marked invalid.
    m_bIntegerValid = NT_SUCCESS(RtlUnicodeStringToInteger(&m_String, 16, &m_ulInteger));
    if (!m_bIntegerValid) m_ulInteger = 0;
}

// A piece may point into this string's own buffer, as append and prepend pass it, so nothing is
// freed until the new text is complete; any failure before m_Clear leaves the old contents intact.
NTSTATUS CJnString::m_Set(const Piece& first, const Piece& second)
{
    const Piece* pieces[2] = {&first, &second};
    ANSI_STRING narrow[2];
    ULONGLONG total = 0;
    for (int i = 0; i < 2; i++) {
        const Piece& p = *pieces[i];
        // A null text with 0 bytes is an empty piece; bytes without text are refused.
        if (p.bytes && !p.text) return m_Status_ = STATUS_INVALID_PARAMETER;
        if (p.narrow) {
            // A narrow piece must fit the USHORT Length of an ANSI_STRING.
            if (p.bytes > 0xFFFE) return m_Status_ = STATUS_INVALID_PARAMETER;
            narrow[i].Buffer = const_cast<PCHAR>(static_cast<const char*>(p.text));
            narrow[i].Length = narrow[i].MaximumLength = (USHORT)p.bytes;
            // The converted size counts a terminator, which is taken off so that total holds only
            // text bytes.
            if (p.bytes) total += RtlxAnsiStringToUnicodeSize(&narrow[i]) - sizeof(WCHAR);
        } else {
            if (p.bytes % sizeof(WCHAR)) return m_Status_ = STATUS_INVALID_PARAMETER;
            total += p.bytes;
        }
    }
    // Example: 0xFFFC text bytes plus the 2-byte terminator give 0xFFFE, which still fits
    // MaximumLength.
    if (total > kMaxTextBytes) return m_Status_ = STATUS_INVALID_PARAMETER;
    if (total == 0) {
        m_Clear();
        return m_Status_ = STATUS_SUCCESS;
    }
    auto* buffer = static_cast<PWSTR>(JnAllocate((SIZE_T)total + sizeof(WCHAR), m_PoolType_));
    if (!buffer) return m_Status_ = STATUS_NO_MEMORY;
    ULONG offset = 0;
    for (int i = 0; i < 2; i++) {
        const Piece& p = *pieces[i];
        if (!p.bytes) continue;
        if (p.narrow) {
            UNICODE_STRING part;
            part.Buffer = buffer + offset / sizeof(WCHAR);
            part.Length = 0;
            // The room for this conversion runs from the current offset to the end of the buffer,
            // terminator slot included.
            part.MaximumLength = (USHORT)(total + sizeof(WCHAR) - offset);
            NTSTATUS status = RtlAnsiStringToUnicodeString(&part, &narrow[i], FALSE);
            if (!NT_SUCCESS(status)) {
                JnFree(buffer);
                return m_Status_ = status;
            }
            offset += part.Length;
        } else {
            RtlCopyMemory(reinterpret_cast<PUCHAR>(buffer) + offset, p.text, p.bytes);
            offset += p.bytes;
        }
    }
    buffer[offset / sizeof(WCHAR)] = 0;
    UNICODE_STRING wide;
    wide.Buffer = buffer;
    wide.Length = (USHORT)offset;
    wide.MaximumLength = (USHORT)(total + sizeof(WCHAR));
    ULONG ansiBytes = RtlxUnicodeStringToAnsiSize(&wide);  // with its terminator
    // The 8-bit size must fit a USHORT; a larger one is refused as a bad parameter, not as a
    // memory failure.
    char* ansi = ansiBytes <= 0xFFFF ? static_cast<char*>(JnAllocate(ansiBytes, m_PoolType_)) : nullptr;
    if (!ansi) {
        JnFree(buffer);
        return m_Status_ = ansiBytes <= 0xFFFF ? STATUS_NO_MEMORY : STATUS_INVALID_PARAMETER;
    }
    // The old buffers go only now, after both pieces have been copied out of them.
    m_Clear();
    m_String = wide;
    m_pAnsi = ansi;
    m_Refresh();
    return m_Status_ = STATUS_SUCCESS;
}

NTSTATUS CJnString::m_Copy(PCUNICODE_STRING source)
{
    // A null source empties the string, because a total of 0 clears it.
    if (!source) return m_Set({nullptr, 0, false}, {nullptr, 0, false});
    return m_Set({source->Buffer, source->Length, false}, {nullptr, 0, false});
}

NTSTATUS CJnString::m_Copy(PCWSTR source)
{
    return m_Set({source, Clamp(WideCount(source) * sizeof(WCHAR)), false}, {nullptr, 0, false});
}

NTSTATUS CJnString::m_Copy(const char* source)
{
    return m_Set({source, Clamp(NarrowCount(source)), true}, {nullptr, 0, false});
}

NTSTATUS CJnString::m_CopyAnsi(const void* text, ULONG bytes) { return m_Set({text, bytes, true}, {nullptr, 0, false}); }

NTSTATUS CJnString::m_CopyWide(const void* text, ULONG bytes) { return m_Set({text, bytes, false}, {nullptr, 0, false}); }

NTSTATUS CJnString::m_Append(PCUNICODE_STRING source)
{
    // A null source appends nothing and leaves the string as it is.
    if (!source) return m_Status_ = STATUS_SUCCESS;
    return m_Set({m_String.Buffer, m_String.Length, false}, {source->Buffer, source->Length, false});
}

NTSTATUS CJnString::m_Append(PCWSTR source)
{
    return m_Set({m_String.Buffer, m_String.Length, false}, {source, Clamp(WideCount(source) * sizeof(WCHAR)), false});
}

NTSTATUS CJnString::m_Append(const char* source)
{
    return m_Set({m_String.Buffer, m_String.Length, false}, {source, Clamp(NarrowCount(source)), true});
}

NTSTATUS CJnString::m_Prepend(PCUNICODE_STRING source)
{
    if (!source) return m_Status_ = STATUS_SUCCESS;
    return m_Set({source->Buffer, source->Length, false}, {m_String.Buffer, m_String.Length, false});
}

NTSTATUS CJnString::m_Prepend(PCWSTR source)
{
    return m_Set({source, Clamp(WideCount(source) * sizeof(WCHAR)), false}, {m_String.Buffer, m_String.Length, false});
}

NTSTATUS CJnString::m_Prepend(const char* source)
{
    return m_Set({source, Clamp(NarrowCount(source)), true}, {m_String.Buffer, m_String.Length, false});
}

NTSTATUS CJnString::m_AppendNumber(ULONG value, ULONG base)
{
    // 12 characters hold the 10 decimal digits of the largest ULONG with room to spare; any base
    // other than 10 gives hexadecimal.
    WCHAR digits[12];
    UNICODE_STRING u;
    u.Buffer = digits;
    u.Length = 0;
    u.MaximumLength = sizeof digits;
    NTSTATUS status = RtlIntegerToUnicodeString(value, base == 10 ? 10 : 16, &u);
    if (!NT_SUCCESS(status)) return m_Status_ = status;
    return m_Append(&u);
}

NTSTATUS CJnString::m_RemoveAt(ULONG position)
{
    ULONG count = m_Characters();
    // On an empty string every position is refused.
    if (position < 1 || position > count) return m_Status_ = STATUS_INVALID_PARAMETER;
    PWSTR s = m_String.Buffer;
    // The terminator moves down with the rest.
    RtlMoveMemory(s + position - 1, s + position, (count - position + 1) * sizeof(WCHAR));
    m_String.Length -= sizeof(WCHAR);
    m_Refresh();
    return m_Status_ = STATUS_SUCCESS;
}

NTSTATUS CJnString::m_UpperCase()
{
    for (ULONG i = 0; i < m_Characters(); i++) {
        WCHAR c = m_String.Buffer[i];
        if (c >= KW_W('a') && c <= KW_W('z')) m_String.Buffer[i] = (WCHAR)(c - KW_W('a') + KW_W('A'));
    }
    // An empty string is left alone, since m_Refresh would only clear it again.
    if (m_String.Length) m_Refresh();
    return m_Status_ = STATUS_SUCCESS;
}

// Compares bytes of the 8-bit form; empty text, or a start beyond its length, finds nothing.
// Example: "ABCD" searched for "CD" from 1 matches at offset 2 and reports position 3.
bool CJnString::m_Find(const char* text, ULONG from, ULONG* position) const
{
    SIZE_T n = NarrowCount(text);
    if (!n || from < 1 || from > m_usAnsiLength) return false;
    for (ULONG start = from - 1; start + n <= m_usAnsiLength; start++) {
        SIZE_T i = 0;
        while (i < n && m_pAnsi[start + i] == text[i]) i++;
        if (i == n) {
            if (position) *position = start + 1;
            return true;
        }
    }
    return false;
}

bool CJnString::m_FindCharacter(WCHAR character, ULONG from, ULONG* position) const
{
    // From counts from 1; a start past the end simply finds nothing.
    if (from < 1) return false;
    for (ULONG i = from - 1; i < m_Characters(); i++) {
        if (m_String.Buffer[i] == character) {
            if (position) *position = i + 1;
            return true;
        }
    }
    return false;
}
