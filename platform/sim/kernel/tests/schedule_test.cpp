// The baton schedule: one sim thread runs at a time, switching only where the kernel is
// entered, and the seed alone decides the order, so a run replays exactly.
#include <set>
#include <vector>

#include "simtest.h"

namespace kwsim::test {
namespace {

class BatonTest : public SimTest {
protected:
    BootOptions Options() override
    {
        BootOptions o;
        o.schedule = Schedule::Baton;
        return o;
    }
};

// Four threads read, bump and write back a plain counter, entering the kernel only
// between two updates: without a second thread ever running meanwhile no update is lost,
// and the switches at the Interlocked operations let every thread in, in turns.
TEST_F(BatonTest, OneThreadRunsAtATimeAndSwitchesOnlyInTheKernel)
{
    static long counter;
    static LONG entries;
    counter = 0;
    entries = 0;
    std::vector<int> order;
    std::vector<ThreadRef> threads;
    for (int i = 0; i < 4; i++)
        threads.push_back(StartThread("bumper", [i, &order] {
            for (int n = 0; n < 5000; n++) {
                long v = counter;
                for (volatile int spin = 0; spin < 20; spin = spin + 1) {
                }
                counter = v + 1;
                InterlockedIncrement(&entries);
                if (order.empty() || order.back() != i) order.push_back(i);
            }
        }));
    for (auto& t : threads) Join(t);
    EXPECT_EQ(counter, 20000);
    EXPECT_EQ(entries, 20000);
    EXPECT_GT(order.size(), 40u) << "the threads took turns at the switch points, not one after the other";
}

// The order in which threads get on, recorded at every switch point.
std::vector<int> Interleaving(uint64_t seed, uint64_t* digest)
{
    BootOptions o;
    o.schedule = Schedule::Baton;
    o.seed = seed;
    Boot(o);
    std::vector<int> order;
    {
        static LONG ticket;
        ticket = 0;
        KEVENT go;
        KeInitializeEvent(&go, NotificationEvent, FALSE);
        std::vector<ThreadRef> threads;
        for (int i = 0; i < 3; i++)
            threads.push_back(StartThread("worker", [i, &order, &go] {
                KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
                for (int n = 0; n < 300; n++) {
                    InterlockedIncrement(&ticket);
                    order.push_back(i);
                }
            }));
        KeSetEvent(&go, 0, FALSE);
        for (auto& t : threads) Join(t);
    }
    *digest = ScheduleDigest();
    Shutdown();
    return order;
}

TEST(ScheduleTest, TheSeedAloneDecidesTheOrderOfThreads)
{
    uint64_t d1, d2;
    const std::vector<int> first = Interleaving(7, &d1);
    const std::vector<int> again = Interleaving(7, &d2);
    ASSERT_EQ(first.size(), 900u);
    EXPECT_EQ(first, again) << "the same seed runs the threads in the same order";
    EXPECT_EQ(d1, d2);
    std::set<std::vector<int>> orders{first};
    for (uint64_t seed : {8, 9, 10}) {
        uint64_t d;
        orders.insert(Interleaving(seed, &d));
        EXPECT_NE(d, d1) << "seed " << seed;
    }
    EXPECT_EQ(orders.size(), 4u) << "each seed interleaves the threads its own way";
}

}  // namespace
}  // namespace kwsim::test
