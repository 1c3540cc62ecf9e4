// USB faults at every transfer of the whole sequence: a transaction error, a device that
// does not respond, a stall, a short bulk transfer and a control transfer that never ends,
// each given to one transfer by its position from the plug on. The port recovers (a
// second session on the same adapter works) or fails the request with an error; a byte
// the chip delivered is never lost without an error reported.
#include <cstdio>
#include <map>

#include "simusb/host.h"
#include "sweepmachine.h"

namespace kwsim::sweep {
namespace {

using kwsim::usb::TransferFault;
namespace Signature = kwsim::usb::TransferSignature;

const char* Name(TransferFault f)
{
    switch (f) {
    case TransferFault::XactError: return "transaction error";
    case TransferFault::NotResponding: return "no response";
    case TransferFault::Stall: return "stall";
    case TransferFault::Short: return "short transfer";
    case TransferFault::Hang: return "hung transfer";
    }
    return "?";
}

class UsbFaultSweep : public SweepMachine {};

TEST_F(UsbFaultSweep, EveryTransferOfTheSequenceFailingInTurn)
{
    SequenceOptions counting;
    std::vector<uint32_t> signatures;
    counting.beforeUnplug = [&](kwsim::usb::PluggedDevice* dev) { signatures = dev->TransferSignatures(); };
    pc->Usb().RecordTransferSignatures(true);
    SequenceResult clean = RunSequence(counting);
    pc->Usb().RecordTransferSignatures(false);
    ASSERT_TRUE(clean.started == 4 && clean.sessionsFailed == 0 && clean.faults.empty()) << Describe(clean);
    ASSERT_GT(signatures.size(), 100u);

    // Which positions: every one with KWSWEEP_STRIDE=1; otherwise the first two of each
    // kind of transfer (most are the same idle reads of the four channels) and every
    // stride-th besides.
    const int stride = Stride(211);
    std::map<uint32_t, int> occurrences;
    std::vector<size_t> positions;
    int kinds = 0;
    for (size_t n = 1; n <= signatures.size(); n++) {
        int seen = ++occurrences[signatures[n - 1]];
        const bool early = seen <= 2 && kinds++ % SanitizerThinning() == 0;
        if (stride == 1 || early || n % stride == 0) positions.push_back(n);
    }

    std::map<std::string, int> runs, failedRuns;
    SequenceOptions options;
    options.secondRound = true;
    for (size_t n : positions) {
        const bool control = signatures[n - 1] & Signature::kControl;
        std::vector<TransferFault> faults = {TransferFault::XactError, TransferFault::NotResponding, TransferFault::Stall};
        faults.push_back(control ? TransferFault::Hang : TransferFault::Short);
        for (TransferFault f : faults) {
            SCOPED_TRACE(std::string(Name(f)) + " at transfer " + std::to_string(n) + " (signature " +
                         std::to_string(signatures[n - 1]) + ")");
            uint64_t serial = PoolSerialNow();
            pc->Usb().FaultTransferOfNextPlug(n, f);
            SequenceResult r = RunSequence(options);
            pc->Usb().FaultTransferOfNextPlug(0, f);
            CheckNothingLeft(serial, r);
            EXPECT_TRUE(r.faults.empty()) << Describe(r);
            runs[Name(f)]++;
            if (r.failedStarts || r.missingChildren || r.sessionsFailed) failedRuns[Name(f)]++;
            if (r.failedStarts || r.missingChildren) ExpectCleanSequence(std::string(Name(f)) + " at transfer " + std::to_string(n));
            if (HasFailure()) {
                printf("the sweep stops at %s at transfer %zu: %s\n", Name(f), n, Describe(r).c_str());
                return;
            }
        }
    }
    printf("the sequence carries %zu transfers; faulted at %zu of them (each kind's first two, every %d-th):\n",
           signatures.size(), positions.size(), stride);
    for (auto& [name, count] : runs)
        printf("  %s: %d runs, %d of them saw a failure reported\n", name.c_str(), count, failedRuns[name]);
}

}  // namespace
}  // namespace kwsim::sweep
