// The chip channel's bulk-in stream: whatever a device behind the USB port sends on the
// channel's IN endpoint reaches the channel engine (drivers/kwubus/ftdi1portreceive.cpp)
// as transfers of 64-byte packets, each with its modem- and line-status bytes. The input
// is a list of USB packets for channel B of a plugged four-channel adapter, as a scripted
// device answers the engine's reads with them; the engine runs on the port's record as
// the port driver uses it (tests/testport.h).
//
// Oracle: the port gets exactly the stream a model of the chip's protocol predicts. The
// model assembles the packets into transfers as the host does (a short packet or a full
// 4096-byte read ends one), walks each transfer in 64-byte packets (a packet whose modem
// byte lacks the mark ends the walk and drops the rest of the transfer; a transfer of
// fewer than 2 bytes is dropped), and gives for each packet: its line-status report when
// the line status changed or the packet's own characters have errors (with data ready and
// the FIFO error added to an error, a framing error to a break), then its data (unless
// DSR sensitivity is on and the packet's DSR is low), then its modem-status report when
// the lines changed (RI's trailing edge marked). Data bytes and reports must arrive in
// that order: none lost, duplicated, reordered or invented.
//
// Each input ends with status packets that bring the model and the engine to the same
// status and one data byte, so a channel that stopped reading fails the input that
// stopped it.
//
// Input: a flags byte (bit 0: DSR sensitivity, bit 1: Xon/Xoff output flow control), then
// packets, each a length byte (taken modulo 65) and that many bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.h"

using namespace kwsim::test;

namespace {

constexpr uint8_t kIn = 0x83;
constexpr size_t kPacket = 64;
constexpr size_t kReadSize = 4096;
constexpr uint8_t kSyncModem = 0x31, kSyncLine = 0x60;  // CTS, DSR; THRE, TEMT

struct Token {
    char kind;  // 'd' a data byte, 'l' a line-status report, 'm' a modem-status report
    uint8_t value;
    bool operator==(const Token&) const = default;
};

// The protocol as the port must see it.
class Model {
public:
    bool dsrSensitivity = false;
    std::vector<Token> expected;

    void Packet(const std::vector<uint8_t>& p)
    {
        transfer_.insert(transfer_.end(), p.begin(), p.end());
        if (p.size() < kPacket || transfer_.size() == kReadSize) {
            Transfer(transfer_);
            transfer_.clear();
        }
    }
    bool TransferOpen() const { return !transfer_.empty(); }

private:
    void Transfer(const std::vector<uint8_t>& t)
    {
        for (size_t at = 0; at + 2 <= t.size() && (t[at] & 0x0F) == 0x01; at += kPacket) {
            const size_t rest = t.size() - at;
            const uint8_t modem = t[at], line = t[at + 1];
            const bool statusOnly = rest == 2;
            if (line != line_ || ((line & 0x1E) && !statusOnly)) {
                line_ = line;
                uint8_t report = line;
                if (line & 0x1C) report |= 0x81;
                if (line & 0x10) report |= 0x08;
                expected.push_back({'l', report});
            }
            if (!dsrSensitivity || (modem & 0x20))
                for (size_t i = at + 2; i < at + (rest < kPacket ? rest : kPacket); i++) expected.push_back({'d', t[i]});
            if (modem != modem_) {
                const bool trailing = ((modem ^ modem_) & 0x40) && !(modem & 0x40);
                modem_ = trailing ? uint8_t(modem | 0x04) : uint8_t(modem & ~0x04);
                expected.push_back({'m', modem_});
            }
            if (rest <= kPacket) break;
        }
    }

    std::vector<uint8_t> transfer_;
    uint8_t modem_ = kSyncModem, line_ = kSyncLine;
};

// What the port got, as tokens: "data N" entries take the next N received bytes.
std::vector<Token> Got(TestPort& port)
{
    const std::vector<uint8_t> received = port.Received();
    std::vector<Token> out;
    size_t at = 0;
    for (const std::string& s : port.Stream()) {
        const unsigned long n = strtoul(s.c_str() + s.find(' ') + 1, nullptr, s[0] == 'd' ? 10 : 16);
        if (s[0] == 'd') {
            for (unsigned long i = 0; i < n && at < received.size(); i++) out.push_back({'d', received[at++]});
        } else {
            out.push_back({s[0], uint8_t(n)});
        }
    }
    return out;
}

void Delay(int64_t dt)
{
    LARGE_INTEGER t;
    t.QuadPart = -dt;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

struct Channel {
    std::unique_ptr<kwsim::usb::UsbHost> host;
    CJnMemoryPool* pool = nullptr;
    std::shared_ptr<kwsim::usb::test::TestDevice> device;
    std::unique_ptr<TestBusDevice> bus;
    CFTDI1Port* engine = nullptr;
    ISerial* record = nullptr;
    std::unique_ptr<TestPort> port;
};

Channel* g_channel;

void Fail(const char* what)
{
    fprintf(stderr, "bulk-in fuzz: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kwsim::BootOptions options;
    options.watchdogSeconds = 0;  // the fuzzer's own work runs on this sim thread between inputs
    options.onReport = [](const kwsim::Report& r) {
        fprintf(stderr, "bulk-in fuzz: the simulated PC reports: %s\n", r.text.c_str());
        abort();
    };
    kwsim::Boot(options);
    Channel* c = new Channel;
    c->host = std::make_unique<kwsim::usb::UsbHost>(kwsim::usb::UsbHost::Options{});
    c->pool = CJnMemoryPool::sm_AddReference();
    c->device = kwsim::usb::test::QuadDevice();
    kwsim::usb::PluggedDevice* plugged = c->host->Plug(c->device);
    if (!c->pool || !plugged) Fail("no adapter");
    PDEVICE_OBJECT pdo = plugged->InterfacePdo(1);
    WriteUsbDescription(pdo, ChannelDescription(1, kIn, 0x04));
    c->bus = std::make_unique<TestBusDevice>(pdo);
    if (KwUBusCreateChannel(c->bus.get(), 2, nullptr, &c->engine, &c->record) != STATUS_SUCCESS) Fail("no engine");
    c->port = std::make_unique<TestPort>(c->record);
    // 115,200 baud: reads of 4096 bytes from the next one on.
    if (!c->port->Connect() || !c->port->Triggers(1, 8) || !c->port->Baud(115200)) Fail("the channel does not open");
    // Status packets: the first ends the read in flight, the others set the status the
    // model starts from.
    for (int i = 0; i < 3; i++) c->device->QueueIn(kIn, {kSyncModem, kSyncLine});
    Delay(20 * 10'000);
    g_channel = c;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8192) return -1;
    Channel& c = *g_channel;
    TestPort& port = *c.port;
    Model model;
    model.dsrSensitivity = data[0] & 1;
    const bool xonOut = data[0] & 2;
    if (!port.Handshake(false, false, false, false, model.dsrSensitivity, false, xonOut, false)) Fail("handshake refused");
    // The handshake's own report of the lines as they are (queued behind the settings)
    // comes before the input's stream.
    Delay(2 * 10'000);
    port.Forget();
    c.host->ClearLog();
    kwsim::ClearDebugOutput();

    std::vector<std::vector<uint8_t>> packets;
    for (size_t at = 1; at < size;) {
        const size_t n = data[at++] % (kPacket + 1);
        if (n > size - at) break;
        packets.emplace_back(data + at, data + at + n);
        at += n;
    }
    // The stream ends as the model begins: one status packet ends a read still open, the
    // next come alone (the third one clears an RI trailing edge the second may report).
    for (int i = 0; i < 3; i++) packets.push_back({kSyncModem, kSyncLine});
    // And a byte of data last, so that a channel that stopped reading fails the input that
    // stopped it (status packets that change nothing deliver nothing).
    packets.push_back({kSyncModem, kSyncLine, '#'});
    for (const auto& p : packets) {
        model.Packet(p);
        c.device->QueueIn(kIn, p);
    }
    if (model.TransferOpen()) Fail("the model left a transfer open");

    // The host serves a read re-submitted from its completion two frames on, so every
    // packet (each may end a transfer) is given 2 ms and a margin on top.
    const int waitMs = 100 + 3 * int(packets.size());
    std::vector<Token> got;
    for (int waited = 0; waited < waitMs; waited++) {
        Delay(10'000);  // 1 ms
        got = Got(port);
        if (got.size() >= model.expected.size() && waited >= 2) break;
    }
    // Let anything extra arrive too.
    Delay(5 * 10'000);
    got = Got(port);
    port.Consume(port.Queued());
    if (got != model.expected) {
        fprintf(stderr, "bulk-in fuzz: the port got %zu tokens, the model expected %zu\n", got.size(),
                model.expected.size());
        for (const auto* list : {&got, &model.expected}) {
            fprintf(stderr, list == &got ? "  got:" : "  expected:");
            for (const Token& t : *list) fprintf(stderr, " %c%02X", t.kind, t.value);
            fprintf(stderr, "\n");
        }
        for (size_t i = 0; i < got.size() || i < model.expected.size(); i++) {
            const bool same = i < got.size() && i < model.expected.size() && got[i] == model.expected[i];
            if (same) continue;
            fprintf(stderr, "  first difference at %zu: got %c%02X, expected %c%02X\n", i, i < got.size() ? got[i].kind : '-',
                    i < got.size() ? got[i].value : 0, i < model.expected.size() ? model.expected[i].kind : '-',
                    i < model.expected.size() ? model.expected[i].value : 0);
            break;
        }
        FTDI_CHANNEL_SNAPSHOT snap = {};
        c.engine->m_GetSnapshot(&snap);
        size_t pending = 0;
        for (const kwsim::usb::UrbRecord& r : c.host->Log()) pending += r.In() && r.Pending();
        fprintf(stderr, "  engine: read %s, delivery %s, read size %lu; reads pending at the host: %zu\n",
                snap.ulReadNotPaused ? "running" : "paused", snap.bDeliveryInProgress ? "in progress" : "idle",
                static_cast<unsigned long>(snap.ulRxTransferSize), pending);
        Fail("the stream differs from the protocol's");
    }
    if (!port.WrongLevels().empty()) Fail(port.WrongLevels().front().c_str());
    return 0;
}
