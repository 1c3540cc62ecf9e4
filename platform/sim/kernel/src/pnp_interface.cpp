// Device interfaces: IoRegisterDeviceInterface and IoSetDeviceInterfaceState, with the
// DeviceClasses registry and the symbolic links applications open.
//
// An interface of class {guid} on device ROOT\X\0000 with reference string "ref" is
//   kernel name    \??\ROOT#X#0000#{guid}\ref   (the link object is the part before "\ref",
//                                                 shared by the device's interfaces of the class)
//   user name      \\?\ROOT#X#0000#{guid}\ref
//   registry       Control\DeviceClasses\{guid}\##?#ROOT#X#0000#{guid}  (DeviceInstance)
//                    \#ref  (SymbolicLink: the user name)
//                      \Control  (volatile; Linked = 1 while enabled)
// GUIDs appear in lower case, as Windows writes them in interface names. Opening the user
// name reaches the PDO's stack with "\ref" as the file name.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pnp_internal.h"
#include "registry_internal.h"
#include "simkernel/registry.h"

namespace kwsim::detail {

namespace {

// Registry root for interface keys, followed by GuidText and the hashed instance path.
constexpr char16_t kDeviceClasses[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\";
// Tag for the SymbolicLinkName buffers returned by IoRegisterDeviceInterface.
constexpr ULONG kStringTag = KW_TAG("Strg");  // RtlFreeUnicodeString frees it

// One entry per kernel name. pdo is cleared when the device's interfaces are disabled, and enabled
// mirrors the Linked value in the registry.
struct Interface {
    std::u16string instancePath;
    PDEVICE_OBJECT pdo = nullptr;
    GUID guid{};
    std::u16string reference;
    std::u16string base;    // "\??\ROOT#X#0000#{guid}"
    std::u16string kernel;  // base + "\ref"
    bool enabled = false;
};

// gMu guards gInterfaces. SetState takes K.mu while gMu is held, so the lock order is gMu, then
// K.mu.
std::mutex gMu;
std::vector<std::unique_ptr<Interface>> gInterfaces;

// Lower-case hex with fixed widths, e.g. Data1 0x1234ABCD gives "{1234abcd-...}".
std::u16string GuidText(const GUID& g)
{
    char buf[40];
    snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", (unsigned)g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::u16string(buf, buf + strlen(buf));
}

// "ROOT\X\0000" becomes "ROOT#X#0000".
std::u16string Hashed(const std::u16string& instancePath)
{
    std::u16string s = instancePath;
    std::replace(s.begin(), s.end(), u'\\', u'#');
    return s;
}

// A linear scan comparing upcased names, so the match ignores case.
Interface* FindByName(const std::u16string& kernelName)
{
    std::u16string up = Upcase(kernelName);
    for (auto& i : gInterfaces)
        if (Upcase(i->kernel) == up) return i.get();
    return nullptr;
}

// With create true, missing keys along the path are made. With create false, a missing key returns
// nullptr.
RegKey InterfaceKey(const Interface& i, bool create)
{
    std::u16string path = kDeviceClasses + GuidText(i.guid) + u"\\##?#" + Hashed(i.instancePath) + u"#" + GuidText(i.guid);
    RegKey key;
    if (create)
        GetRegistry().CreatePath(path, &key);
    else if (!NT_SUCCESS(GetRegistry().Open(nullptr, path, &key)))
        return nullptr;
    return key;
}

void SetLinked(const Interface& i, ULONG linked)
{
    // With an empty reference string the subkey is just "#". Only Control is volatile.
    RegKey key = InterfaceKey(i, true);
    RegKey ref, control;
    GetRegistry().Create(key, u"#" + i.reference, 0, &ref);
    GetRegistry().Create(ref, u"Control", REG_OPTION_VOLATILE, &control);
    GetRegistry().SetValue(control, u"Linked", REG_DWORD, &linked, 4);
}

// The link object, made by the first enabled interface of the base and deleted with the
// last (K.mu held).
void UpdateLink(const std::u16string& base, PDEVICE_OBJECT pdo)
{
    // The link is wanted while any enabled interface shares this base, compared ignoring case. Its
    // target is the name of the PDO's Device entry. An existing link is never retargeted, and only
    // a Link entry is removed, so another kind of entry at the name is left alone.
    bool wanted = false;
    for (auto& i : gInterfaces)
        if (i->enabled && Upcase(i->base) == Upcase(base)) wanted = true;
    NamespaceEntry* e = FindEntry(base);
    if (wanted && !e) {
        std::u16string target;
        for (auto& [key, entry] : IO.names)
            if (entry.kind == NamespaceEntry::Device && entry.object == pdo) target = entry.name;
        NamespaceEntry link;
        link.kind = NamespaceEntry::Link;
        link.target = target;
        InsertName(base, link);
    } else if (!wanted && e && e->kind == NamespaceEntry::Link) {
        RemoveName(base);
    }
}

// The caller holds gMu. A repeated enable returns STATUS_OBJECT_NAME_EXISTS and a repeated disable
// returns STATUS_OBJECT_NAME_NOT_FOUND, both with no change. Enabling needs a PDO that has a named
// Device entry. The registry is updated after K.mu is released.
NTSTATUS SetState(Interface* i, bool enable)
{
    if (enable == i->enabled) return enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
    if (enable && !i->pdo) return STATUS_INVALID_DEVICE_REQUEST;
    {
        std::lock_guard<std::mutex> lk(K.mu);
        if (enable) {
            bool named = false;
            for (auto& [key, entry] : IO.names)
                if (entry.kind == NamespaceEntry::Device && entry.object == i->pdo) named = true;
            if (!named) return STATUS_INVALID_DEVICE_REQUEST;
        }
        i->enabled = enable;
        UpdateLink(i->base, i->pdo);
    }
    SetLinked(*i, enable ? 1 : 0);
    return STATUS_SUCCESS;
}

}  // namespace

void DisableInterfacesOf(const std::u16string& instancePath)
{
    // Clearing pdo makes later enables fail until IoRegisterDeviceInterface runs again with the
    // new PDO.
    std::lock_guard<std::mutex> lk(gMu);
    for (auto& i : gInterfaces)
        if (Upcase(i->instancePath) == Upcase(instancePath)) {
            if (i->enabled) SetState(i.get(), false);
            i->pdo = nullptr;  // a new PDO of the device registers again
        }
}

void ResetInterfaces()
{
    std::lock_guard<std::mutex> lk(gMu);
    // Only the in-memory list is emptied; this function leaves registry keys and namespace links
    // untouched.
    gInterfaces.clear();
}

}  // namespace kwsim::detail

namespace kwsim::pnp {
using namespace detail;

std::u16string KernelLinkName(const std::u16string& userName)
{
    if (userName.compare(0, 4, u"\\\\?\\") == 0) return u"\\??\\" + userName.substr(4);
    return userName;
}

std::u16string UserLinkName(const std::u16string& kernelName)
{
    if (kernelName.compare(0, 4, u"\\??\\") == 0) return u"\\\\?\\" + kernelName.substr(4);
    return kernelName;
}

std::vector<std::u16string> Interfaces(const GUID& interfaceClass, bool all)
{
    std::lock_guard<std::mutex> lk(gMu);
    std::vector<std::u16string> out;
    // With all false, only enabled interfaces are listed, given by their user names.
    for (auto& i : gInterfaces)
        if (memcmp(&i->guid, &interfaceClass, sizeof(GUID)) == 0 && (all || i->enabled))
            out.push_back(UserLinkName(i->kernel));
    return out;
}

std::u16string InterfaceDevice(const std::u16string& symbolicLink)
{
    std::lock_guard<std::mutex> lk(gMu);
    Interface* i = FindByName(KernelLinkName(symbolicLink));
    // Returns an empty string when no interface has this name.
    return i ? i->instancePath : u"";
}

}  // namespace kwsim::pnp

using namespace kwsim;
using namespace kwsim::detail;

extern "C" {

// The PDO must belong to a device node. Registering the same kernel name again reuses the entry
// and only rebinds pdo. An empty reference string leaves no "\ref" suffix. A new interface starts
// disabled.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    RequirePassive("IoRegisterDeviceInterface");
    if (!InterfaceClassGuid || !SymbolicLinkName) {
        Verify("IoRegisterDeviceInterface without an interface class or a name to return");
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string instancePath;
    {
        std::lock_guard<std::mutex> lk(PNP.mu);
        DeviceNode* n = NodeOfPdo(PhysicalDeviceObject);
        if (n) instancePath = n->instancePath;
    }
    if (instancePath.empty()) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string reference = FromUnicode(ReferenceString);
    std::u16string base = u"\\??\\" + Hashed(instancePath) + u"#" + GuidText(*InterfaceClassGuid);
    std::u16string kernel = reference.empty() ? base : base + u"\\" + reference;
    {
        std::lock_guard<std::mutex> lk(gMu);
        Interface* i = FindByName(kernel);
        if (!i) {
            auto fresh = std::make_unique<Interface>();
            fresh->instancePath = instancePath;
            fresh->guid = *InterfaceClassGuid;
            fresh->reference = reference;
            fresh->base = base;
            fresh->kernel = kernel;
            i = fresh.get();
            gInterfaces.push_back(std::move(fresh));
        }
        i->pdo = PhysicalDeviceObject;
        RegKey key = InterfaceKey(*i, true);
        std::u16string value = instancePath;
        value.push_back(0);
        // The stored size is value.size() * 2 bytes, which includes the pushed NUL.
        GetRegistry().SetValue(key, u"DeviceInstance", REG_SZ, value.data(), value.size() * 2);
        RegKey ref;
        GetRegistry().Create(key, u"#" + reference, 0, &ref);
        value = pnp::UserLinkName(kernel);
        value.push_back(0);
        GetRegistry().SetValue(ref, u"SymbolicLink", REG_SZ, value.data(), value.size() * 2);
    }
    size_t bytes = kernel.size() * sizeof(WCHAR);
    // Allocated after gMu is released. If the allocation fails, the interface stays registered.
    // The caller frees the buffer, as kStringTag notes.
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kStringTag));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buffer, kernel.data(), bytes);
    buffer[kernel.size()] = 0;
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = (USHORT)bytes;
    SymbolicLinkName->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    RequirePassive("IoSetDeviceInterfaceState");
    if (!SymbolicLinkName) {
        Verify("IoSetDeviceInterfaceState without a name");
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lk(gMu);
    // The name is matched against kernel names ignoring case, so a user "\\?\" form is not found.
    // Any nonzero Enable counts as TRUE.
    Interface* i = FindByName(FromUnicode(SymbolicLinkName));
    if (!i) return STATUS_OBJECT_NAME_NOT_FOUND;
    return SetState(i, Enable != FALSE);
}

}  // extern "C"
