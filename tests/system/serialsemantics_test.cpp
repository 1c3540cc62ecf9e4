// Windows' serial semantics as an application meets them on a COM port: the modem-control
// lines from open to close, fresh modem status, the reasons that hold the transmitter, the
// immediate character, writes that end early, the error abort, recorded events, the rates
// the port runs and the receive queue's size. Everything is seen on the simulated line and
// in what the application's handle gets, in virtual time.
#include <algorithm>
#include <optional>

#include "simwire/recorder.h"
#include "systemtest.h"

namespace kwsim::test {
namespace {

using kwsim::wire::Frame;
using kwsim::wire::Line;
using kwsim::wire::Peer;
using kwsim::wire::Recorder;

class SerialSemanticsTest : public SystemTest {
protected:
    // Opens channel `index` as an application does, with the settings in force.
    Port& OpenAsIs(int index)
    {
        EXPECT_TRUE(adapter->Channel(index).Start());
        ports.push_back(std::make_unique<Port>(adapter->Channel(index)));
        EXPECT_EQ(ports.back()->Open(), STATUS_SUCCESS);
        Settle();
        return *ports.back();
    }
    static bool LevelNow(const Recorder& recorder, Line line)
    {
        std::vector<kwsim::wire::Signal> changes = recorder.Changes(0, line);
        return !changes.empty() && changes.back().level;
    }
    size_t VendorRequests(uint8_t request)
    {
        size_t n = 0;
        for (const kwsim::usb::UrbRecord& r : usb->Log())
            if (r.function == URB_FUNCTION_VENDOR_INTERFACE && r.hasSetup && r.setup[1] == request) n++;
        return n;
    }
    static size_t EndedAfter(const std::vector<kwsim::wire::Character>& line, int64_t t)
    {
        return size_t(std::count_if(line.begin(), line.end(), [t](const kwsim::wire::Character& c) { return c.end > t; }));
    }
};

// The handshake in force drives DTR and RTS from the open on, the shadow follows them (so the
// line requests act and GET_DTRRTS tells the lines), and the close hangs up.
TEST_F(SerialSemanticsTest, ModemControlLinesFollowTheHandshakeFromOpenToClose)
{
    auto recorder = Recorder::Attach(LoopBackPlug(0));
    Port& port = OpenAsIs(0);
    SERIAL_HANDFLOW h = port.Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW);
    EXPECT_EQ(h.ControlHandShake & SERIAL_DTR_MASK, (ULONG)SERIAL_DTR_CONTROL);
    EXPECT_EQ(h.FlowReplace & SERIAL_RTS_MASK, (ULONG)SERIAL_RTS_CONTROL);
    EXPECT_TRUE(LevelNow(*recorder, Line::Dtr)) << "DTR_CONTROL raises DTR at the open";
    EXPECT_TRUE(LevelNow(*recorder, Line::Rts)) << "RTS_CONTROL raises RTS at the open";
    EXPECT_EQ(port.Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), (ULONG)(SERIAL_DTR_STATE | SERIAL_RTS_STATE));

    // An application hangs a modem up after setting its handshake.
    ASSERT_EQ(port.HandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL), STATUS_SUCCESS);
    EXPECT_EQ(port.Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), (ULONG)(SERIAL_DTR_STATE | SERIAL_RTS_STATE));
    ASSERT_EQ(port.Do(IOCTL_SERIAL_CLR_DTR), STATUS_SUCCESS);
    Settle();
    EXPECT_FALSE(LevelNow(*recorder, Line::Dtr)) << "CLR_DTR drops the line";
    EXPECT_EQ(port.Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), (ULONG)SERIAL_RTS_STATE);
    ASSERT_EQ(port.Do(IOCTL_SERIAL_SET_DTR), STATUS_SUCCESS);
    Settle();
    EXPECT_TRUE(LevelNow(*recorder, Line::Dtr));

    const size_t changes = recorder->Changes(0, Line::Dtr).size() + recorder->Changes(0, Line::Rts).size();
    ASSERT_EQ(port.Close(), STATUS_SUCCESS);
    Settle();
    EXPECT_FALSE(LevelNow(*recorder, Line::Dtr)) << "the close drops DTR";
    EXPECT_FALSE(LevelNow(*recorder, Line::Rts)) << "the close drops RTS";
    EXPECT_EQ(recorder->Changes(0, Line::Dtr).size() + recorder->Changes(0, Line::Rts).size(), changes + 2);

    ASSERT_EQ(port.Open(), STATUS_SUCCESS);
    Settle();
    EXPECT_TRUE(LevelNow(*recorder, Line::Dtr) && LevelNow(*recorder, Line::Rts)) << "the next open raises them again";
    // An RTS handshake raises RTS and keeps it the handshake's; DTR off drops DTR.
    ASSERT_EQ(port.HandFlow(SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE), STATUS_SUCCESS);
    Settle();
    EXPECT_FALSE(LevelNow(*recorder, Line::Dtr));
    EXPECT_TRUE(LevelNow(*recorder, Line::Rts));
    EXPECT_EQ(port.Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), (ULONG)SERIAL_RTS_STATE);
    EXPECT_EQ(port.Do(IOCTL_SERIAL_CLR_RTS), STATUS_INVALID_PARAMETER);
}

// Through a loop-back plug the port's RTS is its CTS, DTR its DSR and DCD: GET_MODEMSTATUS
// right after a line request sees the answer, with the change bits of what changed since the
// previous GET_MODEMSTATUS, and polling while nothing changes costs no USB request.
TEST_F(SerialSemanticsTest, ModemStatusIsFreshAfterALineChangeAndPollingCostsNothing)
{
    LoopBackPlug(0);
    Port& port = OpenPort(0, 115200);
    const ULONG lines = SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_DCD;
    EXPECT_EQ(port.Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS) & 0xF0u, lines);
    EXPECT_EQ(port.Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), lines) << "the change bits were read";
    struct Step {
        ULONG code;
        ULONG status;
    } steps[] = {
        {IOCTL_SERIAL_CLR_RTS, SERIAL_MSR_DSR | SERIAL_MSR_DCD | SERIAL_MSR_DCTS},
        {IOCTL_SERIAL_CLR_DTR, SERIAL_MSR_DDSR | SERIAL_MSR_DDCD},
        {IOCTL_SERIAL_SET_RTS, SERIAL_MSR_CTS | SERIAL_MSR_DCTS},
        {IOCTL_SERIAL_SET_DTR, lines | SERIAL_MSR_DDSR | SERIAL_MSR_DDCD},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.code);
        usb->ClearLog();
        ASSERT_EQ(port.Do(s.code), STATUS_SUCCESS);
        EXPECT_EQ(port.Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), s.status);
        EXPECT_EQ(VendorRequests(FTDI_GET_MODEM_STATUS), 1u) << "read once, after the line changed";
        usb->ClearLog();
        for (int i = 0; i < 10; i++) EXPECT_EQ(port.Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), s.status & 0xF0u);
        EXPECT_EQ(VendorRequests(FTDI_GET_MODEM_STATUS), 0u) << "polling costs nothing";
    }
}

// With a CTS handshake on (and CTS up), SET_XOFF holds the transmitter although every
// packet from the chip shows CTS up; SET_XON lets the write go.
TEST_F(SerialSemanticsTest, SetXoffHoldsTheTransmitterUnderAHardwareHandshake)
{
    auto recorder = Recorder::Attach(LoopBackPlug(0));
    Port& port = OpenPort(0, 115200);
    ASSERT_EQ(port.HandFlow(SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_CONTROL), STATUS_SUCCESS);
    ASSERT_EQ(port.Do(IOCTL_SERIAL_SET_XOFF), STATUS_SUCCESS);
    const std::vector<uint8_t> data = Pattern(100, 3);
    AppRequest write = port.file.WriteAsync(data.data(), ULONG(data.size()));
    Delay(200 * kMs);  // a dozen status packets at the chip's 16-ms timer
    EXPECT_TRUE(recorder->Characters(0).empty()) << "held";
    EXPECT_FALSE(write.Done());
    EXPECT_EQ(port.CommStatus().HoldReasons, (ULONG)SERIAL_TX_WAITING_FOR_XON);
    const int64_t released = Now();
    ASSERT_EQ(port.Do(IOCTL_SERIAL_SET_XON), STATUS_SUCCESS);
    EXPECT_EQ(write.Wait().status, STATUS_SUCCESS);
    Delay(20 * kMs);
    std::vector<kwsim::wire::Character> line = recorder->Characters(0);
    ASSERT_EQ(line.size(), data.size());
    EXPECT_GT(line.front().start, released);
    EXPECT_EQ(recorder->Bytes(0), data);
}

// With a CTS handshake and Xon/Xoff output control, the peer's Xoff holds the transmitter
// although every packet from the chip shows CTS up; its Xon lets the write go.
TEST_F(SerialSemanticsTest, APeersXoffHoldsTheTransmitterUnderAHardwareHandshake)
{
    Peer& peer = PeerOn(0, Frame::Of(115200));
    Port& port = OpenPort(0, 115200);
    ASSERT_EQ(port.HandFlow(SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT),
              STATUS_SUCCESS);
    peer.SetRts(true).Xoff();
    peer.WaitDone();
    Delay(20 * kMs);
    const std::vector<uint8_t> data = Pattern(100, 4);
    AppRequest write = port.file.WriteAsync(data.data(), ULONG(data.size()));
    Delay(200 * kMs);  // a dozen status packets, CTS up in each
    EXPECT_TRUE(peer.ReceivedBytes().empty()) << "held by the peer's Xoff";
    EXPECT_FALSE(write.Done());
    EXPECT_EQ(port.CommStatus().HoldReasons, (ULONG)SERIAL_TX_WAITING_FOR_XON);
    peer.Xon();
    peer.WaitDone();
    EXPECT_EQ(write.Wait().status, STATUS_SUCCESS);
    Delay(30 * kMs);
    EXPECT_EQ(peer.ReceivedBytes(), data);
}

// With Xon/Xoff input flow control on, an application's immediate character of the Xoff or
// Xon value is sent once and reported written once: nothing stays pending, and later writes
// complete at the line's pace.
TEST_F(SerialSemanticsTest, AnImmediateFlowCharacterIsReportedWrittenOnce)
{
    Peer& peer = PeerOn(0, Frame::Of(9600));
    Port& port = OpenPort(0, 9600);
    ASSERT_EQ(port.HandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_RECEIVE, 100, 100), STATUS_SUCCESS);
    ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_TIMEOUTS, SERIAL_TIMEOUTS{0, 0, 0, 0, 500}), STATUS_SUCCESS);
    for (UCHAR c : {UCHAR(0x13), UCHAR(0x11), UCHAR('A')}) {
        SCOPED_TRACE(int(c));
        ASSERT_EQ(port.Set(IOCTL_SERIAL_IMMEDIATE_CHAR, c), STATUS_SUCCESS);
        Delay(5 * kMs);
        SERIAL_STATUS s = port.CommStatus();
        EXPECT_FALSE(s.WaitForImmediate);
        EXPECT_EQ(s.AmountInOutQueue, 0u);
        const std::vector<uint8_t> data = Pattern(10, c);
        AppRequest write = port.file.WriteAsync(data.data(), ULONG(data.size()));
        const int64_t issued = Now();
        EXPECT_EQ(write.Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(write.Result().information, data.size());
        EXPECT_LT(write.CompletedAt() - issued, 20 * kMs) << "at the line's pace, not the timeout";
    }
    Delay(20 * kMs);
    std::vector<uint8_t> got = peer.ReceivedBytes();
    std::vector<uint8_t> expected;
    for (UCHAR c : {UCHAR(0x13), UCHAR(0x11), UCHAR('A')}) {
        expected.push_back(c);
        std::vector<uint8_t> data = Pattern(10, c);
        expected.insert(expected.end(), data.begin(), data.end());
    }
    EXPECT_EQ(got, expected) << "each immediate character once, ahead of the write after it";
}

// A write that times out, is cancelled or purged reports exactly the bytes that went out on
// the line, nothing of it goes out later but what the bus already held (at 9,600 baud never
// more than the engine's window of 16 characters), AmountInOutQueue is 0, and an application
// that writes the rest again gets every byte on the line once.
TEST_F(SerialSemanticsTest, AWriteThatEndsEarlyReportsWhatWentOutAndNothingMoreGoes)
{
    enum How { kTimeout, kCancel, kPurge };
    struct Case {
        const char* name;
        How how;
        ULONG rate;
        size_t tail;  // characters that may still end after the abort
    } cases[] = {
        {"timeout at 9600", kTimeout, 9600, 16},
        {"cancel at 9600", kCancel, 9600, 16},
        {"purge at 9600", kPurge, 9600, 16},
        {"timeout at 38400", kTimeout, 38400, 40},
        {"purge at 115200", kPurge, 115200, 256},
    };
    int channel = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorder = Recorder::Attach(LoopBackPlug(channel % 4));
        Port& port = OpenPort(channel % 4, c.rate);
        const std::vector<uint8_t> data = Pattern(c.rate / 10 * 2, uint8_t(channel));  // two seconds of line
        const std::vector<uint8_t> next = Pattern(50, uint8_t(channel + 100));
        ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_TIMEOUTS, SERIAL_TIMEOUTS{0, 0, 0, 0, c.how == kTimeout ? 1000u : 0u}),
                  STATUS_SUCCESS);
        AppRequest write = port.file.WriteAsync(data.data(), ULONG(data.size()));
        const int64_t issued = write.IssuedAt();
        // A second write behind it goes on after the first ends (timeout only: the others
        // end every write).
        std::optional<AppRequest> second;
        if (c.how == kTimeout) second = port.file.WriteAsync(next.data(), ULONG(next.size()));
        if (c.how != kTimeout) {
            Delay(1000 * kMs);
            if (c.how == kCancel) port.file.Cancel();
            if (c.how == kPurge) {
                ASSERT_EQ(port.Set(IOCTL_SERIAL_PURGE, (ULONG)SERIAL_PURGE_TXABORT), STATUS_SUCCESS);
            }
        }
        AppResult r = write.Wait();
        EXPECT_EQ(r.status, c.how == kTimeout ? STATUS_TIMEOUT : STATUS_CANCELLED);
        EXPECT_EQ(write.CompletedAt(), issued + 1000 * kMs) << "at the timeout or the cancel, exactly";
        if (c.how == kTimeout) {
            EXPECT_EQ(second->Wait().status, STATUS_SUCCESS);
        } else {
            EXPECT_EQ(port.CommStatus().AmountInOutQueue, 0u);
        }
        Delay(500 * kMs);
        const std::vector<kwsim::wire::Character> line = recorder->Characters(0);
        const size_t out = r.information;
        EXPECT_GT(out, data.size() / 3) << "about half of it went out";
        EXPECT_LT(out, data.size());
        EXPECT_LE(EndedAfter(line, write.CompletedAt()), c.tail + (c.how == kTimeout ? next.size() : 0))
            << "nothing more of it goes after the abort but what the bus held";
        std::vector<uint8_t> expected(data.begin(), data.begin() + out);
        if (c.how == kTimeout) expected.insert(expected.end(), next.begin(), next.end());
        EXPECT_EQ(recorder->Bytes(0), expected) << "its Information is what the line carried";

        // The application writes the rest again: every byte once.
        AppResult rest = port.file.Write(data.data() + out, ULONG(data.size() - out));
        EXPECT_EQ(rest.status, STATUS_SUCCESS);
        Delay(100 * kMs);
        std::vector<uint8_t> all = recorder->Bytes(0);
        if (c.how == kTimeout) all.erase(all.begin() + out, all.begin() + out + next.size());
        EXPECT_EQ(all, data);
        ASSERT_EQ(port.Close(), STATUS_SUCCESS);
        adapter->Channel(channel % 4).Stop();
        channel++;
    }
}

// RESET_DEVICE empties the engine's transmit queue and the chip's receive side but leaves the
// writes queued: a write under way completes whole, every byte on the line once.
TEST_F(SerialSemanticsTest, AResetDeviceLeavesTheWritesWhole)
{
    auto recorder = Recorder::Attach(LoopBackPlug(0));
    Port& port = OpenPort(0, 9600);
    const std::vector<uint8_t> data = Pattern(1000, 5);
    AppRequest write = port.file.WriteAsync(data.data(), ULONG(data.size()));
    Delay(300 * kMs);
    ASSERT_EQ(port.Do(IOCTL_SERIAL_RESET_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(write.Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(write.Result().information, data.size());
    Delay(100 * kMs);
    EXPECT_EQ(recorder->Bytes(0), data);
}

// With SERIAL_ERROR_ABORT an error cancels the pending write and refuses I/O until
// GET_COMMSTATUS, but what was received before the error stays to be read.
TEST_F(SerialSemanticsTest, AnErrorAbortKeepsTheReceivedData)
{
    Peer& peer = PeerOn(0, Frame::Of(9600));
    Port& port = OpenPort(0, 9600);
    ASSERT_EQ(port.HandFlow(SERIAL_DTR_CONTROL | SERIAL_ERROR_ABORT, SERIAL_RTS_CONTROL), STATUS_SUCCESS);
    const std::vector<uint8_t> data = Pattern(1000, 9);
    AppRequest write = port.file.WriteAsync(data.data(), ULONG(data.size()));
    peer.Send({'h', 'e', 'l', 'l', 'o'}).Delay(50 * kMs).Send({'f'}, kwsim::wire::kForceFramingError);
    peer.WaitDone();
    EXPECT_EQ(write.Wait().status, STATUS_CANCELLED);
    EXPECT_LT(write.Result().information, data.size());
    Delay(50 * kMs);
    std::vector<uint8_t> buffer(100);
    EXPECT_EQ(port.file.Read(buffer.data(), 1).status, STATUS_CANCELLED) << "refused until GET_COMMSTATUS";
    SERIAL_STATUS s = port.CommStatus();
    EXPECT_EQ(s.Errors, (ULONG)SERIAL_ERROR_FRAMING);
    EXPECT_EQ(s.AmountInInQueue, 6u);
    ASSERT_EQ(port.Timeouts(MAXULONG, 0, 0), STATUS_SUCCESS);
    std::vector<uint8_t> kept = port.Read(100);
    ASSERT_EQ(kept.size(), 6u) << "what came before the error was not purged, nor the byte in error";
    EXPECT_EQ(std::vector<uint8_t>(kept.begin(), kept.begin() + 5), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(peer.ReceivedBytes(), std::vector<uint8_t>(data.begin(), data.begin() + write.Result().information))
        << "the cancelled write's Information is what the peer got";
}

// A recorded EV_TXEMPTY waits for a WaitCommEvent posted later, whatever line-status
// reports come meanwhile; only new data takes it back. A refused SET_WAIT_MASK changes
// nothing. While the transmitter stays idle, status reports raise no EV_TXEMPTY.
TEST_F(SerialSemanticsTest, ARecordedTxEmptyWaitsForTheNextWait)
{
    LoopBackPlug(0);
    Port& port = OpenPort(0, 115200);
    ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_WAIT_MASK, (ULONG)SERIAL_EV_TXEMPTY), STATUS_SUCCESS);
    ASSERT_EQ(port.file.Write("hello", 5).status, STATUS_SUCCESS);
    Delay(200 * kMs);  // the transmitter ran empty; a dozen status packets followed
    EXPECT_EQ(port.Set(IOCTL_SERIAL_SET_WAIT_MASK, (ULONG)0x2000), STATUS_INVALID_PARAMETER);
    ULONG events = 0;
    AppRequest wait = port.file.IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events);
    Settle();
    ASSERT_TRUE(wait.Done()) << "the recorded event completes it at once";
    EXPECT_EQ(wait.Result().status, STATUS_SUCCESS);
    EXPECT_EQ(events, (ULONG)SERIAL_EV_TXEMPTY);

    // Idle: no more EV_TXEMPTY however many status packets come.
    AppRequest idle = port.file.IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events);
    Delay(200 * kMs);
    EXPECT_FALSE(idle.Done());
    // New data takes a recorded one back until the transmitter runs empty again.
    const int64_t written = Now();
    ASSERT_EQ(port.file.Write("again", 5).status, STATUS_SUCCESS);
    EXPECT_EQ(idle.Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(events, (ULONG)SERIAL_EV_TXEMPTY);
    EXPECT_GE(idle.CompletedAt(), written);
}

// The chip cannot make 150 baud (nor anything below 184): GET_PROPERTIES does not offer
// it, SET_BAUD_RATE refuses it as Windows' own serial driver refuses a rate, and nothing
// reaches the chip.
TEST_F(SerialSemanticsTest, RatesThePortCannotRunAreNeitherOfferedNorTaken)
{
    Port& port = OpenPort(0, 9600);
    SERIAL_COMMPROP p = port.Get<SERIAL_COMMPROP>(IOCTL_SERIAL_GET_PROPERTIES);
    EXPECT_EQ(p.SettableBaud & (SERIAL_BAUD_075 | SERIAL_BAUD_110 | SERIAL_BAUD_134_5 | SERIAL_BAUD_150), 0u);
    const ULONG offered = SERIAL_BAUD_300 | SERIAL_BAUD_9600 | SERIAL_BAUD_115200 | SERIAL_BAUD_USER;
    EXPECT_EQ(p.SettableBaud & offered, offered);
    usb->ClearLog();
    EXPECT_EQ(port.Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{150}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(VendorRequests(FTDI_SET_BAUD_RATE), 0u);
    EXPECT_EQ(port.Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, 9600u);
    EXPECT_EQ(port.Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{300}), STATUS_SUCCESS);
    EXPECT_EQ(adapter->Chip().Channel(0).GetState().rate, 300.0);
}

// A smaller SET_QUEUE_SIZE after a larger one never loses a buffered byte: the queue keeps
// its size, and what arrives later is kept too.
TEST_F(SerialSemanticsTest, ASmallerQueueSizeLosesNoBufferedByte)
{
    Peer& peer = PeerOn(0, Frame::Of(115200));
    Port& port = OpenPort(0, 115200);
    ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{65536, 0}), STATUS_SUCCESS);
    const std::vector<uint8_t> first = Pattern(30000, 1), then = Pattern(1000, 2);
    peer.Send(first).Drain();
    peer.WaitDone();
    Delay(50 * kMs);
    ASSERT_EQ(port.CommStatus().AmountInInQueue, first.size());
    ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{1024, 0}), STATUS_SUCCESS);
    EXPECT_EQ(port.Get<SERIAL_COMMPROP>(IOCTL_SERIAL_GET_PROPERTIES).CurrentRxQueue, 65536u);
    peer.Send(then).Drain();
    peer.WaitDone();
    Delay(50 * kMs);
    SERIAL_STATUS s = port.CommStatus();
    EXPECT_EQ(s.Errors, 0u) << "no overrun of the port's queue";
    EXPECT_EQ(s.AmountInInQueue, first.size() + then.size());
    ASSERT_EQ(port.Timeouts(MAXULONG, 0, 0), STATUS_SUCCESS);
    std::vector<uint8_t> all = port.Read(ULONG(first.size() + then.size()));
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), then.begin(), then.end());
    EXPECT_TRUE(all == expected);
}

}  // namespace
}  // namespace kwsim::test
