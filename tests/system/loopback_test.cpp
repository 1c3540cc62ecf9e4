// The port driver's port object joined to the channel engine over the simulated chip:
// what an application writes comes back through a loop-back plug, intact and complete,
// at every rate; written credit follows the line. The application is a Win32 program
// (comapps::Echo) on the port's COM name. The chip's top rates reach a peer.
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

// A bus device whose channels allow the chip's top rates.
class FastRateTest : public SystemTest {
protected:
    const KW_BUS_CHANNEL_PARAMETERS* BusParameters() override { return &parameters_; }
    KW_BUS_CHANNEL_PARAMETERS parameters_ = {0, 1040, 0, 192, 256, 128, 3000000, 0};
};

// Above 1.5 MBd the chip runs only 2 and 3 MBd: a peer at exactly those rates reads what
// the application writes and the other way round; every other rate there is refused,
// and the line keeps its rate.
TEST_F(FastRateTest, TwoAndThreeMegabaudReachAPeerAtThatRateAndOtherFastRatesAreRefused)
{
    struct Case {
        ULONG rate;
        bool settable;
    };
    const Case cases[] = {{1500000, true}, {2000000, true}, {3000000, true},
                          {1600000, false}, {2500000, false}, {2900000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("at " + std::to_string(c.rate));
        adapter->Channel(0).parameters.m_ulMaxBaudRate = 3000000;  // the port's own bound, raised
        Port& port = OpenPort(0, 115200);
        ASSERT_EQ(port.Timeouts(0, 0, 2000), STATUS_SUCCESS);
        const NTSTATUS set = port.Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{c.rate});
        const double line = adapter->Chip().Channel(0).GetState().rate;
        if (!c.settable) {
            EXPECT_EQ(set, STATUS_INVALID_PARAMETER);
            EXPECT_DOUBLE_EQ(line, 3e6 / 26) << "the line keeps its rate";
        } else {
            EXPECT_EQ(set, STATUS_SUCCESS);
            EXPECT_DOUBLE_EQ(line, double(c.rate)) << "the chip runs the rate asked for";
            kwsim::wire::Peer& peer = PeerOn(0, kwsim::wire::Frame::Of(c.rate));
            const std::vector<uint8_t> data = Pattern(3000, 1), reply = Pattern(3000, 2);
            peer.Expect(data, kSec).Send(reply);
            std::vector<uint8_t> back(reply.size());
            AppRequest read = port.file.ReadAsync(back.data(), ULONG(back.size()));
            EXPECT_EQ(port.file.Write(data.data(), ULONG(data.size())).status, STATUS_SUCCESS);
            peer.WaitDone();
            EXPECT_TRUE(peer.Failures().empty()) << "the peer read what was written";
            AppResult r = read.Wait();
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_TRUE(back == reply) << "and the application what the peer sent";
            EXPECT_EQ(port.CommStatus().Errors, 0u);
        }
        ASSERT_EQ(port.Close(), STATUS_SUCCESS);
        adapter->Channel(0).Stop();
        cables.clear();
        peers.clear();
    }
}

}  // namespace
}  // namespace kwsim::test
