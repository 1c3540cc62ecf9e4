// Pool, as a driver sees it under the verifier's special pool.
//
// A block is memory of the simulated PC (arena.cpp: the same addresses in every replay of a
// seed) laid out as [front guard][block][back guard]. The block is 16-byte
// aligned, as pool is on x64; the front guard is 16 bytes; the back guard starts at the
// block's exact end and runs to the next 16-byte boundary plus 16 bytes. New blocks are
// filled with 0xA5 (code that trusts pool contents fails), guards with 0xB7. Both guards are
// checked when the block is freed: a write past the end or before the start is reported with
// the block's tag, size and allocation.
//
// A freed block is filled with 0xDD and quarantined: it stays our host memory, in a FIFO
// bounded by bytes and by count, and goes back to the host only when it leaves the FIFO.
// So a freed address does not come back for a long while, and a stale pointer stays stale:
// the I/O manager and ExFreePool find the freed block and name its allocation and its free,
// where a plain allocator would already have handed the address to an innocent new block. A
// pointer read from freed memory is 0xDDDDDDDDDDDDDDDD, not canonical: following it faults
// at once. A block leaving the FIFO, and every block still in it at shutdown, must still hold
// its fill and guards; a write after free is reported then.
//
// Guard-page mode (PoolGuardPageTag, or KWSIM_GUARD_TAG=<tag> at boot): blocks of one tag
// end against an inaccessible page, so a write or read past the 16-byte-aligned end faults at
// the instruction that makes it, and the fault is explained with the block; a freed one
// becomes inaccessible altogether.
//
// AddressSanitizer builds: the guards and every quarantined block are poisoned with ASan's
// manual poisoning, so ASan itself stops a stray access at the instruction that makes it,
// as it did when blocks were plain host allocations. The pool's own checks unpoison before
// they look. (The verifier's tests of these checks write through code built without ASan's
// instrumentation, as a driver built elsewhere would.)
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_set>

#include <sanitizer/asan_interface.h>

#include "kernel_internal.h"

namespace kwsim::detail {

namespace {

constexpr size_t kAlign = 16;       // pool alignment on x64
constexpr size_t kFrontGuard = 16;
constexpr size_t kBackGuard = 16;   // at least: plus the room up to the next 16-byte boundary
constexpr size_t kPage = 4096;
constexpr uint8_t kFreshFill = 0xA5;
constexpr uint8_t kFreedFill = 0xDD;
constexpr uint8_t kGuardFill = 0xB7;

// The quarantine holds freed blocks until either bound is passed. A stale pointer is caught
// as long as its block is in the FIFO: with the bounds below, that is the next 100,000 frees
// (or 64 MB of them), far more than any test makes between a free and a stale use. The
// system tests' busiest runs keep it at a few MB (docs/architecture.md, "Measured").
constexpr size_t kDefaultQuarantineBytes = 64u << 20;
constexpr size_t kDefaultQuarantineCount = 100000;
// Guard-page blocks cost two mappings each; the kernel allows about 65,000.
constexpr size_t kGuardPageQuarantineCount = 4096;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Where and when a block was allocated or freed.
struct Site {
    int64_t time = 0;
    const std::string* thread = nullptr;  // interned in Pool::threadNames (kept until shutdown)
    const char* routine = "";
    const void* caller = nullptr;  // return address into the routine's caller
};

struct BlockInfo {
    size_t size = 0;
    ULONG tag = 0;
    POOL_TYPE type = NonPagedPool;
    uint64_t serial = 0;
    char* base = nullptr;  // host memory: the guards and the block
    size_t span = 0;
    bool guardPage = false;
    Site alloc;
};

struct FreedBlock {
    char* p;
    BlockInfo info;
    Site free;
    const char* what;  // what the memory held (an IRP's major function), or null
};

struct Pool {
    std::mutex mu;
    std::unordered_map<void*, BlockInfo> blocks;
    uint64_t attempts = 0;
    uint64_t failAt = 0;
    ULONG failTag = 0;
    int64_t failTagCount = 0;
    std::vector<BlockInfo> kept;  // blocks the verifier refused to free
    std::deque<FreedBlock> quarantine;
    size_t quarantineBytes = 0;
    std::deque<FreedBlock> guardQuarantine;  // guard-page blocks: bounded by their own count
    std::atomic<size_t> guardFreed{0};       // its size, read without the lock
    size_t limitBytes = kDefaultQuarantineBytes;
    size_t limitCount = kDefaultQuarantineCount;
    ULONG guardPageTag = 0;
    bool recordAttempts = false;
    std::vector<PoolAttemptRecord> attemptRecords;
    // Return addresses seen while recording: the driver module each lies in ("" for none).
    // Resolved when recorded, since a module may be unloaded before the records are taken.
    struct FrameModule {
        std::string name;   // "" when not a driver's
        uintptr_t offset;   // the address within its module
    };
    std::unordered_map<const void*, FrameModule> frameModules;
    std::unordered_set<std::string> threadNames;
    PoolStatistics stats;
};

Pool P;

bool IsPaged(POOL_TYPE type) { return (type & 1) != 0 && type != NonPagedPoolNx; }

// Counts one allocation attempt and decides whether fault injection fails it.
bool AttemptLocked(ULONG tag, uint64_t* serial, const void* caller = nullptr)
{
    *serial = ++P.attempts;
    if (P.recordAttempts) {
        // The code behind an allocation is the innermost frame in a driver's module (a
        // platform routine allocating for a driver counts as the driver's); the
        // platform's own allocations are known by their immediate caller.
        PoolAttemptRecord& r = P.attemptRecords.emplace_back(PoolAttemptRecord{*serial, tag, caller, "", 0});
        void* frames[24];
        int depth = backtrace(frames, 24);
        uint64_t path = 1469598103934665603ull;  // FNV-1a over the driver frames' addresses
        int driverFrames = 0;
        for (int i = 0; i < depth; i++) {
            auto it = P.frameModules.find(frames[i]);
            if (it == P.frameModules.end()) {
                Pool::FrameModule fm{"", 0};
                Dl_info info;
                if (dladdr(frames[i], &info) && info.dli_fname) {
                    std::string m = info.dli_fname;
                    m = m.substr(m.find_last_of('/') + 1);
                    if (m.rfind("Kw", 0) == 0) fm = {m.substr(0, m.find('.')), uintptr_t(frames[i]) - uintptr_t(info.dli_fbase)};
                }
                it = P.frameModules.emplace(frames[i], fm).first;
            }
            if (it->second.name.empty()) continue;
            if (r.module.empty()) {
                r.caller = frames[i];
                r.module = it->second.name;
            }
            // Module and offset: the same code has the same path wherever it is loaded.
            // The innermost three driver frames: the allocating routine (behind the
            // module's allocation helpers) and who called it.
            if (++driverFrames > 3) continue;
            for (char c : it->second.name) path = (path ^ uint8_t(c)) * 1099511628211ull;
            path = (path ^ it->second.offset) * 1099511628211ull;
        }
        r.path = r.module.empty() ? reinterpret_cast<uintptr_t>(caller) : path;
    }
    bool fail = P.failAt == *serial;
    if (P.failTagCount != 0 && P.failTag == tag) {
        fail = true;
        if (P.failTagCount > 0) P.failTagCount--;
    }
    return !fail;
}

Site HereLocked(const char* routine, const void* caller)
{
    Site s;
    s.time = K.now.load(std::memory_order_relaxed);
    s.routine = routine;
    s.caller = caller;
    if (SimThread* t = tlsCurrent) s.thread = &*P.threadNames.insert(t->name).first;
    return s;
}

std::string SiteText(const Site& s)
{
    std::string text = FormatTime(s.time) + " by thread '" + (s.thread ? *s.thread : std::string("?")) + "' in " + s.routine;
    if (s.caller) text += " (called from " + SymbolName(s.caller) + ")";
    return text;
}

std::string BlockText(const void* p, const BlockInfo& b)
{
    char buf[160];
    snprintf(buf, sizeof buf, "pool block %p of %zu bytes, tag '%s', allocation #%llu", p, b.size,
             kwsim::TagName(b.tag).c_str(), (unsigned long long)b.serial);
    return buf;
}

std::string FreedText(const FreedBlock& f)
{
    return BlockText(f.p, f.info) + (f.what ? std::string(" (") + f.what + ")" : std::string()) + ", allocated at " +
           SiteText(f.info.alloc) + ", freed at " + SiteText(f.free);
}

// Bytes in [from, to) that are not `fill`: how many, and the first and last of them.
struct Damage {
    size_t count = 0;
    const char* first = nullptr;
    const char* last = nullptr;
};

bool AllEqual(const char* from, const char* to, uint8_t fill)
{
    // The first bytes one by one; past them, a region equal to itself shifted by that many
    // bytes repeats them, so the library's compare (many bytes a step) checks the rest.
    constexpr size_t kHead = 64;
    const size_t n = to > from ? size_t(to - from) : 0;
    const size_t head = std::min(n, kHead);
    for (size_t i = 0; i < head; i++)
        if ((uint8_t)from[i] != fill) return false;
    return n <= kHead || memcmp(from, from + kHead, n - kHead) == 0;
}

Damage Inspect(const char* from, const char* to, uint8_t fill)
{
    Damage d;
    if (AllEqual(from, to, fill)) return d;
    for (const char* q = from; q < to; q++) {
        if ((uint8_t)*q == fill) continue;
        if (!d.first) d.first = q;
        d.last = q;
        d.count++;
    }
    return d;
}

// The block's guards; a report names what was written and where.
void CheckGuards(const char* p, const BlockInfo& b)
{
    ASAN_UNPOISON_MEMORY_REGION(b.base, b.guardPage ? b.span - kPage : b.span);
    const char* end = b.guardPage ? b.base + b.span - kPage : b.base + b.span;
    Damage before = Inspect(b.guardPage ? p - std::min<size_t>(kFrontGuard, p - b.base) : b.base, p, kGuardFill);
    Damage after = Inspect(p + b.size, end, kGuardFill);
    char buf[200];
    if (after.count) {
        snprintf(buf, sizeof buf,
                 " was written past its end: %zu guard byte%s changed from offset %td to %td (the block ends at %zu; "
                 "byte %td is now 0x%02X)",
                 after.count, after.count == 1 ? "" : "s", after.first - p, after.last - p, b.size, after.first - p,
                 (uint8_t)*after.first);
        Verify(BlockText(p, b) + buf + ", allocated at " + SiteText(b.alloc));
    }
    if (before.count) {
        snprintf(buf, sizeof buf, " was written before its start: %zu guard byte%s changed from offset %td to %td",
                 before.count, before.count == 1 ? "" : "s", before.first - p, before.last - p);
        Verify(BlockText(p, b) + buf + ", allocated at " + SiteText(b.alloc));
    }
    // Reported once: the quarantine's later check looks for writes after the free only.
    if (before.count) memset(const_cast<char*>(before.first), kGuardFill, before.last - before.first + 1);
    if (after.count) memset(const_cast<char*>(after.first), kGuardFill, after.last - after.first + 1);
}

// A block leaving the quarantine (or still in it at shutdown) must hold what the free left.
void CheckFreed(const FreedBlock& f)
{
    if (f.info.guardPage) return;  // inaccessible since its free: a write would have faulted
    ASAN_UNPOISON_MEMORY_REGION(f.info.base, f.info.span);
    Damage front = Inspect(f.info.base, f.p, kGuardFill);
    Damage body = Inspect(f.p, f.p + f.info.size, kFreedFill);
    Damage back = Inspect(f.p + f.info.size, f.info.base + f.info.span, kGuardFill);
    size_t count = front.count + body.count + back.count;
    if (!count) {
        ASAN_POISON_MEMORY_REGION(f.info.base, f.info.span);
        return;
    }
    const char* first = front.count ? front.first : body.count ? body.first : back.first;
    char buf[160];
    snprintf(buf, sizeof buf, " was written after it was freed: %zu byte%s changed, the first at offset %td (now 0x%02X)",
             count, count == 1 ? "" : "s", first - f.p, (uint8_t)*first);
    Verify(FreedText(f) + buf);
    ASAN_POISON_MEMORY_REGION(f.info.base, f.info.span);
}

void ReleaseHost(const BlockInfo& b)
{
    if (b.guardPage) {
        munmap(b.base, b.span);
    } else {
        ASAN_UNPOISON_MEMORY_REGION(b.base, b.span);
        ArenaFree(b.base);
    }
}

// ---- guard pages ----

struct sigaction gPreviousSegv;
std::atomic<bool> gFaultHandler{false};

// Explains a fault on a guard page, then ends the process. It only tries the pool's lock (the
// faulting thread may hold it) and formats the pool's usual texts: the process is going down
// anyway. A fault that is not on one of our pages goes to the handler that was there before.
void OnFault(int sig, siginfo_t* info, void* context)
{
    const char* addr = static_cast<const char*>(info->si_addr);
    char msg[1024];
    int n = 0;
    if (P.mu.try_lock()) {
        for (auto& [p, b] : P.blocks) {
            if (!b.guardPage || addr < b.base || addr >= b.base + b.span) continue;
            const char* q = static_cast<const char*>(p);
            n = snprintf(msg, sizeof msg,
                         "\n[kwsim] fatal: access at %p, %td bytes past the end of pool block %p of %zu bytes, tag '%s', "
                         "allocation #%llu (guard page), allocated at %s",
                         (const void*)addr, addr - (q + b.size), p, b.size, kwsim::TagName(b.tag).c_str(),
                         (unsigned long long)b.serial, SiteText(b.alloc).c_str());
            break;
        }
        if (!n) {
            for (auto& f : P.guardQuarantine) {
                if (addr < f.info.base || addr >= f.info.base + f.info.span) continue;
                n = snprintf(msg, sizeof msg, "\n[kwsim] fatal: access at %p (offset %td) to freed %s", (const void*)addr,
                             addr - f.p, FreedText(f).c_str());
                break;
            }
        }
        P.mu.unlock();
    }
    if (!n) {
        // Not one of ours: let the handler before us (or the default action) see it again.
        sigaction(SIGSEGV, &gPreviousSegv, nullptr);
        return;
    }
    auto* uc = static_cast<ucontext_t*>(context);
    const void* ip = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
    SimThread* t = tlsCurrent;
    n += snprintf(msg + n, sizeof msg - n, "; the faulting instruction is at %s [thread '%s']\n",
                  SymbolName(ip).c_str(), t ? t->name.c_str() : "?");
    if (n > (int)sizeof msg - 1) n = sizeof msg - 1;
    ssize_t w = write(2, msg, n);
    (void)w;
    (void)sig;
    abort();
}

void InstallFaultHandler()
{
    if (gFaultHandler.exchange(true)) return;
    struct sigaction sa {};
    sa.sa_sigaction = OnFault;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &gPreviousSegv);
}

// Host memory for a block; null when the host has none.
char* HostAllocate(size_t size, bool guardPage, BlockInfo& b)
{
    if (guardPage) {
        size_t data = RoundUp(size ? size : 1, kAlign);
        size_t pages = RoundUp(data, kPage) / kPage;
        size_t span = (pages + 1) * kPage;
        void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m != MAP_FAILED) {
            char* base = static_cast<char*>(m);
            if (mprotect(base + pages * kPage, kPage, PROT_NONE) == 0) {
                InstallFaultHandler();
                char* p = base + pages * kPage - data;
                memset(base, kGuardFill, p - base);
                memset(p, kFreshFill, size);
                memset(p + size, kGuardFill, data - size);
                b.base = base;
                b.span = span;
                b.guardPage = true;
                return p;
            }
            munmap(m, span);
        }
        // Out of mappings: the block still gets its guard bytes.
    }
    size_t span = kFrontGuard + RoundUp(size, kAlign) + kBackGuard;
    // From the simulated PC's memory (arena.cpp), 16-byte aligned: the same addresses in
    // every replay of a seed.
    char* base = static_cast<char*>(ArenaAllocate(span));
    if (!base) return nullptr;
    char* p = base + kFrontGuard;
    memset(base, kGuardFill, kFrontGuard);
    memset(p, kFreshFill, size);
    memset(p + size, kGuardFill, span - kFrontGuard - size);
    ASAN_POISON_MEMORY_REGION(base, kFrontGuard);
    ASAN_POISON_MEMORY_REGION(p + size, span - kFrontGuard - size);
    b.base = base;
    b.span = span;
    b.guardPage = false;
    return p;
}

const FreedBlock* FindFreedLocked(const void* address)
{
    const char* a = static_cast<const char*>(address);
    for (auto* q : {&P.guardQuarantine, &P.quarantine})
        for (auto it = q->rbegin(); it != q->rend(); ++it)
            if (a >= it->p && a < it->p + (it->info.size ? it->info.size : 1)) return &*it;
    return nullptr;
}

// Why an address given to ExFreePool is no block: a freed one (named), a place inside a
// block, or nothing the pool knows.
std::string NotABlockLocked(const char* a)
{
    char buf[96];
    if (const FreedBlock* f = FindFreedLocked(a)) {
        if (a == f->p) return "the block was freed already: " + FreedText(*f);
        snprintf(buf, sizeof buf, "not a pool block: it lies %td bytes into freed ", a - f->p);
        return buf + FreedText(*f);
    }
    for (auto& [p, b] : P.blocks) {
        const char* q = static_cast<const char*>(p);
        if (a > q && a < q + b.size) {
            snprintf(buf, sizeof buf, "not the start of a pool block: it lies %td bytes into ", a - q);
            return buf + BlockText(p, b) + ", allocated at " + SiteText(b.alloc);
        }
    }
    return "not a pool block, or freed long ago";
}

ULONG TagFromText(const char* text)
{
    char t[4] = {' ', ' ', ' ', ' '};
    for (int i = 0; i < 4 && text[i]; i++) t[i] = text[i];
    return KW_TAG(t);
}

// Takes the oldest blocks out of the quarantine while it is over its bounds.
void TrimLocked(std::vector<FreedBlock>& leaving)
{
    while (!P.quarantine.empty() && (P.quarantine.size() > P.limitCount || P.quarantineBytes > P.limitBytes)) {
        P.quarantineBytes -= P.quarantine.front().info.span;
        leaving.push_back(P.quarantine.front());
        P.quarantine.pop_front();
    }
    while (P.guardQuarantine.size() > std::min(P.limitCount, kGuardPageQuarantineCount)) {
        leaving.push_back(P.guardQuarantine.front());
        P.guardQuarantine.pop_front();
    }
    P.guardFreed = P.guardQuarantine.size();
    P.stats.released += leaving.size();
}

// Blocks that left the quarantine go back to the host, once they show no write after free.
void Release(const std::vector<FreedBlock>& leaving)
{
    for (const FreedBlock& f : leaving) {
        CheckFreed(f);
        ReleaseHost(f.info);
    }
}

}  // namespace

bool PoolAttempt(ULONG tag)
{
    std::lock_guard<std::mutex> lk(P.mu);
    uint64_t serial;
    return AttemptLocked(tag, &serial);
}

void* AllocatePool(POOL_TYPE type, size_t size, ULONG tag, const char* routine, const void* caller)
{
    SimThread* self = Current();
    if (IsPaged(type) && self->irql > APC_LEVEL)
        Verify("paged pool allocated at IRQL " + std::to_string(self->irql) + " (tag '" + kwsim::TagName(tag) + "')");
    else if (self->irql > DISPATCH_LEVEL)
        Verify("pool allocated at IRQL " + std::to_string(self->irql));
    BlockInfo b;
    bool guardPage;
    {
        std::lock_guard<std::mutex> lk(P.mu);
        if (!AttemptLocked(tag, &b.serial, caller)) {
            // KWSIM_POOL_FAULT_LOG=1 names each allocation fault injection failed, to find
            // the code behind a sweep's index.
            static const bool log = getenv("KWSIM_POOL_FAULT_LOG") != nullptr;
            if (log) {
                fprintf(stderr, "[kwsim] pool: allocation %llu failed by injection: %s\n", (unsigned long long)b.serial,
                        SiteText(HereLocked(routine, caller)).c_str());
                void* frames[8];
                int n = backtrace(frames, 8);
                backtrace_symbols_fd(frames, n, 2);
            }
            return nullptr;
        }
        guardPage = P.guardPageTag && P.guardPageTag == tag;
    }
    char* p = HostAllocate(size, guardPage, b);
    if (!p) return nullptr;
    b.size = size;
    b.tag = tag;
    b.type = type;
    std::lock_guard<std::mutex> lk(P.mu);
    b.alloc = HereLocked(routine, caller);
    P.blocks[p] = b;
    P.stats.allocations++;
    P.stats.liveBytes += size;
    return p;
}

void FreePool(void* block, ULONG tag, const char* routine, const void* caller, const char* what)
{
    SimThread* self = Current();
    if (!block) {
        Verify(std::string(routine) + "(NULL)");
        return;
    }
    char* p = static_cast<char*>(block);
    BlockInfo info;
    Site site;
    {
        std::unique_lock<std::mutex> lk(P.mu);
        auto it = P.blocks.find(p);
        if (it == P.blocks.end()) {
            std::string text = NotABlockLocked(p);
            lk.unlock();
            char buf[160];
            snprintf(buf, sizeof buf, "%s(%p) from %s: ", routine, block, SymbolName(caller).c_str());
            Verify(buf + text);
            return;
        }
        info = it->second;
        P.blocks.erase(it);
        P.stats.liveBytes -= info.size;
        site = HereLocked(routine, caller);
    }
    if (tag && tag != info.tag) {
        char buf[160];
        snprintf(buf, sizeof buf, "pool block %p freed with tag '%s' but allocated with '%s'", block,
                 kwsim::TagName(tag).c_str(), kwsim::TagName(info.tag).c_str());
        Verify(buf);
    }
    if (IsPaged(info.type) && self->irql > APC_LEVEL)
        Verify("paged pool freed at IRQL " + std::to_string(self->irql));
    else if (self->irql > DISPATCH_LEVEL)
        Verify("pool freed at IRQL " + std::to_string(self->irql));
    CheckGuards(p, info);
    if (!CheckFreeRange(p, info.size)) {
        // The kernel still links to memory in the block: keep it alive until shutdown.
        std::lock_guard<std::mutex> lk(P.mu);
        P.kept.push_back(info);
        return;
    }
    memset(p, kFreedFill, info.size);
    if (info.guardPage) {
        mprotect(info.base, info.span, PROT_NONE);
        madvise(info.base, info.span, MADV_DONTNEED);  // the pages' memory goes, the addresses stay ours
    } else {
        ASAN_POISON_MEMORY_REGION(info.base, info.span);
    }
    std::vector<FreedBlock> leaving;
    {
        std::lock_guard<std::mutex> lk(P.mu);
        (info.guardPage ? P.guardQuarantine : P.quarantine).push_back({p, info, site, what});
        if (!info.guardPage) P.quarantineBytes += info.span;
        P.guardFreed = P.guardQuarantine.size();
        P.stats.frees++;
        TrimLocked(leaving);
        P.stats.peakQuarantineBytes = std::max(P.stats.peakQuarantineBytes, P.quarantineBytes);
        P.stats.peakQuarantineBlocks = std::max(P.stats.peakQuarantineBlocks, P.quarantine.size());
    }
    Release(leaving);
}

std::string DescribeFreedPool(const void* address)
{
    std::lock_guard<std::mutex> lk(P.mu);
    const FreedBlock* f = FindFreedLocked(address);
    return f ? FreedText(*f) : std::string();
}

std::string FreedPoolNote(const void* address)
{
    std::string freed = DescribeFreedPool(address);
    return freed.empty() ? freed : "; it lies in freed " + freed;
}

bool IsInaccessiblePool(const void* address)
{
    if (P.guardFreed.load(std::memory_order_relaxed) == 0) return false;
    const char* a = static_cast<const char*>(address);
    std::lock_guard<std::mutex> lk(P.mu);
    for (const FreedBlock& f : P.guardQuarantine)
        if (a >= f.info.base && a < f.info.base + f.info.span) return true;
    return false;
}

bool IsLivePoolBlock(const void* address)
{
    std::lock_guard<std::mutex> lk(P.mu);
    return P.blocks.count(const_cast<void*>(address)) != 0;
}

void CollectPoolLeaks(std::vector<std::string>& out)
{
    std::vector<FreedBlock> quarantined;
    {
        std::lock_guard<std::mutex> lk(P.mu);
        std::vector<std::pair<void*, BlockInfo>> sorted(P.blocks.begin(), P.blocks.end());
        std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.second.serial < b.second.serial; });
        for (auto& [p, b] : sorted) {
            if (b.tag == KW_TAG("Irp ")) continue;  // IRPs have their own leak line
            out.push_back(BlockText(p, b) + ", was not freed (allocated at " + SiteText(b.alloc) + ")");
        }
        quarantined.assign(P.quarantine.begin(), P.quarantine.end());  // guard-page ones are inaccessible
    }
    // Writes after free that no later free has found yet.
    for (const FreedBlock& f : quarantined) CheckFreed(f);
}

void ResetPool()
{
    std::lock_guard<std::mutex> lk(P.mu);
    for (auto& [p, b] : P.blocks) ReleaseHost(b);
    P.blocks.clear();
    for (auto& b : P.kept) ReleaseHost(b);
    P.kept.clear();
    for (auto& f : P.quarantine) ReleaseHost(f.info);
    P.quarantine.clear();
    P.quarantineBytes = 0;
    for (auto& f : P.guardQuarantine) ReleaseHost(f.info);
    P.guardQuarantine.clear();
    P.guardFreed = 0;
    P.attempts = 0;
    P.recordAttempts = false;
    P.attemptRecords.clear();
    P.frameModules.clear();
    P.failAt = 0;
    P.failTag = 0;
    P.failTagCount = 0;
    P.threadNames.clear();
    P.stats = {};
}

void StartPool()
{
    std::lock_guard<std::mutex> lk(P.mu);
    P.limitBytes = kDefaultQuarantineBytes;
    P.limitCount = kDefaultQuarantineCount;
    const char* guard = getenv("KWSIM_GUARD_TAG");
    P.guardPageTag = guard && *guard ? TagFromText(guard) : 0;
}

bool CheckFreeRange(const void* p, size_t size)
{
    std::lock_guard<std::mutex> lk(K.mu);
    uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    auto it = K.armed.lower_bound(begin);
    if (it != K.armed.end() && it->first < begin + size) {
        char buf[200];
        snprintf(buf, sizeof buf, "pool block %p freed while it holds a %s at offset %zu", p, it->second,
                 (size_t)(it->first - begin));
        Verify(buf);
        return false;
    }
    return true;
}

}  // namespace kwsim::detail

namespace kwsim {
using namespace detail;

std::string TagName(ULONG tag)
{
    std::string s;
    for (int i = 0; i < 4; i++) {
        char c = (char)((tag >> (8 * i)) & 0xFF);
        s += (c >= 32 && c < 127) ? c : '.';
    }
    return s;
}

std::vector<PoolBlock> LivePoolBlocks()
{
    std::lock_guard<std::mutex> lk(P.mu);
    std::vector<PoolBlock> out;
    for (auto& [p, b] : P.blocks) out.push_back({p, b.size, b.tag, b.type, b.serial});
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.serial < b.serial; });
    return out;
}

uint64_t PoolAllocationCount()
{
    std::lock_guard<std::mutex> lk(P.mu);
    return P.attempts;
}

void PoolFailNth(uint64_t n)
{
    std::lock_guard<std::mutex> lk(P.mu);
    P.failAt = n ? P.attempts + n : 0;
}

void PoolFailTag(ULONG tag, int64_t count)
{
    std::lock_guard<std::mutex> lk(P.mu);
    P.failTag = tag;
    P.failTagCount = count;
}

void PoolRecordAttempts(bool on)
{
    std::lock_guard<std::mutex> lk(P.mu);
    P.recordAttempts = on;
    if (on) {
        P.attemptRecords.clear();
        P.frameModules.clear();  // modules may have come and gone since
    }
}

std::vector<PoolAttemptRecord> TakePoolAttempts()
{
    std::lock_guard<std::mutex> lk(P.mu);
    return std::exchange(P.attemptRecords, {});
}

void PoolClearFaults()
{
    std::lock_guard<std::mutex> lk(P.mu);
    P.failAt = 0;
    P.failTag = 0;
    P.failTagCount = 0;
}

void PoolGuardPageTag(ULONG tag)
{
    std::lock_guard<std::mutex> lk(P.mu);
    P.guardPageTag = tag;
}

void PoolQuarantineLimits(size_t bytes, size_t count)
{
    std::vector<FreedBlock> leaving;
    {
        std::lock_guard<std::mutex> lk(P.mu);
        P.limitBytes = bytes;
        P.limitCount = count;
        TrimLocked(leaving);
    }
    Release(leaving);
}

PoolStatistics PoolStats()
{
    std::lock_guard<std::mutex> lk(P.mu);
    PoolStatistics s = P.stats;
    s.quarantineBytes = P.quarantineBytes;
    s.quarantineBlocks = P.quarantine.size();
    return s;
}

}  // namespace kwsim

using namespace kwsim::detail;

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return AllocatePool(PoolType, NumberOfBytes, Tag, "ExAllocatePoolWithTag", __builtin_return_address(0));
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return AllocatePool(PoolType, NumberOfBytes, KW_TAG("None"), "ExAllocatePool", __builtin_return_address(0));
}

void ExFreePoolWithTag(PVOID P_, ULONG Tag)
{
    FreePool(P_, Tag, "ExFreePoolWithTag", __builtin_return_address(0), nullptr);
}

void ExFreePool(PVOID P_) { FreePool(P_, 0, "ExFreePool", __builtin_return_address(0), nullptr); }

}  // extern "C"
