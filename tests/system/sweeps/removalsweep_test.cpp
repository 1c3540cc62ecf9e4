// The adapter pulled at every boundary of the whole sequence, all four ports' sessions
// running at once: each time a request is about to go to a driver (an application's IRP,
// a port's request of its bus device, a URB) and each time a DPC is about to run. Whatever
// the moment: no crash, no hang, no verifier report, no leak; every request of the
// applications completes, a failure says so, and a new adapter works afterwards.
#include <cstdio>

#include "simkernel/syncpoint.h"
#include "sweepmachine.h"

namespace kwsim::sweep {
namespace {

using kwsim::test::Relative;

class RemovalSweep : public SweepMachine {
protected:
    static std::string DeviceStates()
    {
        std::string text;
        for (const std::u16string& d : pnp::Devices())
            text += Narrow(d) + ": state " + std::to_string(int(pnp::StateOf(d))) + ", problem " +
                    std::to_string(pnp::ProblemOf(d)) + "\n";
        return text;
    }
    struct Run {
        RemovalSweep* self;
        SequenceResult result;
        std::atomic<bool> done{false};
    };
    static DWORD WINAPI SequenceThread(LPVOID context)
    {
        Run* run = static_cast<Run*>(context);
        SequenceOptions options;
        options.concurrently = true;
        run->result = run->self->RunSequence(options);
        run->done = true;
        return 0;
    }

    // Runs the sequence on its own thread, parks every thread at each boundary and lets
    // them go in turn; at boundary `pullAt` (0: never) the adapter is pulled. Returns the
    // boundaries passed.
    int RunPulledAt(int pullAt, SequenceResult& result)
    {
        Run run{this, {}, {}};
        HANDLE thread = CreateThread(nullptr, 0, SequenceThread, &run, 0, nullptr);
        EXPECT_NE(thread, nullptr);
        int passed = 0;
        bool pulled = false;
        {
            SyncPoint calls(sync::kCallDriver, 1 << 30);
            SyncPoint dpcs(sync::kBeforeDpc, 1 << 30);
            // A place's count runs on from its earlier arming.
            const int base = calls.Reached() + dpcs.Reached();
            int64_t quietSince = Now();
            while (!run.done) {
                int reached = calls.Reached() + dpcs.Reached() - base;
                if (reached == passed) {
                    // A sequence that reaches no boundary for two virtual minutes waits for
                    // something that will not come.
                    if (Now() - quietSince > 120'000 * kMs) {
                        ADD_FAILURE() << "the sequence hangs after boundary " << passed << "\n"
                                      << RunningSessions() << DescribeThreads() << DeviceStates();
                        break;
                    }
                    LARGE_INTEGER t = Relative(100);  // 10 us: the rest of the PC runs on
                    KeDelayExecutionThread(KernelMode, FALSE, &t);
                    continue;
                }
                quietSince = Now();
                passed = reached;
                if (!pulled && pullAt && passed >= pullAt) {
                    for (kwsim::usb::PluggedDevice* d : pc->Usb().Devices())
                        if (d->Present()) d->Unplug();
                    pulled = true;
                }
                calls.Release();
                dpcs.Release();
            }
        }
        // Every request of the applications completed: the sequence ended (within a
        // virtual minute of the last boundary).
        EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0) << "the sequence did not end";
        CloseHandle(thread);
        result = run.result;
        return passed;
    }
};

TEST_F(RemovalSweep, TheAdapterPulledAtEveryBoundaryOfTheSequence)
{
    SequenceResult clean = RunSequence();  // loads the drivers
    ASSERT_TRUE(clean.started == 4 && clean.sessionsFailed == 0 && clean.faults.empty()) << Describe(clean);
    SequenceResult counted;
    const int boundaries = RunPulledAt(0, counted);
    ASSERT_TRUE(counted.started == 4 && counted.sessionsFailed == 0 && counted.faults.empty()) << Describe(counted);
    ASSERT_GT(boundaries, 100);

    const int stride = Stride(53);
    int runs = 0, noticed = 0;
    for (int k = 1; k <= boundaries; k += stride) {
        SCOPED_TRACE("pulled at boundary " + std::to_string(k));
        uint64_t serial = PoolSerialNow();
        SequenceResult r;
        RunPulledAt(k, r);
        pnp::Settle();
        CheckNothingLeft(serial, r);
        EXPECT_TRUE(r.faults.empty()) << Describe(r);
        runs++;
        if (!r.plugged || r.started < 4 || r.sessionsFailed) noticed++;
        if (HasFailure()) {
            printf("the sweep stops at boundary %d: %s\n", k, Describe(r).c_str());
            return;
        }
    }
    printf("the sequence passes %d boundaries (requests to drivers and DPCs); pulled at %d of them (every %d-th), "
           "%d runs saw the removal as a failure\n",
           boundaries, runs, stride, noticed);
    EXPECT_GT(noticed, runs / 2) << "a pulled adapter went unnoticed";
    ExpectCleanSequence("the removals");
}

}  // namespace
}  // namespace kwsim::sweep
