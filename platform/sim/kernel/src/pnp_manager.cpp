// The Plug and Play manager: the device tree, driver loading and stacks, and the
// requests that start, stop and remove devices, sent from its own thread as Windows
// sends them (see simkernel/pnp.h).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pnp_internal.h"
#include "registry_internal.h"
#include "simkernel/registry.h"

namespace kwsim::detail {

// The one instance of the manager's state. EnsureRunning fills in the thread and the root node,
// and the shutdown hook empties it through ShutdownReset so that the next request starts afresh.
PnpState PNP;

namespace {

// A service name is appended to this prefix to give its key. LoadService opens that key and passes
// the full path to a built-in DriverEntry, and InstallService creates it.
constexpr char16_t kServicesRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
// A ClassGUID appended here gives the class key, which AddDrivers reads for class filters. A
// "Driver" value such as "{guid}\0003" appended here gives the per-device driver key that
// InstallDevice creates and LeaveTree deletes on uninstall.
constexpr char16_t kClassRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
// Bit of the instance key's ConfigFlags. Disable sets it after a successful orderly removal,
// Enable writes 0, and AddDrivers refuses to add drivers while it is set.
constexpr ULONG CONFIGFLAG_DISABLED = 0x00000001;

// Consulted by AddDrivers only when the instance key names no Service. It is guarded by gStaticMu,
// and the shutdown hook leaves it alone, so it outlives a reboot of the simulated machine.
pnp::Installer gInstaller;  // kept across boots
// Filled by RegisterDriver and read by ServiceOf when it creates a service record. Like
// gInstaller, it is not cleared at shutdown.
std::map<std::u16string, PDRIVER_INITIALIZE> gBuiltins;  // upper-cased service name -> entry
std::mutex gStaticMu;

// Copies each byte into one char16_t, so it is correct only for ASCII text. Callers feed it
// snprintf output made of digits, hex digits and '&'.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// ---- the thread ----

void RunWork(const std::function<void()>& fn)
{
    // The work runs before the counter drops. Settle waits for the counter to reach zero, so it
    // cannot see zero while a posted item is still running. PostToPnpThread raised the counter
    // before posting, so it never goes below zero.
    fn();
    std::lock_guard<std::mutex> lk(PNP.mu);
    PNP.queued--;
}

void EnsureRunning();

// Runs from the shutdown hook. It drops the root, the PDO index, the service records and the log,
// and clears running so the next EnsureRunning starts a new thread. The node arena is cleared by
// the hook itself, right after this call.
void ShutdownReset()
{
    std::lock_guard<std::mutex> lk(PNP.mu);
    PNP.running = false;
    PNP.thread = nullptr;
    PNP.simThread = nullptr;
    PNP.rootDriver = nullptr;
    PNP.root.reset();
    PNP.byPdo.clear();
    PNP.services.clear();
    PNP.log.clear();
    PNP.queued = 0;
}

// Nodes are owned by their parent's children list through this arena: the tree is
// small and nodes are found by pointer.
std::vector<std::unique_ptr<DeviceNode>> gNodes;

// Every tree node except the root is created here. The arena takes ownership, and the parent's
// children list and byPdo get raw pointers, all under PNP.mu. byPdo keeps one node per PDO, so a
// second insert for the same PDO would replace the first; each caller therefore looks the PDO up
// before calling.
DeviceNode* NewNode(DeviceNode* parent, PDEVICE_OBJECT pdo)
{
    auto n = std::make_unique<DeviceNode>();
    n->pdo = pdo;
    n->parent = parent;
    DeviceNode* raw = n.get();
    std::lock_guard<std::mutex> lk(PNP.mu);
    gNodes.push_back(std::move(n));
    if (parent) parent->children.push_back(raw);
    PNP.byPdo[pdo] = raw;
    return raw;
}

// Unlinks one node from its parent, the PDO index and the arena. Erasing the arena entry destroys
// the node, so the PDO and the reference flag are copied first. Children are not touched:
// LeaveTree deletes in post-order so they are already gone.
void DeleteNode(DeviceNode* node)
{
    PDEVICE_OBJECT pdo = node->pdo;
    bool referenced = node->referenced;
    {
        std::lock_guard<std::mutex> lk(PNP.mu);
        if (node->parent) {
            auto& c = node->parent->children;
            c.erase(std::remove(c.begin(), c.end(), node), c.end());
        }
        PNP.byPdo.erase(pdo);
        gNodes.erase(std::remove_if(gNodes.begin(), gNodes.end(), [node](auto& p) { return p.get() == node; }),
                     gNodes.end());
    }
    // The tree's PDO reference is dropped after PNP.mu is released. The header's rule keeps
    // driver-facing work out from under that lock.
    if (referenced) ObfDereferenceObject(pdo);
}

}  // namespace

// tlsCurrent is null on threads with no sim context. simThread stays null until the thread's first
// posted work stores it, so until then even the Plug and Play thread answers false and
// RunOnPnpThread posts to it.
bool OnPnpThread() { return tlsCurrent && tlsCurrent == PNP.simThread.load(); }

// queued is raised before the work is handed to the thread. Settle therefore counts the work from
// the moment this returns, and RunWork lowers the count afterwards.
void PostToPnpThread(std::function<void()> fn)
{
    EnsureRunning();
    {
        std::lock_guard<std::mutex> lk(PNP.mu);
        PNP.queued++;
    }
    PostToServiceThread(PNP.thread, [fn = std::move(fn)] { RunWork(fn); });
}

// On the Plug and Play thread itself, fn runs inline; waiting for its own queue there would never
// end. Elsewhere the caller blocks until fn has run, which is why fn and the event can be captured
// by reference.
void RunOnPnpThread(const std::function<void()>& fn)
{
    EnsureRunning();
    if (OnPnpThread()) {
        fn();
        return;
    }
    // The caller blocks on a kernel event below, so a Plug and Play operation can only be
    // requested from PASSIVE_LEVEL.
    if (Current()->irql != PASSIVE_LEVEL) Verify("a Plug and Play operation is asked for above PASSIVE_LEVEL");
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PostToPnpThread([&] {
        fn();
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    });
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

// Looks up byPdo, so the root node, which has no PDO and is never inserted, is not found. An
// unknown PDO gives null. The caller holds PNP.mu.
DeviceNode* NodeOfPdo(PDEVICE_OBJECT pdo)
{
    auto it = PNP.byPdo.find(pdo);
    return it == PNP.byPdo.end() ? nullptr : it->second;
}

// A linear, case-insensitive scan of the arena that returns the first match. Nodes not yet
// identified (empty path) are skipped, and the root, kept outside the arena, never matches.
DeviceNode* NodeOfPath(const std::u16string& path)
{
    std::u16string up = Upcase(path);
    for (auto& n : gNodes)
        if (!n->instancePath.empty() && Upcase(n->instancePath) == up) return n.get();
    return nullptr;
}

// Collects the PDO and every device attached above it, then counts file objects whose device or
// target is one of them. For example, two handles on the FDO and one on an upper filter give 3.
// K.mu is taken here, so the caller must not hold it.
size_t OpenHandlesOnStack(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> lk(K.mu);
    std::set<PDEVICE_OBJECT> stack;
    for (PDEVICE_OBJECT d = pdo; d; d = d->AttachedDevice) stack.insert(d);
    size_t n = 0;
    for (auto& [file, state] : IO.files)
        if (stack.count(state->device) || stack.count(state->target)) n++;
    return n;
}

// For example, "ROOT\X\0000" becomes
// "\Registry\Machine\System\CurrentControlSet\Enum\ROOT\X\0000".
std::u16string InstanceKeyPath(const std::u16string& instancePath)
{
    return u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instancePath;
}

// ---- requests ----

namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at this routine. SendPnpIrp keeps the
// IRP, can read its status and visit list, and frees it itself.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The minors that move a device between Plug and Play states. SendPnpIrp requires only these to
// reach the PDO.
bool StateChanging(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        return true;
    default:
        return false;
    }
}

// Gives "?" for a null device or one without a driver object, so verifier messages can still be
// built.
std::string DriverNameOf(PDEVICE_OBJECT d)
{
    return d && d->DriverObject ? Narrow(FromUnicode(&d->DriverObject->DriverName)) : "?";
}

// A node that has not been identified yet has no instance path, so it is named by its PDO pointer.
// 48 bytes hold "PDO " plus any pointer printout.
std::string NodeName(DeviceNode* node)
{
    if (!node->instancePath.empty()) return Narrow(node->instancePath);
    char buf[48];
    snprintf(buf, sizeof buf, "PDO %p", (void*)node->pdo);
    return buf;
}

}  // namespace

IrpResult SendPnpIrp(DeviceNode* node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup, bool pdoOnly,
                     ULONG detail)
{
    // Both paths end up holding one reference to `top`. IoGetAttachedDeviceReference returns the
    // top of the stack already referenced, and the PDO-only path references it explicitly, so the
    // single dereference below balances either way.
    PDEVICE_OBJECT top = pdoOnly ? node->pdo : IoGetAttachedDeviceReference(node->pdo);
    if (pdoOnly) ObfReferenceObject(top);
    // If all three allocations fail, the request is never sent. The caller sees
    // STATUS_INSUFFICIENT_RESOURCES with no information, and the attempt is still logged.
    IrpResult r{STATUS_INSUFFICIENT_RESOURCES, 0};
    // The Plug and Play manager's own requests do not fail for a moment's want of memory
    // (pool fault injection aims at the drivers): it asks again.
    PIRP irp = nullptr;
    for (int attempt = 0; attempt < 3 && !irp; attempt++) irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // A new Plug and Play IRP starts out as STATUS_NOT_SUPPORTED. A stack where no driver
        // handles the minor therefore returns that status and no information.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->IoStatus.Information = 0;
        irp->Tail.Overlay.Thread = PsGetCurrentThread();
        // The request is dispatched to `top`, which reads the next stack location, so the
        // parameters go there.
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = minor;
        if (setup) setup(next);
        // The completion routine is registered for success, error and cancel alike, so the wait
        // below always ends.
        IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
        // The event is waited on only when the request pends. Otherwise the completion routine has
        // already run by the time IoCallDriver returns.
        if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        r = {irp->IoStatus.Status, irp->IoStatus.Information};
        // Did the PDO's driver get it? The last device it was dispatched to says.
        PDEVICE_OBJECT last = nullptr;
        {
            std::lock_guard<std::mutex> lk(K.mu);
            auto it = IO.irps.find(irp);
            // The IRP's visit list records each device it was dispatched to; its last entry is the
            // lowest device the request reached.
            if (it != IO.irps.end() && !it->second.visited.empty()) last = it->second.visited.back();
        }
        // Any state-changing request sent to the stack must reach the PDO when it succeeds, and
        // REMOVE, SURPRISE_REMOVAL, the two cancels and STOP must reach it even when they fail.
        // For example, a QUERY_REMOVE failed by the FDO is not flagged, but a REMOVE_DEVICE
        // completed by the FDO is.
        bool mustReach = !pdoOnly && StateChanging(minor) &&
                         (NT_SUCCESS(r.status) || minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL ||
                          minor == IRP_MN_CANCEL_REMOVE_DEVICE || minor == IRP_MN_CANCEL_STOP_DEVICE ||
                          minor == IRP_MN_STOP_DEVICE);
        if (mustReach && last != node->pdo) {
            char buf[64];
            snprintf(buf, sizeof buf, " (status 0x%08X)", (unsigned)r.status);
            Verify(std::string("IRP_MN_") + pnp::MinorName(minor) + " for " + NodeName(node) +
                   " was completed without being passed down to the PDO" + buf +
                   (last ? ", last seen by " + DriverNameOf(last) : ""));
        }
        // The IRP is freed only after its status and visit list have been read.
        IoFreeIrp(irp);
    }
    ObfDereferenceObject(top);
    std::lock_guard<std::mutex> lk(PNP.mu);
    // Every request is logged, including PDO-only ones and ones whose allocation failed. `detail`
    // carries the ID, text or relation type so MinorsSentTo can label it, and pdoOnly lets it
    // leave identification queries out.
    PNP.log.push_back({node->instancePath, minor, detail, r.status, pdoOnly});
    return r;
}

namespace {

// ---- identification (to the PDO, before the drivers are added) ----

std::vector<std::u16string> Strings(ULONG_PTR information, bool multi)
{
    // Parses the buffer a driver returned, then frees it with ExFreePool whether or not anything
    // was found. In single mode only the first string is taken. In multi mode strings are read
    // until an empty one, so "A\0B\0\0" gives {A, B}, and a buffer that starts with a terminator
    // gives nothing.
    std::vector<std::u16string> out;
    const WCHAR* text = reinterpret_cast<const WCHAR*>(information);
    if (!text) return out;
    for (const WCHAR* p = text;;) {
        std::u16string s;
        while (*p) s.push_back(*p++);
        if (s.empty()) break;
        out.push_back(std::move(s));
        if (!multi) break;
        p++;
    }
    ExFreePool(const_cast<WCHAR*>(text));
    return out;
}

// ID queries go to the PDO alone (pdoOnly), since they run before any driver is added. On failure
// any buffer the PDO still returned is freed and an empty list comes back. Only hardware and
// compatible IDs are parsed as multi-strings.
std::vector<std::u16string> QueryId(DeviceNode* node, BUS_QUERY_ID_TYPE type)
{
    IrpResult r = SendPnpIrp(node, IRP_MN_QUERY_ID, [type](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; },
                             true, type);
    if (!NT_SUCCESS(r.status)) {
        if (r.information) ExFreePool(reinterpret_cast<PVOID>(r.information));
        return {};
    }
    return Strings(r.information, type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs);
}

// Sent to the PDO alone with the text type as the logged detail. A failed or empty answer gives an
// empty string, and only the first string of the buffer is kept.
std::u16string QueryText(DeviceNode* node, DEVICE_TEXT_TYPE type)
{
    IrpResult r = SendPnpIrp(node, IRP_MN_QUERY_DEVICE_TEXT,
                             [type](PIO_STACK_LOCATION s) {
                                 s->Parameters.QueryDeviceText.DeviceTextType = type;
                                 s->Parameters.QueryDeviceText.LocaleId = 0x0409;
                             },
                             true, type);
    if (!NT_SUCCESS(r.status)) return u"";
    auto s = Strings(r.information, false);
    return s.empty() ? u"" : s[0];
}

bool QueryCapabilities(DeviceNode* node, bool pdoOnly)
{
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    // Address and UINumber start at all ones, so a stack that leaves them untouched reports that
    // value. Size and Version are set as the request's structure requires.
    caps.Address = caps.UINumber = 0xFFFFFFFF;
    IrpResult r = SendPnpIrp(
        node, IRP_MN_QUERY_CAPABILITIES, [&caps](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; },
        pdoOnly);
    // node->caps changes only when the request succeeds, so a failed later query keeps the
    // capabilities read at identification.
    if (!NT_SUCCESS(r.status)) return false;
    std::lock_guard<std::mutex> lk(PNP.mu);
    node->caps = caps;
    return true;
}

std::u16string ParentIdPrefix(DeviceNode* parent);

// The PDO says who it is; false when it gives no device ID.
bool Identify(DeviceNode* node)
{
    // All six queries are sent even for a node that already has its instance path, so hardware
    // IDs, capabilities and texts are refreshed from the PDO.
    auto device = QueryId(node, BusQueryDeviceID);
    auto instance = QueryId(node, BusQueryInstanceID);
    auto hardwareIds = QueryId(node, BusQueryHardwareIDs);
    // IDs the PDO reports win, but a PDO that reports none keeps the hardware IDs the node already
    // had. AddRootDevice fills those from the setup before BringUp.
    if (!hardwareIds.empty() || node->hardwareIds.empty()) node->hardwareIds = hardwareIds;
    node->compatibleIds = QueryId(node, BusQueryCompatibleIDs);
    QueryCapabilities(node, true);
    node->description = QueryText(node, DeviceTextDescription);
    node->location = QueryText(node, DeviceTextLocationInformation);
    // A root-enumerated device is known by the key it was installed under.
    if (!node->instancePath.empty()) return true;
    if (device.empty()) return false;
    // An instance ID the PDO did not give defaults to "0000".
    std::u16string id = instance.empty() ? u"0000" : instance[0];
    // An instance ID the bus does not promise unique across the PC is only unique below
    // its parent: Plug and Play puts the parent's prefix before it, as Windows does.
    DeviceNode* parent = node->parent;
    // With no UniqueID capability and a parent below the root, the ID is made unique through the
    // parent's prefix. For example, device ID "USB\VID_1" and instance "5" under a parent with
    // prefix "2&1A2B3C4D&0" give "USB\VID_1\2&1A2B3C4D&0&5". Children of the root keep the raw ID.
    if (!node->caps.UniqueID && parent && parent != PNP.root.get()) id = ParentIdPrefix(parent) + u"&" + id;
    std::u16string path = device[0] + u"\\" + id;
    std::lock_guard<std::mutex> lk(PNP.mu);
    node->instancePath = path;
    return true;
}

// ---- registry ----

RegKey InstanceKey(const std::u16string& path)
{
    // Only opens; it never creates. A null key means the device has no instance key yet, and
    // AddDrivers relies on that to tell a new device.
    RegKey key;
    if (!NT_SUCCESS(GetRegistry().Open(nullptr, InstanceKeyPath(path), &key))) return nullptr;
    return key;
}

// Accepts REG_SZ and REG_EXPAND_SZ, takes the data as UTF-16 (an odd last byte is dropped) and
// strips trailing terminators. A missing key, a missing value or another type gives an empty
// string.
std::u16string StringValue(const RegKey& key, std::u16string_view name)
{
    RegValue v;
    if (!key || !NT_SUCCESS(GetRegistry().QueryValue(key, name, &v))) return u"";
    if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return u"";
    std::u16string s(reinterpret_cast<const char16_t*>(v.data.data()), v.data.size() / 2);
    while (!s.empty() && s.back() == 0) s.pop_back();
    return s;
}

// Decodes the bytes two at a time as little-endian UTF-16 and splits at terminators, stopping at
// the first empty string. For example, "A\0B\0\0" gives {A, B}. A final string with no terminator
// is still kept, and a REG_SZ value yields a one-element list.
std::vector<std::u16string> MultiValue(const RegKey& key, std::u16string_view name)
{
    RegValue v;
    std::vector<std::u16string> out;
    if (!key || !NT_SUCCESS(GetRegistry().QueryValue(key, name, &v))) return out;
    if (v.type != REG_MULTI_SZ && v.type != REG_SZ) return out;
    std::u16string cur;
    for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
        char16_t c = (char16_t)(v.data[i] | (v.data[i + 1] << 8));
        if (c) {
            cur.push_back(c);
        } else {
            if (cur.empty()) break;
            out.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Returns the fallback unless the value exists, is REG_DWORD and is exactly 4 bytes long.
ULONG DwordValue(const RegKey& key, std::u16string_view name, ULONG fallback)
{
    RegValue v;
    if (!key || !NT_SUCCESS(GetRegistry().QueryValue(key, name, &v)) || v.type != REG_DWORD || v.data.size() != 4)
        return fallback;
    ULONG x;
    memcpy(&x, v.data.data(), 4);
    return x;
}

void SetString(const RegKey& key, std::u16string_view name, const std::u16string& s, ULONG type = REG_SZ)
{
    // The stored size is in bytes and includes the terminator, so "AB" is written as 6 bytes.
    std::u16string t = s;
    t.push_back(0);
    GetRegistry().SetValue(key, name, type, t.data(), t.size() * 2);
}

// Each string gets its terminator, then one more ends the list. An empty list is stored as a
// single terminator (2 bytes), which MultiValue reads back as an empty list.
void SetMulti(const RegKey& key, std::u16string_view name, const std::vector<std::u16string>& list)
{
    std::u16string t;
    for (auto& s : list) {
        t += s;
        t.push_back(0);
    }
    t.push_back(0);
    GetRegistry().SetValue(key, name, REG_MULTI_SZ, t.data(), t.size() * 2);
}

void SetDword(const RegKey& key, std::u16string_view name, ULONG x) { GetRegistry().SetValue(key, name, REG_DWORD, &x, 4); }

// The parent's prefix of its children's instance IDs, kept in its instance key as
// "ParentIdPrefix": the depth in the tree, a hash of the parent's instance path and 0.
std::u16string ParentIdPrefix(DeviceNode* parent)
{
    // Creates the parent's instance key if needed, then reuses any ParentIdPrefix stored there.
    // All children of the parent therefore share one prefix across re-enumerations.
    RegKey key;
    GetRegistry().CreatePath(InstanceKeyPath(parent->instancePath), &key);
    std::u16string prefix = StringValue(key, u"ParentIdPrefix");
    if (!prefix.empty()) return prefix;
    int depth = 0;
    // Counts the nodes from the parent up to, but not including, the root. A parent directly under
    // the root gives depth 1, printed as 2.
    for (DeviceNode* n = parent; n && n != PNP.root.get(); n = n->parent) depth++;
    uint32_t hash = 2166136261u;
    // The hash runs over the upper-cased path, so paths that differ only in case give the same
    // prefix.
    for (char16_t c : Upcase(parent->instancePath)) hash = (hash ^ c) * 16777619u;
    char buf[32];
    snprintf(buf, sizeof buf, "%d&%08X&0", depth + 1, hash);
    prefix = Widen(buf);
    SetString(key, u"ParentIdPrefix", prefix);
    return prefix;
}

// ---- drivers ----

ServiceRecord* ServiceOf(const std::u16string& name)
{
    // Creates a record the first time a name is seen, keyed by its upper-cased form, and copies a
    // registered built-in entry into it. gStaticMu is taken inside PNP.mu here. RegisterDriver
    // takes the two locks one after the other, never nested the other way.
    std::lock_guard<std::mutex> lk(PNP.mu);
    auto& slot = PNP.services[Upcase(name)];
    if (!slot) {
        slot = std::make_unique<ServiceRecord>();
        slot->name = name;
        std::lock_guard<std::mutex> lk2(gStaticMu);
        auto it = gBuiltins.find(Upcase(name));
        if (it != gBuiltins.end()) slot->builtin = it->second;
    }
    return slot.get();
}

// The default dispatch routine given to built-in driver objects. DriverEntry can replace it, and
// any major function left alone fails with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The driver of a service, loaded when it is not yet; null when it cannot be.
PDRIVER_OBJECT LoadService(const std::u16string& name)
{
    ServiceRecord* s = ServiceOf(name);
    // A loaded driver is shared by every device that names the service, so the registry is only
    // consulted for the first load.
    if (s->driver) return s->driver;
    RegKey key;
    // A Services key is required even for built-in drivers. Without it the service cannot be
    // loaded and the caller records a load failure.
    if (!NT_SUCCESS(GetRegistry().Open(nullptr, kServicesRoot + name, &key))) return nullptr;
    if (s->builtin) {
        // The path is kept in the record, so the UNICODE_STRING given to DriverEntry and the
        // service key name stay valid while the record lives.
        s->registryPath = kServicesRoot + name;
        s->registryPathString.Buffer = reinterpret_cast<PWSTR>(s->registryPath.data());
        s->registryPathString.Length = (USHORT)(s->registryPath.size() * 2);
        // Lengths are in bytes. MaximumLength also counts the terminator that std::u16string keeps
        // after its data.
        s->registryPathString.MaximumLength = (USHORT)(s->registryPathString.Length + 2);
        PDRIVER_OBJECT drv;
        {
            std::lock_guard<std::mutex> lk(K.mu);
            drv = CreateSimDriver(u"\\Driver\\" + name, InvalidRequest);
        }
        drv->Flags &= ~DRVO_BUILTIN_DRIVER;
        drv->DriverExtension->ServiceKeyName = s->registryPathString;
        // ServiceKeyName shares the registry path's buffer, moved forward to where the name
        // starts. For "Foo" it starts 3 characters before the end and is 6 bytes long.
        drv->DriverExtension->ServiceKeyName.Buffer += s->registryPath.size() - name.size();
        drv->DriverExtension->ServiceKeyName.Length = drv->DriverExtension->ServiceKeyName.MaximumLength =
            (USHORT)(name.size() * 2);
        drv->DriverInit = s->builtin;
        SimThread* self = Current();
        // DriverEntry runs on the Plug and Play thread with neither PNP.mu nor K.mu held.
        NTSTATUS st = s->builtin(drv, &s->registryPathString);
        if (self->irql != PASSIVE_LEVEL || self->spinLocksHeld)
            Verify("DriverEntry of " + Narrow(name) + " returned at IRQL " + std::to_string(self->irql));
        // On failure the driver object's reference is dropped and s->driver stays null, so the
        // next device that needs the service tries the load again.
        if (!NT_SUCCESS(st)) {
            ObfDereferenceObject(drv);
            return nullptr;
        }
        s->driver = drv;
        return drv;
    }
    // The module name is the file part of ImagePath without a case-insensitive ".sys". For
    // example, "\SystemRoot\System32\drivers\foo.SYS" becomes "foo". An empty result falls back to
    // the service name.
    std::u16string image = StringValue(key, u"ImagePath");
    size_t slash = image.find_last_of(u'\\');
    if (slash != std::u16string::npos) image = image.substr(slash + 1);
    if (image.size() > 4 && Upcase(image.substr(image.size() - 4)) == u".SYS") image.resize(image.size() - 4);
    if (image.empty()) image = name;
    LoadedDriver loaded = LoadDriver(Narrow(image));
    if (!NT_SUCCESS(loaded.entryStatus) || !loaded.driverObject) return nullptr;
    s->module = loaded;
    s->driver = loaded.driverObject;
    return s->driver;
}

// Unloads every loaded driver that has no device object left.
void UnloadIdleDrivers()
{
    // Works in two phases. Idle records are picked under PNP.mu: loaded, with no device object
    // left, and named in no node's driver list. They are unloaded after the lock is released, so
    // DriverUnload runs without it.
    std::vector<ServiceRecord*> idle;
    {
        std::lock_guard<std::mutex> lk(PNP.mu);
        for (auto& [key, s] : PNP.services) {
            if (!s->driver || s->driver->DeviceObject) continue;
            bool used = false;
            for (auto& n : gNodes)
                if (std::find(n->drivers.begin(), n->drivers.end(), s->driver) != n->drivers.end()) used = true;
            if (!used) idle.push_back(s.get());
        }
    }
    for (ServiceRecord* s : idle) {
        PDRIVER_OBJECT drv = s->driver;
        // The record forgets the driver before it is unloaded, so the next LoadService for the
        // name loads it anew.
        s->driver = nullptr;
        if (s->builtin) {
            if (drv->DriverUnload) {
                // The unload flag is set before DriverUnload is called, and the built-in driver
                // object then loses the reference its creation gave it.
                drv->Flags |= DRVO_UNLOAD_INVOKED;
                drv->DriverUnload(drv);
            }
            ObfDereferenceObject(drv);
        } else {
            UnloadDriver(s->module);
        }
    }
}

// ---- removal ----

// REMOVE_DEVICE to the node's stack, with the verifier's look at what it leaves.
void SendRemove(DeviceNode* node)
{
    // Before the request, each device above the PDO gets an extra header reference, so it can
    // still be inspected after its driver deletes it. Its namespace name is also recorded, for
    // finding symbolic links that still point at it. Afterwards a device without
    // DOE_DELETE_PENDING, or a link still targeting its name, is reported as left behind.
    struct Above {
        PDEVICE_OBJECT device;
        std::u16string name;
        std::string driver;
    };
    std::vector<Above> above;
    {
        std::lock_guard<std::mutex> lk(K.mu);
        for (PDEVICE_OBJECT d = node->pdo->AttachedDevice; d; d = d->AttachedDevice) {
            // The count is raised directly under K.mu. The matching ObfDereferenceObject comes
            // after the checks, outside that lock.
            HeaderOf(d)->refs++;
            Above a{d, u"", DriverNameOf(d)};
            for (auto& [key, e] : IO.names)
                if (e.kind == NamespaceEntry::Device && e.object == d) a.name = Upcase(e.name);
            above.push_back(a);
        }
    }
    SendPnpIrp(node, IRP_MN_REMOVE_DEVICE);
    std::vector<std::string> left;
    {
        std::lock_guard<std::mutex> lk(K.mu);
        for (auto& a : above) {
            if (!(a.device->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING)) {
                char buf[64];
                snprintf(buf, sizeof buf, "device object %p", (void*)a.device);
                left.push_back(std::string(buf) + " of " + a.driver);
            }
            if (a.name.empty()) continue;
            for (auto& [key, e] : IO.names)
                if (e.kind == NamespaceEntry::Link && Upcase(e.target) == a.name)
                    left.push_back("symbolic link " + Narrow(e.name) + " -> " + Narrow(e.target) + " of " + a.driver);
        }
    }
    // The extra references are dropped only after both checks, and the verifier is called only
    // after K.mu has been released.
    for (auto& a : above) {
        ForgetPowerStateOf(a.device);
        ObfDereferenceObject(a.device);
    }
    for (auto& l : left) Verify("the removal of " + NodeName(node) + " left " + l + " behind");
    // Interfaces and power state go with the stack. The node then becomes Removed with an empty
    // driver list, which lets UnloadIdleDrivers release its drivers.
    DisableInterfacesOf(node->instancePath);
    ForgetPowerStateOf(node->pdo);
    std::lock_guard<std::mutex> lk(PNP.mu);
    node->state = pnp::State::Removed;
    node->drivers.clear();
}

// Nodes of the subtree, children before their parents.
void PostOrder(DeviceNode* node, std::vector<DeviceNode*>& out)
{
    // The children list is copied under PNP.mu and walked without it, so the lock is not held
    // while recursing. A with children B (child C) and D gives C, B, D, A.
    std::vector<DeviceNode*> children;
    {
        std::lock_guard<std::mutex> lk(PNP.mu);
        children = node->children;
    }
    for (DeviceNode* c : children) PostOrder(c, out);
    out.push_back(node);
}

// True in the states reached after AddDevice ran. Initialized, Removed and None have no driver
// stack.
bool HasDrivers(DeviceNode* n)
{
    switch (n->state) {
    case pnp::State::DriversAdded:
    case pnp::State::Started:
    case pnp::State::StopPending:
    case pnp::State::Stopped:
    case pnp::State::RemovePending:
    case pnp::State::SurpriseRemoved:
        return true;
    default:
        return false;
    }
}

// The tree is changed only on the Plug and Play thread, but state is written under PNP.mu so the
// test-facing readers see consistent values.
void SetState(DeviceNode* n, pnp::State s)
{
    std::lock_guard<std::mutex> lk(PNP.mu);
    n->state = s;
}

void SetProblem(DeviceNode* n, ULONG p)
{
    std::lock_guard<std::mutex> lk(PNP.mu);
    n->problem = p;
}

// A node whose stack is gone and that leaves the tree: the bus deletes its PDO (the root
// enumerator here, an outside bus when it is told at REMOVE_DEVICE).
void LeaveTree(DeviceNode* node)
{
    // Deletes the subtree in post-order, so each node's children are gone before it. An
    // uninstalled node also loses its class driver key (named by its "Driver" value) and its
    // instance key. All pointers to these nodes are invalid afterwards.
    std::vector<DeviceNode*> order;
    PostOrder(node, order);
    for (DeviceNode* n : order) {
        if (n->uninstall && !n->instancePath.empty()) {
            RegKey key = InstanceKey(n->instancePath);
            std::u16string driverKey = StringValue(key, u"Driver");
            if (!driverKey.empty()) {
                RegKey dk;
                if (NT_SUCCESS(GetRegistry().Open(nullptr, kClassRoot + driverKey, &dk))) GetRegistry().DeleteTree(dk);
            }
            if (key) GetRegistry().DeleteTree(key);
        }
        DeleteNode(n);
    }
}

bool StartNode(DeviceNode* node);
void EnumerateChildren(DeviceNode* node);
void QueryDeviceState(DeviceNode* node);

}  // namespace

// ---- building and starting stacks ----

namespace {

// Loads the drivers and calls their AddDevice: lower filters, the function driver, upper
// filters (device filters before class filters). False leaves the node with a problem.
bool AddDrivers(DeviceNode* node)
{
    // A missing instance key gives a null key and an empty service. Either way the installer gets
    // a chance, and the key is opened again after it succeeds.
    RegKey key = InstanceKey(node->instancePath);
    std::u16string service = StringValue(key, u"Service");
    if (service.empty()) {
        pnp::Installer installer;
        {
            std::lock_guard<std::mutex> lk(gStaticMu);
            // The installer is copied under gStaticMu and called without it, so SetInstaller does
            // not block on a running installer.
            installer = gInstaller;
        }
        if (installer && installer(node->instancePath, node->hardwareIds)) {
            key = InstanceKey(node->instancePath);
            service = StringValue(key, u"Service");
        }
    }
    // A device with no key even after the installer gets one holding what the PDO reported. Since
    // it names no service, it then stops just below with the failed-install problem.
    if (!key) {
        // A new device: Plug and Play keeps what it was told in its instance key.
        GetRegistry().CreatePath(InstanceKeyPath(node->instancePath), &key);
        SetMulti(key, u"HardwareID", node->hardwareIds);
        if (!node->compatibleIds.empty()) SetMulti(key, u"CompatibleIDs", node->compatibleIds);
        if (!node->description.empty()) SetString(key, u"DeviceDesc", node->description);
    }
    if (service.empty()) {
        SetProblem(node, pnp::kProblemFailedInstall);
        return false;
    }
    // A device disabled through Disable stays down here until Enable clears the flag.
    if (DwordValue(key, u"ConfigFlags", 0) & CONFIGFLAG_DISABLED) {
        SetProblem(node, pnp::kProblemDisabled);
        return false;
    }
    // Device filters come first, then class filters, on each side. For example, device lower {L1},
    // class lower {L2}, service F, device upper {U1} and class upper {U2} give the order L1, L2,
    // F, U1, U2. AddDevice is called in that order, so L1 sits lowest above the PDO.
    std::vector<std::u16string> lower = MultiValue(key, u"LowerFilters"), upper = MultiValue(key, u"UpperFilters");
    std::u16string classGuid = StringValue(key, u"ClassGUID");
    if (!classGuid.empty()) {
        RegKey ck;
        if (NT_SUCCESS(GetRegistry().Open(nullptr, kClassRoot + classGuid, &ck))) {
            for (auto& f : MultiValue(ck, u"LowerFilters")) lower.push_back(f);
            for (auto& f : MultiValue(ck, u"UpperFilters")) upper.push_back(f);
        }
    }
    std::vector<std::u16string> order = lower;
    order.push_back(service);
    order.insert(order.end(), upper.begin(), upper.end());

    std::vector<PDRIVER_OBJECT> drivers;
    for (auto& name : order) {
        PDRIVER_OBJECT drv = LoadService(name);
        // One service that fails to load aborts the whole stack. Drivers this loop had already
        // loaded are released by UnloadIdleDrivers, since an empty node list no longer names them.
        if (!drv) {
            SetProblem(node, pnp::kProblemDriverFailedLoad);
            drivers.clear();
            break;
        }
        drivers.push_back(drv);
    }
    {
        std::lock_guard<std::mutex> lk(PNP.mu);
        node->drivers = drivers;
    }
    if (drivers.empty()) {
        UnloadIdleDrivers();
        return false;
    }
    SimThread* self = Current();
    for (PDRIVER_OBJECT drv : drivers) {
        PDRIVER_ADD_DEVICE add = drv->DriverExtension->AddDevice;
        // A driver without AddDevice adds no device but stays in node->drivers, which keeps it
        // loaded while the node lives.
        if (!add) continue;
        // Comparing the top of the stack before and after shows whether this AddDevice attached a
        // device, which only then is checked for DO_DEVICE_INITIALIZING.
        PDEVICE_OBJECT before = IoGetAttachedDevice(node->pdo);
        NTSTATUS st = add(drv, node->pdo);
        if (self->irql != PASSIVE_LEVEL || self->spinLocksHeld)
            Verify("AddDevice of " + Narrow(FromUnicode(&drv->DriverName)) + " returned at IRQL " +
                   std::to_string(self->irql));
        PDEVICE_OBJECT after = IoGetAttachedDevice(node->pdo);
        if (NT_SUCCESS(st) && after != before && (after->Flags & DO_DEVICE_INITIALIZING))
            Verify("AddDevice of " + Narrow(FromUnicode(&drv->DriverName)) + " for " + NodeName(node) +
                   " left its device object initialising (DO_DEVICE_INITIALIZING not cleared)");
        // Devices already attached are torn down by REMOVE_DEVICE. SendRemove leaves the state at
        // Removed, so it is reset to Initialized; the node keeps its problem, and Enable may
        // retry.
        if (!NT_SUCCESS(st)) {
            SetProblem(node, pnp::kProblemFailedAdd);
            // The drivers already attached clean up through REMOVE_DEVICE.
            if (node->pdo->AttachedDevice) SendRemove(node);
            {
                std::lock_guard<std::mutex> lk(PNP.mu);
                node->drivers.clear();
                node->state = pnp::State::Initialized;
            }
            UnloadIdleDrivers();
            return false;
        }
    }
    SetProblem(node, 0);
    SetState(node, pnp::State::DriversAdded);
    return true;
}

// No resources are assigned. Requirements are queried and offered for filtering, then START_DEVICE
// goes out with null resource lists. The filtered list is freed only when it is a different buffer
// from the original, so the same buffer is never freed twice.
IrpResult StartRequests(DeviceNode* node)
{
    IrpResult req = SendPnpIrp(node, IRP_MN_QUERY_RESOURCE_REQUIREMENTS);
    PIO_RESOURCE_REQUIREMENTS_LIST list =
        NT_SUCCESS(req.status) ? reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(req.information) : nullptr;
    IrpResult filtered = SendPnpIrp(node, IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
                                    [list](PIO_STACK_LOCATION s) { s->Parameters.FilterResourceRequirements.IoResourceRequirementList = list; });
    if (NT_SUCCESS(filtered.status) && filtered.information && filtered.information != (ULONG_PTR)list)
        ExFreePool(reinterpret_cast<PVOID>(filtered.information));
    if (list) ExFreePool(list);
    return SendPnpIrp(node, IRP_MN_START_DEVICE, [](PIO_STACK_LOCATION s) {
        s->Parameters.StartDevice.AllocatedResources = nullptr;
        s->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
    });
}

// Sets the problem, tears the stack down with REMOVE_DEVICE and unloads any driver left unused.
// The node stays in the tree as Removed.
void FailAndRemove(DeviceNode* node, ULONG problem)
{
    SetProblem(node, problem);
    SendRemove(node);
    UnloadIdleDrivers();
}

bool StartNode(DeviceNode* node)
{
    // After a successful start, capabilities are queried again through the whole stack and the
    // device state is read. QueryDeviceState may surprise-remove the node, so children are
    // enumerated only when it is still Started.
    IrpResult r = StartRequests(node);
    if (!NT_SUCCESS(r.status)) {
        FailAndRemove(node, pnp::kProblemFailedStart);
        return false;
    }
    SetState(node, pnp::State::Started);
    QueryCapabilities(node, false);
    QueryDeviceState(node);
    if (node->state == pnp::State::Started) EnumerateChildren(node);
    return true;
}

// A node known by its PDO: identified, drivers added, started.
void BringUp(DeviceNode* node)
{
    // A node that cannot be identified gets the failed-install problem and stays in the tree at
    // Initialized.
    if (!Identify(node)) {
        SetProblem(node, pnp::kProblemFailedInstall);
        return;
    }
    if (AddDrivers(node)) StartNode(node);
}

void SurpriseRemoveSubtree(DeviceNode* node, bool missing);
void RemovePendingNodes();

// Bus relations: new children come up, children no longer reported go.
void EnumerateChildren(DeviceNode* node)
{
    // Bus relations are sent to the full stack. A failed request changes nothing, so children stay
    // as they are even if the bus has lost them.
    IrpResult r = SendPnpIrp(node, IRP_MN_QUERY_DEVICE_RELATIONS,
                             [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; }, false,
                             BusRelations);
    if (!NT_SUCCESS(r.status)) return;  // nothing changes
    std::vector<PDEVICE_OBJECT> reported;
    if (auto* rel = reinterpret_cast<PDEVICE_RELATIONS>(r.information)) {
        // Each PDO in the relations carries a reference from its bus. A new child keeps it as the
        // tree's reference (referenced = true, dropped in DeleteNode). A known child's extra one
        // is dropped below.
        for (ULONG i = 0; i < rel->Count; i++) reported.push_back(rel->Objects[i]);
        ExFreePool(rel);
    }
    std::vector<DeviceNode*> fresh, gone;
    {
        std::lock_guard<std::mutex> lk(PNP.mu);
        // Children the bus no longer reports are collected, except those already marked missing,
        // which are already on their way out.
        for (DeviceNode* c : node->children)
            if (std::find(reported.begin(), reported.end(), c->pdo) == reported.end() && !c->missing) gone.push_back(c);
    }
    for (PDEVICE_OBJECT pdo : reported) {
        DeviceNode* existing;
        {
            std::lock_guard<std::mutex> lk(PNP.mu);
            existing = NodeOfPdo(pdo);
        }
        if (existing) {
            ObfDereferenceObject(pdo);  // the tree holds one reference already
            continue;
        }
        // New children are linked under the node without an instance path; BringUp gives them one
        // through Identify.
        pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
        DeviceNode* child = NewNode(node, pdo);
        child->referenced = true;
        fresh.push_back(child);
    }
    // Departed children are surprise-removed before new ones come up, and the pending removals run
    // last, once those subtrees have settled.
    for (DeviceNode* c : gone) SurpriseRemoveSubtree(c, true);
    for (DeviceNode* c : fresh) BringUp(c);
    RemovePendingNodes();
}

void QueryDeviceState(DeviceNode* node)
{
    // A failed request reads as no flags. The flags are stored so QueryRemoveSubtree can honour
    // PNP_DEVICE_NOT_DISABLEABLE.
    IrpResult r = SendPnpIrp(node, IRP_MN_QUERY_PNP_DEVICE_STATE);
    ULONG flags = NT_SUCCESS(r.status) ? (ULONG)r.information : 0;
    {
        std::lock_guard<std::mutex> lk(PNP.mu);
        node->deviceStateFlags = flags;
    }
    if (flags & (PNP_DEVICE_FAILED | PNP_DEVICE_REMOVED)) {
        // A device that failed after its start, or that is gone, leaves as if pulled.
        SetProblem(node, flags & PNP_DEVICE_FAILED ? pnp::kProblemFailedPostStart : pnp::kProblemDeviceNotThere);
        SurpriseRemoveSubtree(node, false);
        RemovePendingNodes();
    } else if (flags & PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED) {
        // New resource requirements mean a stop and restart. A vetoed QUERY_STOP is cancelled and
        // the device keeps running, while a failed restart removes it with the failed-start
        // problem.
        if (NT_SUCCESS(SendPnpIrp(node, IRP_MN_QUERY_STOP_DEVICE).status)) {
            SetState(node, pnp::State::StopPending);
            SendPnpIrp(node, IRP_MN_STOP_DEVICE);
            SetState(node, pnp::State::Stopped);
            IrpResult s = StartRequests(node);
            if (NT_SUCCESS(s.status)) SetState(node, pnp::State::Started);
            else FailAndRemove(node, pnp::kProblemFailedStart);
        } else {
            SendPnpIrp(node, IRP_MN_CANCEL_STOP_DEVICE);
        }
    }
}

// Runs children first. Every descendant is marked missing, and so is the node itself when
// `missing` is true. Devices with a running or paused stack hear SURPRISE_REMOVAL. One with
// drivers but never started is only marked. Initialized, Removed and already surprise-removed
// nodes are left as they are.
void SurpriseRemoveSubtree(DeviceNode* node, bool missing)
{
    std::vector<DeviceNode*> order;
    PostOrder(node, order);
    for (DeviceNode* n : order) {
        {
            // Below a device that is gone or failed, every device is gone with it.
            std::lock_guard<std::mutex> lk(PNP.mu);
            if (n != node || missing) n->missing = true;
        }
        if (n->state == pnp::State::Started || n->state == pnp::State::StopPending || n->state == pnp::State::Stopped ||
            n->state == pnp::State::RemovePending) {
            SendPnpIrp(n, IRP_MN_SURPRISE_REMOVAL);
            SetState(n, pnp::State::SurpriseRemoved);
        } else if (n->state == pnp::State::DriversAdded) {
            SetState(n, pnp::State::SurpriseRemoved);
        }
    }
}

// Surprise-removed devices get REMOVE_DEVICE once nothing holds them: no handle open to
// their stack and no child left. Missing devices then leave the tree (their bus deletes
// their PDOs at that REMOVE_DEVICE); a failed one stays, removed, with its problem.
void RemovePendingNodes()
{
    // Each pass looks only at leaves, so children go before parents, and it starts over after
    // every action because LeaveTree can delete nodes and turn a parent into a leaf. For example,
    // a missing hub H with child C: C is removed and leaves, then H. The loop ends after a pass
    // that does nothing.
    for (bool progress = true; progress;) {
        progress = false;
        std::vector<DeviceNode*> all;
        {
            std::lock_guard<std::mutex> lk(PNP.mu);
            for (auto& n : gNodes)
                if (n->children.empty()) all.push_back(n.get());
        }
        for (DeviceNode* n : all) {
            if (n->state == pnp::State::SurpriseRemoved) {
                // A stack with open handles waits. PnpFileClosed posts this function again when a
                // handle closes.
                if (OpenHandlesOnStack(n->pdo)) continue;
                // The root enumerator is told first, so it deletes its PDO when REMOVE_DEVICE
                // reaches it.
                if (n->missing && n->rootPdo) SetRootPdoPresent(n->pdo, false);
                SendRemove(n);
                UnloadIdleDrivers();
            } else if (n->missing && !HasDrivers(n)) {
                if (n->rootPdo) SetRootPdoPresent(n->pdo, false);
                // A missing node without drivers still hears REMOVE_DEVICE, at the PDO alone when
                // nothing is attached, so its bus can delete it.
                SendPnpIrp(n, IRP_MN_REMOVE_DEVICE, {}, !n->pdo->AttachedDevice);
            } else {
                continue;
            }
            // Only missing nodes leave the tree. A device that failed stays, Removed, with its
            // problem.
            if (n->missing) LeaveTree(n);
            progress = true;
            break;
        }
    }
}

// ---- orderly removal ----

pnp::Result QueryRemoveSubtree(DeviceNode* node, std::vector<DeviceNode*>& asked)
{
    // Asks children first. A node flagged not disableable vetoes without being asked. A driver's
    // failure vetoes too, and since that node is already in `asked` it also gets the cancel. Only
    // after every node agrees are open handles checked, giving the OutstandingOpen veto. Nodes
    // without drivers are skipped.
    pnp::Result result;
    std::vector<DeviceNode*> order;
    PostOrder(node, order);
    for (DeviceNode* n : order) {
        if (!HasDrivers(n)) continue;
        if (n->deviceStateFlags & PNP_DEVICE_NOT_DISABLEABLE) {
            result.veto = pnp::Veto::NonDisableable;
            result.vetoedBy = n->instancePath;
            return result;
        }
        IrpResult r = SendPnpIrp(n, IRP_MN_QUERY_REMOVE_DEVICE);
        asked.push_back(n);
        if (!NT_SUCCESS(r.status)) {
            result.veto = pnp::Veto::Driver;
            result.vetoedBy = n->instancePath;
            result.status = r.status;
            return result;
        }
        SetState(n, pnp::State::RemovePending);
    }
    for (DeviceNode* n : order) {
        if (HasDrivers(n) && OpenHandlesOnStack(n->pdo)) {
            result.veto = pnp::Veto::OutstandingOpen;
            result.vetoedBy = n->instancePath;
            return result;
        }
    }
    result.ok = true;
    return result;
}

void CancelRemove(const std::vector<DeviceNode*>& asked)
{
    // Parents first, the reverse of the query.
    for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
        // Every asked node returns to Started, including the one whose driver vetoed and was never
        // moved to RemovePending.
        SendPnpIrp(*it, IRP_MN_CANCEL_REMOVE_DEVICE);
        SetState(*it, pnp::State::Started);
    }
}

// REMOVE_DEVICE to the subtree, children first. Children leave the tree: their bus is
// gone, and it deleted their PDOs at its own removal.
void RemoveSubtree(DeviceNode* node, ULONG problem)
{
    // Nodes with a stack get SendRemove. Descendants still Initialized, which never got drivers,
    // hear REMOVE_DEVICE at the PDO alone. The node itself stays in the tree, Removed, with the
    // given problem, while its children leave.
    std::vector<DeviceNode*> order;
    PostOrder(node, order);
    for (DeviceNode* n : order) {
        if (HasDrivers(n))
            SendRemove(n);
        else if (n != node && n->state == pnp::State::Initialized)
            SendPnpIrp(n, IRP_MN_REMOVE_DEVICE, {}, true);
    }
    SetProblem(node, problem);
    UnloadIdleDrivers();
    std::vector<DeviceNode*> children;
    {
        std::lock_guard<std::mutex> lk(PNP.mu);
        children = node->children;
    }
    for (DeviceNode* c : children) LeaveTree(c);
}

pnp::Result OrderlyRemove(DeviceNode* node, ULONG problem)
{
    std::vector<DeviceNode*> asked;
    pnp::Result r = QueryRemoveSubtree(node, asked);
    // On a veto the cancels go to exactly the nodes that were asked, and nothing is removed.
    if (!r.ok) {
        CancelRemove(asked);
        return r;
    }
    RemoveSubtree(node, problem);
    return r;
}

void EnsureRunning()
{
    {
        // running is set before the thread exists, so a concurrent caller returns early instead of
        // starting a second thread.
        std::lock_guard<std::mutex> lk(PNP.mu);
        if (PNP.running) return;
        PNP.running = true;
    }
    // The hook is registered once per process and resets the manager together with the root
    // enumerator, interfaces and power state. The installer and the built-in driver table survive
    // it.
    static std::once_flag hook;
    std::call_once(hook, [] {
        AddShutdownHook({nullptr, [] {
                             ShutdownReset();
                             gNodes.clear();
                             ResetRootEnumerator();
                             ResetInterfaces();
                             ResetPower();
                         }});
    });
    ServiceThread* t = StartServiceThread("PnP", PASSIVE_LEVEL);
    {
        std::lock_guard<std::mutex> lk(PNP.mu);
        PNP.thread = t;
        // The root node has no PDO and sits outside the arena and byPdo. It starts as Started so
        // children hang under it, and NodeOfPath and NodeOfPdo never return it.
        PNP.root = std::make_unique<DeviceNode>();
        PNP.root->instancePath = u"HTREE\\ROOT\\0";
        PNP.root->state = pnp::State::Started;
    }
    // The thread's own sim context, so that work asked for on it runs directly. This is
    // the first work the thread does.
    PostToServiceThread(t, [] { PNP.simThread = tlsCurrent; });
}

}  // namespace

void PnpFileClosed()
{
    {
        std::lock_guard<std::mutex> lk(PNP.mu);
        if (!PNP.running) return;
        bool waiting = false;
        for (auto& n : gNodes)
            if (n->state == pnp::State::SurpriseRemoved) waiting = true;
        if (!waiting) return;
    }
    PostToPnpThread([] { RemovePendingNodes(); });
}

}  // namespace kwsim::detail

// ---- the control surface ----

namespace kwsim::pnp {
using namespace detail;

const char* StateName(State state)
{
    switch (state) {
    case State::None: return "none";
    case State::Initialized: return "initialized";
    case State::DriversAdded: return "drivers added";
    case State::Started: return "started";
    case State::StopPending: return "stop pending";
    case State::Stopped: return "stopped";
    case State::RemovePending: return "remove pending";
    case State::SurpriseRemoved: return "surprise-removed";
    case State::Removed: return "removed";
    }
    return "?";
}

const char* MinorName(UCHAR minor)
{
    // The table is indexed by minor code from START_DEVICE (0) upward, with "0x0E" filling the
    // slot that has no name here. For example, minor 0x17 gives "SURPRISE_REMOVAL", and any minor
    // from 25 on gives "?".
    static const char* names[] = {"START_DEVICE", "QUERY_REMOVE_DEVICE", "REMOVE_DEVICE", "CANCEL_REMOVE_DEVICE",
                                  "STOP_DEVICE", "QUERY_STOP_DEVICE", "CANCEL_STOP_DEVICE", "QUERY_DEVICE_RELATIONS",
                                  "QUERY_INTERFACE", "QUERY_CAPABILITIES", "QUERY_RESOURCES",
                                  "QUERY_RESOURCE_REQUIREMENTS", "QUERY_DEVICE_TEXT", "FILTER_RESOURCE_REQUIREMENTS",
                                  "0x0E", "READ_CONFIG", "WRITE_CONFIG", "EJECT", "SET_LOCK", "QUERY_ID",
                                  "QUERY_PNP_DEVICE_STATE", "QUERY_BUS_INFORMATION", "DEVICE_USAGE_NOTIFICATION",
                                  "SURPRISE_REMOVAL", "QUERY_LEGACY_BUS_INFORMATION"};
    return minor < sizeof names / sizeof names[0] ? names[minor] : "?";
}

void InstallService(const std::u16string& name, const std::u16string& image)
{
    // CreatePath creates or reuses the key, so installing again rewrites the same values.
    RegKey key;
    GetRegistry().CreatePath(kServicesRoot + name, &key);
    SetDword(key, u"Type", 1);
    SetDword(key, u"Start", 3);
    SetDword(key, u"ErrorControl", 1);
    // An empty image uses the service name, so "Foo" becomes
    // "\SystemRoot\System32\drivers\Foo.sys", which LoadService reduces back to "Foo".
    SetString(key, u"ImagePath", u"\\SystemRoot\\System32\\drivers\\" + (image.empty() ? name : image) + u".sys",
              REG_EXPAND_SZ);
}

// Records the entry for future service records and patches an existing one. A driver already
// loaded for that record stays as it is. The service key is written here only once the system is
// booted.
void RegisterDriver(const std::u16string& service, PDRIVER_INITIALIZE entry)
{
    {
        std::lock_guard<std::mutex> lk(gStaticMu);
        gBuiltins[Upcase(service)] = entry;
    }
    {
        std::lock_guard<std::mutex> lk(PNP.mu);
        auto it = PNP.services.find(Upcase(service));
        if (it != PNP.services.end()) it->second->builtin = entry;
    }
    if (IsBooted()) InstallService(service);
}

// Writes the device's instance key. ClassGUID, Class, DeviceDesc and Mfg are written even when
// empty, and ConfigFlags is reset to 0, so installing again also re-enables the device.
std::u16string InstallDevice(const DeviceSetup& setup)
{
    RegKey key;
    GetRegistry().CreatePath(InstanceKeyPath(setup.instancePath), &key);
    if (!setup.hardwareIds.empty()) SetMulti(key, u"HardwareID", setup.hardwareIds);
    if (!setup.compatibleIds.empty()) SetMulti(key, u"CompatibleIDs", setup.compatibleIds);
    if (!setup.service.empty()) SetString(key, u"Service", setup.service);
    if (!setup.lowerFilters.empty()) SetMulti(key, u"LowerFilters", setup.lowerFilters);
    if (!setup.upperFilters.empty()) SetMulti(key, u"UpperFilters", setup.upperFilters);
    SetString(key, u"ClassGUID", setup.classGuid);
    SetString(key, u"Class", setup.className);
    SetString(key, u"DeviceDesc", setup.description);
    if (!setup.friendlyName.empty()) SetString(key, u"FriendlyName", setup.friendlyName);
    SetString(key, u"Mfg", setup.manufacturer);
    SetDword(key, u"ConfigFlags", 0);
    // The driver key: the class's next free instance number.
    std::u16string driverKey = StringValue(key, u"Driver");
    // An existing "Driver" value is kept. Otherwise the first number with no subkey under the
    // class is taken: with 0000 and 0001 present, the key becomes "{guid}\0002". The subkey is
    // created just below, so the next device gets another number.
    if (driverKey.empty()) {
        RegKey classKey;
        GetRegistry().CreatePath(kClassRoot + setup.classGuid, &classKey);
        for (ULONG n = 0;; n++) {
            char buf[16];
            snprintf(buf, sizeof buf, "%04lu", (unsigned long)n);
            RegKey probe;
            if (!NT_SUCCESS(GetRegistry().Open(classKey, Widen(buf), &probe))) {
                driverKey = setup.classGuid + u"\\" + Widen(buf);
                break;
            }
        }
        SetString(key, u"Driver", driverKey);
    }
    RegKey dk;
    GetRegistry().CreatePath(kClassRoot + driverKey, &dk);
    SetString(dk, u"DriverDesc", setup.description);
    if (!setup.hardwareIds.empty()) SetString(dk, u"MatchingDeviceId", Upcase(setup.hardwareIds[0]));
    RegKey params;
    // "Device Parameters" is always created. Its values come from registry text with a section
    // header naming the key, and a parse error is fatal.
    GetRegistry().CreatePath(InstanceKeyPath(setup.instancePath) + u"\\Device Parameters", &params);
    if (!setup.deviceParameters.empty()) {
        std::string text = "[" + Narrow(InstanceKeyPath(setup.instancePath)) + "\\Device Parameters]\n" +
                           setup.deviceParameters + "\n";
        std::string error;
        if (!LoadRegistryText(text, &error)) Fatal("InstallDevice: device parameters: " + error);
    }
    return driverKey;
}

PDEVICE_OBJECT AddRootDevice(const DeviceSetup& setup)
{
    // The device is installed before the thread sees it, so AddDrivers finds its Service and
    // filters.
    InstallDevice(setup);
    PDEVICE_OBJECT pdo = nullptr;
    RunOnPnpThread([&] {
        {
            std::lock_guard<std::mutex> lk(PNP.mu);
            // A device already in the tree under this path is left alone, and the caller gets a
            // null PDO.
            if (NodeOfPath(setup.instancePath)) return;
        }
        pdo = CreateRootPdo(setup.instancePath, setup.hardwareIds, setup.compatibleIds, setup.description);
        if (!pdo) return;
        DeviceNode* node = NewNode(PNP.root.get(), pdo);
        node->rootPdo = true;
        {
            std::lock_guard<std::mutex> lk(PNP.mu);
            // The path and hardware IDs are set before BringUp, so Identify keeps them even if the
            // PDO reports none.
            node->instancePath = setup.instancePath;
            node->hardwareIds = setup.hardwareIds;
        }
        BringUp(node);
    });
    // The PDO is returned even when BringUp left the device with a problem; ProblemOf tells the
    // outcome.
    return pdo;
}

void SetInstaller(Installer installer)
{
    std::lock_guard<std::mutex> lk(gStaticMu);
    gInstaller = std::move(installer);
}

void ReportDevice(PDEVICE_OBJECT pdo)
{
    // A PDO already in the tree is ignored. A new one gets a reference for the tree and hangs
    // directly under the root, as a device of an outside bus.
    RunOnPnpThread([&] {
        {
            std::lock_guard<std::mutex> lk(PNP.mu);
            if (NodeOfPdo(pdo)) return;
        }
        ObfReferenceObject(pdo);
        pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
        DeviceNode* node = NewNode(PNP.root.get(), pdo);
        node->referenced = true;
        node->external = true;
        BringUp(node);
    });
}

void ReportMissing(PDEVICE_OBJECT pdo)
{
    // As a hub reports a device that left: the work is queued and the reporter goes on
    // (it may be a thread the removal will need, or be parked at a sync point).
    auto missing = [pdo] {
        DeviceNode* node;
        {
            std::lock_guard<std::mutex> lk(PNP.mu);
            node = NodeOfPdo(pdo);
            // An unknown PDO, or one already missing, is ignored, so repeated reports are
            // harmless.
            if (!node || node->missing) return;
        }
        SurpriseRemoveSubtree(node, true);
        RemovePendingNodes();
    };
    if (OnPnpThread())
        missing();
    else
        PostToPnpThread(missing);
}

// What the test reads of one device node, under the manager's lock; `none` when the
// instance path names no node.
namespace {
// Reads a copy of one field under PNP.mu, so callers on any thread see consistent values and no
// pointer into the tree escapes.
template <typename T, typename Get>
T ReadNode(const std::u16string& path, T none, Get get)
{
    std::lock_guard<std::mutex> lk(PNP.mu);
    const DeviceNode* n = NodeOfPath(path);
    return n ? get(*n) : none;
}
}  // namespace

State StateOf(const std::u16string& path)
{
    return ReadNode(path, State::None, [](const DeviceNode& n) { return n.state; });
}

ULONG ProblemOf(const std::u16string& path)
{
    return ReadNode(path, ULONG(0), [](const DeviceNode& n) { return n.problem; });
}

PDEVICE_OBJECT PdoOf(const std::u16string& path)
{
    return ReadNode(path, PDEVICE_OBJECT(nullptr), [](const DeviceNode& n) { return n.pdo; });
}

std::u16string InstancePathOf(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> lk(PNP.mu);
    DeviceNode* n = NodeOfPdo(pdo);
    return n ? n->instancePath : u"";
}

// PDO first, topmost device last. An unknown path gives an empty list. The stack is walked under
// K.mu, taken after PdoOf has released PNP.mu.
std::vector<PDEVICE_OBJECT> StackOf(const std::u16string& path)
{
    PDEVICE_OBJECT pdo = PdoOf(path);
    std::vector<PDEVICE_OBJECT> out;
    std::lock_guard<std::mutex> lk(K.mu);
    for (PDEVICE_OBJECT d = pdo; d; d = d->AttachedDevice) out.push_back(d);
    return out;
}

// Depth-first, each node before its children, without the root. A node not yet identified shows up
// as an empty string.
std::vector<std::u16string> Devices()
{
    std::lock_guard<std::mutex> lk(PNP.mu);
    std::vector<std::u16string> out;
    if (!PNP.root) return out;
    std::function<void(DeviceNode*)> walk = [&](DeviceNode* n) {
        for (DeviceNode* c : n->children) {
            out.push_back(c->instancePath);
            walk(c);
        }
    };
    walk(PNP.root.get());
    return out;
}

std::vector<std::u16string> ChildrenOf(const std::u16string& path)
{
    return ReadNode(path, std::vector<std::u16string>(), [](const DeviceNode& n) {
        std::vector<std::u16string> out;
        for (DeviceNode* c : n.children) out.push_back(c->instancePath);
        return out;
    });
}

ULONG DeviceStateFlagsOf(const std::u16string& path)
{
    return ReadNode(path, ULONG(0), [](const DeviceNode& n) { return n.deviceStateFlags; });
}

DEVICE_CAPABILITIES CapabilitiesOf(const std::u16string& path)
{
    return ReadNode(path, DEVICE_CAPABILITIES{}, [](const DeviceNode& n) { return n.caps; });
}

std::vector<std::u16string> HardwareIdsOf(const std::u16string& path)
{
    return ReadNode(path, std::vector<std::u16string>(), [](const DeviceNode& n) { return n.hardwareIds; });
}

std::vector<std::u16string> CompatibleIdsOf(const std::u16string& path)
{
    return ReadNode(path, std::vector<std::u16string>(), [](const DeviceNode& n) { return n.compatibleIds; });
}

namespace {

// The pointer is used after the lock is released. Callers run on the Plug and Play thread, the
// only place nodes are deleted.
DeviceNode* Find(const std::u16string& path)
{
    std::lock_guard<std::mutex> lk(PNP.mu);
    return NodeOfPath(path);
}

// The veto used when the path names no node (empty vetoedBy) or the node is in the wrong state.
Result NotStarted(DeviceNode* n)
{
    Result r;
    r.veto = Veto::NotStarted;
    r.vetoedBy = n ? n->instancePath : u"";
    return r;
}

}  // namespace

Result Rebalance(const std::u16string& path)
{
    Result result;
    RunOnPnpThread([&] {
        DeviceNode* n = Find(path);
        // Only a Started device can be rebalanced. A vetoed QUERY_STOP is cancelled and reported
        // as a driver veto. If the restart fails, the device is removed with the failed-start
        // problem, and the result has ok false, no veto and the start status.
        if (!n || n->state != State::Started) {
            result = NotStarted(n);
            return;
        }
        IrpResult q = SendPnpIrp(n, IRP_MN_QUERY_STOP_DEVICE);
        if (!NT_SUCCESS(q.status)) {
            SendPnpIrp(n, IRP_MN_CANCEL_STOP_DEVICE);
            result.veto = Veto::Driver;
            result.vetoedBy = n->instancePath;
            result.status = q.status;
            return;
        }
        SetState(n, State::StopPending);
        SendPnpIrp(n, IRP_MN_STOP_DEVICE);
        SetState(n, State::Stopped);
        IrpResult s = StartRequests(n);
        if (!NT_SUCCESS(s.status)) {
            FailAndRemove(n, kProblemFailedStart);
            result.status = s.status;
            result.vetoedBy = n->instancePath;
            return;
        }
        SetState(n, State::Started);
        result.ok = true;
    });
    return result;
}

Result QueryStopCancelled(const std::u16string& path)
{
    Result result;
    RunOnPnpThread([&] {
        DeviceNode* n = Find(path);
        if (!n || n->state != State::Started) {
            result = NotStarted(n);
            return;
        }
        IrpResult q = SendPnpIrp(n, IRP_MN_QUERY_STOP_DEVICE);
        if (NT_SUCCESS(q.status)) SetState(n, State::StopPending);
        // CANCEL_STOP follows whether the query succeeded or not, and the node ends Started either
        // way; ok only tells whether the stack agreed to stop.
        SendPnpIrp(n, IRP_MN_CANCEL_STOP_DEVICE);
        SetState(n, State::Started);
        result.ok = NT_SUCCESS(q.status);
        result.status = q.status;
        if (!result.ok) {
            result.veto = Veto::Driver;
            result.vetoedBy = n->instancePath;
        }
    });
    return result;
}

Result Disable(const std::u16string& path)
{
    Result result;
    RunOnPnpThread([&] {
        DeviceNode* n = Find(path);
        // Any node with a stack can be disabled, not only a started one. The ConfigFlags bit is
        // written only after the orderly removal succeeds, so a vetoed disable leaves the device
        // as it was.
        if (!n || !HasDrivers(n)) {
            result = NotStarted(n);
            return;
        }
        result = OrderlyRemove(n, kProblemDisabled);
        if (result.ok) SetDword(InstanceKey(n->instancePath), u"ConfigFlags", CONFIGFLAG_DISABLED);
    });
    return result;
}

Result QueryRemoveCancelled(const std::u16string& path)
{
    Result result;
    RunOnPnpThread([&] {
        DeviceNode* n = Find(path);
        if (!n || n->state != State::Started) {
            result = NotStarted(n);
            return;
        }
        std::vector<DeviceNode*> asked;
        result = QueryRemoveSubtree(n, asked);
        // The cancels go out whether or not the query was vetoed, so the subtree always ends
        // Started.
        CancelRemove(asked);
    });
    return result;
}

Result Enable(const std::u16string& path)
{
    Result result;
    RunOnPnpThread([&] {
        DeviceNode* n = Find(path);
        // A device that still has drivers, or whose bus no longer reports it, cannot be enabled.
        // The result then carries only the path.
        if (!n || HasDrivers(n) || n->missing) {
            result.vetoedBy = path;
            return;
        }
        SetDword(InstanceKey(n->instancePath), u"ConfigFlags", 0);
        SetProblem(n, 0);
        // ok needs both AddDrivers and StartNode to succeed. A failure leaves the node with the
        // problem they set.
        if (AddDrivers(n) && StartNode(n)) result.ok = true;
    });
    return result;
}

// The device leaves the tree: the root enumerator (told first) deletes a root PDO at the
// REMOVE_DEVICE; a PDO without a stack hears of it alone.
void Depart(DeviceNode* n)
{
    {
        // Marking the node missing makes it leave the tree and has RemovePendingNodes treat it as
        // gone.
        std::lock_guard<std::mutex> lk(PNP.mu);
        n->missing = true;
    }
    // The root enumerator learns first that its device is gone, so it deletes the PDO at
    // REMOVE_DEVICE.
    if (n->rootPdo) SetRootPdoPresent(n->pdo, false);
    if (HasDrivers(n))
        RemoveSubtree(n, 0);
    else
        SendPnpIrp(n, IRP_MN_REMOVE_DEVICE, {}, true);
    LeaveTree(n);
}

Result Uninstall(const std::u16string& path)
{
    Result result;
    RunOnPnpThread([&] {
        DeviceNode* n = Find(path);
        // A surprise-removed device cannot be uninstalled. It waits in RemovePendingNodes instead.
        if (!n || n->state == State::SurpriseRemoved) {
            result.vetoedBy = path;
            return;
        }
        // Only a device with a stack is asked first. A vetoed query is cancelled and the device
        // stays installed.
        if (HasDrivers(n)) {
            std::vector<DeviceNode*> asked;
            result = QueryRemoveSubtree(n, asked);
            if (!result.ok) {
                CancelRemove(asked);
                return;
            }
        }
        result.ok = true;
        {
            std::lock_guard<std::mutex> lk(PNP.mu);
            // Only this node's keys are deleted by LeaveTree. Its descendants leave the tree with
            // their keys kept.
            n->uninstall = true;
        }
        Depart(n);
    });
    return result;
}

void SurpriseRemove(const std::u16string& path)
{
    RunOnPnpThread([&] {
        DeviceNode* n = Find(path);
        if (!n || n->missing) return;
        SurpriseRemoveSubtree(n, true);
        RemovePendingNodes();
    });
}

std::vector<std::u16string> RemoveAll()
{
    std::vector<std::u16string> kept;
    {
        std::lock_guard<std::mutex> lk(PNP.mu);
        // Nothing has started, so there is nothing to remove and the list is empty.
        if (!PNP.running) return kept;
    }
    RunOnPnpThread([&] {
        std::vector<DeviceNode*> top;
        {
            std::lock_guard<std::mutex> lk(PNP.mu);
            top = PNP.root->children;
        }
        // Top-level devices depart without a query, so no driver can veto. Surprise-removed ones
        // are left to RemovePendingNodes, which keeps those with open handles. The returned paths
        // are the nodes still in the tree.
        for (DeviceNode* n : top)
            if (n->state != State::SurpriseRemoved) Depart(n);
        RemovePendingNodes();
        std::lock_guard<std::mutex> lk(PNP.mu);
        for (auto& n : gNodes) kept.push_back(n->instancePath);
    });
    return kept;
}

void Settle()
{
    // Each round trip waits for a request on the thread, and the loop ends only when no posted
    // work is outstanding. Work posted by other work is caught, and the round trip's own count,
    // dropped just after its event is signalled, only costs one more round.
    for (;;) {
        RunOnPnpThread([] {});
        std::lock_guard<std::mutex> lk(PNP.mu);
        if (PNP.queued == 0) return;
    }
}

std::vector<IrpRecord> Log()
{
    std::lock_guard<std::mutex> lk(PNP.mu);
    return PNP.log;
}

void ClearLog()
{
    std::lock_guard<std::mutex> lk(PNP.mu);
    PNP.log.clear();
}

std::vector<std::string> MinorsSentTo(const std::u16string& path)
{
    // Indexed by the logged relation type. A type from 7 on gets no suffix.
    static const char* relations[] = {"BusRelations", "EjectionRelations", "PowerRelations", "RemovalRelations",
                                      "TargetDeviceRelation", "SingleBusRelations", "TransportRelations"};
    std::vector<std::string> out;
    std::u16string up = Upcase(path);
    // Only requests sent to the stack are listed, so PDO-only identification queries do not
    // appear. Bus relations show as "QUERY_DEVICE_RELATIONS(BusRelations)".
    for (auto& r : Log()) {
        if (r.pdoOnly || Upcase(r.instancePath) != up) continue;
        std::string name = MinorName(r.minor);
        if (r.minor == IRP_MN_QUERY_DEVICE_RELATIONS && r.detail < 7) name += std::string("(") + relations[r.detail] + ")";
        out.push_back(name);
    }
    return out;
}

}  // namespace kwsim::pnp

using namespace kwsim;
using namespace kwsim::detail;

extern "C" {

void IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type)
{
    // Callable up to DISPATCH_LEVEL, since the work is only queued. Only bus relations cause work,
    // and only a Started node enumerates.
    if (Current()->irql > DISPATCH_LEVEL) Verify("IoInvalidateDeviceRelations called above DISPATCH_LEVEL");
    if (Type != BusRelations) return;  // the other relations are asked for when they are needed
    PostToPnpThread([DeviceObject] {
        DeviceNode* n;
        {
            std::lock_guard<std::mutex> lk(PNP.mu);
            n = NodeOfPdo(DeviceObject);
        }
        if (!n) {
            // A PDO unknown to the tree when the work runs is reported by the verifier and
            // otherwise ignored.
            Verify("IoInvalidateDeviceRelations for a device object that is no PDO of the device tree");
            return;
        }
        if (n->state == pnp::State::Started) EnumerateChildren(n);
    });
}

void IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject)
{
    // Queued like IoInvalidateDeviceRelations. The device state is read again only when the node
    // is Started at the time the work runs.
    if (Current()->irql > DISPATCH_LEVEL) Verify("IoInvalidateDeviceState called above DISPATCH_LEVEL");
    PostToPnpThread([PhysicalDeviceObject] {
        DeviceNode* n;
        {
            std::lock_guard<std::mutex> lk(PNP.mu);
            n = NodeOfPdo(PhysicalDeviceObject);
        }
        if (!n) {
            Verify("IoInvalidateDeviceState for a device object that is no PDO of the device tree");
            return;
        }
        if (n->state == pnp::State::Started) QueryDeviceState(n);
    });
}

}  // extern "C"
