// A machine that hangs behind an open port: the chip's latency timer sends a status
// packet every few milliseconds and the USB host polls for it, so something is always
// due and virtual time would run on for ever. A read that nothing will end is reported
// as a hang after the hang bound, with every thread's wait, instead of running until
// ctest's time-out.
#include "systemtest.h"

namespace kwsim::test {
namespace {

using HangDeathTest = SystemTest;

TEST_F(HangDeathTest, AReadThatNothingEndsOnAnOpenPortIsAHang)
{
    auto scenario = [this] {
        Port& port = OpenPort(0, 115200);
        LoopBackPlug(0);
        port.Timeouts(0, 0, 0);  // a read waits for all its bytes, however long
        port.Read(16);           // and nobody sends any
    };
    EXPECT_DEATH(scenario(),
        "hang: no request, transfer or application call has made progress since [0-9.]+ ms, for more than 180 "
        "virtual seconds \\(the hang bound\\), while only periodic work kept time moving \\(at [0-9.]+ ms\\): next "
        "due [^\n]*hardware event(.|\n)*thread 'test' waiting at IRQL 0 in KeWaitForSingleObject on notification "
        "event@0x[0-9a-f]+ \\(not signalled\\), no time-out(.|\n)*KWSIM_SEED=[0-9]+ replays this run");
}

}  // namespace
}  // namespace kwsim::test
