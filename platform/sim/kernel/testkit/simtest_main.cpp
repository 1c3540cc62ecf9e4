#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "simkernel/sim.h"

namespace {

// KWSIM_SEEDS=n runs every test under n seeds: the default seed (KWSIM_SEED, or the fixed
// one) and the n - 1 after it, one repetition each. A failing test prints its seed.
class SeedPerRepetition : public ::testing::EmptyTestEventListener {
public:
    explicit SeedPerRepetition(uint64_t first) : first_(first) {}
    void OnTestIterationStart(const ::testing::UnitTest&, int iteration) override
    {
        uint64_t seed = first_ + uint64_t(iteration);
        kwsim::SetDefaultSeed(seed);
        // A death test's child process runs the same seed.
        setenv("KWSIM_SEED", std::to_string(seed).c_str(), 1);
        fprintf(stderr, "[kwsim] repetition %d: seed %" PRIu64 "\n", iteration + 1, seed);
    }

private:
    uint64_t first_;
};

}  // namespace

int main(int argc, char** argv)
{
    // Death tests re-run the test binary instead of forking a process full of threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::InitGoogleTest(&argc, argv);
    const char* seeds = getenv("KWSIM_SEEDS");
    const bool deathChild = !GTEST_FLAG_GET(internal_run_death_test).empty();
    if (seeds && atoi(seeds) > 1 && !deathChild) {
        GTEST_FLAG_SET(repeat, atoi(seeds));
        ::testing::UnitTest::GetInstance()->listeners().Append(new SeedPerRepetition(kwsim::DefaultSeed()));
    }
    return RUN_ALL_TESTS();
}
