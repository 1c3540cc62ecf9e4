// The chip's side of the protocol: reading request words and framing bulk-in packets.
#include <numeric>

#include "simchip/chipprotocol.h"
#include "simtest.h"

namespace kwsim::chip {
namespace {

// Pure functions, run under the sim fixture like every test of the simulated PC.
using ChipBaud = test::SimTest;
using ChipWords = test::SimTest;
using ChipPackets = test::SimTest;

// The divisor word keeps the integer divisor in bits 0-13 and a two-bit code in bits 14-15, and
// bit 0 of the fraction word is a third code bit. Codes 0-3 add 0, 1/2, 1/4 and 1/8, and codes 4-7
// add 3/8, 5/8, 3/4 and 7/8. The rate is 3 MHz over the divisor, so 0x4138 is code 1 on 312, and
// 3e6 / 312.5 = 9600.
TEST_F(ChipBaud, DivisorWordsGiveTheRateTheLineRunsAt)
{
    struct Case {
        uint16_t divisor, fraction;
        double rate;
    } cases[] = {
        {0x4138, 0, 9600.0},            // 312 + 1/2
        {0x809C, 0, 19200.0},           // 156 + 1/4
        {0xC04E, 0, 38400.0},           // 78 + 1/8
        {0x001A, 0, 3e6 / 26},          // 26
        {0x0003, 1, 3e6 / 3.375},       // 3 + 3/8: the third code bit is the fraction word
        {0x4003, 1, 3e6 / 3.625},       // 3 + 5/8
        {0x8003, 1, 3e6 / 3.75},        // 3 + 3/4
        {0xC002, 1, 3e6 / 2.875},       // 2 + 7/8: the fastest with eighths
        {0x0002, 0, 1'500'000.0},
        {0x0001, 0, 2'000'000.0},       // integer 1 runs as 1.5
        {0x0000, 0, 3'000'000.0},       // integer 0 runs as 1, the fastest rate
        {0xFFFF, 1, 3e6 / 16383.875},   // the slowest setting, about 183.1 baud
    };
    for (const Case& c : cases) {
        BaudSetting s = DecodeBaudDivisor(c.divisor, c.fraction);
        EXPECT_TRUE(s.Allowed()) << std::hex << c.divisor << "/" << c.fraction;
        EXPECT_DOUBLE_EQ(s.Rate(), c.rate) << std::hex << c.divisor << "/" << c.fraction;
    }
    // Divisors between 1 and 2: integer parts 0 and 1 with any eighth.
    for (uint16_t integer : {0, 1})
        for (uint16_t code = 1; code < 8; code++) {
            // Each code 1-7 is split back into the divisor word's top two bits and the fraction
            // word's bit 0, so code 5 with integer 1 becomes divisor 0x4001 with fraction 1. Every
            // one of these settings must be refused.
            BaudSetting s = DecodeBaudDivisor(uint16_t(integer | (code & 3) << 14), code >> 2);
            EXPECT_FALSE(s.Allowed()) << integer << " code " << code;
        }
    // Masking off the two code bits leaves 0x3FFF = 16383, and code 7 makes it the 16383 7/8 row
    // above.
    EXPECT_EQ(DecodeBaudDivisor(0xFFFF, 1).integer, 0x3FFFu) << "only 14 bits of integer divisor";
    // Fraction word 2 has bit 0 clear, so 0x4138 stays code 1, a half step, which is 4 eighths.
    EXPECT_EQ(DecodeBaudDivisor(0x4138, 2).eighths, 4u) << "only bit 0 of the fraction word counts";
}

// Within takes a requested rate and a percent tolerance and measures the error against the
// requested rate. Asking 30,303 leaves 30,000 off by 303 / 30,303, just under 1 %. Asking 29,703
// leaves it off by 297 / 29,703, also just under.
TEST_F(ChipBaud, WithinIsExactAtTheLimit)
{
    // Integer divisor 100 with no eighths: 3e6 / 100.
    BaudSetting s{100, 0};  // 30,000 baud
    EXPECT_TRUE(s.Within(30'000, 0));
    EXPECT_TRUE(s.Within(30'303, 1));   // 30,000 is 0.9999 % below
    EXPECT_FALSE(s.Within(30'304, 1));  // ... and 1.0000 % below
    EXPECT_TRUE(s.Within(29'703, 1));
    EXPECT_FALSE(s.Within(29'702, 1));
}

// For a composite device the low byte of wIndex is the channel and its high byte is the fraction
// word. A single-channel device has no channel byte: wIndex is the fraction word itself and the
// channel reads as 0.
TEST_F(ChipBaud, TheRequestCarriesTheFractionByDeviceKind)
{
    // Code 3 from 0xC001 plus the fraction bit from high byte 0x01 makes code 7, that is 7/8.
    BaudRequest composite = DecodeBaudRequest(0xC001, 0x0103, true);
    EXPECT_EQ(composite.channel, 3);
    EXPECT_EQ(composite.setting.eighths, 7u);
    BaudRequest single = DecodeBaudRequest(0xC001, 0x0001, false);
    EXPECT_EQ(single.channel, 0);
    EXPECT_EQ(single.setting.eighths, 7u);
    // Without interfaces only bit 0 of 0x0100 is read, and it is clear, so the code stays 3.
    EXPECT_EQ(DecodeBaudRequest(0xC001, 0x0100, false).setting.eighths, 1u) << "code 3 (1/8): the high byte means nothing without interfaces";
}

// The low byte is the data bits (5 to 8), bits 8-10 the parity (none, odd, even, mark, space),
// bits 11-13 the stop bits (one, one and a half, two) and bit 14 break. So 0x5406 is parity 4
// (Space), stop code 2 (Two) and break set.
TEST_F(ChipWords, DataFormat)
{
    EXPECT_EQ(DecodeDataFormat(0x0008), (LineFormat{8, Parity::None, StopBits::One, false}));
    EXPECT_EQ(DecodeDataFormat(0x0107), (LineFormat{7, Parity::Odd, StopBits::One, false}));
    EXPECT_EQ(DecodeDataFormat(0x0A05), (LineFormat{5, Parity::Even, StopBits::OneAndHalf, false}));
    EXPECT_EQ(DecodeDataFormat(0x5406), (LineFormat{6, Parity::Space, StopBits::Two, true}));
    EXPECT_EQ(DecodeDataFormat(0x0308), (LineFormat{8, Parity::Mark, StopBits::One, false}));
    // Data bits 4 and 9 fall outside 5-8, 0x0508 has parity code 5 and 0x1808 has stop code 3; no
    // setting of the chip matches any of them.
    for (uint16_t bad : {0x0004, 0x0009, 0x0508, 0x1808}) EXPECT_FALSE(DecodeDataFormat(bad)) << std::hex << bad;
}

TEST_F(ChipWords, FlowAndModemControl)
{
    // wValue holds Xon in its low byte and Xoff in its high byte. wIndex holds the channel in its
    // low byte and the handshake flags in its high byte: 0x01 RTS/CTS, 0x02 DTR/DSR, 0x04
    // Xon/Xoff. High byte 0x05 therefore sets the first and third.
    EXPECT_EQ(DecodeFlowControl(0x1311, 0x0502), (FlowControl{0x11, 0x13, 2, true, false, true}));
    EXPECT_EQ(DecodeFlowControl(0x0000, 0x0201), (FlowControl{0, 0, 1, false, true, false}));

    // Bit 8 selects DTR and bit 9 selects RTS, while bits 0 and 1 carry their levels. Only a
    // selected line takes its level; the other keeps the value it had.
    ModemLines both{true, true};
    EXPECT_EQ(ApplyModemControl(both, 0x0100), (ModemLines{false, true}));
    EXPECT_EQ(ApplyModemControl(both, 0x0200), (ModemLines{true, false}));
    EXPECT_EQ(ApplyModemControl(both, 0x0300), (ModemLines{false, false}));
    EXPECT_EQ(ApplyModemControl({}, 0x0301), (ModemLines{true, false}));
    EXPECT_EQ(ApplyModemControl({}, 0x0003), (ModemLines{false, false})) << "levels without a mask change nothing";
    // Each line is reported as its select bit and its level bit side by side, read independently
    // of each other.
    EXPECT_EQ(DecodeModemControl(0x0301), (ModemControl{true, true, true, false}));
    EXPECT_EQ(DecodeModemControl(0x0202), (ModemControl{false, false, true, true}));
    EXPECT_EQ(DecodeModemControl(0x0003), (ModemControl{false, true, false, true})) << "levels are read, not selected";
}

// Bit 0 of a modem status byte is always set, and the four modem flags take bits 4-7. The line
// status byte keeps eight flags, one per bit, with holding-empty 0x20 and transmitter-empty 0x40.
TEST_F(ChipPackets, StatusBytes)
{
    EXPECT_EQ(ModemStatusByte({}), 0x01);
    EXPECT_EQ(ModemStatusByte({true, false, false, false}), 0x11);
    EXPECT_EQ(ModemStatusByte({true, true, true, true}), 0xF1);
    EXPECT_EQ(LineStatusByte({}), 0x00);
    EXPECT_EQ(LineStatusByte({.holdingEmpty = true, .transmitterEmpty = true}), 0x60);
    EXPECT_EQ(LineStatusByte({true, true, true, true, true, true, true, true}), 0xFF);

    // Read back as a host reads them: every status the chip can send round-trips.
    for (unsigned high = 0; high < 16; high++) {
        // Every byte whose low nibble is exactly 1, with any high nibble.
        const uint8_t byte = uint8_t(high << 4 | 1);
        std::optional<ModemStatus> m = DecodeModemStatus(byte);
        ASSERT_TRUE(m) << std::hex << unsigned(byte);
        EXPECT_EQ(ModemStatusByte(*m), byte);
    }
    // 0x00 and 0x30 lack bit 0, and 0x32 and 0xFF set further low-nibble bits, so the chip never
    // sends any of them.
    for (uint8_t bad : {0x00, 0x30, 0x32, 0xFF}) EXPECT_FALSE(DecodeModemStatus(bad)) << std::hex << unsigned(bad);
    // All 256 line status bytes decode and re-encode to themselves.
    for (unsigned byte = 0; byte < 256; byte++) EXPECT_EQ(LineStatusByte(DecodeLineStatus(uint8_t(byte))), byte);
    EXPECT_EQ(DecodeLineStatus(0x62), (LineStatus{.overrun = true, .holdingEmpty = true, .transmitterEmpty = true}));
}

// A packet is 2 status bytes plus up to 62 payload bytes, and an empty payload still gets one
// status-only packet. 63 bytes take 64 + (2 + 1) = 67, and 130 bytes take 64 + 64 + (2 + 6) = 136.
TEST_F(ChipPackets, PayloadIsFramedInSixtyTwoByteSlices)
{
    std::vector<uint8_t> payload(130);
    std::iota(payload.begin(), payload.end(), 0);
    struct Case {
        size_t bytes;
        size_t transferLength;
    } cases[] = {{0, 2}, {1, 3}, {62, 64}, {63, 67}, {124, 128}, {130, 136}};
    for (const Case& c : cases) {
        std::vector<uint8_t> t = BuildPackets(0x31, 0x60, std::span(payload).first(c.bytes));
        ASSERT_EQ(t.size(), c.transferLength) << c.bytes;
        std::vector<uint8_t> data;
        // Stepping by kPacketSize lands on each packet's status pair; the last packet may be
        // short, hence the min.
        for (size_t at = 0; at < t.size(); at += kPacketSize) {
            EXPECT_EQ(t[at], 0x31) << c.bytes << " @" << at;
            EXPECT_EQ(t[at + 1], 0x60) << c.bytes << " @" << at;
            data.insert(data.end(), t.begin() + at + 2, t.begin() + std::min(at + kPacketSize, t.size()));
        }
        EXPECT_EQ(data, std::vector<uint8_t>(payload.begin(), payload.begin() + c.bytes)) << c.bytes;
    }
    // Given all 130 bytes, AppendPacket still writes a single packet, its payload cut to 62.
    std::vector<uint8_t> one;
    AppendPacket(one, 0x01, 0x00, payload);
    EXPECT_EQ(one.size(), kPacketSize) << "a packet takes at most 62 payload bytes";
}

}  // namespace
}  // namespace kwsim::chip
