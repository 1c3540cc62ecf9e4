// Line and modem status in the middle of a stream: the chip's packet with an error may
// sit anywhere in a bulk transfer, with clean packets before and after it. The
// application must get every error at its place: the error character standing for the
// packet it came in, the status escape right after that packet's data, one count and one
// error bit per error; and a modem line change after the data that came before it.
#include "simchip/chipprotocol.h"
#include "systemtest.h"

namespace kwsim::test {
namespace {

using kwsim::wire::Frame;
using kwsim::wire::Parity;

class ErrorPlaceTest : public SystemTest {
protected:
    // Packets of 62 characters as the chip cuts a stream that starts right after a status
    // packet: P0 clean, P1 with a parity error in its first character, P2 with one in its
    // tenth, P3 clean, P4 (seven characters, sent by the latency timer) with a framing
    // error in its last.
    static constexpr size_t kPacket = 62;
    static constexpr size_t kLength = 4 * kPacket + 7;
    static bool Damaged(size_t i) { return i == kPacket || i == 2 * kPacket + 9 || i == kLength - 1; }
    static uint8_t ByteAt(size_t i) { return uint8_t(0x40 + i % 63); }  // no escape, no '?'
    static std::vector<uint8_t> Bytes(size_t from, size_t to)
    {
        std::vector<uint8_t> v;
        for (size_t i = from; i < to; i++) v.push_back(ByteAt(i));
        return v;
    }
    // Tick (rounded up) at which character k of a burst starting at t0 begins.
    static int64_t Edge(int64_t t0, const Frame& f, uint64_t k)
    {
        uint64_t units = k * f.HalfBits() * f.rate.num, den = 2 * f.rate.den;
        return t0 + int64_t(units / den) + (units % den ? 1 : 0);
    }
    // The latest completion of channel `index`'s reads, once one more than `seen` has
    // completed.
    int64_t NextReadDone(int index, size_t& seen)
    {
        for (;; Delay(kMs / 4)) {
            size_t done = 0;
            int64_t last = 0;
            for (const auto& r : Bulk(index, true))
                if (!r.Pending()) {
                    done++;
                    last = std::max(last, r.completed);
                }
            if (done > seen) {
                seen = done;
                return last;
            }
        }
    }
};

TEST_F(ErrorPlaceTest, ErrorsInTheMiddleOfATransferReachTheApplicationAtTheirPlace)
{
    constexpr UCHAR kEscape = 0xFF;
    // What the port makes of packet k (its data, then what follows it).
    struct Case {
        const char* name;
        ULONG flowReplace;  // SERIAL_ERROR_CHAR or not
        UCHAR escape;       // LSR/MST insertion
        std::function<std::vector<uint8_t>(size_t packet, std::vector<uint8_t> data)> shown;
    };
    const UCHAR lsrOf[5] = {0, 0xE5, 0xE5, 0, 0xE9};  // PE or FE, with DR, FIFO error, THRE, TEMT
    const Case cases[] = {
        {"the data as it came", 0, 0, [](size_t, std::vector<uint8_t> d) { return d; }},
        {"the error character stands for each damaged packet", SERIAL_ERROR_CHAR, 0,
         [&](size_t k, std::vector<uint8_t> d) { return lsrOf[k] ? std::vector<uint8_t>{'?'} : d; }},
        {"the status escape follows each damaged packet's data", 0, kEscape,
         [&](size_t k, std::vector<uint8_t> d) {
             if (lsrOf[k]) d.insert(d.end(), {kEscape, SERIAL_LSRMST_LSR_NODATA, lsrOf[k]});
             return d;
         }},
    };
    int channel = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Port& port = OpenPort(channel, 115200);
        ASSERT_EQ(port.Line(115200, 8, EVEN_PARITY), STATUS_SUCCESS);
        ASSERT_EQ(port.HandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | c.flowReplace), STATUS_SUCCESS);
        ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_CHARS, SERIAL_CHARS{0, '?', 0, 0, 0x11, 0x13}), STATUS_SUCCESS);
        if (c.escape) {
            ASSERT_EQ(port.Set(IOCTL_SERIAL_LSRMST_INSERT, c.escape), STATUS_SUCCESS);
        }
        ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_ERR)), STATUS_SUCCESS);
        const Frame f = adapter->Chip().Channel(channel).LineFrame();
        kwsim::wire::Peer& peer = PeerOn(channel, f);

        std::vector<uint8_t> expected;
        for (size_t k = 0; k < 5; k++) {
            std::vector<uint8_t> shown = c.shown(k, Bytes(k * kPacket, std::min(kLength, (k + 1) * kPacket)));
            expected.insert(expected.end(), shown.begin(), shown.end());
        }
        std::vector<uint8_t> got(expected.size() + 16);
        ASSERT_EQ(port.Timeouts(0, 0, 0), STATUS_SUCCESS);  // a read waits for its whole length
        AppRequest read = port.file.ReadAsync(got.data(), ULONG(expected.size()));
        ULONG events = 0;
        AppRequest wait = port.file.IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events);

        // Start 1.1 ms after a status packet's transfer, so that full packets keep the
        // latency timer from running out until the last seven characters.
        size_t seen = 0;
        NextReadDone(channel, seen);
        const int64_t t0 = NextReadDone(channel, seen) + kMs + kMs / 10;
        const uint64_t lastStatusRead = Bulk(channel, true).back().id;
        peer.At(t0);
        for (size_t i = 0; i < kLength;) {
            size_t j = i;
            while (j < kLength && Damaged(j) == Damaged(i)) j++;
            peer.Send(Bytes(i, j), Damaged(i) ? (i == kLength - 1 ? kwsim::wire::kForceFramingError
                                                                  : kwsim::wire::kForceParityError)
                                              : 0);
            i = j;
        }
        peer.Delay(60 * kMs);
        peer.WaitDone();

        // The chip did put the damaged packets in one transfer with clean ones after them.
        std::vector<uint8_t> lineBytes;
        for (const auto& r : Bulk(channel, true)) {
            if (r.id < lastStatusRead || r.data.size() <= 2) continue;
            for (size_t i = 0; i + 2 <= r.data.size(); i += 64) lineBytes.push_back(r.data[i + 1]);
            if (lineBytes.size() == 5) {
                EXPECT_EQ(r.completed, (Edge(t0, f, 4 * kPacket) / kMs + 1) * kMs + 17 * kMs)
                    << "the last seven go with the latency timer, 16 ms after the fourth packet";
                break;
            }
        }
        ASSERT_EQ(lineBytes.size(), 5u) << "all five packets in one transfer";
        for (size_t k = 0; k < 5; k++) EXPECT_EQ(lineBytes[k] & 0x1E, lsrOf[k] & 0x1E) << "packet " << k;

        // The application: the data with every error at its place, complete when the
        // transfer is.
        ASSERT_TRUE(read.Done());
        AppResult r = read.Wait();
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        got.resize(r.information);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(read.CompletedAt(), (Edge(t0, f, 4 * kPacket) / kMs + 1) * kMs + 17 * kMs);
        // One event, every error counted once and in the error word.
        ASSERT_TRUE(wait.Done());
        EXPECT_EQ(wait.Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(events, ULONG(SERIAL_EV_ERR));
        SERIALPERF_STATS stats = port.Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS);
        EXPECT_EQ(stats.ParityErrorCount, 2u);
        EXPECT_EQ(stats.FrameErrorCount, 1u);
        EXPECT_EQ(stats.ReceivedCount, kLength);
        EXPECT_EQ(port.CommStatus().Errors, ULONG(SERIAL_ERROR_PARITY | SERIAL_ERROR_FRAMING));
        EXPECT_TRUE(peer.Failures().empty());
        ASSERT_EQ(port.Close(), STATUS_SUCCESS);
        adapter->Channel(channel).Stop();
        channel++;
    }
}

TEST_F(ErrorPlaceTest, AModemLineChangeIsInsertedAfterTheDataThatCameBeforeIt)
{
    constexpr UCHAR kEscape = 0xFF;
    Port& port = OpenPort(0, 115200);
    ASSERT_EQ(port.Set(IOCTL_SERIAL_LSRMST_INSERT, kEscape), STATUS_SUCCESS);
    ASSERT_EQ(port.Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_CTS)), STATUS_SUCCESS);
    const Frame f = adapter->Chip().Channel(0).LineFrame();
    kwsim::wire::Peer& peer = PeerOn(0, f);
    const std::vector<uint8_t> bytes = Bytes(0, 40);
    ASSERT_EQ(port.Timeouts(0, 0, 0), STATUS_SUCCESS);
    std::vector<uint8_t> got(bytes.size() + 3);
    AppRequest read = port.file.ReadAsync(got.data(), ULONG(got.size()));
    ULONG events = 0;
    AppRequest wait = port.file.IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events);

    // The peer streams 40 characters and raises RTS (the chip's CTS) 2 ms into them. The
    // chip sends what it has at the next frame, with the new lines; the rest comes with
    // the latency timer.
    size_t seen = 0;
    NextReadDone(0, seen);
    const int64_t t0 = NextReadDone(0, seen) + kMs + kMs / 10;
    const int64_t raised = t0 + 2 * kMs;
    peer.At(t0).Send(bytes).Delay(2 * kMs).SetRts(true).Delay(40 * kMs);
    peer.WaitDone();
    const int64_t poll = (raised / kMs + 1) * kMs;
    size_t before = 0;
    while (Edge(t0, f, before + 1) <= poll) before++;
    ASSERT_GT(before, 20u);
    ASSERT_LT(before, bytes.size());

    std::vector<uint8_t> expected(bytes.begin(), bytes.begin() + before);
    expected.insert(expected.end(), {kEscape, SERIAL_LSRMST_MST, SERIAL_MSR_CTS | SERIAL_MSR_DCTS});
    expected.insert(expected.end(), bytes.begin() + before, bytes.end());
    ASSERT_TRUE(read.Done());
    EXPECT_EQ(read.Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(read.CompletedAt(), poll + 16 * kMs + kMs) << "the rest with the latency timer";
    ASSERT_TRUE(wait.Done());
    EXPECT_EQ(wait.CompletedAt(), poll + kMs) << "with the packet the change sent";
    EXPECT_EQ(events, ULONG(SERIAL_EV_CTS));
}

}  // namespace
}  // namespace kwsim::test
