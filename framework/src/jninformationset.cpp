/*
 * Keeps an ordered list of named items, each bound to caller-owned storage (a ULONG or a
 * CJnString) with an optional default and at most one rule. Loading and deserialising first fill
 * each item's staged field and check its rule, then copy into storage only if every item passed
 * (m_Commit); on any failure, m_Discard drops the staged text and storage keeps its old values.
 * m_Save writes storage back as REG_DWORD or REG_SZ in list order. The registry-backed class adds
 * how the key is found: a held handle, an absolute path, or an opener callback, optionally under a
 * subkey.
 */
#include "jninformationset.h"

#include "jndebugmanager.h"
#include "jnregistry.h"

namespace {

// Passed with __LINE__ to JnAssertPrint when an add is malformed, a name is duplicated, or input
// has surplus bytes.
const char kSourcePath[] = "framework\\src\\jninformationset";

// A value that is not there, or not of the item's type and size, is "missing": an
// optional item takes its default. Any other failure (the pool, access, a text too long
// for a string) is a failed read.
bool IsMissing(NTSTATUS status) { return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_TYPE_MISMATCH; }

}  // namespace

// ---- rules ----

bool CJnRangeRule::m_GetRange(ULONG* minimum, ULONG* maximum) const
{
    *minimum = m_ulMinimum;
    *maximum = m_ulMaximum;
    // m_Accepts applies the range with inclusive bounds. Example: range 1..8 rejects 0 and 9 and
    // accepts 1 and 8.
    return true;
}

bool CJnValueCheckRule::m_GetValueCheck(JnValueCheck* check) const
{
    *check = m_Check;
    // The value callback runs after the range check; a false result rejects the value.
    return true;
}

bool CJnStringCheckRule::m_GetStringCheck(JnStringCheck* check) const
{
    *check = m_Check;
    // The string callback runs after the length check.
    return true;
}

bool CJnMaximumLengthRule::m_GetMaximumLength(ULONG* characters) const
{
    *characters = m_ulCharacters;
    // The limit is compared with m_Characters, so it counts characters. Example: a limit of 4
    // accepts a 4-character text and rejects a 5-character one.
    return true;
}

// A JnRule is only a description; m_AddItem checks it against the item kind and builds the
// matching rule object.
JnRule JnRule::Range(ULONG minimum, ULONG maximum)
{
    JnRule r;
    r.kind = kRange;
    r.first = minimum;
    r.second = maximum;
    return r;
}

JnRule JnRule::ValueCheck(JnValueCheck check)
{
    JnRule r;
    r.kind = kValueCheck;
    r.valueCheck = check;
    return r;
}

JnRule JnRule::StringCheck(JnStringCheck check)
{
    JnRule r;
    r.kind = kStringCheck;
    r.stringCheck = check;
    return r;
}

JnRule JnRule::MaximumLength(ULONG characters)
{
    JnRule r;
    r.kind = kMaximumLength;
    // The length limit reuses the first field, which m_AddItem passes to CJnMaximumLengthRule.
    r.first = characters;
    return r;
}

// ---- items ----

bool CJnInformationItem::m_Accepts(ULONG value) const
{
    // An item without a rule accepts any value.
    if (!m_pRule) return true;
    ULONG minimum, maximum;
    if (m_pRule->m_GetRange(&minimum, &maximum) && (value < minimum || value > maximum)) return false;
    JnValueCheck check;
    if (m_pRule->m_GetValueCheck(&check) && !check(value)) return false;
    return true;
}

bool CJnInformationItem::m_Accepts(const CJnString& text) const
{
    // An item without a rule accepts any text.
    if (!m_pRule) return true;
    ULONG characters;
    if (m_pRule->m_GetMaximumLength(&characters) && text.m_Characters() > characters) return false;
    JnStringCheck check;
    if (m_pRule->m_GetStringCheck(&check) && !check(text)) return false;
    return true;
}

// ---- the set ----

CJnInformationSet::CJnInformationSet(ULONG options, ULONG identifier)
    : m_pFirst(nullptr), m_pLast(nullptr), m_ulItems(0), m_Serialisation(options, identifier)
{
}

CJnInformationSet::~CJnInformationSet()
{
    // Items are freed in list order.
    while (m_pFirst) {
        CJnInformationItem* next = m_pFirst->m_pNext;
        delete m_pFirst;
        m_pFirst = next;
    }
}

bool CJnInformationSet::m_AddValue(PCWSTR name, ULONG* storage, ULONG defaultValue, const JnRule& rule)
{
    return m_AddItem(false, name, storage, kJnItemValue, rule, defaultValue, nullptr);
}

bool CJnInformationSet::m_AddString(PCWSTR name, CJnString* storage, const char* defaultText, const JnRule& rule)
{
    return m_AddItem(false, name, storage, kJnItemString, rule, 0, defaultText);
}

bool CJnInformationSet::m_AddRequiredValue(PCWSTR name, ULONG* storage, const JnRule& rule)
{
    // A required item has no default: if the value is missing, the whole load fails.
    return m_AddItem(true, name, storage, kJnItemValue, rule, 0, nullptr);
}

bool CJnInformationSet::m_AddRequiredString(PCWSTR name, CJnString* storage, const JnRule& rule)
{
    return m_AddItem(true, name, storage, kJnItemString, rule, 0, nullptr);
}

bool CJnInformationSet::m_AddItem(bool required, PCWSTR name, void* storage, ULONG kind, const JnRule& rule,
                                  ULONG defaultValue, const char* defaultText)
{
    // A rule must fit the item kind: range and value checks only on values, length and string
    // checks only on strings. Check rules need a non-null callback, and an empty name or null
    // storage is refused. Any refusal leaves the set unchanged.
    bool valueRule = rule.kind == JnRule::kRange || rule.kind == JnRule::kValueCheck;
    bool stringRule = rule.kind == JnRule::kStringCheck || rule.kind == JnRule::kMaximumLength;
    if (!name || !name[0] || !storage || (kind != kJnItemValue && kind != kJnItemString) ||
        (valueRule && kind != kJnItemValue) || (stringRule && kind != kJnItemString) ||
        (rule.kind == JnRule::kValueCheck && !rule.valueCheck) ||
        (rule.kind == JnRule::kStringCheck && !rule.stringCheck)) {
        JnAssertPrint(kSourcePath, __LINE__);
        return false;
    }
    auto* item = new CJnInformationItem();
    if (!item) return false;
    item->m_bRequired = required;
    item->m_pStorage = storage;
    item->m_ulKind = kind;
    // Required items always keep 0 as their default, since a missing required value fails instead
    // of using it.
    item->m_ulDefault = required ? 0 : defaultValue;
    bool ok = NT_SUCCESS(item->m_Name.m_Copy(name));
    // Two items of one name would share one registry value.
    for (CJnInformationItem* other = m_pFirst; ok && other; other = other->m_pNext) {
        // The comparison ignores case, as registry value names do, so names differing only in case
        // collide.
        if (RtlEqualUnicodeString(other->m_Name.m_Get(), item->m_Name.m_Get(), TRUE)) {
            JnAssertPrint(kSourcePath, __LINE__);
            ok = false;
        }
    }
    // Only optional strings copy their default text.
    if (ok && !required && kind == kJnItemString) ok = NT_SUCCESS(item->m_DefaultText.m_Copy(defaultText));
    if (ok) {
        switch (rule.kind) {
        case JnRule::kNone: break;
        case JnRule::kRange: item->m_pRule = new CJnRangeRule(rule.first, rule.second); break;
        case JnRule::kValueCheck: item->m_pRule = new CJnValueCheckRule(rule.valueCheck); break;
        case JnRule::kStringCheck: item->m_pRule = new CJnStringCheckRule(rule.stringCheck); break;
        case JnRule::kMaximumLength: item->m_pRule = new CJnMaximumLengthRule(rule.first); break;
        }
        // For any rule other than kNone, a failed rule allocation fails the add.
        ok = rule.kind == JnRule::kNone || item->m_pRule;
    }
    if (!ok) {
        // The half-built item is freed, so a failed add changes nothing.
        delete item;
        return false;
    }
    // Items are appended at the tail, so load, save and serialise all follow the order the items
    // were added.
    if (m_pLast)
        m_pLast->m_pNext = item;
    else
        m_pFirst = item;
    m_pLast = item;
    m_ulItems++;
    return true;
}

// Reads one item into its staged field. A missing value takes the default unless the item is
// required; any other read failure fails. The result, defaults included, must then pass the rule.
// Example: an optional value with default 0 and range 1..8 fails the load when the value is
// missing.
bool CJnInformationSet::m_StageFromKey(CJnInformationItem* item, HANDLE key)
{
    PCWSTR name = item->m_Name.m_Buffer();
    if (item->m_ulKind == kJnItemValue) {
        NTSTATUS status = JnRegistryReadDword(key, name, &item->m_ulStaged);
        if (IsMissing(status)) {
            if (item->m_bRequired) return false;
            item->m_ulStaged = item->m_ulDefault;
        } else if (!NT_SUCCESS(status)) {
            return false;
        }
        return item->m_Accepts(item->m_ulStaged);
    }
    CJnString& staged = item->m_StagedText;
    // The staged text uses the pool type of the destination string, so the swap in m_Commit leaves
    // the destination with a buffer from its own pool.
    staged.m_SetPoolType(item->m_String()->m_PoolType());
    NTSTATUS status = JnRegistryReadString(key, name, staged);
    if (IsMissing(status)) {
        if (item->m_bRequired) return false;
        status = staged.m_Copy(item->m_DefaultText);
    }
    return NT_SUCCESS(status) && item->m_Accepts(staged);
}

// Deserialising does not go through m_StageFromKey, so the rules are checked here over every
// staged field.
bool CJnInformationSet::m_CheckStaged() const
{
    for (CJnInformationItem* item = m_pFirst; item; item = item->m_pNext) {
        bool ok = item->m_ulKind == kJnItemValue ? item->m_Accepts(item->m_ulStaged) : item->m_Accepts(item->m_StagedText);
        if (!ok) return false;
    }
    return true;
}

void CJnInformationSet::m_Commit()
{
    for (CJnInformationItem* item = m_pFirst; item; item = item->m_pNext) {
        if (item->m_ulKind == kJnItemValue) {
            *item->m_Value() = item->m_ulStaged;
        } else {
            // Strings are swapped, not copied, so committing cannot fail. Clearing afterwards
            // frees the old buffer that the swap put into the staged field.
            item->m_String()->m_Swap(item->m_StagedText);
            item->m_StagedText.m_Clear();
        }
    }
}

void CJnInformationSet::m_Discard()
{
    // Only staged text holds memory; staged values need no release, and storage is not touched.
    for (CJnInformationItem* item = m_pFirst; item; item = item->m_pNext) item->m_StagedText.m_Clear();
}

bool CJnInformationSet::m_Load(HANDLE key)
{
    for (CJnInformationItem* item = m_pFirst; item; item = item->m_pNext) {
        // The first item that fails stops the load, and nothing is committed.
        if (!m_StageFromKey(item, key)) {
            m_Discard();
            return false;
        }
    }
    m_Commit();
    // m_PostLoad runs after the commit, so if it returns false the new values are already in
    // storage.
    return m_PostLoad();
}

bool CJnInformationSet::m_Save(HANDLE key) const
{
    static const WCHAR empty = 0;
    for (const CJnInformationItem* item = m_pFirst; item; item = item->m_pNext) {
        auto name = const_cast<PUNICODE_STRING>(item->m_Name.m_Get());
        NTSTATUS status;
        if (item->m_ulKind == kJnItemValue) {
            ULONG value = *item->m_Value();
            status = ZwSetValueKey(key, name, 0, REG_DWORD, &value, sizeof value);
        } else {
            // The terminator is part of a REG_SZ's data.
            const CJnString* text = item->m_String();
            // A string with no buffer is saved as an empty REG_SZ that holds only the terminator.
            PCWSTR data = text->m_Buffer() ? text->m_Buffer() : &empty;
            status = ZwSetValueKey(key, name, 0, REG_SZ, const_cast<PWSTR>(data), text->m_Length() + sizeof(WCHAR));
        }
        // Saving stops at the first failed write; items written before it stay written.
        if (!NT_SUCCESS(status)) return false;
    }
    return true;
}

bool CJnInformationSet::m_Serialise(PVOID buffer, ULONG* remaining) const
{
    // A null buffer is accepted only when no space is claimed for it.
    if (!remaining || (!buffer && *remaining)) return false;
    return m_Serialisation.m_Serialise(m_pFirst, static_cast<PUCHAR>(buffer), remaining);
}

bool CJnInformationSet::m_Deserialise(const void* buffer, ULONG* remaining)
{
    if (!remaining || (!buffer && *remaining)) return false;
    // Deserialising works on a copy, so *remaining changes only when the whole set has been read,
    // checked and committed.
    ULONG left = *remaining;
    if (!m_Serialisation.m_Deserialise(m_pFirst, static_cast<const UCHAR*>(buffer), &left) || !m_CheckStaged()) {
        m_Discard();
        return false;
    }
    m_Commit();
    *remaining = left;
    return true;
}

bool CJnInformationSet::m_DeserialiseExactly(const void* buffer, ULONG length)
{
    // Unlike m_Deserialise, the input must be used up exactly: bytes left over fail the whole
    // load.
    if (!buffer && length) return false;
    ULONG left = length;
    if (!m_Serialisation.m_Deserialise(m_pFirst, static_cast<const UCHAR*>(buffer), &left) || !m_CheckStaged()) {
        m_Discard();
        return false;
    }
    if (left) {
        // More bytes than the set declares: the two sides do not agree on the items.
        JnAssertPrint(kSourcePath, __LINE__);
        m_Discard();
        return false;
    }
    m_Commit();
    return true;
}

// ---- registry-backed sets ----

CJnRegistryInformationSet::CJnRegistryInformationSet(ULONG options, ULONG identifier)
    : CJnInformationSet(options, identifier), m_bValid(false), m_hKey(nullptr), m_KeyPath(PagedPool), m_Opener(nullptr),
      m_pOpenerContext(nullptr)
{
    // The subkey name starts as Default; m_bValid records whether that copy succeeded.
    m_bValid = m_SetSubkeyName(KW_W("Default"));
}

CJnRegistryInformationSet::~CJnRegistryInformationSet() {}

bool CJnRegistryInformationSet::m_SetSubkeyName(PCWSTR name)
{
    // An empty or null name is refused, and the previous name stays in use.
    if (!name || !name[0]) return false;
    return NT_SUCCESS(m_SubkeyName.m_Copy(name));
}

bool CJnRegistryInformationSet::m_SetKeyPath(PCWSTR absolutePath) { return NT_SUCCESS(m_KeyPath.m_Copy(absolutePath)); }

void CJnRegistryInformationSet::m_SetKeyOpener(JnKeyOpener opener, PVOID context)
{
    m_Opener = opener;
    m_pOpenerContext = context;
}

bool CJnRegistryInformationSet::m_Load(HANDLE key, bool useSubkey)
{
    // With useSubkey, the named subkey under key is opened read-only; if it is missing, the load
    // fails.
    if (!useSubkey) return m_Load(key);
    HANDLE subkey;
    if (!NT_SUCCESS(JnRegistryOpenKey(key, m_SubkeyName.m_Get(), KEY_READ, &subkey))) return false;
    bool ok = m_Load(subkey);
    ZwClose(subkey);
    return ok;
}

bool CJnRegistryInformationSet::m_Save(HANDLE key, bool useSubkey)
{
    if (!useSubkey) return m_Save(key);
    HANDLE subkey;
    // Saving creates the subkey if it does not exist yet.
    if (!NT_SUCCESS(JnRegistryOpenOrCreateKey(key, m_SubkeyName.m_Get(), KEY_ALL_ACCESS, &subkey))) return false;
    bool ok = m_Save(subkey);
    ZwClose(subkey);
    return ok;
}

// A held m_hKey comes first, and the caller must not close it. Next comes the absolute path,
// opened for reading or opened-or-created for any other access, then the opener callback. With
// none of these the result is STATUS_INVALID_HANDLE.
NTSTATUS CJnRegistryInformationSet::m_OpenOwnKey(ACCESS_MASK access, PHANDLE key, bool* close)
{
    *close = false;
    if (m_hKey) {
        *key = m_hKey;
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_INVALID_HANDLE;
    if (!m_KeyPath.m_IsEmpty()) {
        status = access == KEY_READ ? JnRegistryOpenKey(nullptr, m_KeyPath.m_Get(), access, key)
                                    : JnRegistryOpenOrCreateKey(nullptr, m_KeyPath.m_Get(), access, key);
    } else if (m_Opener) {
        status = m_Opener(m_pOpenerContext, access, key);
    }
    *close = NT_SUCCESS(status);
    return status;
}

bool CJnRegistryInformationSet::m_LoadFromOwnKey(bool useSubkey)
{
    HANDLE key;
    bool close;
    if (!NT_SUCCESS(m_OpenOwnKey(KEY_READ, &key, &close))) return false;
    bool ok = m_Load(key, useSubkey);
    // Only a handle that m_OpenOwnKey opened is closed; a held m_hKey stays open.
    if (close) ZwClose(key);
    return ok;
}

bool CJnRegistryInformationSet::m_SaveToOwnKey(bool useSubkey)
{
    HANDLE key;
    bool close;
    if (!NT_SUCCESS(m_OpenOwnKey(KEY_ALL_ACCESS, &key, &close))) return false;
    bool ok = m_Save(key, useSubkey);
    // Only a handle that m_OpenOwnKey opened is closed; a held m_hKey stays open.
    if (close) ZwClose(key);
    return ok;
}
