// What of the bus device reaches a channel engine and what it reports of one: a bus
// parameter set handed to a running channel (its latency policy takes effect at the next
// baud-rate change, its rate limit at once), and the WMI blocks written from the
// engine's counters and state, or zeros without an engine.
#include <gtest/gtest.h>

#include <cstring>

#include "engine_fixture.h"
#include "ftdilatency.h"
#include "kwusbsamwmi.h"
#include "simchip/chip.h"

namespace kwsim::test {
namespace {

using kwsim::chip::Chip;

ULONG Word(const std::vector<uint8_t>& b, size_t offset)
{
    ULONG v;
    memcpy(&v, b.data() + offset, 4);
    return v;
}

class BusParametersTest : public EngineTest {
protected:
    std::shared_ptr<kwsim::usb::Device> NewDevice() override
    {
        chip = Chip::Create({.channels = 4});
        return chip;
    }
    void TearDown() override
    {
        Release();
        chip.reset();
        EngineTest::TearDown();
    }
    kwsim::chip::ChipChannel& Channel() { return chip->Channel(1); }
    std::shared_ptr<Chip> chip;
};

TEST_F(BusParametersTest, ANewSetReachesARunningChannelsPolicyAtItsNextBaudChange)
{
    KW_BUS_PARAMETERS values = g_KwBusParameterDefaults;
    KW_BUS_CHANNEL_PARAMETERS created = KwUBusChannelParametersOf(values);
    Create(&created);
    ASSERT_TRUE(port->Connect());
    ASSERT_TRUE(port->Triggers(1, 8));
    ASSERT_TRUE(port->Baud(9600));
    FTDI_LATENCY_SETTING before = FtdiSpecificLatencyPolicy(1040, 9600, 0);
    ASSERT_EQ(Channel().GetState().latencyTimer, before.ulLatency);

    // Low CPU usage, fine tuning 255, and a rate limit of 115,200.
    values.ulPolicyType = FTDI_POLICY_LOW_CPU_USAGE;
    values.ulLowCpuUsageFineTuning = 255;
    values.ulMaximumBaudRate = 115200;
    KwUBusApplyChannelParameters(engine, KwUBusChannelParametersOf(values));
    // The next change of rate, to 19,200 baud, picks by the new policy.
    FTDI_LATENCY_SETTING after = FtdiLowCpuUsagePolicy(19200, 255);
    ASSERT_NE(after.ulLatency, FtdiSpecificLatencyPolicy(1040, 19200, 0).ulLatency) << "the case must tell the policies apart";
    ASSERT_NE(after.ulLatency, before.ulLatency);
    Delay(50 * kMs);
    EXPECT_EQ(Channel().GetState().latencyTimer, before.ulLatency) << "the running channel keeps its timer";
    EXPECT_EQ(engine->m_GetRxTransferSize(), before.ulRxTransferSize);

    EXPECT_FALSE(port->Baud(230400)) << "above the new limit";
    ASSERT_TRUE(port->Baud(19200));
    EXPECT_EQ(Channel().GetState().latencyTimer, after.ulLatency) << "the new policy at the baud change";
    EXPECT_EQ(engine->m_GetRxTransferSize(), after.ulRxTransferSize);
}

TEST_F(BusParametersTest, TheChannelBlocksComeFromTheEngineAndAreZerosWithoutOne)
{
    // Without an engine every byte of blocks 0 and 2 is written, as zero.
    std::vector<uint8_t> timing(KWUBUS_WMI_TIMING_SIZE, 0xA5), snapshot(KWUBUS_WMI_SNAPSHOT_SIZE, 0xA5),
        parameters(KWUBUS_WMI_PARAMETERS_SIZE, 0xA5);
    KwUBusWmiWriteTiming(nullptr, timing.data());
    KwUBusWmiWriteSnapshot(nullptr, snapshot.data());
    KwUBusWmiWriteParameters(nullptr, parameters.data());
    EXPECT_EQ(timing, std::vector<uint8_t>(KWUBUS_WMI_TIMING_SIZE, 0));
    EXPECT_EQ(snapshot, std::vector<uint8_t>(KWUBUS_WMI_SNAPSHOT_SIZE, 0));
    EXPECT_EQ(parameters, std::vector<uint8_t>(KWUBUS_WMI_PARAMETERS_SIZE, 0));

    // A connected channel at 9,600 baud, 8N1, with DTR and RTS raised.
    Create();
    ASSERT_TRUE(port->Connect());
    ASSERT_TRUE(port->Triggers(1, 8));
    ASSERT_TRUE(port->Baud(9600));
    ASSERT_TRUE(port->Comm(3, 0, 0));
    ASSERT_TRUE(port->Dtr(true));
    ASSERT_TRUE(port->Rts(true));
    FTDI_CHANNEL_SNAPSHOT s;
    engine->m_GetSnapshot(&s);
    std::fill(snapshot.begin(), snapshot.end(), 0xA5);
    KwUBusWmiWriteSnapshot(&s, snapshot.data());
    struct Field {
        size_t offset;
        ULONG value;
        const char* what;
    } fields[] = {
        {0, engine->m_GetRxTransferSize(), "read size"},
        {8, Channel().GetState().latencyTimer, "latency timer, as the chip has it"},
        {32, s.ulModemControl, "modem-control word"},
        {40, s.ulDivisor, "divisor word"},
        {44, s.ulDataFormat, "data-format word"},
        {52, s.ulDuplexMode, "duplex mode"},
    };
    for (const Field& f : fields) EXPECT_EQ(Word(snapshot, f.offset), f.value) << f.what;
    EXPECT_NE(Word(snapshot, 40), 0u) << "a divisor was programmed";
    EXPECT_EQ(snapshot[48], 1) << "open";
    EXPECT_EQ(snapshot[49] | snapshot[50] | snapshot[51], 0) << "the open byte's padding";
    EXPECT_EQ(Word(snapshot, 24), 1u) << "transmission not held";
    EXPECT_EQ(Word(snapshot, 28), 1u) << "reading not paused";

    FTDI_CHANNEL_TIMING t;
    engine->m_GetTiming(&t);
    KwUBusWmiWriteTiming(&t, timing.data());
    const ULONG words[] = {t.ulDataArrivedDuration, t.ulDeliveryDelay, t.ulDeliveryDuration, t.ulReadInterval,
                           t.ulReadCallbackDuration, t.ulBytesWritten, t.ulBytesReceived};
    for (size_t i = 0; i < 7; i++) EXPECT_EQ(Word(timing, 4 * i), words[i]) << "word " << i;
}

TEST_F(BusParametersTest, TheParameterBlockHoldsTheEightPolicyValuesInItsOrder)
{
    KW_BUS_PARAMETERS v = g_KwBusParameterDefaults;
    v.ulRxFifoSize = 1;
    v.ulTxFifoSize = 2;
    v.ulMaximumBaudRate = 3;
    v.ulPolicyType = 4;
    v.ulMaximumLatency = 5;
    v.ulMaximumLatencyFineTuning = 6;
    v.ulMaximumLatencySliderPos = 7;
    v.ulLowCpuUsageFineTuning = 8;
    std::vector<uint8_t> block(KWUBUS_WMI_PARAMETERS_SIZE, 0xA5);
    KwUBusWmiWriteParameters(&v, block.data());
    for (ULONG i = 0; i < 8; i++) EXPECT_EQ(Word(block, 4 * i), i + 1) << "word " << i;
}

}  // namespace
}  // namespace kwsim::test
