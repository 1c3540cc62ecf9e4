// Handshakes: the peer holding the chip's transmitter (CTS, DSR, Xoff), and the chip
// holding the peer off before its receive buffer overruns (RTS, DTR, Xoff) and letting
// it go again as the host reads.
#include <set>

#include "chip_fixture.h"

namespace kwsim::chip::test {
namespace {

using ChipFlow = ChipTest;

// A chip of its own on the host, with a seed, driven the way the fixture drives its own.
struct SeededChip {
    std::shared_ptr<Chip> chip;
    PluggedDevice* dev = nullptr;
    USBD_PIPE_HANDLE out = nullptr;

    SeededChip(usb::UsbHost& host, std::optional<uint64_t> seed)
    {
        chip = Chip::Create({.seed = seed});
        dev = host.Plug(chip);
        Configured c = Configure(dev->FunctionPdo());
        out = c.pipes[0x02].PipeHandle;
    }
    NTSTATUS Set(uint8_t request, uint16_t value, uint16_t extra = 0)
    {
        URB urb = VendorUrb(URB_FUNCTION_VENDOR_INTERFACE, false, request, value, uint16_t(1 | extra), nullptr, 0);
        return SubmitAndWait(dev->FunctionPdo(), &urb);
    }
    NTSTATUS Write(std::vector<uint8_t> bytes)
    {
        URB urb = BulkUrb(out, bytes.data(), ULONG(bytes.size()), 0);
        return SubmitAndWait(dev->FunctionPdo(), &urb);
    }
};

TEST_F(ChipFlow, CtsAndDsrHoldTheTransmitterWithinThreeCharactersAsTheSeedSays)
{
    struct Case {
        const char* what;
        uint16_t flag;
        wire::Line line;
    } cases[] = {{"RTS/CTS", 0x0100, wire::Line::Rts}, {"DTR/DSR", 0x0200, wire::Line::Dtr}};
    // Ten times the peer lets the chip go and stops it again within a character; how
    // many characters followed the one on the line each time.
    auto reactions = [&](SeededChip& rig, const Case& c) {
        const Frame f = rig.chip->Channel(0).LineFrame();
        auto peer = wire::Peer::Create(f);
        auto cable = wire::NullModem::Connect(rig.chip->Channel(0), *peer);
        auto rec = wire::Recorder::Attach(*cable);
        auto drive = [&](bool on) { c.line == wire::Line::Rts ? peer->SetRts(on) : peer->SetDtr(on); };
        EXPECT_EQ(rig.Set(kSetFlowCtrl, 0x1311, c.flag), STATUS_SUCCESS);
        const std::vector<uint8_t> bytes = Pattern(100, 0x41);
        EXPECT_EQ(rig.Write(bytes), STATUS_SUCCESS);
        Delay(20 * kMs);
        EXPECT_TRUE(rec->Characters(0).empty()) << "held from the start";
        std::vector<size_t> extra;
        for (int i = 0; i < 10; i++) {
            drive(true);
            Delay((Edge(0, f, 2) + Edge(0, f, 3)) / 2);  // into the third character
            const int64_t off = Now();
            drive(false);
            Delay(10 * kMs);
            size_t n = 0;
            bool onLine = false;
            std::vector<Character> sent = rec->Characters(0);
            for (size_t k = 0; k < sent.size(); k++) {
                if (sent[k].start <= off && sent[k].end > off) onLine = true;
                if (sent[k].start > off) {
                    n++;
                    if (k > 0) EXPECT_EQ(sent[k].start, sent[k - 1].end) << "back to back after the one on the line";
                }
            }
            EXPECT_TRUE(onLine);
            EXPECT_LE(n, kHandshakeGrace);
            extra.push_back(n);
            rec->Clear();
        }
        drive(true);
        Delay(200 * kMs);
        EXPECT_EQ(peer->ReceivedBytes(), bytes) << "nothing lost or doubled";
        EXPECT_EQ(rig.Set(kSetFlowCtrl, 0x1311, 0), STATUS_SUCCESS);
        return extra;
    };
    SeededChip plain(*host, std::nullopt), same(*host, DefaultSeed()), other(*host, DefaultSeed() + 1);
    std::set<size_t> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<size_t> a = reactions(plain, c), b = reactions(same, c), d = reactions(other, c);
        EXPECT_EQ(a, b) << "a seed gives the same reactions every time";
        EXPECT_NE(a, d) << "another seed other ones";
        seen.insert(a.begin(), a.end());
    }
    EXPECT_GE(seen.size(), 3u) << "the reaction varies";
}

TEST_F(ChipFlow, AnXoffFromThePeerHoldsTheTransmitterUntilItsXon)
{
    ASSERT_EQ(Set(0, kSetFlowCtrl, 0x1311, 0x0400), STATUS_SUCCESS);
    const Frame f = Ch(0).LineFrame();
    auto peer = wire::Peer::Create(f);
    auto cable = Keep(wire::NullModem::Connect(Ch(0), *peer));
    auto rec = wire::Recorder::Attach(*cable);
    Reader& reader = StartReader(0);
    const int64_t t = NextFrame();
    auto w = StartWrite(0, Pattern(30, 0x61));
    DelayUntil(t + 5 * kMs);
    peer->Xoff().Delay(20 * kMs).Xon();
    peer->WaitDone();
    ASSERT_EQ(w->Wait(), STATUS_SUCCESS);
    Delay(50 * kMs);
    std::vector<Character> sent = rec->Characters(0);
    ASSERT_EQ(sent.size(), 30u);
    // The Xoff ends one character after t + 5 ms, within the chip's sixth character,
    // which finishes; the seventh starts when the Xon has arrived.
    const int64_t xoffEnd = t + 5 * kMs + Edge(0, f, 1);
    const int64_t xonEnd = t + 25 * kMs + Edge(0, f, 1);
    EXPECT_LT(sent[5].start, xoffEnd);
    EXPECT_GT(sent[5].end, xoffEnd);
    EXPECT_EQ(sent[6].start, xonEnd);
    EXPECT_EQ(sent[29].end, Edge(xonEnd, f, 24));
    EXPECT_EQ(reader.Payload(), (std::vector<uint8_t>{0x13, 0x11})) << "the host sees them too";
}

TEST_F(ChipFlow, InputFlowControlHoldsThePeerOffBeforeTheBufferOverruns)
{
    struct Case {
        const char* what;
        uint16_t flag;
        wire::Peer::Handshake peer;
        wire::Line line;  // the chip's line that holds the peer (Break: none, Xon/Xoff)
        enum { Read, Reset, Purge, FlowOff } release;  // how the host lets the peer go
    } cases[] = {
        {"RTS/CTS", 0x0100, {.cts = true}, wire::Line::Rts, Case::Read},
        {"DTR/DSR", 0x0200, {.dsr = true}, wire::Line::Dtr, Case::Read},
        {"Xon/Xoff", 0x0400, {.xonXoff = true}, wire::Line::Break, Case::Read},
        {"Xon/Xoff, reset", 0x0400, {.xonXoff = true}, wire::Line::Break, Case::Reset},
        {"RTS/CTS, purged", 0x0100, {.cts = true}, wire::Line::Rts, Case::Purge},
        {"Xon/Xoff, turned off", 0x0400, {.xonXoff = true}, wire::Line::Break, Case::FlowOff},
    };
    ASSERT_EQ(Baud(0, 0x001A), STATUS_SUCCESS);
    ASSERT_EQ(Set(0, kModemCtrl, 0x0303), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Set(0, kSetFlowCtrl, 0x1311, c.flag), STATUS_SUCCESS);
        auto peer = wire::Peer::Create(Ch(0).LineFrame());
        peer->SetHandshake(c.peer);
        auto cable = wire::NullModem::Connect(Ch(0), *peer);
        auto rec = wire::Recorder::Attach(*cable);
        const size_t n = 1000;
        peer->Flood(n, 0).Drain();
        Delay(150 * kMs);  // the flood would have taken 87 ms
        ChipChannel::State s = Ch(0).GetState();
        EXPECT_TRUE(s.throttled);
        EXPECT_GE(s.rxLevel, 224u);
        EXPECT_LE(s.rxLevel, 226u) << "the peer stops after a character or two";
        EXPECT_EQ(Ch(0).GetCounters().overruns, 0u);
        // Held off exactly when the 224th character had arrived.
        const int64_t full = rec->Characters(1)[223].end;
        if (c.line == wire::Line::Break) {
            std::vector<Character> sent = rec->Characters(0);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].value, 0x13);
            EXPECT_EQ(sent[0].start, full);
        } else {
            std::vector<Signal> changes = rec->Changes(0, c.line);
            ASSERT_FALSE(changes.empty());
            EXPECT_FALSE(changes.back().level);
            EXPECT_EQ(changes.back().since, full);
        }
        // The host reads: at 128 bytes the peer may go on, and nothing is lost. Or the
        // host empties the buffer: the peer goes on at once.
        std::vector<uint8_t> rest = Pattern(n);
        if (c.release == Case::Reset || c.release == Case::Purge) {
            ASSERT_EQ(Set(0, kReset, c.release == Case::Reset ? 0 : 2), STATUS_SUCCESS);
            rest.erase(rest.begin(), rest.begin() + s.rxLevel);
        }
        if (c.release == Case::FlowOff) {
            ASSERT_EQ(Set(0, kSetFlowCtrl, 0x1311, 0), STATUS_SUCCESS);
        }
        auto reader = std::make_unique<Reader>(Pdo(0), InPipe(0));
        ASSERT_TRUE(WaitFor([&] { return peer->Done(); }, kSec)) << "the peer is still held off";
        Delay(50 * kMs);
        reader->Stop();
        EXPECT_EQ(reader->Payload(), rest);
        EXPECT_FALSE(Ch(0).GetState().throttled);
        if (c.line == wire::Line::Break)
            EXPECT_EQ(rec->Bytes(0), (std::vector<uint8_t>{0x13, 0x11}));
        else
            EXPECT_TRUE(rec->Changes(0, c.line).back().level);
        EXPECT_EQ(Ch(0).GetCounters().overruns, 0u);
    }
}

}  // namespace
}  // namespace kwsim::chip::test
