// The port driver's port object joined to the channel engine over the simulated chip:
// what an application writes comes back through a loop-back plug, intact and complete,
// at every rate; written credit follows the line. The application is a Win32 program
// (comapps::Echo) on the port's COM name.
#include "comapps.h"
#include "systemtest.h"

namespace kwsim::test {
namespace {

using LoopBackTest = SystemTest;

TEST_F(LoopBackTest, DataComesBackIntactAtEveryRate)
{
    struct Case {
        ULONG rate;
        size_t bytes;
    };
    const Case cases[] = {{300, 60}, {9600, 2000}, {38400, 8000}, {115200, 32768}, {921600, 262144}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("at " + std::to_string(c.rate));
        const int channel = round++ % 4;  // the fifth rate opens channel A again
        if (round <= 4) LoopBackPlug(channel);
        ASSERT_TRUE(adapter->Channel(channel).Start());
        const std::string name = "\\\\.\\COM" + std::to_string(3 + channel);
        const std::string mode = "baud=" + std::to_string(c.rate) + " parity=n data=8 stop=1 dtr=on rts=on";
        std::vector<uint8_t> data = Pattern(c.bytes, uint8_t(round));
        comapps::EchoResult r = comapps::Echo(std::u16string(name.begin(), name.end()).c_str(), mode.c_str(), data);
        EXPECT_EQ(r.error, 0u);
        ASSERT_EQ(r.back.size(), c.bytes);
        EXPECT_TRUE(r.back == data) << "intact and in order";
        const double line = adapter->Chip().Channel(channel).GetState().rate;
        const int64_t lineTime = int64_t(double(c.bytes) * 10 * kSec / line);
        EXPECT_GE(r.elapsed * kUs, lineTime) << "no faster than the line";
        // The last bytes wait at most the chip's latency timer, then a few USB frames.
        const int64_t latency = adapter->Chip().Channel(channel).GetState().latencyTimer * kMs;
        EXPECT_LE(r.elapsed * kUs, lineTime * 103 / 100 + latency + 5 * kMs) << "and hardly slower";
        EXPECT_EQ(r.errors, 0u);
        EXPECT_EQ(r.status.cbInQue, 0u);
        EXPECT_EQ(r.status.cbOutQue, 0u);
        adapter->Channel(channel).Stop();
    }
}

}  // namespace
}  // namespace kwsim::test
