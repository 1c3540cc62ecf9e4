// The driver loader: a driver is a Linux shared module exporting DriverEntry, opened
// with its own copy of everything it links statically (so globals are private and an
// unload followed by a load starts from scratch).
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io_internal.h"
#include "kernel_internal.h"
#include "simkernel/registry.h"

namespace kwsim::detail {

namespace {

// One driver loaded with dlopen. It holds the handle, the address range used to recognise routines
// that point into the driver's code, and the UTF-16 strings that the driver object's
// UNICODE_STRINGs point into. Those strings are not copied, so the Module must outlive the driver
// object.
struct Module {
    std::string name;
    void* handle = nullptr;
    // The range is half-open, [begin, end), and is filled in by FindRange. Both stay 0 when no
    // loaded object matches.
    uintptr_t begin = 0, end = 0;
    PDRIVER_OBJECT driver = nullptr;
    std::u16string registryPath;
    UNICODE_STRING registryPathString{};
    std::u16string driverName;
};

// gLoaderMu guards gModules and gModuleDir. LoadDriver and UnloadDriver release it before taking
// K.mu, so the two locks are not held together in this file.
std::mutex gLoaderMu;
std::vector<std::unique_ptr<Module>> gModules;
std::string gModuleDir;
_OBJECT_TYPE gDriverType{"Driver", true};

// Each byte becomes one char16_t, so only ASCII input gives the matching UTF-16 text.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Points u at s's buffer without copying it, so s must stay alive and unresized while u is used.
// Length counts bytes without the terminator that std::u16string keeps after data(), and
// MaximumLength includes it. For example, "abc" gives Length 6 and MaximumLength 8.
void SetUnicode(UNICODE_STRING& u, std::u16string& s)
{
    u.Buffer = reinterpret_cast<PWSTR>(s.data());
    u.Length = (USHORT)(s.size() * sizeof(WCHAR));
    u.MaximumLength = (USHORT)(u.Length + sizeof(WCHAR));
}

// The input is base, the load address of the object. The outputs are the lowest start and the
// highest end over its PT_LOAD segments.
struct RangeSearch {
    uintptr_t base;
    uintptr_t begin, end;
};

// Callback for dl_iterate_phdr. It returns 0 to move on to the next object and 1 to stop at the
// object whose dlpi_addr equals base. With base 0x7f0000 and segments at vaddr 0 (memsz 0x1000)
// and 0x3000 (memsz 0x500), the result is [0x7f0000, 0x7f3500).
int FindRange(struct dl_phdr_info* info, size_t, void* data)
{
    RangeSearch* r = static_cast<RangeSearch*>(data);
    if (info->dlpi_addr != r->base) return 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t b = info->dlpi_addr + ph.p_vaddr, e = b + ph.p_memsz;
        // begin starts at 0, so the first PT_LOAD segment always sets it.
        if (!r->begin || b < r->begin) r->begin = b;
        if (e > r->end) r->end = e;
    }
    return 1;
}

// Every MajorFunction slot starts here, so an IRP code the driver does not handle fails with
// STATUS_INVALID_DEVICE_REQUEST instead of calling a null pointer.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP) { return STATUS_INVALID_DEVICE_REQUEST; }

// A name containing '/' is used as given, with no ".so" added. Otherwise the directory comes from
// SetModuleDirectory, then KWSIM_MODULE_DIR, then ".". So "foo" with neither set becomes
// "./foo.so".
std::string ModulePath(const std::string& name)
{
    if (name.find('/') != std::string::npos) return name;
    std::string dir = gModuleDir;
    if (dir.empty())
        if (const char* env = getenv("KWSIM_MODULE_DIR")) dir = env;
    if (dir.empty()) dir = ".";
    return dir + "/" + name + ".so";
}

bool InModule(const Module& m, const void* p)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= m.begin && a < m.end;
}

// What still points into a module's code: calling it after the unload would crash.
std::vector<std::string> CodeReferences(const Module& m)
{
    // The result is empty only when no set timer's DPC, no queued DPC and no unterminated thread's
    // start routine lies inside the module, and only then do callers dlclose it. This function
    // takes K.mu itself.
    std::vector<std::string> refs;
    std::lock_guard<std::mutex> lk(K.mu);
    for (auto& [key, entry] : K.timeline)
        if (entry.kind == EntryKind::Timer && entry.timer->Dpc && InModule(m, (const void*)entry.timer->Dpc->DeferredRoutine))
            refs.push_back("a timer with DPC routine " + SymbolName((const void*)entry.timer->Dpc->DeferredRoutine) +
                           " is still set");
    for (auto& cpu : K.cpus)
        for (PLIST_ENTRY e = cpu->queue.Flink; e != &cpu->queue; e = e->Flink) {
            KDPC* dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
            if (InModule(m, (const void*)dpc->DeferredRoutine))
                refs.push_back("DPC routine " + SymbolName((const void*)dpc->DeferredRoutine) + " is still queued");
        }
    for (auto& t : K.threads)
        if (!t->terminated && t->start && InModule(m, (const void*)t->start))
            refs.push_back("thread '" + t->name + "' is still running");
    return refs;
}

}  // namespace

// Reports every module still in gModules. This includes modules kept mapped after an unload that
// left code references; their driver is nullptr.
void CollectModuleLeaks(std::vector<std::string>& out)
{
    std::lock_guard<std::mutex> lk(gLoaderMu);
    for (auto& m : gModules) out.push_back("driver " + m->name + " is still loaded");
}

// Closes every remaining module regardless of references, then empties the list. ForgetSymbolNames
// follows every dlopen and dlclose in this file because the set of mapped code has changed.
void ResetLoader()
{
    std::lock_guard<std::mutex> lk(gLoaderMu);
    for (auto& m : gModules)
        if (m->handle) dlclose(m->handle);
    gModules.clear();
    ForgetSymbolNames();
}

}  // namespace kwsim::detail

namespace kwsim {
using namespace detail;

void SetModuleDirectory(const std::string& dir)
{
    std::lock_guard<std::mutex> lk(gLoaderMu);
    gModuleDir = dir;
}

// The sequence is: open the module, find DriverEntry, measure its code range, create the service
// key and driver object, then call DriverEntry at PASSIVE_LEVEL. RTLD_NOW resolves every import at
// open time, so a missing symbol fails here with STATUS_DRIVER_UNABLE_TO_LOAD instead of at the
// first call.
LoadedDriver LoadDriver(const std::string& name)
{
    SimThread* self = Current();
    LoadedDriver result;
    if (self->irql != PASSIVE_LEVEL) Verify("a driver is loaded above PASSIVE_LEVEL");
    std::string path = ModulePath(name);
    // Strips the directory and a trailing ".so": "/x/foo.so" gives "foo". When there is no '/',
    // find_last_of returns npos, and npos + 1 wraps to 0.
    std::string base = name.substr(name.find_last_of('/') + 1);
    if (base.size() > 3 && base.compare(base.size() - 3, 3, ".so") == 0) base.resize(base.size() - 3);

    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ForgetSymbolNames();
    if (!handle) {
        fprintf(stderr, "[kwsim] cannot load %s: %s\n", path.c_str(), dlerror());
        result.entryStatus = STATUS_DRIVER_UNABLE_TO_LOAD;
        return result;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(handle, "DriverEntry"));
    if (!entry) {
        fprintf(stderr, "[kwsim] %s exports no DriverEntry\n", path.c_str());
        dlclose(handle);
        ForgetSymbolNames();
        result.entryStatus = STATUS_DRIVER_UNABLE_TO_LOAD;
        return result;
    }

    auto m = std::make_unique<Module>();
    m->name = base;
    m->handle = handle;
    Dl_info info;
    // The address of DriverEntry identifies its object, and dli_fbase is the load base that
    // FindRange matches against.
    dladdr((const void*)entry, &info);
    RangeSearch range{reinterpret_cast<uintptr_t>(info.dli_fbase), 0, 0};
    dl_iterate_phdr(FindRange, &range);
    m->begin = range.begin;
    m->end = range.end;
    m->registryPath = Widen("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + base);
    // The key is created before DriverEntry runs, so the driver can open its own service key.
    GetRegistry().CreatePath(m->registryPath);  // as installing the service would have
    SetUnicode(m->registryPathString, m->registryPath);
    m->driverName = Widen("\\Driver\\" + base);

    PDRIVER_OBJECT drv;
    {
        // AllocateObject inserts into K.objects, so K.mu is held only around the allocation. The
        // DRIVER_EXTENSION sits in the same block right after the DRIVER_OBJECT, which is why drv
        // + 1 is its address.
        std::lock_guard<std::mutex> lk(K.mu);
        drv = static_cast<PDRIVER_OBJECT>(
            AllocateObject(&gDriverType, sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION), nullptr));
    }
    PDRIVER_EXTENSION ext = reinterpret_cast<PDRIVER_EXTENSION>(drv + 1);
    drv->Type = IO_TYPE_DRIVER;
    drv->Size = sizeof(DRIVER_OBJECT);
    drv->DriverStart = reinterpret_cast<PVOID>(m->begin);
    drv->DriverSize = (ULONG)(m->end - m->begin);
    drv->DriverExtension = ext;
    SetUnicode(drv->DriverName, m->driverName);
    drv->DriverInit = entry;
    for (auto& f : drv->MajorFunction) f = InvalidDeviceRequest;
    ext->DriverObject = drv;
    ext->ServiceKeyName = m->registryPathString;
    // ServiceKeyName shares registryPath's buffer, advanced to its last component. For base "foo"
    // it points at "foo", with Length and MaximumLength both 6.
    ext->ServiceKeyName.Buffer += m->registryPath.size() - base.size();
    ext->ServiceKeyName.Length = ext->ServiceKeyName.MaximumLength = (USHORT)(base.size() * sizeof(WCHAR));
    m->driver = drv;

    // DriverEntry runs with neither lock held, and before the module is in gModules, so
    // CollectModuleLeaks does not see it during the call.
    NTSTATUS status = entry(drv, &m->registryPathString);
    if (self->irql != PASSIVE_LEVEL || self->spinLocksHeld)
        Verify("DriverEntry of " + base + " returned at IRQL " + std::to_string(self->irql));
    result.driverObject = drv;
    result.entryStatus = status;
    result.module = handle;
    // On failure the result keeps only the status. The module is closed only if nothing still
    // points into it, and the allocation reference on the driver object is dropped.
    if (!NT_SUCCESS(status)) {
        // A failed DriverEntry is unloaded without DriverUnload.
        auto refs = CodeReferences(*m);
        for (auto& r : refs) Verify("DriverEntry of " + base + " failed, but " + r);
        if (refs.empty()) {
            dlclose(handle);
            ForgetSymbolNames();
        }
        ObfDereferenceObject(drv);
        result.driverObject = nullptr;
        result.module = nullptr;
        return result;
    }
    // Only drivers whose DriverEntry succeeded are recorded for unload and leak reporting.
    std::lock_guard<std::mutex> lk(gLoaderMu);
    gModules.push_back(std::move(m));
    return result;
}

// Returns false, leaving the driver loaded, when the driver object is unknown or has no
// DriverUnload. The entry is removed from gModules under the lock before DriverUnload runs, so
// only one of two concurrent unloads of the same driver proceeds.
bool UnloadDriver(LoadedDriver& driver)
{
    SimThread* self = Current();
    std::unique_ptr<Module> m;
    {
        std::lock_guard<std::mutex> lk(gLoaderMu);
        auto it = std::find_if(gModules.begin(), gModules.end(),
                               [&](auto& mod) { return mod->driver == driver.driverObject; });
        if (it == gModules.end()) return false;
        if (!driver.driverObject->DriverUnload) return false;
        m = std::move(*it);
        gModules.erase(it);
    }
    m->driver->Flags |= DRVO_UNLOAD_INVOKED;
    m->driver->DriverUnload(m->driver);
    if (self->irql != PASSIVE_LEVEL || self->spinLocksHeld)
        Verify("DriverUnload of " + m->name + " returned at IRQL " + std::to_string(self->irql));
    // Work items queued by the driver finish before the reference check, so items that complete
    // normally are not reported.
    WaitForWorkItemsOf(m->driver);
    auto refs = CodeReferences(*m);
    for (auto& r : refs) Verify("driver " + m->name + " unloaded, but " + r);
    if (refs.empty()) {
        dlclose(m->handle);
        ForgetSymbolNames();
    }
    ObfDereferenceObject(m->driver);
    // The caller's LoadedDriver is cleared, so it no longer names the driver object or the handle.
    driver = LoadedDriver{};
    if (!refs.empty()) {
        // Its code is still in use: keep the module mapped until shutdown.
        m->driver = nullptr;
        std::lock_guard<std::mutex> lk(gLoaderMu);
        gModules.push_back(std::move(m));
    }
    return true;
}

}  // namespace kwsim
