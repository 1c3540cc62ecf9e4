/*
 * Packs and unpacks the chip's wire formats: the words of each vendor request, and the two status
 * bytes that lead every bulk IN packet. The baud divisor decodes to a BaudSetting, whose divisor
 * in eighths gives the rate and a tolerance test against a requested rate. The modem and line
 * status bytes are built from flag structs and decoded back. BuildPackets splits a payload into
 * packets of at most kPayloadPerPacket bytes, each carrying the same two status bytes. All
 * functions are pure and share no state.
 */
#include "simchip/chipprotocol.h"

#include <algorithm>
#include <cstdlib>

namespace kwsim::chip {

namespace {

// Sub-integer code -> fraction of the divisor, in eighths: 0, 1/2, 1/4, 1/8, 3/8, 5/8,
// 3/4, 7/8.
constexpr uint32_t kSubIntegerEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};

}  // namespace

uint32_t BaudSetting::DivisorEighths() const
{
    // Integer 0 and 1 ignore the eighths entirely: 0 runs as divisor 1 and 1 runs as divisor 1.5.
    if (integer == 0) return 8;   // 3 MBd
    if (integer == 1) return 12;  // 2 MBd
    // For example, integer 26 with eighths 0 gives 208, so Rate() = 8 × 3,000,000 / 208 ≈
    // 115,384.6 baud.
    return integer * 8 + eighths;
}

double BaudSetting::Rate() const { return 8.0 * kBaudClock / DivisorEighths(); }

bool BaudSetting::Within(uint32_t requested, uint32_t percent) const
{
    // |requested - 8 * clock / d| <= percent/100 * requested, multiplied through by 100 * d.
    const int64_t d = DivisorEighths();
    // This uses integers only, with no division. For requested 115200, percent 1 and d 208: scaled
    // = 23,961,600 and difference = 38,400. Then 3,840,000 ≤ 23,961,600, so the rate is within 1%.
    const int64_t scaled = int64_t{requested} * d;
    const int64_t difference = std::llabs(scaled - int64_t{8} * kBaudClock);
    return difference * 100 <= int64_t{percent} * scaled;
}

BaudSetting DecodeBaudDivisor(uint16_t divisorWord, uint16_t fractionWord)
{
    // The top two bits of the divisor word are bits 0–1 of the sub-integer code, and bit 0 of the
    // fraction word is bit 2. For example, 0x8003 gives code 2 (1/4) and integer 3, so the divisor
    // is 3.25 and the rate ≈ 923,077. Likewise 0x4138 gives 312 1/2, which is 9600.
    const unsigned code = (divisorWord >> 14) | ((fractionWord & 1u) << 2);
    return BaudSetting{uint32_t{divisorWord} & 0x3FFFu, kSubIntegerEighths[code]};
}

BaudRequest DecodeBaudRequest(uint16_t wValue, uint16_t wIndex, bool composite)
{
    // Composite requests carry the channel in wIndex's low byte and the fraction bit in its high
    // byte. Otherwise all of wIndex is the fraction word and the channel is 0.
    if (composite) return {DecodeBaudDivisor(wValue, wIndex >> 8), static_cast<uint8_t>(wIndex & 0xFF)};
    return {DecodeBaudDivisor(wValue, wIndex), 0};
}

std::optional<LineFormat> DecodeDataFormat(uint16_t wValue)
{
    LineFormat format;
    format.dataBits = wValue & 0xFF;
    const unsigned parity = (wValue >> 8) & 0x7;
    const unsigned stop = (wValue >> 11) & 0x7;
    // Bits 0–7 are the data bits (5–8), bits 8–10 the parity (0–4), bits 11–13 the stop code (0–2)
    // and bit 14 the break. Bit 15 is ignored. For example, 0x0208 is 8 data bits, parity 2, stop
    // code 0.
    if (format.dataBits < 5 || format.dataBits > 8 || parity > 4 || stop > 2) return std::nullopt;
    format.parity = static_cast<Parity>(parity);
    format.stopBits = static_cast<StopBits>(stop);
    format.breakOn = (wValue & 0x4000) != 0;
    return format;
}

FlowControl DecodeFlowControl(uint16_t wValue, uint16_t wIndex)
{
    FlowControl flow;
    flow.xonChar = static_cast<uint8_t>(wValue & 0xFF);
    flow.xoffChar = static_cast<uint8_t>(wValue >> 8);
    flow.channel = static_cast<uint8_t>(wIndex & 0xFF);
    // The three handshake bits are independent, so several can be set at once. The Xon and Xoff
    // characters are decoded whether or not bit 10 is set.
    flow.rtsCts = (wIndex & 0x0100) != 0;
    flow.dtrDsr = (wIndex & 0x0200) != 0;
    flow.xonXoff = (wIndex & 0x0400) != 0;
    return flow;
}

ModemControl DecodeModemControl(uint16_t wValue)
{
    // The high byte of wValue chooses which lines change and the low byte gives their values. So
    // 0x0303 turns DTR and RTS on, and 0x0100 turns DTR off while leaving RTS as it was.
    const unsigned select = wValue >> 8;
    return {(select & 0x01) != 0, (wValue & 0x01) != 0, (select & 0x02) != 0, (wValue & 0x02) != 0};
}

ModemLines ApplyModemControl(ModemLines lines, uint16_t wValue)
{
    const ModemControl c = DecodeModemControl(wValue);
    if (c.setDtr) lines.dtr = c.dtr;
    if (c.setRts) lines.rts = c.rts;
    return lines;
}

uint8_t ModemStatusByte(const ModemStatus& s)
{
    // The low nibble is always 0001, which DecodeModemStatus demands. CTS, DSR and DCD on give
    // 0xB1.
    return static_cast<uint8_t>(0x01 | (s.cts ? 0x10 : 0) | (s.dsr ? 0x20 : 0) | (s.ri ? 0x40 : 0) | (s.dcd ? 0x80 : 0));
}

uint8_t LineStatusByte(const LineStatus& s)
{
    return static_cast<uint8_t>((s.dataReady ? 0x01 : 0) | (s.overrun ? 0x02 : 0) | (s.parity ? 0x04 : 0) |
                                (s.framing ? 0x08 : 0) | (s.breakInterrupt ? 0x10 : 0) | (s.holdingEmpty ? 0x20 : 0) |
                                (s.transmitterEmpty ? 0x40 : 0) | (s.fifoError ? 0x80 : 0));
}

std::optional<ModemStatus> DecodeModemStatus(uint8_t b)
{
    // A byte whose low nibble is not 0001 is not a modem status byte at all, so no flags are
    // reported for it.
    if ((b & 0x0F) != 0x01) return std::nullopt;
    return ModemStatus{(b & 0x10) != 0, (b & 0x20) != 0, (b & 0x40) != 0, (b & 0x80) != 0};
}

LineStatus DecodeLineStatus(uint8_t b)
{
    return LineStatus{(b & 0x01) != 0, (b & 0x02) != 0, (b & 0x04) != 0, (b & 0x08) != 0,
                      (b & 0x10) != 0, (b & 0x20) != 0, (b & 0x40) != 0, (b & 0x80) != 0};
}

void AppendPacket(std::vector<uint8_t>& transfer, uint8_t modemStatus, uint8_t lineStatus,
                  std::span<const uint8_t> payload)
{
    // Payload beyond one packet is silently dropped here. Two status bytes are always written,
    // even for an empty payload.
    payload = payload.first(std::min(payload.size(), kPayloadPerPacket));
    transfer.push_back(modemStatus);
    transfer.push_back(lineStatus);
    transfer.insert(transfer.end(), payload.begin(), payload.end());
}

std::vector<uint8_t> BuildPackets(uint8_t modemStatus, uint8_t lineStatus, std::span<const uint8_t> payload)
{
    std::vector<uint8_t> transfer;
    // The do-while loop makes an empty payload still produce one status-only packet. At 62 bytes a
    // packet, 200 bytes become packets of 62, 62, 62 and 14.
    do {
        const size_t n = std::min(payload.size(), kPayloadPerPacket);
        AppendPacket(transfer, modemStatus, lineStatus, payload.first(n));
        payload = payload.subspan(n);
    } while (!payload.empty());
    return transfer;
}

}  // namespace kwsim::chip
