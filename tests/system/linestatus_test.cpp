// Line errors from the serial line reach the application as line status: the error word
// of GET_COMMSTATUS, the events of WAIT_ON_MASK and, with LSR/MST insertion on, the
// status escape in the data. A peer that breaks, forces an error, or speaks at another
// rate or parity provokes them.
#include <algorithm>

#include "systemtest.h"

namespace kwsim::test {
namespace {

using kwsim::wire::Frame;
using kwsim::wire::Parity;
using kwsim::wire::Peer;

using LineStatusTest = SystemTest;

TEST_F(LineStatusTest, BreakParityAndFramingErrorsReachThePortAsLineStatus)
{
    constexpr UCHAR kEscape = 0xFF;
    struct Case {
        const char* name;
        std::function<void(Peer&)> provoke;  // the port and, until then, the peer run 9600 8E1
        ULONG error, event;
        UCHAR lsr;  // the status byte's error bit in the escape sequence
    };
    const Frame port8E1 = Frame::Of(9600, 8, Parity::Even);
    const Case cases[] = {
        {"break", [](Peer& p) { p.Break(20 * kMs); }, SERIAL_ERROR_BREAK, SERIAL_EV_BREAK, SERIAL_LSR_BI},
        {"forced parity error", [](Peer& p) { p.Send({'p'}, kwsim::wire::kForceParityError); },
         SERIAL_ERROR_PARITY, SERIAL_EV_ERR, SERIAL_LSR_PE},
        {"forced framing error", [](Peer& p) { p.Send({'f'}, kwsim::wire::kForceFramingError); },
         SERIAL_ERROR_FRAMING, SERIAL_EV_ERR, SERIAL_LSR_FE},
        // Half the rate: a zero holds the line at space where the stop bit is looked for.
        {"peer at half the rate",
         [](Peer& p) {
             p.SetFrame(Frame::Of(4800, 8, Parity::Even));
             p.Send({0x00});
         },
         SERIAL_ERROR_FRAMING, SERIAL_EV_ERR, SERIAL_LSR_FE},
        // Odd parity against even: every byte's parity bit is wrong.
        {"peer with odd parity",
         [](Peer& p) {
             p.SetFrame(Frame::Of(9600, 8, Parity::Odd));
             p.Send({'o'});
         },
         SERIAL_ERROR_PARITY,
         SERIAL_EV_ERR, SERIAL_LSR_PE},
    };
    int channel = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SerialChannel& serial = adapter->Channel(channel);
        Peer& peer = PeerOn(channel, port8E1);
        Port& port = OpenPort(channel, 9600);
        ASSERT_EQ(port.Line(9600, 8, EVEN_PARITY), STATUS_SUCCESS);
        ASSERT_EQ(port.Timeouts(MAXULONG, 0, 0), STATUS_SUCCESS);
        ASSERT_EQ(port.Set(IOCTL_SERIAL_LSRMST_INSERT, kEscape), STATUS_SUCCESS);
        ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_BREAK | SERIAL_EV_ERR)), STATUS_SUCCESS);
        // The good bytes first: no error, nothing escaped.
        peer.Send({'o', 'k'});
        Delay(50 * kMs);
        EXPECT_EQ(port.Read(16), (std::vector<uint8_t>{'o', 'k'}));
        EXPECT_EQ(port.CommStatus().Errors, 0u);

        ULONG events = 0;
        AppRequest wait = port.file.IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events);
        Delay(5 * kMs);
        EXPECT_FALSE(wait.Done()) << "no event before the error";
        c.provoke(peer);
        Delay(100 * kMs);  // the error comes with the latency timer's packet (61 ms at 9600); the break ends
        ASSERT_TRUE(wait.Done());
        AppResult r = wait.Wait();
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, sizeof events);
        EXPECT_TRUE(events & c.event) << "events 0x" << std::hex << events;

        SERIAL_STATUS status = port.CommStatus();
        EXPECT_TRUE(status.Errors & c.error) << "errors 0x" << std::hex << status.Errors;
        EXPECT_EQ(port.CommStatus().Errors, 0u) << "reading the status clears the errors";
        // The data carries the status escape: escape, LSR without data, the status byte.
        std::vector<uint8_t> data = port.Read(64);
        bool escaped = false;
        for (size_t i = 0; i + 2 < data.size(); i++)
            if (data[i] == kEscape && data[i + 1] == SERIAL_LSRMST_LSR_NODATA && (data[i + 2] & c.lsr)) escaped = true;
        EXPECT_TRUE(escaped) << "no status escape with bit 0x" << std::hex << int(c.lsr) << " in " << data.size()
                             << " bytes";
        EXPECT_TRUE(peer.Failures().empty());
        ASSERT_EQ(port.Close(), STATUS_SUCCESS);
        serial.Stop();
        channel = (channel + 1) % 4;
    }
}

// Received data the driver cannot keep (no memory for a transfer's copy) is lost as the
// chip loses characters it has no room for: the application learns it as an overrun
// (CE_OVERRUN, EV_ERR), not as a silent gap, and the data after it arrives whole.
TEST_F(LineStatusTest, ReceivedDataTheDriverCouldNotKeepIsReportedAsAnOverrun)
{
    Peer& peer = PeerOn(0, Frame::Of(115200));
    Port& port = OpenPort(0, 115200);
    ASSERT_EQ(port.Timeouts(MAXULONG, 0, 0), STATUS_SUCCESS);
    ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_ERR)), STATUS_SUCCESS);
    ULONG events = 0;
    AppRequest wait = port.file.IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events);
    const std::vector<uint8_t> lost = Pattern(200, 3), after = Pattern(200, 4);
    // The next data copy of the framework's pool fails: the transfer the chip sends next.
    PoolFailTag(KW_TAG("JnKi"), 1);
    peer.Send(lost);
    Delay(100 * kMs);
    PoolClearFaults();
    ASSERT_TRUE(wait.Done()) << "EV_ERR";
    EXPECT_EQ(wait.Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(events, ULONG(SERIAL_EV_ERR));
    EXPECT_TRUE(port.CommStatus().Errors & SERIAL_ERROR_OVERRUN);
    const std::vector<uint8_t> first = port.Read(1000);
    EXPECT_LT(first.size(), lost.size()) << "a transfer was lost";
    // What arrived is the stream with one gap: a head of it, then its tail.
    const size_t head = size_t(std::mismatch(first.begin(), first.end(), lost.begin()).first - first.begin());
    const size_t tail = first.size() - head;
    EXPECT_TRUE(std::equal(first.begin() + std::ptrdiff_t(head), first.end(), lost.end() - std::ptrdiff_t(tail)))
        << "read " << first.size() << " bytes, " << head << " of them the stream's head";
    peer.Send(after);
    Delay(100 * kMs);
    EXPECT_EQ(port.Read(1000), after) << "the data after the loss";
    EXPECT_EQ(port.CommStatus().Errors, 0u);
}

}  // namespace
}  // namespace kwsim::test
