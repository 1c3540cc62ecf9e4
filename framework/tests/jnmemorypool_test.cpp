// The framework memory pool: recording, record growth, free-all and allocation failure.
#include <vector>

#include "jnmemorypool.h"
#include "simtest.h"

namespace kwsim::test {
namespace {

// Each test starts with one reference taken, so the pool exists and is the one that JnAllocate,
// JnFree and the framework's new and delete use.
class MemoryPoolTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        pool = CJnMemoryPool::sm_AddReference();
        ASSERT_NE(pool, nullptr);
    }
    // Drops every reference a test left. The last release frees the pool and whatever is still
    // recorded, so a test can end with live allocations.
    void TearDown() override
    {
        while (CJnMemoryPool::sm_ReferenceCount()) CJnMemoryPool::sm_Release();
        SimTest::TearDown();
    }
    // Counts the live pool blocks whose tag reads as `tag`. Each comparison adds 0 or 1 to the
    // count.
    static size_t Blocks(const char* tag)
    {
        size_t n = 0;
        for (auto& b : LivePoolBlocks()) n += TagName(b.tag) == tag;
        return n;
    }
    CJnMemoryPool* pool = nullptr;
};

TEST_F(MemoryPoolTest, ReferencesCreateAndDestroyThePool)
{
    // The pool takes one block of its own, under JnKO, before anything is allocated from it.
    EXPECT_EQ(Blocks("JnKO"), 1u);
    EXPECT_EQ(CJnMemoryPool::sm_AddReference(), pool) << "a second reference shares the pool";
    EXPECT_EQ(CJnMemoryPool::sm_ReferenceCount(), 2);
    // This allocation is left live on purpose. The two releases below show that only the last one
    // frees it.
    JnAllocate(10);
    CJnMemoryPool::sm_Release();
    EXPECT_EQ(Blocks("JnKi"), 1u) << "one reference left: nothing is freed";
    CJnMemoryPool::sm_Release();
    // Once the count reaches zero there is no pool to get.
    EXPECT_EQ(CJnMemoryPool::sm_Get(), nullptr);
    EXPECT_TRUE(LivePoolBlocks().empty()) << "the last release frees every allocation and the pool";
    EXPECT_EQ(JnAllocate(10), nullptr) << "no pool, no memory";
}

TEST_F(MemoryPoolTest, TheHundredAndFirstAllocationChainsARecordBlock)
{
    std::vector<void*> p;
    // One hundred pointers fit in the record's first block, so no JnKP block is made yet.
    for (int i = 0; i < 100; i++) p.push_back(JnAllocate(8));
    EXPECT_EQ(Blocks("JnKP"), 0u);
    // The 101st pointer needs a second record block, chained to the first.
    p.push_back(JnAllocate(8));
    EXPECT_EQ(Blocks("JnKP"), 1u);
    EXPECT_EQ(pool->m_RecordedCount(), 101u);
    // Free one from the first block: the last recorded pointer moves into its slot and
    // the second block, now empty, goes.
    JnFree(p[3]);
    EXPECT_EQ(Blocks("JnKP"), 0u);
    EXPECT_EQ(pool->m_RecordedCount(), 100u);
    // m_Free only takes a pointer out of the record. The memory itself stays and is given back by
    // ExFreePool in the loop below.
    for (size_t i = 0; i < p.size(); i++) {
        if (i != 3) {
            EXPECT_EQ(pool->m_Free(p[i]), STATUS_SUCCESS) << i;
        }
    }
    EXPECT_EQ(pool->m_RecordedCount(), 0u);
    for (size_t i = 0; i < p.size(); i++)
        if (i != 3) ExFreePool(p[i]);
}

// Frees in an order that is neither the allocations' nor its reverse, across a record of
// three blocks that shrinks and grows again: every recorded pointer is found wherever the
// moves put it, each exactly once, and the record holds one block per hundred.
TEST_F(MemoryPoolTest, EveryRecordedPointerIsFoundOnceInAnyOrderOfFrees)
{
    std::vector<void*> live;
    auto grow = [&](int n) {
        for (int i = 0; i < n; i++) live.push_back(JnAllocate(8));
    };
    auto check = [&] {
        EXPECT_EQ(pool->m_RecordedCount(), ULONG(live.size()));
        // Counts the record blocks beyond the first. With 250 live pointers this is (250 - 1) /
        // 100 = 2; with 101 it is 1; with 100 or 1 it is 0.
        EXPECT_EQ(Blocks("JnKP"), live.empty() ? 0u : (live.size() - 1) / 100);
    };
    auto shrinkTo = [&](size_t n) {
        size_t k = 0;
        while (live.size() > n) {
            // Steps 37 places along the shrinking vector, wrapping by its current size. With 250
            // live the first pointer freed is index 37, then 74, and so on, which gives an order
            // that is neither allocation order nor its reverse.
            k = (k + 37) % live.size();
            void* p = live[k];
            live.erase(live.begin() + long(k));
            ASSERT_EQ(pool->m_Free(p), STATUS_SUCCESS);
            // The first free took the pointer out of the record, so a second free of it finds
            // nothing.
            EXPECT_EQ(pool->m_Free(p), STATUS_INVALID_PARAMETER) << "freed once only";
            ExFreePool(p);
            check();
        }
    };
    grow(250);
    check();
    shrinkTo(60);
    // 60 + 190 = 250 live again, so the record needs its two extra blocks back.
    grow(190);  // the record grows by blocks again behind the ones it kept
    check();
    shrinkTo(0);
}

TEST_F(MemoryPoolTest, FreeAllReleasesEverythingRecorded)
{
    // Odd indexes use PagedPool and even ones NonPagedPool, so the free-all below has to reach
    // both kinds. 250 pointers need two extra record blocks.
    for (int i = 0; i < 250; i++) JnAllocate(4, i % 2 ? PagedPool : NonPagedPool);
    EXPECT_EQ(Blocks("JnKP"), 2u);
    pool->m_FreeAll();
    EXPECT_EQ(Blocks("JnKi"), 0u);
    EXPECT_EQ(Blocks("JnKP"), 0u);
    EXPECT_EQ(pool->m_RecordedCount(), 0u);
    // After a free-all the pool is still usable and records from zero.
    void* again = JnAllocate(4);
    EXPECT_EQ(pool->m_RecordedCount(), 1u);
    JnFree(again);
}

TEST_F(MemoryPoolTest, MemoryFromOutsideThePoolIsRefusedButStillFreedByTheCaller)
{
    void* outside = ExAllocatePoolWithTag(NonPagedPool, 16, KW_TAG("Else"));
    // This memory was never recorded, so the pool refuses to free it.
    EXPECT_EQ(pool->m_Free(outside), STATUS_INVALID_PARAMETER);
    // JnFree still gives the memory back, which the count of Else blocks below confirms.
    JnFree(outside);
    EXPECT_EQ(Blocks("Else"), 0u);
}

TEST_F(MemoryPoolTest, BuffersForTheSystemStayOutOfTheRecord)
{
    // sm_AllocateForSystem returns memory that the pool does not put in its record.
    void* forSystem = CJnMemoryPool::sm_AllocateForSystem(32, PagedPool);
    ASSERT_NE(forSystem, nullptr);
    EXPECT_EQ(pool->m_RecordedCount(), 0u);
    CJnMemoryPool::sm_Release();
    // The block is still counted under JnKi after the last release. It carries the pool's
    // allocation tag, but the free-all does not reach it.
    EXPECT_EQ(Blocks("JnKi"), 1u) << "the final free-all leaves what the system owns";
    ExFreePool(forSystem);  // as the Plug and Play manager does
}

TEST_F(MemoryPoolTest, FailuresYieldNullAndKeepTheRecord)
{
    // Makes pool allocations under the allocation tag fail for the one JnAllocate just below.
    PoolFailTag(CJnMemoryPool::kAllocationTag, 1);
    EXPECT_EQ(JnAllocate(8), nullptr);
    // The pool keeps the failure as its status.
    EXPECT_EQ(pool->m_Status(), STATUS_NO_MEMORY);

    std::vector<void*> p;
    for (int i = 0; i < 100; i++) p.push_back(JnAllocate(8));
    // With exactly 100 pointers recorded, the next allocation needs a new record block, and that
    // block's allocation is made to fail.
    PoolFailTag(CJnMemoryPool::kRecordTag, 1);
    EXPECT_EQ(JnAllocate(8), nullptr) << "the record cannot grow";
    EXPECT_EQ(pool->m_RecordedCount(), 100u) << "and keeps every live allocation";
    // Still 100 allocations are live, so the allocation that could not be recorded was given back
    // rather than leaked.
    EXPECT_EQ(Blocks("JnKi"), 100u);
    // With the failure used up, the same request grows the record by one block.
    EXPECT_NE(JnAllocate(8), nullptr);
    EXPECT_EQ(Blocks("JnKP"), 1u);
}

// Deriving from CJnObject routes new and delete through the pool. `constructed` counts how many
// times the constructor runs.
struct Counted : CJnObject {
    static int constructed;
    int value;
    explicit Counted(int v) : value(v) { constructed++; }
};
int Counted::constructed;

TEST_F(MemoryPoolTest, FrameworkObjectsComeFromThePool)
{
    Counted::constructed = 0;
    Counted* c = new Counted(5);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(pool->m_RecordedCount(), 1u);
    delete c;
    EXPECT_EQ(pool->m_RecordedCount(), 0u);
    // Makes the next pool allocation fail, so the new below yields null instead of throwing.
    PoolFailNth(1);
    Counted* failed = new Counted(6);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(Counted::constructed, 1) << "no constructor runs on a failed allocation";
    // The placement form chooses the pool type. The newest live block shows that PagedPool was
    // used.
    Counted* paged = new (PagedPool) Counted(7);
    EXPECT_EQ(LivePoolBlocks().back().type, PagedPool);
    delete paged;
}

}  // namespace
}  // namespace kwsim::test
