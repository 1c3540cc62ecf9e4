// A port reset under an open port. The chip returns to its power-on settings whoever
// resets it (here the host's fault: a reset this driver did not ask for, as another
// function's driver or the hub's error recovery makes one), and the application's port
// goes on as the application set it: the same rate, frame, handshake, lines, timer and
// characters in the chip, its next write intact on the wire at its rate, a write under
// way going on where the chip left it, the peer's data read, and no error made up for
// it. A read that fails and recovers without a reset keeps the settings and the data.
#include "readphase.h"
#include "simchip/traffic.h"
#include "simwire/recorder.h"
#include "systemtest.h"

namespace kwsim::test {
namespace {

using kwsim::chip::ChipChannel;
using kwsim::chip::SettingsText;
using kwsim::wire::Frame;
using kwsim::wire::Parity;
using kwsim::wire::Peer;
using kwsim::wire::Recorder;

class PortResetTest : public SystemTest {
protected:
    static constexpr ULONG kRate = 115200;

    // Channel A as an application opens it: 115,200 8E1, RTS/CTS handshake, DTR on, reads
    // waiting up to 2 s, against a peer on a null modem that honours CTS.
    Port& OpenAgainstPeer()
    {
        peer = &PeerOn(0, Frame::Of(kRate, 8, Parity::Even));
        peer->SetHandshake({.cts = true});
        peer->SetRts(true).SetDtr(true);
        recorder = Recorder::Attach(*cables.back());
        Port& port = OpenPort(0, kRate);
        EXPECT_EQ(port.Line(kRate, 8, EVEN_PARITY, STOP_BIT_1), STATUS_SUCCESS);
        EXPECT_EQ(port.HandFlow(SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE), STATUS_SUCCESS);
        EXPECT_EQ(port.Timeouts(0, 0, 2000), STATUS_SUCCESS);
        Settle();
        usb->ClearLog();
        return port;
    }
    ChipChannel& Channel() { return adapter->Chip().Channel(0); }
    // A reset the driver did not make is seen by the read it fails: the port is reset
    // while the engine's read waits at the chip (readphase.h).
    void ResetPortUnderTheRead()
    {
        for (int i = 0; i < 100 && !ReadWaitsMidway(usb->Log(), Channel().InEndpoint(), Now()); i++) Delay(1 * kMs);
        ASSERT_TRUE(ReadWaitsMidway(usb->Log(), Channel().InEndpoint(), Now())) << "no read waits at the chip";
        adapter->Plugged()->ResetPort();
    }
    // Every character the chip put on the line ran at the application's rate and frame,
    // and the peer read each without error.
    void ExpectEverythingAtTheApplicationsFrame()
    {
        const Frame frame = Channel().LineFrame();
        EXPECT_EQ(frame.parity, Parity::Even);
        EXPECT_NEAR(frame.rate.Baud(), double(kRate), kRate / 100.0);
        size_t wrong = 0;
        for (const kwsim::wire::Character& c : recorder->Characters(0)) wrong += !(c.frame == frame);
        EXPECT_EQ(wrong, 0u) << "characters sent at another rate or frame";
        size_t errors = 0;
        for (const Peer::Arrival& a : peer->Received()) errors += a.data.parityError || a.data.framingError;
        EXPECT_EQ(errors, 0u) << "characters the peer read with errors";
    }

    Peer* peer = nullptr;
    std::shared_ptr<Recorder> recorder;
};

TEST_F(PortResetTest, TheChannelRunsAsTheApplicationSetItAgain)
{
    Port& port = OpenAgainstPeer();
    const std::string set = SettingsText(Channel().GetState());
    ASSERT_EQ(set, "115,384.6 baud 8E1, RTS/CTS (Xon 0x11 Xoff 0x13), DTR on RTS on, latency 16 ms, event off, "
                   "error off");

    ResetPortUnderTheRead();
    EXPECT_EQ(SettingsText(Channel().GetState()),
              "9,600.0 baud 8N1, no handshake (Xon 0x11 Xoff 0x13), DTR off RTS off, latency 16 ms, event off, "
              "error off")
        << "the chip forgot the channel";
    Delay(100 * kMs);
    EXPECT_EQ(SettingsText(Channel().GetState()), set);
    const kwsim::wire::Inputs lines = peer->ReadInputs();
    EXPECT_TRUE(lines.cts) << "our RTS, as the application set it";
    EXPECT_TRUE(lines.dsr) << "our DTR, as the application set it";

    // The application's next write reaches the peer intact, at its rate.
    const std::vector<uint8_t> data = Pattern(1000, 1);
    const int64_t t0 = Now();
    peer->Expect(data, kSec);
    AppResult written = port.file.Write(data.data(), ULONG(data.size()));
    EXPECT_EQ(written.status, STATUS_SUCCESS);
    EXPECT_EQ(written.information, data.size());
    peer->WaitDone();
    EXPECT_EQ(peer->Failures(), std::vector<std::string>{});
    EXPECT_EQ(peer->ReceivedBytes(), data);
    const int64_t line = int64_t(double(data.size()) * LineCharacter(0, 11));
    EXPECT_LE(Now() - t0, line + 10 * kMs) << "at the application's rate";

    // The peer's data is read.
    const std::vector<uint8_t> reply = Pattern(300, 2);
    peer->Send(reply);
    NTSTATUS status;
    EXPECT_EQ(port.Read(ULONG(reply.size()), &status), reply);
    EXPECT_EQ(status, STATUS_SUCCESS);
    ExpectEverythingAtTheApplicationsFrame();
    EXPECT_EQ(port.CommStatus().Errors, 0u) << "nothing made up for the application";
}

// The bytes the chip had taken but not yet sent die with the reset, as on hardware; the
// driver neither drops nor repeats any of its own: the rest of the write follows right
// after the last byte the chip took, at the application's rate, and the write is complete
// with every byte counted once (what the chip took counts as written, as what a UART's
// FIFO took does). The transfer on its way fails with the reset, which tells the engine
// as well as its read.
TEST_F(PortResetTest, AWriteUnderWayGoesOnWhereTheChipLeftIt)
{
    Port& port = OpenAgainstPeer();
    const std::vector<uint8_t> data = Pattern(6000, 3);
    const int64_t t0 = Now();
    AppRequest write = port.file.WriteAsync(data.data(), ULONG(data.size()));
    Delay(200 * kMs);
    ASSERT_FALSE(write.Done());
    adapter->Plugged()->ResetPort();
    AppResult r = write.Wait();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, data.size());
    Delay(50 * kMs);

    const std::vector<uint8_t> got = peer->ReceivedBytes();
    size_t before = 0;
    while (before < got.size() && got[before] == data[before]) before++;
    ASSERT_GT(before, 1000u) << "the reset came in the middle";
    ASSERT_LT(before, data.size());
    ASSERT_LE(got.size(), data.size());
    const size_t lost = data.size() - got.size();
    EXPECT_GT(lost, 0u) << "the chip had bytes on their way";
    EXPECT_LE(lost, 256u) << "no more than the chip holds (its FIFO and two packet buffers)";
    EXPECT_TRUE(std::equal(got.begin() + std::ptrdiff_t(before), got.end(),
                           data.begin() + std::ptrdiff_t(before + lost)))
        << "the rest follows the last byte the chip took, once";
    const int64_t line = int64_t(double(data.size()) * LineCharacter(0, 11));
    EXPECT_LE(write.CompletedAt() - t0, line + 100 * kMs) << "at the application's rate";
    ExpectEverythingAtTheApplicationsFrame();
    EXPECT_EQ(port.CommStatus().Errors, 0u);
}

// Packets that had reached the host in a read the reset failed are the application's
// data like any other: every byte the chip had sent reaches the application (what the
// chip still held dies with the reset, as on hardware).
TEST_F(PortResetTest, WhatTheChipHadSentBeforeTheResetIsRead)
{
    Port& port = OpenAgainstPeer();
    const std::vector<uint8_t> data = Pattern(620, 4);
    peer->Send(data).Drain();
    peer->WaitDone();
    Delay(2 * kMs);  // the last full packet is in the read; the latency timer has not run out
    const size_t held = Channel().GetState().rxLevel;
    ASSERT_LT(held, 62u) << "the chip held less than a packet";
    adapter->Plugged()->ResetPort();
    Delay(50 * kMs);
    const std::vector<kwsim::usb::UrbRecord> reads = Bulk(0, true);
    const kwsim::usb::UrbRecord* failed = nullptr;
    for (const kwsim::usb::UrbRecord& read : reads)
        if (read.usbdStatus == USBD_STATUS_XACT_ERROR) failed = &read;
    ASSERT_NE(failed, nullptr);
    ASSERT_GE(failed->transferred, 5 * 64u) << "the read the reset failed held packets";
    const size_t sent = data.size() - held;
    NTSTATUS status;
    const std::vector<uint8_t> got = port.Read(ULONG(sent), &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(got == std::vector<uint8_t>(data.begin(), data.begin() + std::ptrdiff_t(sent)))
        << got.size() << " of the " << sent << " bytes the chip had sent";
    EXPECT_EQ(port.CommStatus().AmountInInQueue, 0u) << "and nothing more";
}

// A read that fails without a reset (a transaction error, a stall) is followed by a pipe
// reset and a new read; the chip kept its data and its settings, and so does the port.
TEST_F(PortResetTest, AReadThatRecoversLosesNeitherSettingsNorData)
{
    Port& port = OpenAgainstPeer();
    const std::string set = SettingsText(Channel().GetState());
    const struct {
        const char* what;
        USBD_STATUS status;
        int count;
    } cases[] = {
        {"a transaction error", USBD_STATUS_XACT_ERROR, 1},
        {"a stall", USBD_STATUS_STALL_PID, 1},
        {"three in a row", USBD_STATUS_DEV_NOT_RESPONDING, 3},
    };
    uint8_t seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Longer than a read: the read after the first fails, while data streams in.
        const std::vector<uint8_t> data = Pattern(10000, seed++);
        std::vector<uint8_t> back(data.size());
        AppRequest read = port.file.ReadAsync(back.data(), ULONG(back.size()));
        peer->Send(data);
        Delay(50 * kMs);
        adapter->Plugged()->FailBulk(Channel().InEndpoint(), c.count, c.status);
        AppResult r = read.Wait();
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, data.size());
        EXPECT_TRUE(back == data) << "every byte, in order";
        EXPECT_EQ(SettingsText(Channel().GetState()), set);
        size_t failed = 0;
        for (const kwsim::usb::UrbRecord& rec : Bulk(0, true)) failed += rec.usbdStatus == c.status;
        EXPECT_EQ(failed, size_t(c.count)) << "the reads did fail";
        usb->ClearLog();
    }
    ExpectEverythingAtTheApplicationsFrame();
    EXPECT_EQ(port.CommStatus().Errors, 0u);
}

// A stalled bulk-out endpoint takes nothing until its pipe is reset (which clears the
// halt on the chip too). The driver resets it and sends again: the write the stall hit
// ends whole, later writes get through, and the peer reads every byte once, in order.
TEST_F(PortResetTest, AStalledWriteIsSentAgainAfterThePipeReset)
{
    Port& port = OpenAgainstPeer();
    const std::vector<uint8_t> first = Pattern(300, 40), second = Pattern(300, 41);
    adapter->Plugged()->FailBulk(Channel().OutEndpoint(), 1, USBD_STATUS_STALL_PID);
    AppResult r = port.file.Write(first.data(), ULONG(first.size()));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, first.size());
    r = port.file.Write(second.data(), ULONG(second.size()));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, second.size());
    Delay(100 * kMs);
    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_TRUE(peer->ReceivedBytes() == both) << peer->ReceivedBytes().size() << " of " << both.size() << " bytes";
    size_t stalled = 0;
    for (const kwsim::usb::UrbRecord& rec : Bulk(0, false)) stalled += rec.usbdStatus == USBD_STATUS_STALL_PID;
    EXPECT_EQ(stalled, 1u) << "the write did stall";
    EXPECT_EQ(port.CommStatus().Errors, 0u);
}

}  // namespace
}  // namespace kwsim::test
