// CJnString: a counted wide string that also keeps its 8-bit form and its reading as a
// hexadecimal number. Operations record an NTSTATUS (STATUS_NO_MEMORY when the pool
// refuses) and return it; an operation that fails leaves the previous text in place.
// Its buffers come from the driver's pool, of the pool type it was made with; an empty
// string owns no memory, and a string that holds text always holds its terminator.
#pragma once

#include "jnmemorypool.h"

class CJnString : public CJnObject {
public:
    explicit CJnString(POOL_TYPE poolType = NonPagedPool);
    ~CJnString();
    CJnString(const CJnString&) = delete;
    CJnString& operator=(const CJnString&) = delete;

    // The whole text: from a counted or zero-terminated wide string, from zero-terminated
    // or counted 8-bit text (the system's ANSI code page), or from another string.
    NTSTATUS m_Copy(PCUNICODE_STRING source);
    NTSTATUS m_Copy(PCWSTR source);
    NTSTATUS m_Copy(const char* source);
    NTSTATUS m_Copy(const CJnString& source) { return m_Copy(&source.m_String); }
    NTSTATUS m_CopyAnsi(const void* text, ULONG bytes);
    // Wide text of `bytes` bytes that need not be aligned (an even count).
    NTSTATUS m_CopyWide(const void* text, ULONG bytes);
    NTSTATUS m_Append(PCUNICODE_STRING source);
    NTSTATUS m_Append(PCWSTR source);
    NTSTATUS m_Append(const char* source);
    NTSTATUS m_Append(const CJnString& source) { return m_Append(&source.m_String); }
    NTSTATUS m_Prepend(PCUNICODE_STRING source);
    NTSTATUS m_Prepend(PCWSTR source);
    NTSTATUS m_Prepend(const char* source);
    NTSTATUS m_Prepend(const CJnString& source) { return m_Prepend(&source.m_String); }
    // Base 10; any other base gives base 16 (upper-case digits).
    NTSTATUS m_AppendNumber(ULONG value, ULONG base);
    NTSTATUS m_AppendDecimal(ULONG value) { return m_AppendNumber(value, 10); }
    // Removes the character at a 1-based position (STATUS_INVALID_PARAMETER past the end).
    NTSTATUS m_RemoveAt(ULONG position);
    // Upper-cases the ASCII letters a to z and nothing else.
    NTSTATUS m_UpperCase();
    void m_Clear();
    // Exchanges the texts (and pool types) of two strings without allocating.
    void m_Swap(CJnString& other);

    // Case-sensitive search of 8-bit text in the 8-bit form, starting at the 1-based
    // position `from`; `position` is the 1-based start of the first match.
    bool m_Find(const char* text, ULONG from, ULONG* position) const;
    // The first `character` at or after the 1-based position `from`.
    bool m_FindCharacter(WCHAR character, ULONG from, ULONG* position) const;

    PUNICODE_STRING m_Get() { return &m_String; }
    PCUNICODE_STRING m_Get() const { return &m_String; }
    PCWSTR m_Buffer() const { return m_String.Buffer; }  // zero-terminated, or null when empty
    USHORT m_Length() const { return m_String.Length; }  // bytes
    ULONG m_Characters() const { return m_String.Length / sizeof(WCHAR); }
    bool m_IsEmpty() const { return m_String.Length == 0; }
    // The 8-bit form, zero-terminated; "" when empty.
    const char* m_Ansi() const { return m_pAnsi ? m_pAnsi : ""; }
    USHORT m_AnsiLength() const { return m_usAnsiLength; }
    // The text read as a hexadecimal number (RtlUnicodeStringToInteger, base 16) at its
    // last change; not valid for an empty string or when the conversion failed.
    ULONG m_Integer() const { return m_ulInteger; }
    bool m_IsInteger() const { return m_bIntegerValid; }
    POOL_TYPE m_PoolType() const { return m_PoolType_; }
    // The pool type of the next allocation (the current text stays where it is).
    void m_SetPoolType(POOL_TYPE poolType) { m_PoolType_ = poolType; }
    NTSTATUS m_Status() const { return m_Status_; }

private:
    // A piece of text for m_Set: wide (an even byte count, any alignment) or 8-bit.
    struct Piece {
        const void* text;
        ULONG bytes;
        bool narrow;
    };
    NTSTATUS m_Set(const Piece& first, const Piece& second);
    void m_Refresh();

    UNICODE_STRING m_String;
    char* m_pAnsi;
    USHORT m_usAnsiLength;
    POOL_TYPE m_PoolType_;
    ULONG m_ulInteger;
    bool m_bIntegerValid;
    NTSTATUS m_Status_;
};
