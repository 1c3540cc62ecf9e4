// Serial programs written against the Win32 communications API alone (apps/comapps) run
// against the package's COM ports: a terminal's blocking reader thread, an overlapped
// writer, a polling reader, a sender held by CTS, a wait ended by SetCommMask from another
// thread. The wire, the chip and the virtual clock show what they did.
#include "comapps.h"
#include "comstream.h"
#include "systemtest.h"

namespace kwsim::test {
namespace {

using kwsim::wire::Frame;

class ComPortTest : public SystemTest {
protected:
    // Channel `index` started as its port driver starts it: named COM3 + index, not open.
    void StartPort(int index)
    {
        ASSERT_TRUE(adapter->Channel(index).Start());
        Settle();
    }
    static int64_t Us(int64_t ticks) { return ticks / kUs; }
};

TEST_F(ComPortTest, ABlockingReaderThreadGetsEachBurstAsTheChipDeliversIt)
{
    StartPort(0);
    kwsim::wire::Peer& peer = PeerOn(0, Frame::Of(9600));
    const int64_t t0 = Now();
    peer.Delay(100 * kMs).Send({'h', 'e', 'l'}).Delay(200 * kMs).Send({'l', 'o', '\r', '\n'});
    comapps::LineReaderResult r = comapps::ReadLine("COM3", "COM3: baud=9600 parity=N data=8 stop=1");
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.line, "hello\r\n");
    ASSERT_EQ(r.arrivals.size(), 2u) << "one read per burst";
    EXPECT_EQ(r.events, 2);
    // Each burst is read after its last stop bit, within the chip's latency timer (the
    // policy's for 9600 baud) and two USB frames.
    const int64_t character = int64_t(LineCharacter(0));
    const int64_t latency = adapter->Chip().Channel(0).GetState().latencyTimer * kMs;
    const int64_t bursts[] = {100 * kMs + 3 * character, 300 * kMs + 3 * character + 4 * character};
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE("burst " + std::to_string(k));
        EXPECT_GE(r.arrivals[k], Us(bursts[k]));
        EXPECT_LE(r.arrivals[k], Us(bursts[k] + latency + 2 * kMs));
    }
    EXPECT_GT(Now() - t0, 300 * kMs);
}

TEST_F(ComPortTest, AnOverlappedWriteRunsWhileTheApplicationLooksAndEndsWithTheLine)
{
    StartPort(1);
    kwsim::wire::Peer& peer = PeerOn(1, Frame::Of(115200));
    const std::vector<uint8_t> data = Pattern(4096, 7);
    peer.Expect(data);
    comapps::OverlappedWriteResult r = comapps::WriteOverlapped("COM4", 115200, data);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.writeError, DWORD(ERROR_IO_PENDING));
    EXPECT_FALSE(r.completedEarly);
    EXPECT_EQ(r.earlyResultError, DWORD(ERROR_IO_INCOMPLETE));
    EXPECT_EQ(r.written, data.size());
    // Above 38,400 baud the write ends with its last transfer, the chip still holding at
    // most its 256-byte FIFO.
    const double character = LineCharacter(1);
    EXPECT_GE(r.elapsed, Us(int64_t((data.size() - 256) * character)));
    EXPECT_LE(r.elapsed, Us(int64_t(data.size() * character)));
    peer.WaitDone();
    EXPECT_TRUE(peer.Failures().empty()) << "the peer got the data intact";
}

TEST_F(ComPortTest, APollingReaderNeverWaitsInReadFileAndMissesNothing)
{
    StartPort(2);
    kwsim::wire::Peer& peer = PeerOn(2, Frame::Of(115200));
    const std::vector<uint8_t> data = Pattern(3000, 3);
    peer.Delay(50 * kMs).Send(data);
    comapps::PollingReadResult r = comapps::PollRead("COM5", 115200, data.size(), 10, 2000);
    EXPECT_EQ(r.error, 0u);
    EXPECT_TRUE(r.data == data);
    EXPECT_EQ(r.longestRead, 0) << "(MAXDWORD, 0, 0): ReadFile returns at once";
    EXPECT_GT(r.emptyReads, 0) << "it polled before the data came";
    EXPECT_GT(r.reads - r.emptyReads, 1) << "the data came in several reads";
}

// Four streaming applications at once, one per port through its loop-back plug, each with
// two overlapped writes and two overlapped reads in flight, every request issued again on
// its own event the moment the application takes its end. A read's end must reach the
// application's status and event together: an end that set the event after the
// application had seen the status and started the next read on that event made the
// application take a read still under way for ended (and free the buffer it fills).
TEST_F(ComPortTest, FourApplicationsStreamingWithOverlappedRequestsGetEveryByteInOrder)
{
    std::vector<comstream::Streamer> streamers;
    for (int k = 0; k < 4; k++) {
        StartPort(k);
        LoopBackPlug(k);
        const std::string name = "COM" + std::to_string(3 + k);
        HANDLE h = comstream::OpenPort(name, 921600, 60000);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
        streamers.push_back({h, 921600, {}});
    }
    comstream::StreamAll(streamers);
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE("COM" + std::to_string(3 + k));
        const comstream::StreamResult& r = streamers[k].result;
        EXPECT_EQ(r.error, 0u);
        EXPECT_FALSE(r.outOfOrder) << "an event was set with its read still under way";
        EXPECT_EQ(r.received, 921600u);
        EXPECT_TRUE(r.intact);
        EXPECT_TRUE(CloseHandle(streamers[k].port));
    }
}

TEST_F(ComPortTest, ASenderHeldByCtsSeesTheHoldAndEndsByItsTimeoutOrWhenCtsComesOn)
{
    const std::vector<uint8_t> data = Pattern(10, 9);
    struct Case {
        const char* name;
        DWORD writeTimeoutMs;
        int64_t ctsOnAt;  // the peer raises its RTS (our CTS) then; 0: never
    };
    const Case cases[] = {{"write timeout", 500, 0}, {"CTS comes on", 0, 300 * kMs}};
    int channel = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartPort(channel);
        kwsim::wire::Peer& peer = PeerOn(channel, Frame::Of(115200));
        const int64_t t0 = Now();
        if (c.ctsOnAt) peer.Delay(c.ctsOnAt).SetRts(true);
        const std::string name = "COM" + std::to_string(3 + channel);
        comapps::HeldWriteResult r = comapps::WriteUnderCts(name.c_str(), data, c.writeTimeoutMs, 100);
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(r.heldStatus.fCtsHold, 1u);
        EXPECT_EQ(r.heldStatus.cbOutQue, data.size());
        EXPECT_EQ(r.modemStatus & MS_CTS_ON, 0u);
        // Windows ends a timed-out write successfully (STATUS_TIMEOUT) with the bytes that went
        // out: none while CTS held them; all of them once CTS came on.
        EXPECT_TRUE(r.writeResult);
        EXPECT_EQ(r.written, c.ctsOnAt ? data.size() : 0u);
        if (c.ctsOnAt) {
            Delay(10 * kMs);
            ASSERT_EQ(peer.ReceivedBytes(), data);
            EXPECT_GE(peer.Received().front().time, t0 + c.ctsOnAt) << "nothing left before CTS";
        } else {
            EXPECT_EQ(r.elapsed, int64_t(c.writeTimeoutMs) * 1000) << "exactly the write timeout";
            EXPECT_TRUE(peer.ReceivedBytes().empty());
        }
        channel++;
    }
}

TEST_F(ComPortTest, SetCommMaskFromAnotherThreadEndsAPendingWaitWithNoEvent)
{
    StartPort(3);
    comapps::AbortedWaitResult r = comapps::AbortWaitBySetCommMask("COM6", 200);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.waitError, DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(r.events, 0u);
    EXPECT_EQ(r.waited, 200 * 1000) << "ended at the SetCommMask, at once";
}

}  // namespace
}  // namespace kwsim::test
