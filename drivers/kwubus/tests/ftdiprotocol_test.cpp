// The driver's side of the chip protocol, checked against the chip's side: what the driver
// encodes, the chip model must read back as meant.
#include <numeric>
#include <string>
#include <vector>

#include "ftdiprotocol.h"
#include "simchip/chipprotocol.h"
#include "simtest.h"

namespace kwsim::test {
namespace {

using FtdiProtocolTest = SimTest;

// The ceiling passed to the divisor search wherever a test does not need rates above 1 MBd; the
// limits test shows 1,000,000 is accepted under it and 1,000,001 refused.
const ULONG kDefaultMaximumBaudRate = 1000000;

// Each case fixes the whole result of the search with a 3,000,000 ceiling: the divisor word,
// fraction, code and best difference. Example: 115,200 gives word 0x001A, integer divisor 26, and
// 3,000,000 / 26 = 115,384, which is 184 above the request. Every result is then decoded by the
// chip model, which must accept it and run within 1 % of the rate.
TEST_F(FtdiProtocolTest, DivisorSearchWorkedExamples)
{
    // The expected search result for one requested rate.
    struct Case {
        ULONG rate;
        USHORT divisor, fraction;
        UCHAR code;
        ULONG bestDifference;
    } cases[] = {
        {9600, 0x4138, 0, 1, 0},        // code 0 would give 9,615
        {19200, 0x809C, 0, 2, 0},
        {38400, 0xC04E, 0, 3, 2},
        {115200, 0x001A, 0, 0, 184},    // only code 0 qualifies: 115,384
        {921600, 0x8003, 0, 2, 1476},
        {1500000, 0x0002, 0, 0, 0},
        // Above 1.5 MBd the two rates with words of their own.
        {2000000, 0x0001, 0, 0, 0},
        {2019000, 0x0001, 0, 0, 19000},
        {3000000, 0x0000, 0, 0, 0},
        {2971000, 0x0000, 0, 0, 29000},
    };
    for (const Case& c : cases) {
        FTDI_BAUD_DIVISOR d{};
        // The 3,000,000 ceiling is what makes the 2 and 3 MBd words reachable here; under
        // kDefaultMaximumBaudRate they would be refused.
        ASSERT_TRUE(FtdiFindBaudDivisor(c.rate, 3000000, &d)) << c.rate;
        EXPECT_EQ(d.usDivisor, c.divisor) << c.rate;
        EXPECT_EQ(d.usFraction, c.fraction) << c.rate;
        EXPECT_EQ(d.ucCode, c.code) << c.rate;
        EXPECT_EQ(d.ulBestDifference, c.bestDifference) << c.rate;
        // Round trip: the chip model decodes the divisor and fraction the driver would send and
        // confirms it would run the rate.
        chip::BaudSetting s = chip::DecodeBaudDivisor(d.usDivisor, d.usFraction);
        EXPECT_TRUE(s.Allowed() && s.Within(c.rate, 1)) << c.rate;
    }
    // Between 1.5 and 3 MBd nothing else: the codes of integer divisor 1 are divisors
    // between 1 and 2, which the chip refuses.
    for (ULONG rate : {1500001u, 1600000u, 1700000u, 1980000u - 1, 2030000u, 2500000u, 2970000u}) {
        // Each rate in this gap must be refused, even though the ceiling allows it.
        FTDI_BAUD_DIVISOR d{};
        EXPECT_FALSE(FtdiFindBaudDivisor(rate, 3000000, &d)) << rate;
    }
}

// Boundary rates and ceilings for the search: zero, just too slow for the 14-bit integer divisor,
// and just above the given maximum.
TEST_F(FtdiProtocolTest, DivisorSearchLimits)
{
    struct Case {
        ULONG rate, maximum;
        bool ok;
    } cases[] = {
        {0, kDefaultMaximumBaudRate, false},
        {183, kDefaultMaximumBaudRate, false},  // the integer divisor 16,393 needs 15 bits
        {184, kDefaultMaximumBaudRate, true},   // 16,304 fits 14
        {1000000, kDefaultMaximumBaudRate, true},
        {1000001, kDefaultMaximumBaudRate, false},
        {1600000, kDefaultMaximumBaudRate, false},
        {3000000, 3000000, true},
        {2000000, 3000000, true},
        {1600000, 3000000, false},
        {3000001, 0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        // Filled with 0x5555 so that any write made by a refused search shows up.
        FTDI_BAUD_DIVISOR d{0x5555, 0x5555, 0x55, 0x5555};
        EXPECT_EQ(FtdiFindBaudDivisor(c.rate, c.maximum, &d), c.ok ? TRUE : FALSE) << c.rate << " max " << c.maximum;
        if (!c.ok) {
            EXPECT_EQ(d.usDivisor, 0x5555) << "a refused rate writes nothing";
        }
    }
}

// The port driver's list of standard rates: each one at or above 184 must be found and round-trip
// within 1 %, and each one below it must be refused.
TEST_F(FtdiProtocolTest, StandardRatesFrom184UpAreSettableAndSlowerOnesAreNot)
{
    // What the port driver probes, in its order.
    const ULONG probed[] = {75,    110,   150,   300,   600,    135,    1200,   1800,   2400,   4800,  7200,
                            9600,  14400, 19200, 38400, 56000,  128000, 115200, 57600,  230400, 460800, 921600};
    for (ULONG rate : probed) {
        FTDI_BAUD_DIVISOR d{};
        BOOLEAN ok = FtdiFindBaudDivisor(rate, kDefaultMaximumBaudRate, &d);
        EXPECT_EQ(ok, rate >= 184 ? TRUE : FALSE) << rate;
        if (ok) {
            EXPECT_TRUE(chip::DecodeBaudDivisor(d.usDivisor, d.usFraction).Within(rate, 1)) << rate;
        }
    }
}

// Every integer rate: an accepted rate's word is one the chip takes and runs within 1 %;
// for a refused one the chip confirms that none of the words it takes for that integer
// divisor would (for divisor 1: the words of 3 and 2 MBd).
TEST_F(FtdiProtocolTest, DivisorSearchAgreesWithTheChipForEveryRate)
{
    // These counters show that every rate in the sweep was either accepted or refused, and that
    // well over a million were accepted.
    uint64_t accepted = 0, refused = 0;
    std::vector<std::string> wrong;
    // The sweep runs past 3,000,000 by one, so it also covers the refusal above the ceiling. It
    // makes about three million calls.
    for (ULONG rate = 1; rate <= 3000001; rate++) {
        // d is left uninitialised because it is only read when the search succeeds.
        FTDI_BAUD_DIVISOR d;
        if (FtdiFindBaudDivisor(rate, 3000000, &d)) {
            accepted++;
            chip::BaudSetting s = chip::DecodeBaudDivisor(d.usDivisor, d.usFraction);
            if (!s.Allowed() || !s.Within(rate, 1)) wrong.push_back("accepted " + std::to_string(rate));
            continue;
        }
        refused++;
        if (rate > 3000000) continue;  // refused before there is a divisor
        // The truncated integer divisor the chip would need, e.g. 1,600,000 gives 1. Only the
        // codes built on this integer are tried.
        ULONG integer = 3000000 / rate;
        for (USHORT code = 0; code < 9; code++) {
            // Code 8 stands for the integer part 0 that runs as 1.
            USHORT word = code == 8 ? 0 : static_cast<USHORT>((integer & 0x3FFF) | (code & 3) << 14);
            // Word 0 is only a candidate when the integer divisor is 1.
            if (code == 8 && integer != 1) continue;
            // Code bit 2 goes into the separate fraction argument, so codes 4 to 7 set fraction 1.
            chip::BaudSetting s = chip::DecodeBaudDivisor(word, code == 8 ? 0 : code >> 2);
            // If the chip would accept any of these words and run within 1 %, the search refused a
            // rate it could have set.
            if (s.Allowed() && s.Within(rate, 1)) {
                wrong.push_back("refused " + std::to_string(rate) + " code " + std::to_string(code));
                break;
            }
        }
        // The sweep stops after more than 20 disagreements, which keeps the failure output
        // bounded.
        if (wrong.size() > 20) break;
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " rates, first " << wrong.front();
    EXPECT_EQ(accepted + refused, 3000001u);
    EXPECT_GT(accepted, 1'000'000u);
}

TEST_F(FtdiProtocolTest, BaudRequestIndexByDeviceKind)
{
    // Without a composite device the index carries the fraction alone. With one, the fraction goes
    // in the high byte and the channel in the low byte: (1, 2) gives 0x0102.
    EXPECT_EQ(FtdiBaudRateIndex(1, 2, FALSE), 0x0001) << "fraction alone";
    EXPECT_EQ(FtdiBaudRateIndex(1, 2, TRUE), 0x0102);
    EXPECT_EQ(FtdiBaudRateIndex(0, 5, TRUE), 0x0005);
    for (BOOLEAN composite : {FALSE, TRUE}) {
        // Word 0xC002 (integer 2, top bits 3) with fraction 1 decodes to a divisor of 2.875. The
        // channel appears only in the composite form.
        chip::BaudRequest r = chip::DecodeBaudRequest(0xC002, FtdiBaudRateIndex(1, 3, composite), composite);
        EXPECT_DOUBLE_EQ(r.setting.Rate(), 3e6 / 2.875) << int(composite);
        EXPECT_EQ(r.channel, composite ? 3 : 0);
    }
}

TEST_F(FtdiProtocolTest, DataFormatWordsForEveryCode)
{
    const chip::StopBits stops[] = {chip::StopBits::One, chip::StopBits::OneAndHalf, chip::StopBits::Two};
    // All 150 combinations are covered: five data-bits codes, five parity codes, three stop codes,
    // and break on or off.
    for (ULONG bits = 0; bits <= 4; bits++)
        for (ULONG parity = 0; parity <= 4; parity++)
            for (ULONG stop = 0; stop <= 2; stop++)
                for (BOOLEAN brk : {FALSE, TRUE}) {
                    USHORT word = 0;
                    ASSERT_TRUE(FtdiDataFormatValue(bits, parity, stop, brk, &word));
                    // Codes 0 to 2 mean 5 to 7 data bits; every other code means 8.
                    int dataBits = bits <= 2 ? int(5 + bits) : 8;
                    // The data bits go in the low byte, parity at bit 8, stop at bit 11, and break
                    // at 0x4000.
                    EXPECT_EQ(word, dataBits | parity << 8 | stop << 11 | (brk ? 0x4000 : 0));
                    auto format = chip::DecodeDataFormat(word);
                    ASSERT_TRUE(format) << std::hex << word;
                    EXPECT_EQ(*format, (chip::LineFormat{dataBits, static_cast<chip::Parity>(parity), stops[stop], brk != 0}));
                }
    // The 0x7777 sentinel is overwritten to 0x0008 here, and the two refusals below must leave it
    // at that.
    USHORT word = 0x7777;
    EXPECT_TRUE(FtdiDataFormatValue(0xFFFFFFFF, 0, 0, FALSE, &word)) << "any other data-bits code is 8";
    EXPECT_EQ(word, 0x0008);
    EXPECT_FALSE(FtdiDataFormatValue(3, 5, 0, FALSE, &word));
    EXPECT_FALSE(FtdiDataFormatValue(3, 0, 3, FALSE, &word));
    EXPECT_EQ(word, 0x0008) << "a refused code writes nothing";
}

TEST_F(FtdiProtocolTest, ModemControlWords)
{
    struct Case {
        USHORT word, built;
        // fromBoth and fromNone are the DTR and RTS levels after the word is applied to lines that
        // were both on, and both off.
        chip::ModemLines fromBoth, fromNone;
    } cases[] = {
        {FTDI_MODEM_CTRL_DTR_ON, FtdiModemControlValue(TRUE, TRUE, FALSE, FALSE), {true, true}, {true, false}},
        {FTDI_MODEM_CTRL_DTR_OFF, FtdiModemControlValue(TRUE, FALSE, FALSE, FALSE), {false, true}, {false, false}},
        {FTDI_MODEM_CTRL_RTS_ON, FtdiModemControlValue(FALSE, FALSE, TRUE, TRUE), {true, true}, {false, true}},
        {FTDI_MODEM_CTRL_RTS_OFF, FtdiModemControlValue(FALSE, TRUE, TRUE, FALSE), {true, false}, {false, false}},
        {FTDI_MODEM_CTRL_BOTH_OFF, FtdiModemControlValue(TRUE, FALSE, TRUE, FALSE), {false, false}, {false, false}},
        {FTDI_MODEM_CTRL_DTR_ON_RTS_OFF, FtdiModemControlValue(TRUE, TRUE, TRUE, FALSE), {true, false}, {true, false}},
    };
    // The high byte selects which lines change (0x01 DTR, 0x02 RTS) and the low byte gives their
    // new levels. For example, 0x0301 changes both lines, setting DTR on and RTS off.
    const USHORT expected[] = {0x0101, 0x0100, 0x0202, 0x0200, 0x0300, 0x0301};
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        EXPECT_EQ(c.word, expected[i]);
        EXPECT_EQ(c.built, c.word) << std::hex << c.word;
        // A line the high byte does not select keeps its earlier level, which is why fromBoth and
        // fromNone differ.
        EXPECT_EQ(chip::ApplyModemControl({true, true}, c.word), c.fromBoth) << std::hex << c.word;
        EXPECT_EQ(chip::ApplyModemControl({false, false}, c.word), c.fromNone) << std::hex << c.word;
    }
}

TEST_F(FtdiProtocolTest, FlowControlAndSpecialCharacterWords)
{
    // The first character goes in the low byte and the second in the high byte.
    EXPECT_EQ(FtdiFlowControlValue(0x11, 0x13), 0x1311);
    struct Case {
        USHORT channel;
        BOOLEAN rtsCts, dtrDsr, xonXoff;
        USHORT index;
    } cases[] = {
        {1, FALSE, FALSE, FALSE, 0x0001}, {1, TRUE, FALSE, FALSE, 0x0101}, {2, FALSE, TRUE, FALSE, 0x0202},
        {3, FALSE, FALSE, TRUE, 0x0403},  {4, TRUE, TRUE, TRUE, 0x0704},
        {0x100, FALSE, FALSE, FALSE, 0x0000},  // a channel never reaches into the handshake bits
    };
    for (const Case& c : cases) {
        // The low byte holds the channel. The high byte holds 0x01 for RTS/CTS, 0x02 for DTR/DSR
        // and 0x04 for Xon/Xoff, so all three on channel 4 give 0x0704.
        USHORT index = FtdiFlowControlIndex(c.channel, c.rtsCts, c.dtrDsr, c.xonXoff);
        EXPECT_EQ(index, c.index) << c.channel;
        EXPECT_EQ(chip::DecodeFlowControl(FtdiFlowControlValue(0x11, 0x13), index),
                  (chip::FlowControl{0x11, 0x13, static_cast<uint8_t>(c.channel), c.rtsCts != 0, c.dtrDsr != 0,
                                     c.xonXoff != 0}));
    }
    // The character goes in the low byte and the enable flag in 0x0100.
    EXPECT_EQ(FtdiSpecialCharValue('~', TRUE), 0x017E);
    EXPECT_EQ(FtdiSpecialCharValue('~', FALSE), 0x007E);
    EXPECT_EQ(FtdiSpecialCharValue(0, FALSE), 0x0000);
}

TEST_F(FtdiProtocolTest, VendorRequestTable)
{
    struct Case {
        UCHAR request;
        const char* name;
        bool in;
        USHORT length;
    } cases[] = {
        {0, "FTDI_RESET", false, 0},          {1, "FTDI_MODEM_CTRL", false, 0},
        {2, "FTDI_SET_FLOW_CTRL", false, 0},  {3, "FTDI_SET_BAUD_RATE", false, 0},
        {4, "FTDI_SET_DATA", false, 0},       {5, "FTDI_GET_MODEM_STATUS", true, 2},
        {6, "FTDI_SET_EVENT_CHAR", false, 0}, {7, "FTDI_SET_ERROR_CHAR", false, 0},
        {9, "FTDI_SET_LATENCY_TIMER", false, 0}, {10, "FTDI_READ_LATENCY_TIMER", true, 2},
    };
    for (const Case& c : cases) {
        const FTDI_VENDOR_REQUEST_INFO* info = FtdiGetVendorRequestInfo(c.request);
        ASSERT_NE(info, nullptr) << int(c.request);
        EXPECT_STREQ(info->pszName, c.name);
        EXPECT_EQ(info->bIn != 0, c.in) << c.name;
        EXPECT_EQ(info->usTransferLength, c.length) << c.name;
    }
    // Request numbers without an entry return null, including 8, which sits between two known
    // ones.
    for (UCHAR unused : {8, 11, 12, 0x90, 0xFF}) EXPECT_EQ(FtdiGetVendorRequestInfo(unused), nullptr) << int(unused);

    // Only nonzero statuses other than the stall are checked as retryable here. The stall is
    // handled separately, by a single immediate retry.
    EXPECT_TRUE(FtdiIsRetryableUsbStatus(static_cast<LONG>(0xC0000011)));
    EXPECT_TRUE(FtdiIsRetryableUsbStatus(static_cast<LONG>(0xC0010000)));
    EXPECT_FALSE(FtdiIsRetryableUsbStatus(static_cast<LONG>(0xC0000004)));  // stall
    EXPECT_FALSE(FtdiIsRetryableUsbStatus(0));
}

// A two-hex-digit number after "&MI_" becomes that number plus one, e.g. 1A gives 27. A marker
// found within cch characters makes the result composite even when its digits do not parse, in
// which case the channel stays 1.
TEST_F(FtdiProtocolTest, ChannelFromHardwareId)
{
    struct Case {
        const char16_t* id;
        ULONG cch;
        USHORT channel;
        bool composite;
    } cases[] = {
        {u"USB\\VID_1209&PID_7301&REV_0600", 100, 1, false},
        {u"USB\\VID_1209&PID_7304&MI_00", 100, 1, true},
        {u"USB\\VID_1209&PID_7304&MI_03", 100, 4, true},
        {u"USB\\VID_1209&PID_7304&MI_1A&REV_0600", 100, 27, true},
        {u"usb\\vid_1209&pid_7304&mi_0b", 100, 12, true},   // lower case
        {u"USB\\VID_1209&PID_7304&MI_ZZ", 100, 1, true},    // not hexadecimal
        {u"USB\\VID_1209&PID_7304&MI_0", 100, 1, true},     // one digit only
        {u"USB\\VID_1209&PID_7304&MI_", 100, 1, true},
        {u"USB\\VID_1209&PID_7304&MI_02", 26, 1, true},     // the buffer ends after one digit
        {u"USB\\VID_1209&PID_7304&MI_02", 24, 1, false},    // ... or inside the marker
        {u"USB\\VID_1209&PID_7304MI_02", 100, 1, false},    // no '&'
        {u"", 100, 1, false},
        {nullptr, 100, 1, false},
    };
    for (const Case& c : cases) {
        FTDI_CHANNEL ch = FtdiChannelFromHardwareId(reinterpret_cast<PCWSTR>(c.id), c.cch);
        // The id is narrowed character by character for the failure message; this is enough for
        // these ASCII ids.
        std::string id = c.id ? std::string(c.id, c.id + std::char_traits<char16_t>::length(c.id)) : "(null)";
        EXPECT_EQ(ch.usChannelIndex, c.channel) << id << " / " << c.cch;
        EXPECT_EQ(ch.bComposite != 0, c.composite) << id << " / " << c.cch;
    }
}

// Port n reads bit n - 1 of the port type. Ports 0 and above 32 are refused and leave the output
// untouched.
TEST_F(FtdiProtocolTest, PortTypeBitByPortNumber)
{
    struct Case {
        ULONG portType, port;
        bool valid, is422485;
    } cases[] = {
        {0x00000001, 1, true, true},  {0x00000001, 2, true, false}, {0x00000006, 3, true, true},
        {0x80000000, 32, true, true}, {0x7FFFFFFF, 32, true, false},
        {0xFFFFFFFF, 0, false, false},  // no bit below the first
        {0xFFFFFFFF, 33, false, false}, {0xFFFFFFFF, 0xFFFFFFFF, false, false},
    };
    for (const Case& c : cases) {
        BOOLEAN is422485 = 0x55;
        EXPECT_EQ(FtdiPortIs422485(c.portType, c.port, &is422485) != 0, c.valid) << c.port;
        EXPECT_EQ(is422485, c.valid ? (c.is422485 ? TRUE : FALSE) : 0x55) << c.port;
    }
}

// ---- the bulk-in parser, fed with transfers the chip builds ----

struct Parsed {
    // valid reflects only the buffer handed to the parser, not its content. A transfer whose first
    // packet is corrupt is still valid.
    bool valid;
    std::vector<FTDI_PACKET_STATUS> packets;
    std::vector<uint8_t> payload;
};

// Runs the parser over a private copy of the transfer and gathers every packet status it yields.
// The payload is taken from the front of that copy, where the parser leaves the data bytes with
// the status pairs removed.
Parsed Parse(std::vector<uint8_t> transfer)
{
    Parsed p;
    CFTDITransferParser parser(transfer.data(), static_cast<ULONG>(transfer.size()));
    p.valid = parser.m_IsValid();
    FTDI_PACKET_STATUS s;
    while (parser.m_NextPacket(&s)) p.packets.push_back(s);
    p.payload.assign(transfer.begin(), transfer.begin() + parser.m_GetPayloadLength());
    return p;
}

// Returns n consecutive byte values starting at first, wrapping past 255.
std::vector<uint8_t> Bytes(size_t n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) { to.insert(to.end(), from.begin(), from.end()); }

TEST_F(FtdiProtocolTest, ParserStatusOnlyTransfer)
{
    // With no data, the chip builds a single packet holding just the modem and line status bytes.
    Parsed p = Parse(chip::BuildPackets(0xB1, 0x60, {}));
    EXPECT_TRUE(p.valid);
    ASSERT_EQ(p.packets.size(), 1u) << "status is reported even without data";
    EXPECT_EQ(p.packets[0].ucModemStatus, 0xB1);
    EXPECT_EQ(p.packets[0].ucLineStatus, 0x60);
    EXPECT_TRUE(p.packets[0].bStatusOnly);
    EXPECT_TRUE(p.payload.empty());

    EXPECT_FALSE(Parse({0x01}).valid) << "one byte is not a transfer";
    EXPECT_TRUE(Parse({0x01}).packets.empty());
    // A null buffer is invalid whatever length comes with it.
    CFTDITransferParser none(nullptr, 64);
    FTDI_PACKET_STATUS s;
    EXPECT_FALSE(none.m_IsValid());
    EXPECT_FALSE(none.m_NextPacket(&s));
}

TEST_F(FtdiProtocolTest, ParserCompactsFullPacketsAndAShortOne)
{
    // 191 bytes fill three 64-byte packets of 62 data bytes each, plus one packet with 5, so the
    // transfer is 64 × 3 + 7 = 199 bytes.
    std::vector<uint8_t> data = Bytes(62 * 3 + 5, 0);
    std::vector<uint8_t> t = chip::BuildPackets(0x31, 0x61, data);
    ASSERT_EQ(t.size(), 64u * 3 + 7);
    Parsed p = Parse(t);
    EXPECT_EQ(p.payload, data);
    ASSERT_EQ(p.packets.size(), 4u);
    for (ULONG i = 0; i < 4; i++) {
        EXPECT_EQ(p.packets[i].ulPacket, i);
        EXPECT_EQ(p.packets[i].ucModemStatus, 0x31);
        EXPECT_FALSE(p.packets[i].bStatusOnly);
    }
    // A whole number of full packets ends with the last of them.
    EXPECT_EQ(Parse(chip::BuildPackets(0x01, 0x00, Bytes(124, 7))).payload, Bytes(124, 7));
    // A byte after the last whole status pair is no packet.
    std::vector<uint8_t> odd = chip::BuildPackets(0x01, 0x00, Bytes(62, 0));
    // A lone trailing byte is shorter than a status pair, so it is ignored.
    odd.push_back(0x01);
    Parsed q = Parse(odd);
    EXPECT_EQ(q.packets.size(), 1u);
    EXPECT_EQ(q.payload, Bytes(62, 0));
}

TEST_F(FtdiProtocolTest, ParserStopsAtAPacketWithoutItsMark)
{
    std::vector<uint8_t> t;
    chip::AppendPacket(t, 0x11, 0x00, Bytes(62, 0));
    // Modem status 0x10 has a low nibble of 0, which the parser treats as corruption. Parsing
    // stops at this packet.
    chip::AppendPacket(t, 0x10, 0x02, Bytes(62, 100));  // low nibble 0: corrupted
    chip::AppendPacket(t, 0x11, 0x00, Bytes(10, 200));
    Parsed p = Parse(t);
    ASSERT_EQ(p.packets.size(), 1u);
    EXPECT_EQ(p.packets[0].ucModemStatus, 0x11);
    EXPECT_EQ(p.payload, Bytes(62, 0)) << "what came before stays, the rest is dropped";

    // The very first packet lacks its mark, so nothing is reported. The transfer itself still
    // counts as valid.
    std::vector<uint8_t> bad = {0x00, 0x60, 'a', 'b'};
    Parsed q = Parse(bad);
    EXPECT_TRUE(q.valid);
    EXPECT_TRUE(q.packets.empty());
    EXPECT_TRUE(q.payload.empty());
}

TEST_F(FtdiProtocolTest, ParserStatusOnlyPacketAfterTheFirst)
{
    std::vector<uint8_t> t = chip::BuildPackets(0x11, 0x00, Bytes(62, 1));
    Append(t, chip::BuildPackets(0x31, 0x62, {}));
    // One full 64-byte packet followed by a 2-byte status-only packet.
    ASSERT_EQ(t.size(), 66u);
    Parsed p = Parse(t);
    ASSERT_EQ(p.packets.size(), 2u);
    EXPECT_FALSE(p.packets[0].bStatusOnly);
    EXPECT_TRUE(p.packets[1].bStatusOnly);
    EXPECT_EQ(p.packets[1].ulPacket, 1u);
    EXPECT_EQ(p.packets[1].ucModemStatus, 0x31) << "its status still counts";
    EXPECT_EQ(p.packets[1].ucLineStatus, 0x62);
    EXPECT_EQ(p.payload, Bytes(62, 1));
}

}  // namespace
}  // namespace kwsim::test
