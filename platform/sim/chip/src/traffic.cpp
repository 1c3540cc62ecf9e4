/*
 * Turns a log of recorded URBs into one text line per bus event, for reading what a driver did to
 * the chip. Each record is described by where it went (a bulk endpoint, an interface or the
 * device) and what it carried. Vendor requests are decoded through the same chipprotocol decoders
 * the chip uses, so the text shows what the chip makes of them. Bulk IN data is split into packets
 * with their status bytes. DescribeTraffic orders records by when they happened and folds runs of
 * repeated status-only reads into one line. SettingsText summarises one channel's state in the
 * same vocabulary.
 */
#include "simchip/traffic.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <span>
#include <utility>

#include "simchip/chip.h"
#include "simkernel/sim.h"

namespace kwsim::chip {

namespace {

// Bytes of a payload shown before the rest is only counted.
constexpr size_t kShownBytes = 80;

std::string Format(const char* format, auto... args)
{
    // snprintf truncates anything past 159 characters, so each call formats one short field.
    // Longer text is built by appending the pieces.
    char buf[160];
    snprintf(buf, sizeof buf, format, args...);
    return buf;
}

// A column of times: "    12.3456 ms".
std::string Milliseconds(int64_t t)
{
    // The four-digit fraction takes kMs as 10,000 ticks, so 123456 prints as "    12.3456 ms".
    return Format("%6" PRId64 ".%04" PRId64 " ms", t / kMs, t % kMs);
}

std::string Trimmed(int64_t t)
{
    // This is the same format without padding, for use inside a line rather than as its time
    // column.
    return Format("%" PRId64 ".%04" PRId64 " ms", t / kMs, t % kMs);
}

}  // namespace

std::string QuoteBytes(std::span<const uint8_t> bytes)
{
    std::string text = "\"";
    // Only the first kShownBytes are shown, and quotes, backslashes, CR and LF are escaped. {'a',
    // 0x0D, 0xFF} becomes "a\r\xFF".
    for (size_t i = 0; i < bytes.size() && i < kShownBytes; i++) {
        const uint8_t b = bytes[i];
        if (b == '"' || b == '\\') {
            text += '\\';
            text += char(b);
        } else if (b == '\r') {
            text += "\\r";
        } else if (b == '\n') {
            text += "\\n";
        } else if (b >= 0x20 && b < 0x7F) {
            text += char(b);
        } else {
            text += Format("\\x%02X", b);
        }
    }
    text += '"';
    if (bytes.size() > kShownBytes) text += Format(" ... (%zu more)", bytes.size() - kShownBytes);
    return text;
}

std::string RateText(double rate)
{
    // The rate is rounded half up to tenths, then commas are inserted from the right so earlier
    // positions stay valid. 115384.615 gives 1153846 tenths and becomes "115,384.6"; "1234567"
    // takes commas at 4, then at 1.
    const long long tenths = (long long)(rate * 10 + 0.5);
    std::string whole = std::to_string(tenths / 10);
    for (int at = int(whole.size()) - 3; at > 0; at -= 3) whole.insert(size_t(at), ",");
    return whole + "." + std::to_string(tenths % 10);
}

namespace {

std::string Bytes(size_t n, std::span<const uint8_t> data)
{
    // The count and the shown data can differ. For example, a short bulk OUT reports the
    // transferred count but quotes the buffer.
    std::string text = Format("%zu byte%s", n, n == 1 ? "" : "s");
    if (!data.empty()) text += " " + QuoteBytes(data);
    return text;
}

std::string Flags(std::initializer_list<std::pair<bool, const char*>> flags)
{
    std::string text;
    for (const auto& [on, name] : flags) {
        if (!on) continue;
        if (!text.empty()) text += ' ';
        text += name;
    }
    // "-" stands for no flag set, so a field is never empty.
    return text.empty() ? "-" : text;
}

std::string ModemText(uint8_t byte)
{
    std::optional<ModemStatus> m = DecodeModemStatus(byte);
    if (!m) return Format("modem 0x%02X (no status byte)", byte);
    return Format("modem 0x%02X (", byte) +
           Flags({{m->cts, "CTS"}, {m->dsr, "DSR"}, {m->ri, "RI"}, {m->dcd, "DCD"}}) + ")";
}

std::string LineText(uint8_t byte)
{
    LineStatus l = DecodeLineStatus(byte);
    return Format("line 0x%02X (", byte) +
           Flags({{l.dataReady, "DR"}, {l.overrun, "OE"}, {l.parity, "PE"}, {l.framing, "FE"},
                  {l.breakInterrupt, "BI"}, {l.holdingEmpty, "THRE"}, {l.transmitterEmpty, "TEMT"},
                  {l.fifoError, "RXERR"}}) + ")";
}

std::string StatusText(uint8_t modem, uint8_t line) { return ModemText(modem) + " " + LineText(line); }

// The chip's channel for a request's channel byte: 0 and 1 are channel A.
std::string ChannelName(uint8_t index) { return std::string("channel ") + char('A' + (index ? index - 1 : 0)); }

std::string Divisor(const BaudSetting& s)
{
    static const char* const kEighths[8] = {"", " 1/8", " 1/4", " 3/8", " 1/2", " 5/8", " 3/4", " 7/8"};
    // kEighths is indexed by the decoded eighths, not the sub-integer code. The "runs as" texts
    // match the special cases in DivisorEighths.
    if (!s.Allowed()) return std::to_string(s.integer) + kEighths[s.eighths] + " (not allowed)";
    if (s.integer == 0) return "0 (runs as 1)";
    if (s.integer == 1) return "1 (runs as 1 1/2)";
    return std::to_string(s.integer) + kEighths[s.eighths];
}

std::string FormatText(uint16_t wValue)
{
    std::optional<LineFormat> f = DecodeDataFormat(wValue);
    // Out-of-range fields produce this message instead. 0x0208 reads "8E1, break off": parity 2 is
    // 'E' and stop code 0 is "1".
    if (!f) return Format("0x%04X names no setting of the chip", wValue);
    static const char kParity[] = "NOEMS";
    static const char* const kStop[] = {"1", "1.5", "2"};
    return std::to_string(f->dataBits) + kParity[int(f->parity)] + kStop[int(f->stopBits)] +
           (f->breakOn ? ", break on" : ", break off");
}

std::string CharacterText(uint16_t wValue)
{
    // Bit 8 enables the character: 0x013F reads "0x3F, enabled" and 0x000D reads "off".
    return (wValue & 0x100) ? Format("0x%02X, enabled", wValue & 0xFF) : std::string("off");
}

std::string Vendor(const usb::UrbRecord& r, bool composite)
{
    // wValue and wIndex are read little-endian from setup bytes 2–5, and byte 1 is bRequest. The
    // channel comes from wIndex's low byte, as Chip::Control picks it.
    const uint16_t wValue = uint16_t(r.setup[2] | r.setup[3] << 8);
    const uint16_t wIndex = uint16_t(r.setup[4] | r.setup[5] << 8);
    const std::string channel = ChannelName(uint8_t(wIndex));
    const std::span<const uint8_t> reply(r.data);
    // Reply data is shown only for a completed, successful request. A pending or failed read
    // prints just the request.
    const bool answered = !r.Pending() && r.usbdStatus == USBD_STATUS_SUCCESS;
    switch (r.setup[1]) {
    case kReset:
        if (wValue == 0) return "RESET " + channel + ": both directions purged, errors cleared";
        if (wValue == 1) return "RESET " + channel + ": purge transmit";
        if (wValue == 2) return "RESET " + channel + ": purge receive";
        return "RESET " + channel + Format(": 0x%04X is no reset the chip has", wValue);
    case kModemCtrl: {
        ModemControl c = DecodeModemControl(wValue);
        std::string text = "MODEM_CTRL " + channel + ":";
        if (c.setDtr) text += c.dtr ? " DTR on" : " DTR off";
        if (c.setRts) text += std::string(c.setDtr ? "," : "") + (c.rts ? " RTS on" : " RTS off");
        if (!c.setDtr && !c.setRts) text += " changes no line";
        return text;
    }
    case kSetFlowCtrl: {
        FlowControl f = DecodeFlowControl(wValue, wIndex);
        std::string text;
        if (f.rtsCts) text += " RTS/CTS";
        if (f.dtrDsr) text += " DTR/DSR";
        if (f.xonXoff) text += Format(" Xon/Xoff (Xon 0x%02X, Xoff 0x%02X)", f.xonChar, f.xoffChar);
        return "SET_FLOW_CTRL " + channel + ":" + (text.empty() ? std::string(" no handshake") : text);
    }
    case kSetBaudRate: {
        BaudRequest b = DecodeBaudRequest(wValue, wIndex, composite);
        // The fraction word shown is the one the decoder used, which is the high byte of wIndex in
        // composite mode.
        const uint16_t fraction = composite ? uint16_t(wIndex >> 8) : wIndex;
        return "SET_BAUD_RATE " + ChannelName(b.channel) + Format(": divisor 0x%04X/0x%04X = ", wValue, fraction) +
               Divisor(b.setting) +
               (b.setting.Allowed() ? " -> " + RateText(b.setting.Rate()) + " baud" : std::string(", refused"));
    }
    case kSetData:
        return "SET_DATA " + channel + ": " + FormatText(wValue);
    case kGetModemStatus:
        return "GET_MODEM_STATUS " + channel +
               (answered && reply.size() >= 2 ? " -> " + StatusText(reply[0], reply[1]) : std::string());
    case kSetEventChar:
        return "SET_EVENT_CHAR " + channel + ": " + CharacterText(wValue);
    case kSetErrorChar:
        return "SET_ERROR_CHAR " + channel + ": " + CharacterText(wValue);
    case kSetLatencyTimer:
        return "SET_LATENCY_TIMER " + channel + Format(": %u ms", unsigned(wValue & 0xFF));
    case kGetLatencyTimer:
        return "GET_LATENCY_TIMER " + channel +
               (answered && !reply.empty() ? Format(" -> %u ms", unsigned(reply[0])) : std::string());
    case kSetBitmode:
        return "SET_BITMODE " + channel + Format(": mode 0x%02X, pin mask 0x%02X", wValue >> 8, wValue & 0xFF);
    case kReadPins:
        return "READ_PINS " + channel + (answered && !reply.empty() ? Format(" -> 0x%02X", reply[0]) : std::string());
    case kReadEeprom:
        return Format("READ_EEPROM word 0x%02X", wIndex) +
               (answered && reply.size() >= 2 ? Format(" -> 0x%04X", reply[0] | reply[1] << 8) : std::string());
    case kWriteEeprom:
        return Format("WRITE_EEPROM word 0x%02X = 0x%04X", wIndex, wValue);
    case kEraseEeprom:
        return "ERASE_EEPROM";
    default:
        return Format("vendor request 0x%02X (wValue 0x%04X, wIndex 0x%04X): not the chip's", r.setup[1], wValue,
                      wIndex);
    }
}

std::string BulkIn(std::span<const uint8_t> data)
{
    if (data.empty()) return "no packet";
    struct Packet {
        uint8_t modem, line;
        std::span<const uint8_t> payload;
    };
    std::vector<Packet> packets;
    std::vector<uint8_t> payload;
    for (size_t at = 0; at < data.size(); at += kPacketSize) {
        // Packets are cut every kPacketSize bytes. Only the last can be short, and a tail shorter
        // than the status bytes makes the whole transfer undecodable.
        std::span<const uint8_t> p = data.subspan(at, std::min(kPacketSize, data.size() - at));
        if (p.size() < kStatusBytes) return Format("%zu-byte packet without its status bytes", p.size());
        packets.push_back({p[0], p[1], p.subspan(kStatusBytes)});
        payload.insert(payload.end(), p.begin() + kStatusBytes, p.end());
    }
    const bool sameStatus = std::all_of(packets.begin(), packets.end(), [&](const Packet& p) {
        return p.modem == packets[0].modem && p.line == packets[0].line;
    });
    std::string text = Format("%zu packet%s: ", packets.size(), packets.size() == 1 ? "" : "s");
    if (sameStatus) {
        text += StatusText(packets[0].modem, packets[0].line);
        // When every packet carries the same status, it is printed once with the joined payload.
        return text + ", " + Bytes(payload.size(), payload);
    }
    // The status changed within the transfer: each packet with its own, in order.
    for (size_t i = 0; i < packets.size(); i++) {
        if (i) text += "; ";
        text += StatusText(packets[i].modem, packets[i].line) + ", " +
                Bytes(packets[i].payload.size(), packets[i].payload);
    }
    return text;
}

bool IsBulk(const usb::UrbRecord& r)
{
    return r.ioctl == IOCTL_INTERNAL_USB_SUBMIT_URB && r.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
}

std::string Where(const usb::UrbRecord& r)
{
    if (IsBulk(r)) return Format("ep %02X %s", r.endpoint, r.In() ? "IN" : "OUT");
    // Control transfers on the default pipe have no interface number and print as "device".
    return r.interfaceNumber >= 0 ? Format("MI_%02X", r.interfaceNumber) : std::string("device");
}

// A bulk-in transfer that completed with one status-only packet.
bool StatusOnly(const usb::UrbRecord& r)
{
    return IsBulk(r) && r.In() && !r.Pending() && r.usbdStatus == USBD_STATUS_SUCCESS &&
           r.data.size() == kStatusBytes;
}

// A pending record has only a submission time, so it is placed by when it went out.
int64_t When(const usb::UrbRecord& r) { return r.Pending() ? r.submitted : r.completed; }

}  // namespace

std::string DescribeUrb(const usb::UrbRecord& r, bool composite)
{
    std::string text = Where(r) + "  ";
    if (r.ioctl == IOCTL_INTERNAL_USB_RESET_PORT) {
        text += "RESET_PORT";
    } else if (IsBulk(r) && r.In()) {
        text += r.Pending() ? Format("read of %u bytes", unsigned(r.requested)) : BulkIn(r.data);
    } else if (IsBulk(r)) {
        // A complete or pending write shows the requested size. A short one shows "<transferred>
        // bytes … of <requested>".
        text += r.transferred == r.requested || r.Pending()
                    ? Bytes(r.requested, r.data.empty() ? std::span<const uint8_t>() : std::span(r.data))
                    : Bytes(r.transferred, r.data) + Format(" of %u", unsigned(r.requested));
    } else if (r.hasSetup && ((r.setup[0] >> 5) & 3) == 2) {
        text += Vendor(r, composite);
    } else {
        text += usb::UrbFunctionName(r.function);
        if (r.hasSetup) {
            text += "  setup";
            for (uint8_t b : r.setup) text += Format(" %02X", b);
        }
    }
    if (r.Pending())
        text += "  (pending)";
    else if (r.usbdStatus != USBD_STATUS_SUCCESS)
        text += "  -> " + usb::UsbdStatusName(r.usbdStatus);
    return text;
}

std::vector<std::string> DescribeTraffic(const std::vector<usb::UrbRecord>& log, bool composite)
{
    // In the order things happened on the bus: a read submitted before a write may
    // complete after it.
    std::vector<const usb::UrbRecord*> order;
    for (const usb::UrbRecord& r : log) order.push_back(&r);
    // stable_sort keeps records with equal times in their log order.
    std::stable_sort(order.begin(), order.end(),
                     [](const usb::UrbRecord* a, const usb::UrbRecord* b) { return When(*a) < When(*b); });

    std::vector<std::string> lines;
    // Key: each IN endpoint. Value: the status bytes of the last packet of that endpoint's last
    // bulk IN transfer.
    std::map<uint8_t, std::pair<uint8_t, uint8_t>> lastStatus;  // per IN endpoint: the last packet's
    for (size_t i = 0; i < order.size();) {
        const usb::UrbRecord& r = *order[i];
        auto known = lastStatus.find(r.endpoint);
        // A status-only read is folded only if it repeats the status already known for its
        // endpoint. The first read after a change is always printed in full.
        const bool quiet = StatusOnly(r) && known != lastStatus.end() &&
                           known->second == std::pair(r.data[0], r.data[1]);
        size_t run = 1;
        // A run takes only consecutive records in time order. Any other record in between, even on
        // another endpoint, ends it.
        if (quiet)
            while (i + run < order.size() && StatusOnly(*order[i + run]) && order[i + run]->endpoint == r.endpoint &&
                   order[i + run]->data == r.data)
                run++;
        // A run of one is printed as an ordinary record.
        if (run > 1) {
            lines.push_back(Milliseconds(When(r)) + "  " + Where(r) +
                            Format("  %zu status-only packets through ", run) + Trimmed(When(*order[i + run - 1])) +
                            Format(" (modem 0x%02X line 0x%02X)", r.data[0], r.data[1]));
        } else {
            lines.push_back(Milliseconds(When(r)) + "  " + DescribeUrb(r, composite));
        }
        if (IsBulk(r) && r.In() && r.data.size() >= kStatusBytes) {
            // This is the offset of the last packet. With 64-byte packets, a 208-byte transfer
            // gives (207 / 64) × 64 = 192.
            const size_t last = (r.data.size() - 1) / kPacketSize * kPacketSize;
            lastStatus[r.endpoint] = {r.data[last], r.data[last + 1]};
        }
        i += run;
    }
    return lines;
}

std::string SettingsText(const ChipChannel::State& s)
{
    static const char kParity[] = "NOEMS";
    static const char* const kStop[] = {"1", "1.5", "2"};
    // The output reads like "9,600.0 baud 8N1, no handshake (Xon 0x11 …)". The Xon and Xoff
    // characters are printed even when Xon/Xoff is off.
    std::string text = RateText(s.rate) + " baud " + std::to_string(s.format.dataBits) + kParity[int(s.format.parity)] +
                       kStop[int(s.format.stopBits)] + (s.format.breakOn ? " break" : "") + ",";
    if (s.flow.rtsCts) text += " RTS/CTS";
    if (s.flow.dtrDsr) text += " DTR/DSR";
    if (s.flow.xonXoff) text += " Xon/Xoff";
    if (!s.flow.rtsCts && !s.flow.dtrDsr && !s.flow.xonXoff) text += " no handshake";
    text += Format(" (Xon 0x%02X Xoff 0x%02X), DTR %s RTS %s, latency %u ms, event %s, error %s", s.flow.xonChar,
                   s.flow.xoffChar, s.host.dtr ? "on" : "off", s.host.rts ? "on" : "off", unsigned(s.latencyTimer),
                   CharacterText(s.eventChar).c_str(), CharacterText(s.errorChar).c_str());
    return text;
}

}  // namespace kwsim::chip
