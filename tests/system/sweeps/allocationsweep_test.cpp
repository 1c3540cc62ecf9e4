// Every allocation of the whole sequence failing in turn (by its index), and every pool
// tag the sequence uses failing for good: in the bus driver, the port driver, the
// enumerator and the platform's own allocations on their behalf (IRPs, URBs' requests,
// work items).
#include <cstdio>
#include <map>
#include <set>

#include "sweepmachine.h"

namespace kwsim::sweep {
namespace {

// Who made an allocation: a driver, or the simulated platform on its own account.
std::string Owner(const PoolAttemptRecord& r) { return r.module.empty() ? "platform" : r.module; }

struct Coverage {
    std::map<std::string, std::set<uint64_t>> sites;  // by owner: the call paths that allocate
    std::map<std::string, int> runs;                      // by owner: runs failing one of its allocations
    void Add(const PoolAttemptRecord& r)
    {
        std::string owner = Owner(r);
        sites[owner].insert(r.path);
        runs[owner]++;
    }
    std::string Text() const
    {
        std::string text;
        for (auto& [owner, set] : sites)
            text += "  " + owner + ": " + std::to_string(runs.at(owner)) + " runs, " + std::to_string(set.size()) +
                    " allocation paths\n";
        return text;
    }
};

class AllocationSweep : public SweepMachine {};

TEST_F(AllocationSweep, EveryAllocationOfTheSequenceFailingInTurn)
{
    // The first sequence loads the drivers; the second, recorded, is the one the sweep runs.
    SequenceResult warm = RunSequence();
    ASSERT_TRUE(warm.started == 4 && warm.sessionsFailed == 0 && warm.faults.empty()) << Describe(warm);
    uint64_t serial = PoolSerialNow();
    PoolRecordAttempts(true);
    SequenceResult counted = RunSequence();
    std::vector<PoolAttemptRecord> sequence = TakePoolAttempts();
    PoolRecordAttempts(false);
    CheckNothingLeft(serial, counted);
    ASSERT_TRUE(counted.started == 4 && counted.sessionsFailed == 0 && counted.faults.empty()) << Describe(counted);
    Coverage all;
    for (const PoolAttemptRecord& r : sequence) all.Add(r);

    // Which indices run: all of them with KWSWEEP_STRIDE=1; otherwise every allocation
    // path's first occurrence (most of the sequence's allocations are the same few of
    // the continuous reads and the probes' waits) and every stride-th index besides.
    const int stride = Stride(397);
    std::vector<size_t> indices;
    std::map<uint64_t, int> occurrences;
    int paths = 0;
    for (size_t n = 1; n <= sequence.size(); n++) {
        const PoolAttemptRecord& r = sequence[n - 1];
        int seen = ++occurrences[r.path];
        const bool firstOfPath = seen == 1 && paths++ % SanitizerThinning() == 0;
        if (stride == 1 || firstOfPath || n % stride == 0) indices.push_back(n);
    }
    Coverage swept;
    int runs = 0, withFailure = 0, notStarted = 0, missing = 0;
    for (size_t n : indices) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
        serial = PoolSerialNow();
        PoolRecordAttempts(true);
        PoolFailNth(n);
        SequenceResult r = RunSequence();
        PoolClearFaults();
        std::vector<PoolAttemptRecord> seen = TakePoolAttempts();
        PoolRecordAttempts(false);
        if (seen.size() >= n) swept.Add(seen[n - 1]);
        CheckNothingLeft(serial, r);
        EXPECT_TRUE(r.faults.empty()) << Describe(r);
        runs++;
        if (runs % 100 == 0) fprintf(stderr, "  %d of %zu runs\n", runs, indices.size());
        notStarted += r.failedStarts;
        missing += r.missingChildren;
        const bool failed = !r.plugged || r.failedStarts || r.missingChildren || r.sessionsFailed;
        if (failed) withFailure++;
        // What failed did not stay broken: the next adapter works. (After a run without a
        // failure the next run shows it anyway.)
        if (failed) ExpectCleanSequence("allocation " + std::to_string(n) + " failed");
        if (HasFailure()) {
            printf("the sweep stops at allocation %zu (%s, path %016llx): %s\n", n,
                   seen.size() >= n ? Owner(seen[n - 1]).c_str() : "?",
                   seen.size() >= n ? (unsigned long long)seen[n - 1].path : 0ull, Describe(r).c_str());
            break;
        }
    }
    printf("the sequence makes %zu allocation attempts on %zu paths:\n%s", sequence.size(),
           [&] {
               size_t k = 0;
               for (auto& [o, s] : all.sites) k += s.size();
               return k;
           }(),
           all.Text().c_str());
    printf("swept each path's first and every %d-th: %d runs, %d saw a failure reported (%d ports left with a problem code, %d channels "
           "without a port), covering:\n%s",
           stride, runs, withFailure, notStarted, missing, swept.Text().c_str());
    EXPECT_GT(withFailure, 0);
}

TEST_F(AllocationSweep, EveryPoolTagOfTheSequenceFailingForGood)
{
    SequenceResult warm = RunSequence();
    ASSERT_TRUE(warm.started == 4 && warm.sessionsFailed == 0 && warm.faults.empty()) << Describe(warm);
    PoolRecordAttempts(true);
    RunSequence();
    std::vector<PoolAttemptRecord> sequence = TakePoolAttempts();
    PoolRecordAttempts(false);
    std::map<ULONG, int> tags;
    for (const PoolAttemptRecord& r : sequence) tags[r.tag]++;
    ASSERT_GT(tags.size(), 3u);

    std::string summary;
    for (auto& [tag, count] : tags) {
        SCOPED_TRACE("every allocation of '" + TagName(tag) + "' failing");
        uint64_t serial = PoolSerialNow();
        PoolFailTag(tag, -1);
        SequenceResult r = RunSequence();
        PoolClearFaults();
        CheckNothingLeft(serial, r);
        EXPECT_TRUE(r.faults.empty()) << Describe(r);
        summary += "  '" + TagName(tag) + "' (" + std::to_string(count) + " allocations): " + Describe(r) + "\n";
        ExpectCleanSequence("tag '" + TagName(tag) + "' failed");
        if (HasFailure()) break;
    }
    printf("%zu tags failing for good:\n%s", tags.size(), summary.c_str());
}

}  // namespace
}  // namespace kwsim::sweep
