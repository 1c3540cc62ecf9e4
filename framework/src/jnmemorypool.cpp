/*
 * Records every allocation made through JnAllocate, so that destroying the pool frees them all at
 * once, and lets JnFree drop a pointer from that record. The first sm_AddReference creates the one
 * shared pool, and the sm_Release that brings the count to zero deletes it. The record is a chain
 * of RecordBlock arrays that starts with the embedded m_first: m_pLast is the tail and
 * m_ulNextSlot its next free slot, and every block before the tail is full. One spin lock guards
 * the record, and pool memory itself is always allocated and freed outside that lock.
 */
#include "jnmemorypool.h"

CJnMemoryPool* CJnMemoryPool::sm_pPool;
LONG CJnMemoryPool::sm_lReferences;

void* CJnMemoryPool::operator new(size_t size) noexcept
{
    return ExAllocatePoolWithTag(NonPagedPool, size, kObjectTag);
}

void CJnMemoryPool::operator delete(void* p) noexcept
{
    if (p) ExFreePoolWithTag(p, kObjectTag);
}

CJnMemoryPool::CJnMemoryPool() : m_status(STATUS_SUCCESS), m_pLast(&m_first), m_ulNextSlot(0)
{
    RtlZeroMemory(&m_first, sizeof m_first);
    KeInitializeSpinLock(&m_lock);
}

CJnMemoryPool::~CJnMemoryPool() { m_FreeAll(); }

CJnMemoryPool* CJnMemoryPool::sm_AddReference()
{
    if (!sm_pPool) {
        sm_pPool = new CJnMemoryPool();
        if (!sm_pPool) return nullptr;
    }
    sm_lReferences++;
    return sm_pPool;
}

// A release with no reference left is ignored; the last release deletes the pool, whose destructor
// frees everything still recorded.
void CJnMemoryPool::sm_Release()
{
    if (sm_lReferences <= 0) return;
    if (--sm_lReferences == 0) {
        delete sm_pPool;
        sm_pPool = nullptr;
    }
}

// The memory is allocated before the lock is taken; any failure leaves STATUS_NO_MEMORY in
// m_status and returns null.
void* CJnMemoryPool::m_Allocate(SIZE_T size, POOL_TYPE poolType)
{
    void* p = ExAllocatePoolWithTag(poolType, size, kAllocationTag);
    if (!p) {
        m_status = STATUS_NO_MEMORY;
        return nullptr;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    RecordBlock* last = m_pLast;
    if (m_ulNextSlot == kSlotsPerBlock) {
        // The record grows by a zeroed block. If that fails the allocation fails, and the
        // record of every live allocation stays as it is.
        RecordBlock* block = static_cast<RecordBlock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(RecordBlock), kRecordTag));
        if (!block) {
            KeReleaseSpinLock(&m_lock, irql);
            ExFreePoolWithTag(p, kAllocationTag);
            m_status = STATUS_NO_MEMORY;
            return nullptr;
        }
        RtlZeroMemory(block, sizeof *block);
        block->pPrevious = last;
        last->pNext = block;
        last = m_pLast = block;
        m_ulNextSlot = 0;
    }
    last->slots[m_ulNextSlot++] = p;
    KeReleaseSpinLock(&m_lock, irql);
    return p;
}

// A driver holds its long-lived objects from its start and frees mostly what it allocated
// lately (a delivery's buffers, a request's items): the search runs from the newest slot
// back, so such a free does not walk past every object the driver keeps.
NTSTATUS CJnMemoryPool::m_Free(void* p)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    RecordBlock* last = m_pLast;
    for (RecordBlock* b = last; b; b = b->pPrevious) {
        // Only the tail's first m_ulNextSlot slots are live; every earlier block is searched in
        // full.
        for (ULONG i = b == last ? m_ulNextSlot : kSlotsPerBlock; i-- > 0;) {
            if (b->slots[i] != p) continue;
            // The last recorded pointer takes the freed slot.
            b->slots[i] = last->slots[m_ulNextSlot - 1];
            // If the tail holds 3 pointers and p sits in slot 5 of an earlier block, tail slot 2
            // moves to slot 5 and m_ulNextSlot drops to 2; when p is itself the last pointer, it
            // is copied onto itself and then cleared.
            last->slots[--m_ulNextSlot] = nullptr;
            RecordBlock* empty = nullptr;
            // An emptied tail other than the embedded m_first is unlinked, then freed once the
            // lock is released; its predecessor is full, so the next slot becomes kSlotsPerBlock.
            if (m_ulNextSlot == 0 && last->pPrevious) {
                last->pPrevious->pNext = nullptr;
                empty = last;
                m_pLast = last->pPrevious;
                m_ulNextSlot = kSlotsPerBlock;
            }
            KeReleaseSpinLock(&m_lock, irql);
            if (empty) ExFreePoolWithTag(empty, kRecordTag);
            return STATUS_SUCCESS;
        }
    }
    KeReleaseSpinLock(&m_lock, irql);
    return STATUS_INVALID_PARAMETER;
}

void CJnMemoryPool::m_FreeAll()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    RecordBlock* chain = m_first.pNext;
    ULONG firstUsed = chain ? kSlotsPerBlock : m_ulNextSlot;
    ULONG lastUsed = m_ulNextSlot;
    // The whole record is detached under the lock, with m_first copied out before it is zeroed, so
    // the frees below run without the lock while new allocations start a fresh record.
    RecordBlock first = m_first;
    RtlZeroMemory(&m_first, sizeof m_first);
    m_pLast = &m_first;
    m_ulNextSlot = 0;
    KeReleaseSpinLock(&m_lock, irql);

    for (ULONG i = 0; i < firstUsed; i++) ExFreePool(first.slots[i]);
    while (chain) {
        RecordBlock* next = chain->pNext;
        ULONG used = next ? kSlotsPerBlock : lastUsed;
        for (ULONG i = 0; i < used; i++) ExFreePool(chain->slots[i]);
        ExFreePoolWithTag(chain, kRecordTag);
        chain = next;
    }
}

ULONG CJnMemoryPool::m_RecordedCount()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    ULONG n = 0;
    // Each block with a successor counts kSlotsPerBlock; the tail counts m_ulNextSlot.
    for (RecordBlock* b = &m_first; b; b = b->pNext) n += b->pNext ? kSlotsPerBlock : m_ulNextSlot;
    KeReleaseSpinLock(&m_lock, irql);
    return n;
}

void* CJnMemoryPool::sm_AllocateForSystem(SIZE_T size, POOL_TYPE poolType)
{
    return ExAllocatePoolWithTag(poolType, size, kAllocationTag);
}

void* JnAllocate(SIZE_T size, POOL_TYPE poolType)
{
    CJnMemoryPool* pool = CJnMemoryPool::sm_Get();
    return pool ? pool->m_Allocate(size, poolType) : nullptr;
}

void JnFree(void* p)
{
    // p is freed even when no pool exists or p was not in the record.
    if (!p) return;
    if (CJnMemoryPool* pool = CJnMemoryPool::sm_Get()) pool->m_Free(p);
    ExFreePool(p);
}
