// Information sets: a group of named parameters declared once (name, storage, kind,
// default, rule), then loaded from the registry, saved back, and exchanged with user mode
// as one positional binary block (jnserialisation.h). Items keep the order in which
// they were added: it is the order of the block and of the registry writes.
//
// Loading and reading a block are all or nothing: the values are staged item by item,
// and the caller's storage changes only when every item was read and passed its rule.
// A set has no lock of its own (its owner serialises access) and runs at PASSIVE_LEVEL.
#pragma once

#include "jnserialisation.h"
#include "jnstring.h"

enum : ULONG {
    kJnItemValue = 1,   // storage is a ULONG
    kJnItemString = 2,  // storage is a CJnString
};

typedef bool (*JnValueCheck)(ULONG value);
typedef bool (*JnStringCheck)(const CJnString& text);

// A value rule answers what it constrains; the base answers false to every question.
class CJnValueRule : public CJnObject {
public:
    virtual ~CJnValueRule() {}
    // Inclusive bounds, compared unsigned.
    virtual bool m_GetRange(ULONG* minimum, ULONG* maximum) const { return false; }
    virtual bool m_GetStringCheck(JnStringCheck* check) const { return false; }
    virtual bool m_GetValueCheck(JnValueCheck* check) const { return false; }
    virtual bool m_GetMaximumLength(ULONG* characters) const { return false; }
};

class CJnRangeRule : public CJnValueRule {
public:
    CJnRangeRule(ULONG minimum, ULONG maximum) : m_ulMinimum(minimum), m_ulMaximum(maximum) {}
    bool m_GetRange(ULONG* minimum, ULONG* maximum) const override;

private:
    ULONG m_ulMinimum, m_ulMaximum;
};

class CJnValueCheckRule : public CJnValueRule {
public:
    explicit CJnValueCheckRule(JnValueCheck check) : m_Check(check) {}
    bool m_GetValueCheck(JnValueCheck* check) const override;

private:
    JnValueCheck m_Check;
};

class CJnStringCheckRule : public CJnValueRule {
public:
    explicit CJnStringCheckRule(JnStringCheck check) : m_Check(check) {}
    bool m_GetStringCheck(JnStringCheck* check) const override;

private:
    JnStringCheck m_Check;
};

class CJnMaximumLengthRule : public CJnValueRule {
public:
    explicit CJnMaximumLengthRule(ULONG characters) : m_ulCharacters(characters) {}
    bool m_GetMaximumLength(ULONG* characters) const override;

private:
    ULONG m_ulCharacters;
};

// How an item's rule is described when it is added; the set makes and owns the rule
// object, so a rule cannot be lost to an allocation failure unnoticed.
struct JnRule {
    enum Kind : UCHAR { kNone, kRange, kValueCheck, kStringCheck, kMaximumLength };
    Kind kind = kNone;
    ULONG first = 0, second = 0;
    JnValueCheck valueCheck = nullptr;
    JnStringCheck stringCheck = nullptr;

    static JnRule None() { return JnRule(); }
    static JnRule Range(ULONG minimum, ULONG maximum);
    static JnRule ValueCheck(JnValueCheck check);
    static JnRule StringCheck(JnStringCheck check);
    static JnRule MaximumLength(ULONG characters);
};

// One item of a set. Only the set and its serialiser change it.
class CJnInformationItem : public CJnObject {
public:
    CJnInformationItem() : m_pNext(nullptr), m_bRequired(false), m_pStorage(nullptr), m_ulDefault(0),
                           m_ulKind(kJnItemValue), m_pRule(nullptr), m_ulStaged(0) {}
    ~CJnInformationItem() { delete m_pRule; }

    ULONG* m_Value() const { return static_cast<ULONG*>(m_pStorage); }
    CJnString* m_String() const { return static_cast<CJnString*>(m_pStorage); }
    // Whether a candidate value passes the item's rule.
    bool m_Accepts(ULONG value) const;
    bool m_Accepts(const CJnString& text) const;

    CJnInformationItem* m_pNext;
    bool m_bRequired;
    CJnString m_Name;
    void* m_pStorage;          // the caller's ULONG or CJnString
    ULONG m_ulDefault;         // the default of an optional value item
    CJnString m_DefaultText;   // the default of an optional string item
    ULONG m_ulKind;
    CJnValueRule* m_pRule;     // owned; null without a rule
    // The value being read, until the whole set was read and is committed.
    ULONG m_ulStaged;
    CJnString m_StagedText;
};

class CJnInformationSet : public CJnObject {
public:
    explicit CJnInformationSet(ULONG options = kJnSerialiseStandard, ULONG identifier = 0);
    virtual ~CJnInformationSet();
    CJnInformationSet(const CJnInformationSet&) = delete;
    CJnInformationSet& operator=(const CJnInformationSet&) = delete;

    // Called after every load that read every item; its result is the load's result.
    virtual bool m_PostLoad() { return true; }

    // Append an item. An optional item takes its default when the registry lacks it (a
    // null default text is the empty string); a required one fails the load. A rule must
    // fit the kind (range and value check for values, string check and maximum length
    // for strings). False, with the list unchanged, when an allocation fails or the
    // arguments do not fit.
    bool m_AddValue(PCWSTR name, ULONG* storage, ULONG defaultValue, const JnRule& rule = JnRule());
    bool m_AddString(PCWSTR name, CJnString* storage, const char* defaultText, const JnRule& rule = JnRule());
    bool m_AddRequiredValue(PCWSTR name, ULONG* storage, const JnRule& rule = JnRule());
    bool m_AddRequiredString(PCWSTR name, CJnString* storage, const JnRule& rule = JnRule());
    bool m_AddItem(bool required, PCWSTR name, void* storage, ULONG kind, const JnRule& rule, ULONG defaultValue,
                   const char* defaultText);

    // Every item from the values of an open key: a REG_DWORD of exactly 4 bytes for a
    // value, a REG_SZ for a string; a missing or malformed value takes the default of an
    // optional item and fails the load for a required one; a value its rule refuses and
    // any other read failure fail the load. A failed load changes no item.
    bool m_Load(HANDLE key);
    // Every item into an open key in list order: REG_DWORD of 4 bytes, REG_SZ with its
    // terminator. Stops with false at the first failing write.
    bool m_Save(HANDLE key) const;

    ULONG m_SerialisedSize() const { return m_Serialisation.m_SerialisedSize(m_pFirst); }
    bool m_Serialise(PVOID buffer, ULONG* remaining) const;
    // Reads one block from the front of `buffer`; *remaining is decreased by its size. A
    // block that is truncated or malformed, or carries a value an item's rule refuses,
    // changes no item and leaves *remaining as it was.
    bool m_Deserialise(const void* buffer, ULONG* remaining);
    // The same for a buffer that must hold exactly one block: bytes left over refuse it.
    bool m_DeserialiseExactly(const void* buffer, ULONG length);

    ULONG m_ItemCount() const { return m_ulItems; }
    const CJnInformationItem* m_FirstItem() const { return m_pFirst; }
    const CJnSerialisationBase& m_GetSerialisation() const { return m_Serialisation; }

private:
    bool m_StageFromKey(CJnInformationItem* item, HANDLE key);
    bool m_CheckStaged() const;
    void m_Commit();
    void m_Discard();

    CJnInformationItem* m_pFirst;
    CJnInformationItem* m_pLast;
    ULONG m_ulItems;
    CJnSerialisation m_Serialisation;
};

// An information set that lives below a registry key of its own: the key is given as an
// open handle, an absolute path or a callback that opens it (tried in that order). Its
// subkey ("Default" at first) holds a second copy of the values, e.g. the defaults.
typedef NTSTATUS (*JnKeyOpener)(PVOID context, ACCESS_MASK access, PHANDLE key);

class CJnRegistryInformationSet : public CJnInformationSet {
public:
    explicit CJnRegistryInformationSet(ULONG options = kJnSerialiseStandard, ULONG identifier = 0);
    ~CJnRegistryInformationSet() override;

    // Valid once the subkey name is set (and, for sets that load at construction, once
    // that load succeeded).
    bool m_IsValid() const { return m_bValid; }

    bool m_SetSubkeyName(PCWSTR name);
    const CJnString& m_GetSubkeyName() const { return m_SubkeyName; }
    void m_SetKey(HANDLE key) { m_hKey = key; }
    bool m_SetKeyPath(PCWSTR absolutePath);
    void m_SetKeyOpener(JnKeyOpener opener, PVOID context);

    // On `key` itself, or on its subkey: opened for reading to load (a missing subkey
    // fails the load), opened or created with KEY_ALL_ACCESS to save.
    bool m_Load(HANDLE key, bool useSubkey);
    bool m_Save(HANDLE key, bool useSubkey);
    using CJnInformationSet::m_Load;
    using CJnInformationSet::m_Save;
    // The same on the set's own key.
    bool m_LoadFromOwnKey(bool useSubkey);
    bool m_SaveToOwnKey(bool useSubkey);

protected:
    bool m_bValid;

private:
    NTSTATUS m_OpenOwnKey(ACCESS_MASK access, PHANDLE key, bool* close);

    HANDLE m_hKey;
    CJnString m_KeyPath;
    JnKeyOpener m_Opener;
    PVOID m_pOpenerContext;
    CJnString m_SubkeyName;
};
