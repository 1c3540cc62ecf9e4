// The registry tree: keys, values and the rules every interface to it shares (the
// kernel's Zw*/Rtl* routines, user mode, the text form). One lock guards the tree;
// nothing is called out of it while the lock is held.
#include <algorithm>
#include <map>

#include "registry_internal.h"

namespace kwsim::detail {

// Each UTF-16 code unit is upcased on its own with RtlUpcaseUnicodeChar, so the two halves of a
// surrogate pair are compared separately. Names of different lengths never match.
bool SameName(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
    return true;
}

}  // namespace kwsim::detail

namespace kwsim {
using detail::SameName;

// RegKey owns a node through make_shared. A parent owns its children through the subkeys map, and
// each child points back with a raw pointer. A node that has been unlinked stays alive for as long
// as any RegKey still refers to it, and it then reports deleted.
struct RegNode {
    std::u16string name;
    std::u16string className;
    RegNode* parent = nullptr;  // null once deleted (a key is deleted only without subkeys)
    // Each name is stored under its upcased form, so lookups are case-insensitive and the original
    // spelling stays in `name`. For example, "b" and "A" enumerate as A and then b.
    std::map<std::u16string, RegKey> subkeys;  // by upcased name: the enumeration order
    std::vector<RegValue> values;              // in the order first set
    // This holds KeQuerySystemTime units. It is updated when a value is set or deleted, or when a
    // subkey is added or removed.
    int64_t lastWrite = 0;
    bool isVolatile = false;
    bool deleted = false;
    // Only the system adds keys below the root and the hive mount points; the keys it
    // mounts there (the hives) cannot be deleted.
    bool mountPoint = false;
    // NewNode sets this when the parent is a mount point. Delete and DeleteTree refuse a key that
    // has it.
    bool hive = false;
    // Unlink records this before it clears the parent, so PathOf still reports where a deleted key
    // used to be.
    std::u16string pathWhenDeleted;
};

// The table is indexed by the RTL_REGISTRY_* relative-to value. Entry 0 is null, and Reset creates
// every other path listed here.
const char16_t* const kRtlRegistryRoots[RTL_REGISTRY_MAXIMUM] = {
    nullptr,
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",
    u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
    u"\\Registry\\Machine\\Hardware\\DeviceMap",
    u"\\Registry\\User\\.Default",
};

namespace {

// This uses the same per-unit upcasing as SameName, so a map lookup and SameName agree on which
// names are equal.
std::u16string Upcase(std::u16string_view s)
{
    std::u16string u(s);
    for (auto& c : u) c = RtlUpcaseUnicodeChar(c);
    return u;
}

int64_t SystemTime()
{
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return t.QuadPart;
}

// With a parent, the node is inserted under its upcased name and replaces any entry already there,
// so callers look the name up first. A child of a mount point becomes a hive. The parent's
// lastWrite gets the same timestamp as the new node.
RegKey NewNode(RegNode* parent, std::u16string_view name, bool isVolatile, std::u16string_view className)
{
    auto n = std::make_shared<RegNode>();
    n->name = name;
    n->className = className;
    n->parent = parent;
    n->isVolatile = isVolatile;
    n->lastWrite = SystemTime();
    if (parent) {
        n->hive = parent->mountPoint;
        parent->subkeys[Upcase(name)] = n;
        parent->lastWrite = n->lastWrite;
    }
    return n;
}

// The caller must hold mu_. The path is built by prepending "\\" + name on each step up the
// parents; for example, Registry, then Machine, then System gives "\\Registry\\Machine\\System". A
// deleted node returns its saved path instead.
std::u16string PathLocked(const RegNode* n)
{
    if (n->deleted) return n->pathWhenDeleted;
    std::u16string path;
    for (; n; n = n->parent) path.insert(0, u"\\" + n->name);
    return path;
}

// The path must be captured first, because clearing parent would shorten it to the node's own
// name. Erasing the map entry drops the parent's reference. Subkeys are not touched here, so
// callers empty the subtree first.
void Unlink(RegNode* n)
{
    n->pathWhenDeleted = PathLocked(n);
    n->deleted = true;
    if (n->parent) {
        n->parent->subkeys.erase(Upcase(n->name));
        n->parent->lastWrite = SystemTime();
        n->parent = nullptr;
    }
}

// The loop takes begin() again on every pass because Unlink erases that entry from the map.
// Children are unlinked before their parents, so each one records its full path while the chain
// above it is still intact.
void DeleteBelow(RegNode* n)
{
    while (!n->subkeys.empty()) {
        // This copy keeps the child alive after Unlink erases the map's reference to it.
        RegKey child = n->subkeys.begin()->second;
        DeleteBelow(child.get());
        Unlink(child.get());
    }
}

// The search is linear and case-insensitive. The returned pointer stays valid only until the
// values vector changes.
RegValue* FindValue(RegNode* n, std::u16string_view name)
{
    for (auto& v : n->values)
        if (SameName(v.name, name)) return &v;
    return nullptr;
}

// Byte sizes are UTF-16 code units × 2, without a terminator. The maxima cover only direct subkeys
// and values, and they are 0 when there are none.
void FillInfo(const RegNode* n, RegKeyInfo* info)
{
    info->name = n->name;
    info->className = n->className;
    info->lastWriteTime = n->lastWrite;
    info->subKeys = (ULONG)n->subkeys.size();
    info->values = (ULONG)n->values.size();
    info->maxSubKeyNameBytes = info->maxClassBytes = info->maxValueNameBytes = info->maxValueDataBytes = 0;
    for (auto& [upper, child] : n->subkeys) {
        info->maxSubKeyNameBytes = std::max(info->maxSubKeyNameBytes, (ULONG)(child->name.size() * 2));
        info->maxClassBytes = std::max(info->maxClassBytes, (ULONG)(child->className.size() * 2));
    }
    for (auto& v : n->values) {
        info->maxValueNameBytes = std::max(info->maxValueNameBytes, (ULONG)(v.name.size() * 2));
        info->maxValueDataBytes = std::max(info->maxValueDataBytes, (ULONG)v.data.size());
    }
    info->isVolatile = n->isVolatile;
}

}  // namespace

// Splits a path into its key names. Trailing backslashes are ignored; an empty
// component is not a name. An absolute path must name a key below the root.
NTSTATUS Registry::Split(std::u16string_view path, bool absolute, std::vector<std::u16string_view>* parts)
{
    // A leading backslash must be present exactly when the path is absolute. A relative path that
    // starts with one fails, and so does an absolute path without one.
    if (absolute != (!path.empty() && path[0] == u'\\')) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (absolute) path.remove_prefix(1);
    while (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
    parts->clear();
    while (!path.empty()) {
        size_t end = path.find(u'\\');
        std::u16string_view part = path.substr(0, end);
        // A doubled backslash, as in "A\\\\B", yields an empty component.
        if (part.empty()) return STATUS_OBJECT_NAME_INVALID;
        parts->push_back(part);
        path = end == std::u16string_view::npos ? std::u16string_view() : path.substr(end + 1);
    }
    if (absolute) {
        if (parts->empty()) return STATUS_OBJECT_TYPE_MISMATCH;  // the namespace root is no key
        // The first name must match the root's name case-insensitively, and it is then dropped so
        // the parts are relative to root_. Before the first Reset, root_ is null and every
        // absolute path is not found.
        if (!root_ || !SameName(parts->front(), root_->name)) return STATUS_OBJECT_NAME_NOT_FOUND;
        parts->erase(parts->begin());
    }
    return STATUS_SUCCESS;
}

// Resolves `path` from base (or the root); with allButLast the last name is left in
// *last for the caller (empty when the path names base itself).
NTSTATUS Registry::Walk(const RegKey& base, std::u16string_view path, bool allButLast, RegKey* key,
                        std::u16string_view* last)
{
    // A null base means the path is absolute and is resolved from the root.
    if (base && base->deleted) return STATUS_KEY_DELETED;
    std::vector<std::u16string_view> parts;
    NTSTATUS status = Split(path, !base, &parts);
    if (!NT_SUCCESS(status)) return status;
    if (allButLast) {
        *last = parts.empty() ? std::u16string_view() : parts.back();
        if (!parts.empty()) parts.pop_back();
    }
    // Walk takes no lock, so each caller holds mu_ already.
    RegKey cur = base ? base : root_;
    for (auto part : parts) {
        auto it = cur->subkeys.find(Upcase(part));
        if (it == cur->subkeys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        cur = it->second;
    }
    *key = cur;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::Open(const RegKey& base, std::u16string_view path, RegKey* key)
{
    std::lock_guard<HostMutex> lk(mu_);
    return Walk(base, path, false, key, nullptr);
}

NTSTATUS Registry::Create(const RegKey& base, std::u16string_view path, ULONG options, RegKey* key,
                          ULONG* disposition, std::u16string_view className)
{
    // REG_OPTION_VOLATILE is the only option bit accepted, and any other bit fails before the lock
    // is taken.
    if (options & ~REG_OPTION_VOLATILE) return STATUS_INVALID_PARAMETER;
    std::lock_guard<HostMutex> lk(mu_);
    RegKey parent;
    std::u16string_view last;
    NTSTATUS status = Walk(base, path, true, &parent, &last);
    if (!NT_SUCCESS(status)) return status;
    if (last.empty()) {  // the base itself
        *key = parent;
        if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
        return STATUS_SUCCESS;
    }
    // An existing key is returned as it is, whatever options and className were passed.
    auto it = parent->subkeys.find(Upcase(last));
    if (it != parent->subkeys.end()) {
        *key = it->second;
        if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
        return STATUS_SUCCESS;
    }
    // This blocks new keys directly below the root, Machine and User. CreatePath and Reset do not
    // check this and can add keys there.
    if (parent->mountPoint) return STATUS_ACCESS_DENIED;
    bool isVolatile = (options & REG_OPTION_VOLATILE) != 0;
    // A persistent key cannot be created under a volatile one, but a volatile key under a
    // persistent one is allowed.
    if (parent->isVolatile && !isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;
    *key = NewNode(parent.get(), last, isVolatile, className);
    if (disposition) *disposition = REG_CREATED_NEW_KEY;
    return STATUS_SUCCESS;
}

// Every missing component is created with an empty class and takes its parent's volatility. The
// mount-point rule is not checked, so this call can create hives. `key` may be null.
NTSTATUS Registry::CreatePath(std::u16string_view absolutePath, RegKey* key)
{
    std::lock_guard<HostMutex> lk(mu_);
    std::vector<std::u16string_view> parts;
    NTSTATUS status = Split(absolutePath, true, &parts);
    if (!NT_SUCCESS(status)) return status;
    RegKey cur = root_;
    for (auto part : parts) {
        auto it = cur->subkeys.find(Upcase(part));
        cur = it != cur->subkeys.end() ? it->second : NewNode(cur.get(), part, cur->isVolatile, {});
    }
    if (key) *key = cur;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::Delete(const RegKey& key)
{
    std::lock_guard<HostMutex> lk(mu_);
    if (key->deleted) return STATUS_KEY_DELETED;
    // This refuses keys that have subkeys, mount points, hives and the root, which is the one key
    // without a parent.
    if (!key->subkeys.empty() || key->mountPoint || key->hive || !key->parent) return STATUS_CANNOT_DELETE;
    Unlink(key.get());
    return STATUS_SUCCESS;
}

NTSTATUS Registry::DeleteTree(const RegKey& key)
{
    std::lock_guard<HostMutex> lk(mu_);
    if (key->deleted) return STATUS_KEY_DELETED;
    // This makes the same refusals as Delete, except that subkeys are allowed and are deleted
    // first.
    if (key->mountPoint || key->hive || !key->parent) return STATUS_CANNOT_DELETE;
    DeleteBelow(key.get());
    Unlink(key.get());
    return STATUS_SUCCESS;
}

// The name is matched case-insensitively. An existing value keeps its position and the spelling of
// its first name, and only its type and data are replaced. When data is null, the value is stored
// empty whatever size says.
NTSTATUS Registry::SetValue(const RegKey& key, std::u16string_view name, ULONG type, const void* data, size_t size)
{
    std::lock_guard<HostMutex> lk(mu_);
    if (key->deleted) return STATUS_KEY_DELETED;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    RegValue* v = FindValue(key.get(), name);
    if (!v) {
        // New values are appended, which sets their place in EnumValue order.
        key->values.push_back(RegValue{std::u16string(name), type, {}});
        v = &key->values.back();
    }
    v->type = type;
    v->data.assign(bytes, bytes + (bytes ? size : 0));
    key->lastWrite = SystemTime();
    return STATUS_SUCCESS;
}

NTSTATUS Registry::QueryValue(const RegKey& key, std::u16string_view name, RegValue* value)
{
    std::lock_guard<HostMutex> lk(mu_);
    if (key->deleted) return STATUS_KEY_DELETED;
    RegValue* v = FindValue(key.get(), name);
    if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
    *value = *v;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::DeleteValue(const RegKey& key, std::u16string_view name)
{
    std::lock_guard<HostMutex> lk(mu_);
    if (key->deleted) return STATUS_KEY_DELETED;
    RegValue* v = FindValue(key.get(), name);
    if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The pointer is turned into an index. Later values move down one place, so the EnumValue
    // indices after it shift.
    key->values.erase(key->values.begin() + (v - key->values.data()));
    key->lastWrite = SystemTime();
    return STATUS_SUCCESS;
}

NTSTATUS Registry::EnumKey(const RegKey& key, ULONG index, RegKeyInfo* info)
{
    std::lock_guard<HostMutex> lk(mu_);
    if (key->deleted) return STATUS_KEY_DELETED;
    // Indices follow the upcased-name order of the map, and std::advance walks there linearly.
    // Adding or removing a subkey between calls shifts every later index.
    if (index >= key->subkeys.size()) return STATUS_NO_MORE_ENTRIES;
    auto it = key->subkeys.begin();
    std::advance(it, index);
    FillInfo(it->second.get(), info);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::EnumValue(const RegKey& key, ULONG index, RegValue* value)
{
    std::lock_guard<HostMutex> lk(mu_);
    if (key->deleted) return STATUS_KEY_DELETED;
    if (index >= key->values.size()) return STATUS_NO_MORE_ENTRIES;
    *value = key->values[index];
    return STATUS_SUCCESS;
}

NTSTATUS Registry::QueryKey(const RegKey& key, RegKeyInfo* info)
{
    std::lock_guard<HostMutex> lk(mu_);
    if (key->deleted) return STATUS_KEY_DELETED;
    FillInfo(key.get(), info);
    return STATUS_SUCCESS;
}

std::u16string Registry::PathOf(const RegKey& key)
{
    std::lock_guard<HostMutex> lk(mu_);
    return PathLocked(key.get());
}

bool Registry::IsDeleted(const RegKey& key)
{
    std::lock_guard<HostMutex> lk(mu_);
    return key->deleted;
}

// The old tree is deleted rather than dropped, so callers still holding keys get
// STATUS_KEY_DELETED. The root has no parent, so Unlink only marks it and records its path.
void Registry::Reset()
{
    std::lock_guard<HostMutex> lk(mu_);
    if (root_) {
        // References kept from the last boot see deleted keys.
        DeleteBelow(root_.get());
        Unlink(root_.get());
    }
    root_ = NewNode(nullptr, u"Registry", false, {});
    // The mount flags must be set before children are created, because NewNode copies the parent's
    // mountPoint into hive. This makes Machine and User hives, and System, Software and Hardware
    // hives as well.
    root_->mountPoint = true;
    RegKey machine = NewNode(root_.get(), u"Machine", false, {});
    RegKey user = NewNode(root_.get(), u"User", false, {});
    machine->mountPoint = user->mountPoint = true;
    // The lambda walks the names from k, reuses keys that already exist and creates the missing
    // ones. It returns the last key, so the later Services\EventLog\System chain reuses Services.
    auto chain = [](RegKey k, std::initializer_list<const char16_t*> names) {
        for (const char16_t* n : names) {
            auto it = k->subkeys.find(Upcase(n));
            k = it != k->subkeys.end() ? it->second : NewNode(k.get(), n, false, {});
        }
        return k;
    };
    RegKey ccs = chain(machine, {u"System", u"CurrentControlSet"});
    chain(ccs, {u"Services"});
    // Every Windows installation has the System event log; drivers register as its
    // sources below it.
    chain(ccs, {u"Services", u"EventLog", u"System"});
    chain(ccs, {u"Control"});
    chain(ccs, {u"Enum"});
    chain(machine, {u"Software", u"Microsoft", u"Windows NT", u"CurrentVersion"});
    chain(machine, {u"Hardware", u"DeviceMap"});
    chain(user, {u".Default"});
}

// The function-local static is constructed on first use. Its tree stays empty until Reset is
// called.
Registry& GetRegistry()
{
    static Registry registry;
    return registry;
}

}  // namespace kwsim
