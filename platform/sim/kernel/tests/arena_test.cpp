// The simulated PC's memory: the same allocations get the same addresses in every boot
// (a replayed run prints the addresses it printed before), and under the address
// sanitizer a pool block's end and a freed block are still guarded.
#include <vector>

#include "simtest.h"

namespace kwsim::test {
namespace {

std::vector<const void*> Allocations()
{
    Boot();
    std::vector<const void*> seen;
    void* kept = ExAllocatePoolWithTag(NonPagedPool, 100, KW_TAG("Keep"));
    for (SIZE_T size : {1, 16, 17, 4000, 70000}) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, size, KW_TAG("Arna"));
        seen.push_back(p);
        ExFreePool(p);
        seen.push_back(ExAllocatePoolWithTag(NonPagedPool, size, KW_TAG("Arna")));  // after a free of the size
    }
    PIRP irp = IoAllocateIrp(3, FALSE);
    seen.push_back(irp);
    IoFreeIrp(irp);
    for (size_t i = 1; i < seen.size() - 1; i += 2) ExFreePool(const_cast<void*>(seen[i]));
    ExFreePool(kept);
    Shutdown();
    return seen;
}

TEST(ArenaTest, EveryBootHandsOutTheSameAddresses)
{
    const std::vector<const void*> first = Allocations();
    EXPECT_EQ(first, Allocations());
    // The special pool's quarantine keeps a freed address out of use, so a stale pointer
    // never reaches the block allocated after it.
    EXPECT_NE(first[0], first[1]) << "a freed block is not handed out again at once";
}

#if defined(__SANITIZE_ADDRESS__)
class ArenaDeathTest : public SimTest {};

TEST_F(ArenaDeathTest, TheSanitizerStillSeesOverrunsAndUsesAfterFree)
{
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile char*>(ExAllocatePoolWithTag(NonPagedPool, 13, KW_TAG("Over")));
            p[13] = 1;
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile char*>(ExAllocatePoolWithTag(NonPagedPool, 64, KW_TAG("Gone")));
            ExFreePool(const_cast<char*>(p));
            (void)p[0];
        },
        "use-after-poison");
}
#endif

}  // namespace
}  // namespace kwsim::test
