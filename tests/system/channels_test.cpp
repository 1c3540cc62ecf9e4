// The adapter as a whole: four channels streaming at once stay apart and intact, a port
// reset one channel makes does not stop the others reading, and a chip pulled out while
// an application waits on it ends the waiting requests.
#include "simkernel/pnp.h"
#include "systemtest.h"

namespace kwsim::test {
namespace {

using ChannelsTest = SystemTest;

TEST_F(ChannelsTest, FourChannelsStreamingAtOnceStayApartAndIntact)
{
    const ULONG rates[] = {9600, 38400, 115200, 921600};
    const size_t bytes[] = {500, 2000, 6000, 40000};
    std::vector<std::vector<uint8_t>> data, back;
    std::vector<AppRequest> reads, writes;
    for (int k = 0; k < 4; k++) {
        LoopBackPlug(k);
        Port& port = OpenPort(k, rates[k]);
        ASSERT_EQ(port.Timeouts(0, 0, 5000), STATUS_SUCCESS);
        data.push_back(Pattern(bytes[k], uint8_t(10 + k)));
        back.emplace_back(bytes[k]);
    }
    const int64_t t0 = Now();
    for (int k = 0; k < 4; k++) {
        reads.push_back(ports[k]->file.ReadAsync(back[k].data(), ULONG(bytes[k])));
        writes.push_back(ports[k]->file.WriteAsync(data[k].data(), ULONG(bytes[k])));
    }
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE("channel " + std::to_string(k));
        EXPECT_EQ(writes[k].Wait().status, STATUS_SUCCESS);
        AppResult r = reads[k].Wait();
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, bytes[k]);
        EXPECT_TRUE(back[k] == data[k]) << "its own data, intact";
        // Each line runs at its own rate, as if alone: within 3 % and 100 ms of it.
        const int64_t line = int64_t(double(bytes[k]) * LineCharacter(k));
        EXPECT_GE(reads[k].CompletedAt() - t0, line);
        EXPECT_LE(reads[k].CompletedAt() - t0, line * 103 / 100 + 100 * kMs);
        EXPECT_EQ(adapter->Chip().Channel(k).GetCounters().overruns, 0u);
        EXPECT_EQ(ports[k]->CommStatus().Errors, 0u);
    }
}

// A vendor request that meets a transaction error is tried again after a port reset; the
// reset returns every channel of the chip to its power-on settings and fails every
// transfer the chip carries, the reads of the other channels too. Each channel whose read
// failed resets its read pipe and reads again; every open channel, whether its own read
// saw the reset or had just finished, gets its application's settings back; data flows
// on every channel.
TEST_F(ChannelsTest, APortResetFailsEveryChannelsReadAndEachReadsAgain)
{
    for (int k = 0; k < 2; k++) {
        LoopBackPlug(k);
        Port& port = OpenPort(k, 115200);
        ASSERT_EQ(port.Timeouts(0, 0, 2000), STATUS_SUCCESS);
    }
    Delay(25 * kMs);  // both reads wait at the chip, neither at its latency timer's end
    adapter->Plugged()->FailControl(1);
    const int64_t t0 = Now();
    EXPECT_EQ(ports[0]->Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{57600}), STATUS_SUCCESS);
    EXPECT_GE(Now() - t0, kSec) << "tried again after the reset and a second's pause";
    Delay(50 * kMs);

    // Each channel runs as its application set it.
    const double rates[] = {57600, 115200};
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE("channel " + std::to_string(k));
        const kwsim::chip::ChipChannel::State s = adapter->Chip().Channel(k).GetState();
        EXPECT_NEAR(s.rate, rates[k], rates[k] / 100);
        EXPECT_TRUE(s.host.dtr);
        EXPECT_TRUE(s.host.rts);
    }

    // Data goes through both channels again.
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE("channel " + std::to_string(k));
        const std::vector<uint8_t> data = Pattern(100, uint8_t(k));
        std::vector<uint8_t> back(data.size());
        AppRequest read = ports[k]->file.ReadAsync(back.data(), ULONG(back.size()));
        EXPECT_EQ(ports[k]->file.Write(data.data(), ULONG(data.size())).status, STATUS_SUCCESS);
        AppResult r = read.Wait();
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    }
    // What the host saw: a read the reset caught failed when it began; that channel reset
    // its pipe at once (done once the port reset was over) and, once the chip had the
    // channel's settings again, read again. (A read that had just finished in the frame
    // the reset began fails nothing.)
    const std::vector<kwsim::usb::UrbRecord> log = usb->Log();
    int64_t reset = -1;
    for (const auto& r : log)
        if (r.ioctl == IOCTL_INTERNAL_USB_RESET_PORT) reset = r.submitted;
    ASSERT_GE(reset, 0) << "the port was reset";
    int caught = 0;
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE("channel " + std::to_string(k));
        const kwsim::usb::UrbRecord* failed = nullptr;
        const kwsim::usb::UrbRecord* pipeReset = nullptr;
        const kwsim::usb::UrbRecord* settings = nullptr;
        const kwsim::usb::UrbRecord* again = nullptr;
        for (const auto& r : log) {
            if (r.interfaceNumber != k) continue;
            if (r.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && r.In() && r.completed == reset) failed = &r;
            if (r.function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL && !pipeReset) pipeReset = &r;
            // The last request of the settings: the modem lines.
            if (pipeReset && !settings && r.function == URB_FUNCTION_VENDOR_INTERFACE && r.setup[1] == 1 &&
                r.id > pipeReset->id)
                settings = &r;
            if (settings && !again && r.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && r.In() &&
                r.id > settings->id)
                again = &r;
        }
        if (!failed) continue;
        caught++;
        EXPECT_EQ(failed->usbdStatus, USBD_STATUS_XACT_ERROR);
        ASSERT_NE(pipeReset, nullptr);
        EXPECT_EQ(pipeReset->submitted, reset) << "the pipe is reset at once";
        EXPECT_GE(pipeReset->completed, reset + kwsim::usb::kPortResetTime) << "... once the port reset is over";
        ASSERT_NE(settings, nullptr) << "the chip got the channel's settings again";
        ASSERT_NE(again, nullptr);
        EXPECT_GE(again->submitted, settings->completed) << "and read again after";
    }
    EXPECT_GE(caught, 1) << "the reset caught a read waiting at the chip";
}

// The chip pulled out under a pending read and a write held by the handshake: the port's
// removal ends both at once, the write with none of its bytes counted as sent; requests
// after it fail as on a removed device, and closing the handle leaves nothing behind.
TEST_F(ChannelsTest, PullingTheChipOutUnderPendingRequestsLeavesNothingBehind)
{
    // A write held by CTS (nothing on channel B's CTS) and a read waiting without timeout.
    Port& port = OpenPort(1, 115200);
    ASSERT_EQ(port.HandFlow(SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_CONTROL), STATUS_SUCCESS);
    ASSERT_EQ(port.Timeouts(0, 0, 0), STATUS_SUCCESS);
    const std::vector<uint8_t> data = Pattern(1000, 1);
    std::vector<uint8_t> back(100);
    AppRequest read = port.file.ReadAsync(back.data(), ULONG(back.size()));
    AppRequest write = port.file.WriteAsync(data.data(), ULONG(data.size()));
    Delay(50 * kMs);
    ASSERT_FALSE(read.Done());
    ASSERT_FALSE(write.Done());
    const int64_t pulled = Now();
    adapter->Plugged()->Unplug();
    Delay(1 * kSec);
    ASSERT_TRUE(read.Done()) << "the removal ended the read";
    EXPECT_EQ(read.Result().status, STATUS_CANCELLED);
    EXPECT_EQ(read.Result().information, 0u);
    ASSERT_TRUE(write.Done()) << "and the held write";
    EXPECT_EQ(write.Result().status, STATUS_CANCELLED);
    EXPECT_EQ(write.Result().information, 0u) << "nothing of it went out";
    EXPECT_LE(write.CompletedAt() - pulled, 100 * kMs) << "without waiting for the line";
    EXPECT_EQ(port.HandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL), STATUS_DEVICE_REMOVED) << "the port is gone";
    EXPECT_EQ(port.Close(), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(pnp::StateOf(adapter->Channel(1).Child()), pnp::State::None) << "removed once the handle closed";
}

}  // namespace
}  // namespace kwsim::test
