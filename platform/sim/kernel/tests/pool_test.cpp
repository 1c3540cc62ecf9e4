// Pool accounting, fault injection, and the special pool's poison and quarantine.
#include <cstdio>
#include <cstring>
#include <set>

#include "simtest.h"

namespace kwsim::test {
namespace {

class PoolTest : public SimTest {};

TEST_F(PoolTest, BlocksAreRecordedWithTagAndFreed)
{
    // The pool fills new blocks with 0xA5 rather than zero, so byte 9, the last of the 10, still
    // shows the fill.
    void* a = ExAllocatePoolWithTag(NonPagedPool, 10, KW_TAG("AaAa"));
    void* b = ExAllocatePoolWithTag(PagedPool, 20, KW_TAG("BbBb"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(static_cast<unsigned char*>(a)[9], 0xA5) << "pool contents are not zero";
    // The checks below assume LivePoolBlocks lists blocks in allocation order, so a comes first
    // and b second.
    auto live = LivePoolBlocks();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(TagName(live[0].tag), "AaAa");
    EXPECT_EQ(live[0].size, 10u);
    EXPECT_EQ(live[1].type, PagedPool);
    // The tagged free and the plain free both remove the record, which leaves no live blocks.
    ExFreePoolWithTag(a, KW_TAG("AaAa"));
    ExFreePool(b);
    EXPECT_TRUE(LivePoolBlocks().empty());
}

TEST_F(PoolTest, FaultInjectionFailsExactlyTheNthAllocation)
{
    // The count starts at this call, so the third allocation after it fails: index 2 in got, and
    // no other.
    PoolFailNth(3);
    std::vector<void*> got;
    for (int i = 0; i < 5; i++) got.push_back(ExAllocatePoolWithTag(NonPagedPool, 8, KW_TAG("Nth ")));
    for (int i = 0; i < 5; i++) EXPECT_EQ(got[i] == nullptr, i == 2) << "allocation " << i + 1;
    for (void* p : got)
        if (p) ExFreePool(p);
    // A failed allocation is still counted: 5 calls, 4 blocks returned, count 5.
    EXPECT_EQ(PoolAllocationCount(), 5u);
}

TEST_F(PoolTest, FaultInjectionByTag)
{
    // The count of 2 fails only the first two allocations with this tag. Allocations with other
    // tags do not use up the count, so bad3 succeeds.
    PoolFailTag(KW_TAG("Bad "), 2);
    void* bad1 = ExAllocatePoolWithTag(NonPagedPool, 8, KW_TAG("Bad "));
    void* good = ExAllocatePoolWithTag(NonPagedPool, 8, KW_TAG("Good"));
    void* bad2 = ExAllocatePoolWithTag(NonPagedPool, 8, KW_TAG("Bad "));
    void* bad3 = ExAllocatePoolWithTag(NonPagedPool, 8, KW_TAG("Bad "));
    EXPECT_EQ(bad1, nullptr);
    EXPECT_NE(good, nullptr);
    EXPECT_EQ(bad2, nullptr);
    EXPECT_NE(bad3, nullptr) << "the count of failures is used up";
    ExFreePool(good);
    ExFreePool(bad3);
    // With no count, every allocation with the tag fails until PoolClearFaults.
    PoolFailTag(KW_TAG("All "));
    for (int i = 0; i < 3; i++) EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 1, KW_TAG("All ")), nullptr);
    PoolClearFaults();
    void* ok = ExAllocatePoolWithTag(NonPagedPool, 1, KW_TAG("All "));
    EXPECT_NE(ok, nullptr);
    ExFreePool(ok);
}

TEST_F(PoolTest, BadFreesAreCaught)
{
    void* p = ExAllocatePoolWithTag(NonPagedPool, 8, KW_TAG("Once"));
    // Each ExpectReport comes before the call that must raise it. The free with the wrong tag
    // still frees p, so the next free finds a block that was already freed.
    ExpectReport(ReportKind::Verifier, "freed with tag 'Twic' but allocated with 'Once'");
    ExFreePoolWithTag(p, KW_TAG("Twic"));
    ExpectReport(ReportKind::Verifier, "the block was freed already: pool block");
    ExFreePool(p);
    int local;
    // A stack address never lay in pool, so the check cannot place it in any block.
    ExpectReport(ReportKind::Verifier, "not a pool block, or freed long ago");
    ExFreePool(&local);
    auto* live = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 32, KW_TAG("Live")));
    // A pointer 4 bytes into a live block is refused, and live stays allocated until the last
    // line.
    ExpectReport(ReportKind::Verifier, "not the start of a pool block: it lies 4 bytes into pool block");
    ExFreePool(live + 4);
    auto* gone = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 16, KW_TAG("Gone")));
    ExFreePool(gone);
    // gone sits freed in the quarantine, so a pointer inside it is still traced to that freed
    // block.
    ExpectReport(ReportKind::Verifier, "not a pool block: it lies 8 bytes into freed pool block");
    ExFreePool(gone + 8);
    // Five reports: wrong tag, double free, stack address, inside a live block, inside a freed
    // block.
    EXPECT_EQ(ExpectedReportsSeen(), 5);
    ExFreePool(live);
}

TEST_F(PoolTest, FreedBlocksArePoisonedAndTheirAddressesStayAway)
{
    auto** block = static_cast<void**>(ExAllocatePoolWithTag(NonPagedPool, 40, KW_TAG("Pois")));
    block[0] = block;  // a pointer a driver might still follow after the free
    ExFreePool(block);
    // StrayRead reads freed memory without a report; all 40 freed bytes hold the poison 0xDD.
    for (int i = 0; i < 40; i++) ASSERT_EQ(StrayRead(block, i), 0xDD) << "byte " << i;
    uint64_t stale = 0;
    // The 8 bytes are put together low byte first into the pointer a driver would load from
    // block[0].
    for (int i = 0; i < 8; i++) stale |= uint64_t(StrayRead(block, i)) << (8 * i);
    EXPECT_EQ(stale, 0xDDDDDDDDDDDDDDDDull) << "a pointer read from freed pool is not canonical: following it faults";

    // A plain allocator hands a freed address to the next block of its size at once.
    std::set<void*> seen;
    // Each block is freed at once, yet no address repeats, because freed blocks stay in the
    // quarantine and are not handed out again.
    for (int i = 0; i < 10000; i++) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, 40, KW_TAG("Next"));
        seen.insert(p);
        ExFreePool(p);
    }
    EXPECT_EQ(seen.count(block), 0u);
    EXPECT_EQ(seen.size(), 10000u) << "no freed address came back";
    PoolStatistics stats = PoolStats();
    // 10001 is the Pois block plus the 10000 Next blocks. released 0 means no block has left the
    // quarantine yet.
    EXPECT_EQ(stats.quarantineBlocks, 10001u);
    EXPECT_EQ(stats.released, 0u);
    EXPECT_EQ(stats.liveBytes, 0u);
}

TEST_F(PoolTest, TheQuarantineIsBoundedAndAWriteAfterFreeIsFoundWhenTheBlockLeavesIt)
{
    // The bounds are 1 MB and 3 blocks. Here the count of 3 is the one that limits.
    PoolQuarantineLimits(1 << 20, 3);
    char* b[5];
    for (auto& p : b) p = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 24, KW_TAG("Quar")));
    ExFreePool(b[0]);
    ExFreePool(b[1]);
    StrayWrite(b[1], 5, 'A');  // a write after the free
    ExFreePool(b[2]);
    // Freeing b[3] makes a fourth quarantined block, so the oldest, b[0], is released and checked
    // against its poison.
    ExFreePool(b[3]);  // b[0] leaves the quarantine untouched: nothing to report
    EXPECT_EQ(PoolStats().released, 1u);
    EXPECT_EQ(PoolStats().quarantineBlocks, 3u);
    EXPECT_EQ(ExpectedReportsSeen(), 0);

    char at[64];
    // b[1] is the second allocation in this test, hence #2. Its address is printed with %p, as in
    // the report.
    snprintf(at, sizeof at, "pool block %p of 24 bytes, tag 'Quar', allocation #2, allocated at", (void*)b[1]);
    ExpectReport(ReportKind::Verifier, "was written after it was freed: 1 byte changed, the first at offset 5 (now 0x41)");
    // b[4] pushes out b[1], which is now the oldest, and the check finds byte 5 changed to 'A',
    // 0x41.
    ExFreePool(b[4]);  // b[1] leaves
    EXPECT_EQ(ExpectedReportsSeen(), 1);
    auto reports = TakeReports();
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports.back().text.find(at), std::string::npos) << reports.back().text;
    // The simulated clock has not moved, so the free is stamped 0.0000 ms.
    EXPECT_NE(reports.back().text.find("freed at 0.0000 ms by thread 'test' in ExFreePool"), std::string::npos);

    // The byte bound: a block of 4 KB takes a little more with its guards.
    PoolQuarantineLimits(10000, 1000);
    EXPECT_EQ(PoolStats().quarantineBlocks, 3u) << "small blocks fit";
    void* big[3];
    for (auto& p : big) p = ExAllocatePoolWithTag(PagedPool, 4096, KW_TAG("Big "));
    for (void* p : big) ExFreePool(p);
    // Three 4 KB blocks with guards pass 10000 bytes. The three small blocks and big[0] leave as
    // the oldest, which keeps big[1] and big[2].
    EXPECT_EQ(PoolStats().quarantineBlocks, 2u);
    EXPECT_LE(PoolStats().quarantineBytes, 10000u);

    // A block still in the quarantine at the end is checked then.
    StrayWrite(big[2], 4095, 0);
    ExpectReport(ReportKind::Verifier, "was written after it was freed: 1 byte changed, the first at offset 4095 (now 0x00)");
    ShutdownAndCheck();
    reports = TakeReports();
    ASSERT_FALSE(reports.empty());
    // b[0] to b[4] are allocations #1 to #5 and big[0] to big[2] are #6 to #8, so big[2] is #8.
    EXPECT_NE(reports.back().text.find("of 4096 bytes, tag 'Big ', allocation #8, allocated at"), std::string::npos)
        << reports.back().text;
}

}  // namespace
}  // namespace kwsim::test
