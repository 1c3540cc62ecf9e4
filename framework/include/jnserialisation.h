// The positional binary block of an information set: the items' values back to back in
// list order, little-endian, without padding and without names, so both sides must
// declare the same items in the same order. An option word chooses how strings travel
// and whether fields carry type tags and the block a header.
//
// Reading is all or nothing: a block that does not hold every item completely and
// correctly changes no item. Writing checks the whole size first and writes nothing into
// a buffer that is too small.
#pragma once

#include "jnmemorypool.h"

class CJnInformationItem;

enum : ULONG {
    kJnSerialiseTerminated = 0x01,  // a string is followed by one zero byte (two for wide text)
    kJnSerialiseLengthPrefix = 0x02,  // a string is preceded by its 32-bit byte count
    kJnSerialiseWide = 0x04,          // strings are UTF-16LE; otherwise 8-bit ANSI
    kJnSerialiseTags = 0x08,          // every field is preceded by a one-byte type tag
    kJnSerialiseHeader = 0x10,        // the block starts with the 32-bit set identifier
    // What every set of the package uses: terminated and length-prefixed 8-bit strings.
    kJnSerialiseStandard = kJnSerialiseTerminated | kJnSerialiseLengthPrefix,
};

// Type tags (with kJnSerialiseTags).
enum : UCHAR {
    kJnTagHeader = 0x00,
    kJnTagValue = 0x02,
    kJnTagAnsiString = 0x03,
    kJnTagWideString = 0x04,
};

class CJnSerialisationBase : public CJnObject {
public:
    CJnSerialisationBase(ULONG options, ULONG identifier) : m_ulOptions(options), m_ulIdentifier(identifier) {}
    virtual ~CJnSerialisationBase() {}

    ULONG m_GetOptions() const { return m_ulOptions; }
    ULONG m_GetIdentifier() const { return m_ulIdentifier; }

    // Bytes m_Serialise writes for the items from `first` on (0xFFFFFFFF if that would
    // not fit 32 bits).
    virtual ULONG m_SerialisedSize(const CJnInformationItem* first) const = 0;
    // Writes the block and decreases *remaining by its size; false, writing nothing, when
    // *remaining is smaller or an item cannot be written in a form that reads back.
    virtual bool m_Serialise(const CJnInformationItem* first, PUCHAR buffer, ULONG* remaining) const = 0;
    // Reads one block from the front of `buffer` into the items' staged values (their
    // storage is not touched) and decreases *remaining by what it took; false, with
    // *remaining unchanged, when the block is truncated or malformed. The caller commits
    // or discards what was staged.
    virtual bool m_Deserialise(CJnInformationItem* first, const UCHAR* buffer, ULONG* remaining) const = 0;

protected:
    ULONG m_ulOptions;
    ULONG m_ulIdentifier;
};

class CJnSerialisation : public CJnSerialisationBase {
public:
    CJnSerialisation(ULONG options = kJnSerialiseStandard, ULONG identifier = 0)
        : CJnSerialisationBase(options, identifier)
    {
    }

    ULONG m_SerialisedSize(const CJnInformationItem* first) const override;
    bool m_Serialise(const CJnInformationItem* first, PUCHAR buffer, ULONG* remaining) const override;
    bool m_Deserialise(CJnInformationItem* first, const UCHAR* buffer, ULONG* remaining) const override;

private:
    ULONG m_StringBytes(const CJnInformationItem* item) const;
    bool m_ReadString(CJnInformationItem* item, const UCHAR*& p, ULONG& left) const;
};
