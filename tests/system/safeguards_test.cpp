// Behaviours of the serial path that keep a link going and its data whole, each where an
// application would see the harm if it broke: the Xon that releases a peer while reading is
// paused, credit across a close, a write's own timeout, reading that pauses before the
// port's queue could overflow, and an overrun that leaves the next good data alone.
#include "simchip/chip.h"
#include "simwire/recorder.h"
#include "systemtest.h"

namespace kwsim::test {
namespace {

using kwsim::wire::Frame;
using kwsim::wire::Peer;
using kwsim::wire::Recorder;

// A small system: the receive queue the application sets is the one that counts.
class SafeguardsTest : public SmallSystemTest {
protected:
    static std::vector<uint8_t> NoFlowCharacters(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++) v[i] = uint8_t(0x20 + i % 64);
        return v;
    }
    // The channel engine's state, as the bus device's WMI block shows it.
    FTDI_CHANNEL_SNAPSHOT Engine(int index) { return adapter->Channel(index).Snapshot(); }
};

// Xon/Xoff receive control: the peer floods a port whose application does not read; the
// port sends Xoff and the engine pauses reading. When the application reads, the Xon goes
// out although reading is still paused, and the peer sends the rest.
TEST_F(SafeguardsTest, TheXonThatReleasesThePeerGoesOutWhileReadingIsPaused)
{
    Peer& peer = PeerOn(0, Frame::Of(19200));
    auto recorder = Recorder::Attach(*cables.back());
    Port& port = OpenPort(0, 19200);
    ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{1024, 0}), STATUS_SUCCESS);
    ASSERT_EQ(port.HandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_RECEIVE, 256, 256), STATUS_SUCCESS);
    ASSERT_EQ(port.Timeouts(MAXULONG, 0, 0), STATUS_SUCCESS);
    peer.SetHandshake({.xonXoff = true});
    const std::vector<uint8_t> flood = NoFlowCharacters(4000);
    peer.Send(flood);
    Delay(int64_t(3000 * LineCharacter(0)));
    ASSERT_EQ(recorder->Bytes(0), std::vector<uint8_t>{0x13}) << "the port sent Xoff, nothing else";
    FTDI_CHANNEL_SNAPSHOT s = Engine(0);
    EXPECT_EQ(s.ulReadNotPaused, 0u) << "reading is paused";
    EXPECT_TRUE(s.bXoffSent);
    std::vector<uint8_t> got = port.Read(1024);
    Settle();
    EXPECT_EQ(recorder->Bytes(0), (std::vector<uint8_t>{0x13, 0x11})) << "the Xon went out at once";
    for (int i = 0; i < 200 && got.size() < flood.size(); i++) {
        Delay(int64_t(300 * LineCharacter(0)));
        std::vector<uint8_t> part = port.Read(1024);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(got == flood) << "every byte, in order (" << got.size() << " of " << flood.size() << ")";
    EXPECT_EQ(port.CommStatus().Errors, 0u);
}

// Written-byte credit given in advance before a close is not charged to the next open: each
// open's write completes with its whole length at the line's pace.
TEST_F(SafeguardsTest, CreditGivenBeforeACloseIsNotChargedToTheNextOpen)
{
    for (ULONG rate : {9600u, 115200u}) {
        SCOPED_TRACE(rate);
        const int channel = rate == 9600 ? 0 : 1;
        auto recorder = Recorder::Attach(LoopBackPlug(channel));
        Port& port = OpenPort(channel, rate);
        const double character = LineCharacter(channel);
        for (int open = 0; open < 3; open++) {
            SCOPED_TRACE(open);
            if (open) {
                ASSERT_EQ(port.Open(), STATUS_SUCCESS);
                ASSERT_EQ(port.Line(rate), STATUS_SUCCESS);
            }
            ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_TIMEOUTS, SERIAL_TIMEOUTS{0, 0, 0, 0, 2000}), STATUS_SUCCESS);
            const std::vector<uint8_t> data = Pattern(200, uint8_t(open));
            recorder->Clear();
            AppRequest write = port.file.WriteAsync(data.data(), ULONG(data.size()));
            AppResult r = write.Wait();
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(r.information, data.size());
            if (rate <= 38400) {
                EXPECT_GE(write.CompletedAt() - write.IssuedAt(), int64_t((200 - 16) * character));
                EXPECT_LE(write.CompletedAt() - write.IssuedAt(), int64_t(200 * character) + 5 * kMs);
            } else {
                EXPECT_LE(write.CompletedAt() - write.IssuedAt(), 5 * kMs);
            }
            // The close follows at once, with credit given in advance still unsettled.
            ASSERT_EQ(port.Close(), STATUS_SUCCESS);
            Delay(int64_t(300 * character));  // what the chip still had goes out
            EXPECT_EQ(recorder->Bytes(0), data);
        }
    }
}

// A write's total timeout runs from the write's own start: later writes and the credit that
// comes meanwhile do not restart it.
TEST_F(SafeguardsTest, AWritesTimeoutRunsFromItsOwnStart)
{
    LoopBackPlug(0);
    Port& port = OpenPort(0, 9600);
    ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_TIMEOUTS, SERIAL_TIMEOUTS{0, 0, 0, 0, 500}), STATUS_SUCCESS);
    const std::vector<uint8_t> data = Pattern(2000, 1), later = Pattern(10, 2);
    AppRequest first = port.file.WriteAsync(data.data(), ULONG(data.size()));
    Delay(200 * kMs);  // two hundred credit reports meanwhile
    AppRequest second = port.file.WriteAsync(later.data(), ULONG(later.size()));
    EXPECT_EQ(first.Wait().status, STATUS_TIMEOUT);
    EXPECT_EQ(first.CompletedAt(), first.IssuedAt() + 500 * kMs);
    // The second is timed from when it became the oldest.
    EXPECT_EQ(second.Wait().status, STATUS_SUCCESS);
    EXPECT_LT(second.CompletedAt(), first.CompletedAt() + 500 * kMs);
}

// A reader that has stopped reading: the chip's RTS/CTS handshake holds the peer off only
// once the chip's own buffer fills, and the port's Xoff level (32 bytes of room) comes late.
// Reading pauses when the port's free space falls to what may still arrive (the chip's
// buffer and a packet), so the bytes already on their way fit and the queue never
// overflows; nothing is lost.
TEST_F(SafeguardsTest, ReadingPausesBeforeTheQueueCouldOverflow)
{
    Peer& peer = PeerOn(0, Frame::Of(115200));
    Port& port = OpenPort(0, 115200);
    ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{1024, 0}), STATUS_SUCCESS);
    ASSERT_EQ(port.HandFlow(SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE, 16, 32), STATUS_SUCCESS);
    ASSERT_EQ(port.Timeouts(MAXULONG, 0, 0), STATUS_SUCCESS);
    peer.SetHandshake({.cts = true});
    const std::vector<uint8_t> flood = NoFlowCharacters(3000);
    peer.Send(flood);
    for (int i = 0; i < 100; i++) {
        Delay(2 * kMs);
        EXPECT_LE(port.CommStatus().AmountInInQueue, 1024u) << "never beyond the queue";
    }
    SERIAL_STATUS s = port.CommStatus();
    EXPECT_EQ(s.Errors, 0u);
    EXPECT_EQ(adapter->Chip().Channel(0).GetCounters().overruns, 0u);
    std::vector<uint8_t> got;
    for (int i = 0; i < 200 && got.size() < flood.size(); i++) {
        std::vector<uint8_t> part = port.Read(1024);
        got.insert(got.end(), part.begin(), part.end());
        Delay(20 * kMs);
    }
    EXPECT_TRUE(got == flood) << "every byte, in order (" << got.size() << " of " << flood.size() << ")";
}

// With an error character set and data already queued, an overrun report keeps the good
// chunk that comes with it and adds one error character for what the chip lost.
TEST_F(SafeguardsTest, AnOverrunDoesNotTurnTheNextGoodChunkIntoTheErrorCharacter)
{
    Peer& peer = PeerOn(0, Frame::Of(9600));
    Port& port = OpenPort(0, 9600);
    SERIAL_CHARS chars = port.Get<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS);
    chars.ErrorChar = '?';
    ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_CHARS, chars), STATUS_SUCCESS);
    ASSERT_EQ(port.HandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_ERROR_CHAR), STATUS_SUCCESS);
    kwsim::chip::ChipChannel& chip = adapter->Chip().Channel(0);
    peer.Send({'a', 'b', 'c'}).Delay(50 * kMs).Send({'d', 'e', 'f'}).Drain().Do([&](Peer&) {
        chip.InjectLineErrors(kwsim::chip::kLsrOverrun);  // goes in the packet with "def"
    });
    peer.WaitDone();
    Delay(50 * kMs);
    ASSERT_EQ(port.Timeouts(MAXULONG, 0, 0), STATUS_SUCCESS);
    std::vector<uint8_t> got = port.Read(100);
    EXPECT_EQ(std::string(got.begin(), got.end()), "abcdef?");
    EXPECT_EQ(port.CommStatus().Errors, (ULONG)SERIAL_ERROR_OVERRUN);
}

}  // namespace
}  // namespace kwsim::test
