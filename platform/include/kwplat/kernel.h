// The kernel-mode include surface. Drivers and the framework include this and nothing
// else of the platform; it is the one place that knows which kernel they are built for.
#pragma once

#include "kwplat/types.h"

#if defined(_WIN32)

// mingw's wdm.h defines InterlockedBitTestAndSet/Reset a second time after intrin.h did,
// which C++ rejects; take intrin's and park wdm's copies under other names.
#  include <intrin.h>
#  define InterlockedBitTestAndSet KwWdmInterlockedBitTestAndSet
#  define InterlockedBitTestAndReset KwWdmInterlockedBitTestAndReset
#  include <ntddk.h>
#  undef InterlockedBitTestAndSet
#  undef InterlockedBitTestAndReset
#  include <ntstrsafe.h>
// Test hooks of the simulated PC cost nothing here.
#  define KW_SYNC_POINT(name) ((void)0)

#else

#  include "simnt/ntddk.h"
#  include "simnt/io.h"
#  include "simnt/po.h"
#  include "simnt/csq.h"
// A named place where a test of the simulated PC can park the thread passing by.
extern "C" void KwSimSyncPoint(const char* name);
#  define KW_SYNC_POINT(name) KwSimSyncPoint(name)

#endif

// A value one thread changes while others read it without a lock: a setting the receive
// path consults, a flag that asks a thread to stop, a size for the next transfer. Each
// load and each store is one indivisible access (the processors make aligned ones so
// anyway; this keeps the compiler from tearing, caching or repeating them), in no order
// with other memory: what must be seen together takes a lock, and a read-modify-write an
// Interlocked operation (no compound assignment is offered here). The same on both
// builds: the compilers of both provide these built-ins, and the thread sanitizer of the
// simulated PC knows them.
template <typename T>
class KwShared {
public:
    KwShared() = default;
    KwShared(T value) : m_Value(value) {}
    // Copies are trivial (plain accesses), so that a structure holding one may still be
    // cleared or copied whole while nobody else can see it (a device extension as it is
    // made); a shared one is read or written through T.
    KwShared(const KwShared&) = default;
    KwShared& operator=(const KwShared&) = default;
    KwShared& operator=(T value)
    {
        __atomic_store_n(&m_Value, value, __ATOMIC_RELAXED);
        return *this;
    }
    operator T() const { return __atomic_load_n(&m_Value, __ATOMIC_RELAXED); }

private:
    T m_Value;
};
