// The chip on the USB side: descriptors of the three sizes, every vendor request through
// real URBs (to the right channel, and only to it), refusals, reset, purge, port reset.
#include "chip_fixture.h"
#include "simchip/traffic.h"

namespace kwsim::chip::test {
namespace {

// Overriding ChipSetup makes the fixture's SetUp create and configure a four-channel chip, so
// channel k has IN pipe 0x81+2k and OUT pipe 0x02+2k (channel 3: 0x87 and 0x08).
class QuadChip : public ChipTest {
protected:
    ChipOptions ChipSetup() override { return {.channels = 4}; }
};

using ChipDescriptors = UsbTest;
using SingleChip = ChipTest;

// Runs on the plain USB fixture and creates its own chip for each size, so descriptors can be read
// before the chip is plugged in.
TEST_F(ChipDescriptors, OneTwoAndFourChannelsWithAnInterfaceAndTwoBulkEndpointsEach)
{
    struct Case {
        int channels;
        uint16_t product;
        const char16_t* name;
    } cases[] = {
        {1, 0x7301, u"Kwellin USB Serial Adapter"},
        {2, 0x7302, u"Kwellin Dual USB Serial Adapter"},
        {4, 0x7304, u"Kwellin Quad USB Serial Adapter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        auto chip = Chip::Create({.channels = c.channels});
        std::vector<uint8_t> d = chip->DeviceDescriptor();
        // Descriptor bytes 8–9 and 10–11 are the little-endian idVendor and idProduct, so each
        // pair is joined low byte first.
        EXPECT_EQ(d[8] | d[9] << 8, 0x1209);
        EXPECT_EQ(d[10] | d[11] << 8, c.product);
        // String index 2 is the product name and index 3 the serial number, both read in language
        // 0x409.
        EXPECT_EQ(usb::StringDescriptorText(chip->StringDescriptor(2, 0x409)), c.name);
        EXPECT_EQ(usb::StringDescriptorText(chip->StringDescriptor(3, 0x409)), u"KW000001");
        PluggedDevice* dev = host->Plug(chip);
        ASSERT_NE(dev, nullptr);
        // Only chips with more than one channel are composite and get one interface child per
        // channel; a one-channel chip has no interface children.
        EXPECT_EQ(dev->Composite(), c.channels > 1);
        EXPECT_EQ(dev->InterfacePdos().size(), c.channels > 1 ? size_t(c.channels) : 0u) << "one MI child per channel";
        for (int k = 0; k < c.channels; k++) {
            // Each child sees its own interface: bulk IN first (pipe 1), then bulk OUT (pipe 2).
            Configured cfg = Configure(dev->FunctionPdo(uint8_t(k)));
            ASSERT_EQ(cfg.status, STATUS_SUCCESS);
            ASSERT_EQ(cfg.interfaces.size(), 1u);
            // Interface number equals the channel index, and its first pipe is the IN endpoint;
            // for example, k = 2 gives IN 0x85 and OUT 0x06.
            EXPECT_EQ(cfg.interfaces[0].InterfaceNumber, k);
            EXPECT_EQ(cfg.interfaces[0].NumberOfPipes, 2u);
            EXPECT_EQ(cfg.interfaces[0].Pipes[0].EndpointAddress, 0x81 + 2 * k);
            ASSERT_EQ(cfg.pipes.size(), 2u);
            for (uint8_t ep : {uint8_t(0x81 + 2 * k), uint8_t(0x02 + 2 * k)}) {
                EXPECT_EQ(cfg.pipes[ep].PipeType, UsbdPipeTypeBulk);
                EXPECT_EQ(cfg.pipes[ep].MaximumPacketSize, 64);
            }
        }
    }
}

// Every case goes through Set(1, …), i.e. wIndex 2 | extra; channel 0 is snapshotted before and
// after to show that the requests never touched it.
TEST_F(QuadChip, EveryRequestReachesItsChannelAndOnlyIt)
{
    using S = ChipChannel::State;
    struct Case {
        const char* what;
        uint8_t request;
        uint16_t value, extra;
        std::function<void(const S&)> check;
    } cases[] = {
        {"DTR on", kModemCtrl, 0x0101, 0, [](const S& s) { EXPECT_EQ(s.host, (ModemLines{true, false})); }},
        {"RTS on, DTR kept", kModemCtrl, 0x0202, 0, [](const S& s) { EXPECT_EQ(s.host, (ModemLines{true, true})); }},
        {"DTR on, RTS off", kModemCtrl, 0x0301, 0, [](const S& s) {
             EXPECT_EQ(s.host, (ModemLines{true, false}));
             EXPECT_EQ(s.outputs, (wire::Outputs{false, true}));
         }},
        {"both off", kModemCtrl, 0x0300, 0, [](const S& s) { EXPECT_EQ(s.host, ModemLines{}); }},
        {"RTS/CTS", kSetFlowCtrl, 0x1311, 0x0100, [](const S& s) { EXPECT_EQ(s.flow, (FlowControl{0x11, 0x13, 0, true})); }},
        {"DTR/DSR", kSetFlowCtrl, 0x1311, 0x0200,
         [](const S& s) { EXPECT_EQ(s.flow, (FlowControl{0x11, 0x13, 0, false, true})); }},
        {"Xon/Xoff with its characters", kSetFlowCtrl, 0x1A19, 0x0400,
         [](const S& s) { EXPECT_EQ(s.flow, (FlowControl{0x19, 0x1A, 0, false, false, true})); }},
        {"7O1", kSetData, 0x0107,
         0, [](const S& s) { EXPECT_EQ(s.format, (LineFormat{7, Parity::Odd, StopBits::One, false})); }},
        {"8E2", kSetData, 0x1208,
         0, [](const S& s) { EXPECT_EQ(s.format, (LineFormat{8, Parity::Even, StopBits::Two, false})); }},
        {"5S1.5", kSetData, 0x0C05,
         0, [](const S& s) { EXPECT_EQ(s.format, (LineFormat{5, Parity::Space, StopBits::OneAndHalf, false})); }},
        {"break", kSetData, 0x4008, 0, [](const S& s) { EXPECT_TRUE(s.format.breakOn); }},
        {"event character", kSetEventChar, 0x017E, 0, [](const S& s) { EXPECT_EQ(s.eventChar, 0x017E); }},
        {"error character, disabled", kSetErrorChar, 0x003F, 0, [](const S& s) { EXPECT_EQ(s.errorChar, 0x003F); }},
        {"latency 2 ms", kSetLatencyTimer, 2, 0, [](const S& s) { EXPECT_EQ(s.latencyTimer, 2); }},
        {"bitmode", kSetBitmode, 0x02F0, 0, [](const S& s) {
             // The bitmode value carries the mode in its high byte and the pin mask in its low
             // byte: 0x02F0 gives mode 2, mask 0xF0.
             EXPECT_EQ(s.bitmode, 2);
             EXPECT_EQ(s.bitmodeMask, 0xF0);
         }},
    };
    const S before = Ch(0).GetState();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Set(1, c.request, c.value, c.extra), STATUS_SUCCESS);
        c.check(Ch(1).GetState());
    }
    const S after = Ch(0).GetState();
    EXPECT_EQ(after.host, before.host);
    EXPECT_EQ(after.flow, before.flow);
    EXPECT_EQ(after.format, before.format);
    // Channel 0 still holds its power-on values: latency 16 ms, no event character, 9600 baud.
    EXPECT_EQ(after.latencyTimer, 16);
    EXPECT_EQ(after.eventChar, 0);
    EXPECT_DOUBLE_EQ(after.rate, 9600.0);

    // Reading back.
    EXPECT_EQ(Vendor(1, kGetLatencyTimer, 0, 2, 2).data, (std::vector<uint8_t>{2}));
    EXPECT_EQ(Vendor(0, kGetLatencyTimer, 0, 1, 2).data, (std::vector<uint8_t>{16}));
    EXPECT_EQ(Status(3), (std::vector<uint8_t>{0x01, 0x60})) << "nothing plugged in, nothing to send";
    EXPECT_EQ(Vendor(3, kReadPins, 0, 4, 1).data, (std::vector<uint8_t>{0xFF})) << "idle lines, no modem line asserted";
    ASSERT_EQ(Set(3, kModemCtrl, 0x0303), STATUS_SUCCESS);
    // 0xEB is 0xFF with bits 2 and 4 cleared, the two pins that kModemCtrl 0x0303 drove active.
    EXPECT_EQ(Vendor(3, kReadPins, 0, 4, 1).data, (std::vector<uint8_t>{0xEB})) << "RTS# and DTR# low";
}

// On this composite chip Baud puts the fraction bit in wIndex bit 8 and channel+1 in the low byte.
// The rate is 3 MHz over the divisor, whose low 14 bits are the integer part; bits 14–15 and the
// fraction bit choose the eighths. For example, 0x4138 is 312.5, giving 9600; 0xC002 with fraction
// 1 is 2.875; 0x0003 with fraction 1 is 3.375. Divisors 0 and 1 are exceptions, giving 3 and 2
// Mbaud.
TEST_F(QuadChip, BaudRequestsRunTheLineAtTheRateTheDivisorGives)
{
    struct Case {
        uint16_t divisor, fraction;
        double rate;
    } cases[] = {
        {0x4138, 0, 9600.0},     {0x809C, 0, 19200.0},        {0xC04E, 0, 38400.0},   {0x001A, 0, 3e6 / 26},
        {0x8003, 0, 3e6 / 3.25}, {0xC002, 1, 3e6 / 2.875},   {0x0001, 0, 2'000'000}, {0x0000, 0, 3'000'000},
        {0x0003, 1, 3e6 / 3.375},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Baud(2, c.divisor, c.fraction), STATUS_SUCCESS);
        EXPECT_DOUBLE_EQ(Ch(2).GetState().rate, c.rate) << std::hex << c.divisor;
        EXPECT_DOUBLE_EQ(Ch(2).LineFrame().rate.Baud(), c.rate) << std::hex << c.divisor;
        // Channel 1 keeps its 9600 baud throughout, so only the channel named in wIndex changes
        // rate.
        EXPECT_DOUBLE_EQ(Ch(1).GetState().rate, 9600.0);
    }
    // A divisor between 1 and 2 is refused; the line keeps its rate.
    for (auto [divisor, fraction] : {std::pair<uint16_t, uint16_t>{0xC001, 1}, {0x4001, 0}, {0x8000, 0}}) {
        // Low byte 3 addresses channel 2. Each of these stalls, and the rate stays at the last
        // accepted case, 3e6/3.375.
        EXPECT_EQ(Vendor(2, kSetBaudRate, divisor, uint16_t(fraction << 8 | 3)).usbd, USBD_STATUS_STALL_PID)
            << std::hex << divisor;
        EXPECT_DOUBLE_EQ(Ch(2).GetState().rate, 3e6 / 3.375);
    }
    // A channel index of 0 means channel A.
    ASSERT_EQ(Vendor(0, kSetBaudRate, 0x001A, 0x0000).status, STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(Ch(0).GetState().rate, 3e6 / 26);
}

// A single-channel chip is not composite, so the whole wIndex of the baud request is the fraction
// word: 0x0001 sets the fraction bit rather than naming channel A.
TEST_F(SingleChip, TheBaudRequestsIndexIsTheFractionWord)
{
    ASSERT_EQ(Vendor(0, kSetBaudRate, 0xC002, 0x0001).status, STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(Ch(0).GetState().rate, 3e6 / 2.875);
    ASSERT_EQ(Vendor(0, kSetBaudRate, 0x4138, 0x0000).status, STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(Ch(0).GetState().rate, 9600.0);
    // Index 2 names a second channel, which this chip lacks, so the request stalls.
    EXPECT_EQ(Vendor(0, kSetData, 0x0008, 2).usbd, USBD_STATUS_STALL_PID) << "there is no channel B";
}

TEST_F(QuadChip, RequestsTheChipDoesNotHaveStall)
{
    // Each case is an unknown request code, an out-of-range field (4 data bits, parity 5, stop
    // code 3, reset value 3), channel 5 on a four-channel chip, or EEPROM address 64; all of them
    // must stall.
    struct Case {
        const char* what;
        uint8_t request;
        uint16_t value, index;
        ULONG in;
    } cases[] = {
        {"request 8", 8, 0, 1, 0},
        {"request 13", 13, 0, 1, 0},
        {"4 data bits", kSetData, 0x0004, 1, 0},
        {"parity 5", kSetData, 0x0508, 1, 0},
        {"stop bits 3", kSetData, 0x1808, 1, 0},
        {"reset 3", kReset, 3, 1, 0},
        {"channel 5", kModemCtrl, 0x0101, 5, 0},
        {"baud on channel 5", kSetBaudRate, 0x4138, 0x0005, 0},
        {"EEPROM word 64", kReadEeprom, 0, 64, 2},
    };
    for (const Case& c : cases) {
        Reply r = Vendor(0, c.request, c.value, c.index, c.in);
        EXPECT_EQ(r.usbd, USBD_STATUS_STALL_PID) << c.what;
        EXPECT_FALSE(NT_SUCCESS(r.status)) << c.what;
    }
    // A class request is not the chip's either.
    URB urb = VendorUrb(URB_FUNCTION_CLASS_INTERFACE, false, kModemCtrl, 0x0101, 1, nullptr, 0);
    EXPECT_FALSE(NT_SUCCESS(SubmitAndWait(Pdo(0), &urb)));
    EXPECT_EQ(Ch(0).GetState().host, ModemLines{});
}

TEST_F(QuadChip, TheEepromKeepsItsWords)
{
    // A stalled or short read yields -1, so it can never compare equal to a word.
    auto word = [&](uint16_t address) {
        std::vector<uint8_t> d = Vendor(0, kReadEeprom, 0, address, 2).data;
        return d.size() == 2 ? d[0] | d[1] << 8 : -1;
    };
    // Words 1 and 2 hold the same vendor and product ids as the device descriptor (0x7304 for four
    // channels).
    EXPECT_EQ(word(1), 0x1209);
    EXPECT_EQ(word(2), 0x7304);
    EXPECT_EQ(word(40), 0xFFFF);
    // The write goes through channel 2's interface and the read comes back through channel 0's;
    // for kWriteEeprom, value is the data and index the address.
    ASSERT_EQ(Vendor(2, kWriteEeprom, 0xBEEF, 40).status, STATUS_SUCCESS);
    EXPECT_EQ(word(40), 0xBEEF) << "one EEPROM for the chip, whichever interface asks";
    EXPECT_EQ(chip->Eeprom()[40], 0xBEEF);
    // Erase sets every word to 0xFFFF, the ids included.
    ASSERT_EQ(Vendor(0, kEraseEeprom, 0, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(word(1), 0xFFFF);
    EXPECT_EQ(word(40), 0xFFFF);
}

// Each case fills the receive FIFO with 20 bytes from the peer and starts 100 bytes out, then
// resets with value 1 (transmit), 2 (receive) or 0 (both).
TEST_F(SingleChip, ResetAndPurgeEmptyTheFifosTheyName)
{
    const Frame f = Ch(0).LineFrame();
    auto peer = wire::Peer::Create(f);
    auto cable = Keep(wire::NullModem::Connect(Ch(0), *peer));
    auto rec = wire::Recorder::Attach(*cable);
    struct Case {
        const char* what;
        uint16_t value;
        bool tx, rx;
    } cases[] = {
        {"purge transmit", 1, true, false},
        {"purge receive", 2, false, true},
        {"reset both", 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec->Clear();
        peer->Send(Pattern(20)).Drain();
        peer->WaitDone();
        ASSERT_EQ(Ch(0).GetState().rxLevel, 20u);
        ASSERT_EQ(Write(0, Pattern(100, 0x40)), STATUS_SUCCESS);
        Delay(10 * kMs);
        // The reset is served at the next frame start, so characters begun by then still finish
        // and none start after.
        const int64_t served = NextFrame();
        ASSERT_EQ(Set(0, kReset, c.value), STATUS_SUCCESS);
        ChipChannel::State s = Ch(0).GetState();
        EXPECT_EQ(s.rxLevel, c.rx ? 0u : 20u);
        Delay(200 * kMs);
        std::vector<Character> sent = rec->Characters(0);
        if (c.tx) {
            // What had started by the request's frame went out; the rest is gone.
            ASSERT_FALSE(sent.empty());
            EXPECT_LE(sent.back().start, served);
            // The character after the last one sent would have started after the request was
            // served, so sending ran until the purge stopped it, not until the data ran out.
            EXPECT_GT(Edge(sent[0].start, f, sent.size()), served);
            EXPECT_LT(sent.size(), 100u);
        } else {
            EXPECT_EQ(sent.size(), 100u);
        }
        // Purging receive readies the next case, whose check that the level reaches exactly 20
        // relies on an empty FIFO.
        ASSERT_EQ(Set(0, kReset, 2), STATUS_SUCCESS);
    }
}

// Two kinds of port reset: one the driver asks for through the port IOCTL, and one injected by the
// host, which needs the port reset time plus a millisecond to finish.
TEST_F(QuadChip, APortResetReturnsEveryChannelToPowerOn)
{
    const struct {
        const char* what;
        std::function<void()> reset;
    } ways[] = {
        {"asked for", [&] {
             UrbRequest reset(dev->Pdo(), IOCTL_INTERNAL_USB_RESET_PORT);
             reset.Send(nullptr);
             ASSERT_EQ(reset.Wait(), STATUS_SUCCESS);
         }},
        {"injected", [&] {
             dev->ResetPort();
             Delay(kwsim::usb::kPortResetTime + kMs);
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        for (int k = 0; k < 4; k++) {
            // Divisor 0x001A is 3e6/26 ≈ 115,384.6 baud, and data 0x0207 is 7 bits, even parity,
            // one stop bit.
            ASSERT_EQ(Baud(k, 0x001A), STATUS_SUCCESS);
            ASSERT_EQ(Set(k, kSetData, 0x0207), STATUS_SUCCESS);
            ASSERT_EQ(Set(k, kModemCtrl, 0x0303), STATUS_SUCCESS);
            ASSERT_EQ(Set(k, kSetFlowCtrl, 0x1311, 0x0100), STATUS_SUCCESS);
            ASSERT_EQ(Set(k, kSetLatencyTimer, 3), STATUS_SUCCESS);
            ASSERT_EQ(Set(k, kSetEventChar, 0x017E), STATUS_SUCCESS);
            ASSERT_EQ(Set(k, kSetErrorChar, 0x0124), STATUS_SUCCESS);
        }
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(SettingsText(Ch(k).GetState()), "115,384.6 baud 7E1, RTS/CTS (Xon 0x11 Xoff 0x13), DTR on RTS on, "
                                                       "latency 3 ms, event 0x7E, enabled, error 0x24, enabled");
        way.reset();
        // After the reset every channel is back to 9600 8N1 with all other settings off, whichever
        // way the reset came.
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(SettingsText(Ch(k).GetState()), "9,600.0 baud 8N1, no handshake (Xon 0x11 Xoff 0x13), DTR off "
                                                       "RTS off, latency 16 ms, event off, error off");
    }
}

}  // namespace
}  // namespace kwsim::chip::test
