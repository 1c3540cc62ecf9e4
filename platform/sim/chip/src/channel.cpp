// One channel of the chip: its UART on the line, its FIFOs, its bulk endpoints.
#include <algorithm>

#include "simchip/chip.h"
#include "simkernel/sim.h"

namespace kwsim::chip {

using Guard = std::lock_guard<kwsim::HostRecursiveMutex>;
using usb::ControlReply;
using usb::Handshake;

ChipChannel::ChipChannel(Chip& chip, int index, const ChipOptions& options)
    : chip_(chip),
      index_(index),
      rxBuffer_(std::max<size_t>(options.rxBuffer, 1)),
      rxCapacity_(rxBuffer_ + kPayloadPerPacket * options.inPacketBuffers),
      tx_(*this, options.txFifo + 64 * options.outPacketBuffers),
      random_(options.seed.value_or(DefaultSeed()) ^ (0x9E3779B97F4A7C15ull * uint64_t(index + 1)))
{
    PowerOn();
}

// splitmix64: a small, well-mixed stream from the chip's seed.
uint64_t ChipChannel::NextRandom()
{
    uint64_t z = (random_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

ChipChannel::~ChipChannel()
{
    Guard lk(wire::LineMutex());
    if (cable_) cable_->Disconnect();
    if (latencyAt_ >= 0) CancelScheduled(latencyId_);
}

std::weak_ptr<void> ChipChannel::Lifetime() { return chip_.weak_from_this(); }

// A latency timer of 0 runs as 1 ms: no packet goes out sooner than the next frame anyway.
int64_t ChipChannel::LatencyTicks() const { return int64_t(latency_ ? latency_ : 1) * kMs; }

// ---- the line ----

wire::Frame ChipChannel::LineFrame() const
{
    return wire::Frame{baud_.BitPeriod(), uint8_t(format_.dataBits), format_.parity, format_.stopBits};
}

void ChipChannel::Sync()
{
    tx_.CatchUp();
    if (cable_) cable_->PullReceived();
}

bool ChipChannel::HandshakeHolds(const wire::Inputs& inputs) const
{
    return (flow_.rtsCts && !inputs.cts) || (flow_.dtrDsr && !inputs.dsr);
}

bool ChipChannel::MayStart(bool urgent)
{
    if (HandshakeHolds(inputs_)) return false;
    return urgent || !(flow_.xonXoff && xoffReceived_);
}

void ChipChannel::RoomAvailable() { chip_.Ready(OutEndpoint()); }

void ChipChannel::TellReceiverChanged()
{
    if (cable_) cable_->ReceiverChanged();
}

void ChipChannel::ApplyOutputs()
{
    wire::Outputs out;
    out.rts = host_.rts && !(flow_.rtsCts && throttled_);
    out.dtr = host_.dtr && !(flow_.dtrDsr && throttled_);
    if (out == outputs_) return;
    outputs_ = out;
    if (cable_) cable_->OutputsChanged(outputs_);
}

// Input flow control watches the UART's buffer; the packet buffers are its margin.
size_t ChipChannel::HighWater() const { return rxBuffer_ > 64 ? rxBuffer_ - 32 : rxBuffer_ * 3 / 4; }

void ChipChannel::UpdateThrottle()
{
    const bool enabled = flow_.rtsCts || flow_.dtrDsr || flow_.xonXoff;
    if (!throttled_ && enabled && rx_.size() >= HighWater()) {
        throttled_ = true;
        if (flow_.xonXoff) {
            tx_.PushUrgent(flow_.xoffChar);
            tx_.Replan();
        }
        ApplyOutputs();
    } else if (throttled_ && (!enabled || rx_.size() <= rxBuffer_ / 2)) {
        throttled_ = false;
        if (flow_.xonXoff) {
            tx_.PushUrgent(flow_.xonChar);
            tx_.Replan();
        }
        ApplyOutputs();
    }
}

size_t ChipChannel::Batchable(std::span<const wire::Character> upcoming)
{
    // Stop at the first character the channel reacts to at its own time: one it has to
    // decode (another rate or format, or an error), a flow-control or event character,
    // the one that overruns the buffer, completes a packet the host waits for, or fills
    // the buffer to the flow-control level.
    const wire::Frame frame = LineFrame();
    const uint8_t mask = frame.DataMask();
    const bool inputFlow = flow_.rtsCts || flow_.dtrDsr || flow_.xonXoff;
    size_t level = rx_.size();
    for (size_t i = 0; i < upcoming.size(); i++) {
        const wire::Character& c = upcoming[i];
        if (rxBreak_ || c.flags || !wire::Compatible(c.frame, frame)) return i + 1;
        const uint8_t v = c.value & mask;
        if (flow_.xonXoff && (v == flow_.xonChar || v == flow_.xoffChar)) return i + 1;
        if ((eventChar_ & 0x100) && v == uint8_t(eventChar_)) return i + 1;
        if (level >= rxCapacity_) return i + 1;
        level++;
        if (inParked_ && !flushTo_ && level == kPayloadPerPacket) return i + 1;
        if (inputFlow && !throttled_ && level == HighWater()) return i + 1;
    }
    return upcoming.size();
}

void ChipChannel::Accept(uint8_t value, uint8_t errors)
{
    if (rx_.size() >= rxCapacity_) {
        latched_ |= kLsrOverrun;
        counters_.overruns++;
        return;
    }
    if ((errors & (kLsrParity | kLsrFraming)) && (errorChar_ & 0x100)) value = uint8_t(errorChar_);
    // The event character sends what has gathered up to it, unless it is the first
    // character in the buffer (so a frame that begins and ends with it goes out whole).
    const bool first = rx_.empty();
    rx_.push_back(RxEntry{value, errors});
    counters_.received++;
    if (errors) rxErrors_++;
    if ((eventChar_ & 0x100) && value == uint8_t(eventChar_) && !first) flushTo_ = rx_.size();
    UpdateThrottle();
}

void ChipChannel::Receive(std::span<const wire::Character> chars)
{
    const wire::Frame frame = LineFrame();
    const bool held = xoffReceived_;
    for (const wire::Character& c : chars) {
        wire::Decoded d = wire::Decode(c, frame);
        for (int i = 0; i < d.count; i++) {
            const wire::Received& r = d.items[i];
            const uint8_t errors = (r.parityError ? kLsrParity : 0) | (r.framingError ? kLsrFraming : 0);
            if (flow_.xonXoff && !errors) {
                if (r.value == flow_.xoffChar)
                    xoffReceived_ = true;
                else if (r.value == flow_.xonChar)
                    xoffReceived_ = false;
            }
            Accept(r.value, errors);
        }
    }
    if (xoffReceived_ != held) tx_.Replan();
    MaybeWakeIn();
}

void ChipChannel::ReceiveBreak(bool on)
{
    if (on == rxBreak_) return;
    const int64_t now = Now();
    uint64_t g = ++breakCheck_;
    rxBreak_ = on;
    if (on) {
        breakSince_ = now;
        breakReported_ = false;
        // Still at space when a whole character would have ended: a break.
        const int64_t at = now + int64_t(LineFrame().CharacterTicks()) + 1;
        ScheduleAt(at, [life = Lifetime(), this, g] {
            std::shared_ptr<void> keep = life.lock();
            if (!keep) return;
            Guard lk(wire::LineMutex());
            if (g != breakCheck_ || !rxBreak_) return;
            breakReported_ = true;
            Accept(0x00, kLsrBreak);
            MaybeWakeIn();
        });
        return;
    }
    // Shorter than a character (but more than half a bit): a zero with a framing error.
    const wire::Rate r = LineFrame().rate;
    if (!breakReported_ && double(now - breakSince_) * 2 * double(r.den) >= double(r.num)) {
        Accept(0x00, kLsrFraming);
        MaybeWakeIn();
    }
}

void ChipChannel::InputsChanged(const wire::Inputs& inputs)
{
    if (inputs == inputs_) return;
    const bool held = HandshakeHolds(inputs_);
    inputs_ = inputs;
    // The transmitter notices a handshake line going off late: up to kHandshakeGrace
    // more characters may still go, as many as the seed says this time.
    if (!held && HandshakeHolds(inputs_)) tx_.HoldAfter(size_t(NextRandom() % (kHandshakeGrace + 1)));
    tx_.Replan();
    MaybeWakeIn();
}

void ChipChannel::Plugged(wire::Cable* cable)
{
    cable_ = cable;
    inputs_ = cable ? wire::Announce(*cable, outputs_, tx_.BreakOn()) : wire::Inputs{};
    if (!cable) rxBreak_ = false;
    tx_.Replan();
    MaybeWakeIn();
}

// ---- bulk IN ----

uint8_t ChipChannel::ModemStatus() const
{
    Guard lk(wire::LineMutex());
    return ModemStatusByte({inputs_.cts, inputs_.dsr, inputs_.ri, inputs_.dcd});
}

bool ChipChannel::PacketDue(int64_t now) const
{
    return rx_.size() >= kPayloadPerPacket || flushTo_ || ModemStatus() != lastModemSent_ ||
           now - lastPacket_ >= LatencyTicks();
}

void ChipChannel::WakeIn()
{
    inParked_ = false;
    chip_.Ready(InEndpoint());
}

void ChipChannel::MaybeWakeIn()
{
    if (inParked_ && PacketDue(Now())) WakeIn();
}

void ChipChannel::ScheduleLatencyWake()
{
    // The host polls at frame starts and a real host polls all through the frame: the
    // endpoint is made ready just before the expiry, so the poll at the expiry itself
    // finds the timer run out, as a real host's next IN token would.
    const int64_t at = std::max(Now(), lastPacket_ + LatencyTicks() - 1);
    if (at == latencyAt_) return;
    if (latencyAt_ >= 0) CancelScheduled(latencyId_);
    uint64_t g = ++latencyGeneration_;
    latencyAt_ = at;
    latencyId_ = ScheduleAt(at, [life = Lifetime(), this, g] {
        std::shared_ptr<void> keep = life.lock();
        if (!keep) return;
        Guard lk(wire::LineMutex());
        if (g != latencyGeneration_) return;
        latencyAt_ = -1;
        if (inParked_) WakeIn();
    });
}

Handshake ChipChannel::BulkIn(size_t maxLength, std::vector<uint8_t>& packet)
{
    Sync();
    const int64_t now = Now();
    const uint8_t modem = ModemStatus();
    if (!PacketDue(now)) {
        counters_.inNaks++;
        if (!inParked_) {
            inParked_ = true;
            ScheduleLatencyWake();
            TellReceiverChanged();  // a packet completed now is worth a wake-up
        }
        return Handshake::Nak;
    }
    inParked_ = false;
    // Up to 62 characters, whatever came with them: a character with an error neither
    // ends its packet nor hurries it; the packet's line status carries its bits.
    const size_t n = std::min({rx_.size(), kPayloadPerPacket, maxLength > kStatusBytes ? maxLength - kStatusBytes : 0});
    uint8_t lsr = latched_;
    latched_ = 0;
    packet.resize(kStatusBytes + n);
    for (size_t i = 0; i < n; i++) {
        const RxEntry& e = rx_.front();
        packet[kStatusBytes + i] = e.value;
        if (e.errors) {
            lsr |= e.errors;
            rxErrors_--;
        }
        rx_.pop_front();
    }
    if (rxErrors_) lsr |= kLsrFifoError;
    if (tx_.HoldingEmpty()) lsr |= kLsrThre;
    if (tx_.Empty()) lsr |= kLsrTemt;
    packet[0] = corrupt_ ? *corrupt_ : modem;
    packet[1] = lsr;
    corrupt_.reset();
    lastModemSent_ = modem;
    lastPacket_ = now;  // the latency timer starts again
    flushTo_ = flushTo_ > n ? flushTo_ - n : 0;
    counters_.packets++;
    if (n == 0)
        counters_.statusPackets++;
    else
        NoteProgress();  // data reached the host (status-only packets are the idle line's)
    UpdateThrottle();
    return Handshake::Ack;
}

// ---- bulk OUT ----

Handshake ChipChannel::BulkOut(std::span<const uint8_t> packet)
{
    Sync();
    if (packet.empty()) return Handshake::Ack;
    if (tx_.Room() < packet.size()) {
        counters_.outNaks++;
        tx_.WaitForRoom(packet.size());
        return Handshake::Nak;
    }
    tx_.Push(packet);
    tx_.Kick();
    counters_.outPackets++;
    NoteProgress();  // data left the host
    return Handshake::Ack;
}

// ---- vendor requests ----

void ChipChannel::PowerOn()
{
    baud_ = DecodeBaudDivisor(0x4138, 0);  // 9600
    format_ = LineFormat{};
    flow_ = FlowControl{0x11, 0x13};
    host_ = ModemLines{};
    latency_ = 16;
    eventChar_ = errorChar_ = 0;
    bitmodeMask_ = bitmode_ = 0;
    tx_.SetFrame(LineFrame());
    tx_.SetBreak(false);
    if (latencyAt_ >= 0) CancelScheduled(latencyId_);
    latencyAt_ = -1;
    inParked_ = false;
    corrupt_.reset();
    Reset();
}

void ChipChannel::Reset()
{
    tx_.Purge(true);
    rx_.clear();
    rxErrors_ = 0;
    latched_ = 0;
    flushTo_ = 0;
    xoffReceived_ = false;
    UpdateThrottle();  // an emptied buffer lets a held-off peer go (Xon, RTS, DTR)
    ApplyOutputs();
    tx_.Replan();
    TellReceiverChanged();
}

void ChipChannel::PurgeReceive()
{
    rx_.clear();
    rxErrors_ = 0;
    latched_ = 0;
    flushTo_ = 0;
    UpdateThrottle();
    TellReceiverChanged();
}

void ChipChannel::SetBaud(const BaudSetting& baud)
{
    Sync();
    baud_ = baud;
    tx_.SetFrame(LineFrame());
    tx_.Replan();
    TellReceiverChanged();
}

uint8_t ChipChannel::Pins() const
{
    // The modem lines' pins are active low; TXD and RXD idle at mark (1).
    return uint8_t((tx_.BreakOn() ? 0 : 0x01) | (rxBreak_ ? 0 : 0x02) | (outputs_.rts ? 0 : 0x04) |
                   (inputs_.cts ? 0 : 0x08) | (outputs_.dtr ? 0 : 0x10) | (inputs_.dsr ? 0 : 0x20) |
                   (inputs_.dcd ? 0 : 0x40) | (inputs_.ri ? 0 : 0x80));
}

uint8_t ChipChannel::StatusLocked() const
{
    uint8_t lsr = latched_;
    if (!rx_.empty()) lsr |= kLsrDataReady;
    if (rxErrors_) lsr |= kLsrFifoError;
    if (tx_.HoldingEmpty()) lsr |= kLsrThre;
    if (tx_.Empty()) lsr |= kLsrTemt;
    return lsr;
}

ControlReply ChipChannel::Control(const usb::SetupPacket& s)
{
    Sync();
    switch (s.bRequest) {
    case kReset:
        if (s.wValue == 0)
            Reset();
        else if (s.wValue == 1) {
            tx_.Purge(false);
            tx_.Replan();
        } else if (s.wValue == 2)
            PurgeReceive();
        else
            return ControlReply::Stalled();
        return ControlReply::Ok();
    case kModemCtrl:
        host_ = ApplyModemControl(host_, s.wValue);
        ApplyOutputs();
        return ControlReply::Ok();
    case kSetFlowCtrl: {
        FlowControl f = DecodeFlowControl(s.wValue, s.wIndex);
        f.channel = 0;
        // Xon/Xoff turned off while it holds the peer off: the peer gets its Xon.
        if (throttled_ && flow_.xonXoff && !f.xonXoff) tx_.PushUrgent(flow_.xonChar);
        flow_ = f;
        if (!flow_.xonXoff) xoffReceived_ = false;
        UpdateThrottle();
        ApplyOutputs();
        tx_.Replan();
        TellReceiverChanged();
        return ControlReply::Ok();
    }
    case kSetData: {
        std::optional<LineFormat> f = DecodeDataFormat(s.wValue);
        if (!f) return ControlReply::Stalled();
        format_ = *f;
        tx_.SetFrame(LineFrame());
        tx_.SetBreak(format_.breakOn);
        tx_.Replan();
        TellReceiverChanged();
        return ControlReply::Ok();
    }
    case kGetModemStatus:
        return ControlReply::Ok({ModemStatus(), StatusLocked()});
    case kSetEventChar:
        eventChar_ = s.wValue & 0x1FF;
        TellReceiverChanged();
        return ControlReply::Ok();
    case kSetErrorChar:
        errorChar_ = s.wValue & 0x1FF;
        return ControlReply::Ok();
    case kSetLatencyTimer:
        latency_ = uint8_t(s.wValue);
        if (inParked_) {
            ScheduleLatencyWake();
            MaybeWakeIn();
        }
        return ControlReply::Ok();
    case kGetLatencyTimer:
        return ControlReply::Ok({latency_});
    case kSetBitmode:
        bitmodeMask_ = uint8_t(s.wValue);
        bitmode_ = uint8_t(s.wValue >> 8);
        return ControlReply::Ok();
    case kReadPins:
        return ControlReply::Ok({Pins()});
    default:
        return ControlReply::Stalled();
    }
}

// ---- accessors and injection ----

ChipChannel::State ChipChannel::GetState() const
{
    Guard lk(wire::LineMutex());
    const_cast<ChipChannel*>(this)->Sync();
    State s;
    s.baud = baud_;
    s.rate = baud_.Rate();
    s.format = format_;
    s.flow = flow_;
    s.host = host_;
    s.outputs = outputs_;
    s.inputs = inputs_;
    s.latencyTimer = latency_;
    s.eventChar = eventChar_;
    s.errorChar = errorChar_;
    s.bitmodeMask = bitmodeMask_;
    s.bitmode = bitmode_;
    s.rxLevel = rx_.size();
    s.txLevel = tx_.Level();
    s.xoffReceived = xoffReceived_;
    s.throttled = throttled_;
    s.receivingBreak = rxBreak_;
    return s;
}

uint8_t ChipChannel::LineStatus() const
{
    Guard lk(wire::LineMutex());
    const_cast<ChipChannel*>(this)->Sync();
    return StatusLocked();
}

ChipChannel::Counters ChipChannel::GetCounters() const
{
    Guard lk(wire::LineMutex());
    const_cast<ChipChannel*>(this)->Sync();
    Counters c = counters_;
    c.sent = tx_.Sent();
    return c;
}

void ChipChannel::InjectLineErrors(uint8_t bits)
{
    Guard lk(wire::LineMutex());
    latched_ |= bits & (kLsrOverrun | kLsrParity | kLsrFraming | kLsrBreak);
    MaybeWakeIn();
}

void ChipChannel::CorruptNextPacket(uint8_t modemStatus)
{
    Guard lk(wire::LineMutex());
    corrupt_ = modemStatus;
    MaybeWakeIn();
}

}  // namespace kwsim::chip
