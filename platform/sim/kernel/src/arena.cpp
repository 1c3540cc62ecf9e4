// The simulated PC's memory for pool blocks and kernel objects: one region at a fixed
// address, handed out by size class, so the same run of allocations and frees gets the
// same addresses in every process and in every boot of one. Drivers print addresses (an
// IRP's in a trace line), and a replayed run must print the same ones.
//
// Every block ends in a poisoned tail and red zone, and a freed block is poisoned, so
// the address sanitizer still sees overruns and uses after free. Under the thread
// sanitizer the region lies lower, in the range it leaves to programs (its shadow memory
// is where the region is otherwise); the region's lock orders a block's free before its
// next allocation, as the host allocator's would.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "kernel_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#  include <sanitizer/asan_interface.h>
#  define KW_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#  define KW_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#  define KW_POISON(p, n) ((void)(p), (void)(n))
#  define KW_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kwsim::detail {

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr uintptr_t kBase = 0x004B57000000ull;  // within the sanitizer's low range for programs (512 GB)
#else
constexpr uintptr_t kBase = 0x4B5700000000ull;  // "KW", clear of the heap, the program and libraries
#endif
constexpr size_t kSpan = size_t(64) << 30;      // reserved, not committed
constexpr size_t kAlign = 16;
constexpr size_t kRedZone = 16;
constexpr size_t kPopulate = size_t(1) << 20;

struct Arena {
    std::mutex mu;
    bool mapped = false;
    char* base = nullptr;  // null: plain host allocations
    size_t used = 0;       // bytes of the region handed out so far (the rest never was)
    size_t populated = 0;  // bytes of the region given memory ahead of use
    std::map<size_t, std::vector<char*>> free;  // by size class, last freed first
    // Each live block's class in 16-byte units, by the 16-byte unit of the region it
    // starts at (0: no live block starts there). A table beside the region rather than a
    // map: blocks handed out one after the other have their entries side by side.
    uint32_t* classes = nullptr;
};
Arena A;

size_t ClassOf(size_t n)
{
    size_t c = (n + kAlign - 1) & ~(kAlign - 1);
    if (c == 0) c = kAlign;
    if (c > 4096) c = (c + 4095) & ~size_t(4095);
    return c;
}

void MapLocked()
{
    A.mapped = true;
    void* p = mmap(reinterpret_cast<void*>(kBase), kSpan, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED)  // taken: the same addresses within this process at least
        p = mmap(nullptr, kSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    void* table = mmap(nullptr, kSpan / kAlign * sizeof(uint32_t), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (table == MAP_FAILED) {
        munmap(p, kSpan);
        return;
    }
    A.base = static_cast<char*>(p);
    A.classes = static_cast<uint32_t*>(table);
}

uint32_t& ClassEntry(const void* p) { return A.classes[(static_cast<const char*>(p) - A.base) / kAlign]; }

bool InArena(const void* p)
{
    const char* c = static_cast<const char*>(p);
    return A.base && c >= A.base && c < A.base + kSpan;
}

}  // namespace

void* ArenaAllocate(size_t n)
{
    std::lock_guard<std::mutex> lk(A.mu);
    if (!A.mapped) MapLocked();
    const size_t c = ClassOf(n);
    char* p = nullptr;
    auto it = A.free.find(c);
    if (it != A.free.end() && !it->second.empty()) {
        p = it->second.back();
        it->second.pop_back();
    } else if (A.base && A.used + c + kRedZone <= kSpan) {
        p = A.base + A.used;
        A.used += c + kRedZone;
        if (A.used > A.populated) {
            // Freed blocks wait in the pool's quarantine before their memory serves again,
            // so a busy machine keeps taking memory the region never handed out. The host
            // gives it a chunk at a time rather than a page fault each 4 KB (a host that
            // cannot leaves it to the faults).
            size_t to = std::min(kSpan, (A.used + kPopulate - 1) / kPopulate * kPopulate);
            madvise(A.base + A.populated, to - A.populated, MADV_POPULATE_WRITE);
            A.populated = to;
        }
    } else {
        return malloc(n ? n : 1);
    }
    ClassEntry(p) = uint32_t(c / kAlign);
    KW_UNPOISON(p, n);
    KW_POISON(p + n, c + kRedZone - n);
    return p;
}

void ArenaFree(void* p)
{
    if (!p) return;
    std::lock_guard<std::mutex> lk(A.mu);
    if (!InArena(p)) {
        free(p);
        return;
    }
    uint32_t& entry = ClassEntry(p);
    if (entry == 0) Fatal("a block of the simulated PC's memory freed twice");
    const size_t c = size_t(entry) * kAlign;
    entry = 0;
    KW_POISON(p, c);
    A.free[c].push_back(static_cast<char*>(p));
}

void ArenaReset()
{
    std::lock_guard<std::mutex> lk(A.mu);
    A.free.clear();
    if (A.base && A.used) {
        madvise(A.base, A.used, MADV_DONTNEED);
        madvise(A.classes, A.used / kAlign * sizeof(uint32_t), MADV_DONTNEED);
        KW_POISON(A.base, A.used);
    }
    A.used = 0;
    A.populated = 0;
}

}  // namespace kwsim::detail
