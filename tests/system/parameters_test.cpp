// The port parameters as the property pages change them: an application opens the port's
// user-mode interface next to the COM port, reads, writes and restores the port's set of
// 33 values as one block, and the running port and the chip's line show the change; the
// registry keeps the set in the port's "UI1" key with a "Default" copy.
#include <cmath>
#include <functional>

#include "jnusermodeinterface.h"
#include "kwuvcpusermodeinterface.h"
#include "simkernel/registry.h"
#include "systemtest.h"

namespace kwsim::test {
namespace {

using kwsim::wire::Parity;
using kwsim::wire::StopBits;

// Each item travels as one 4-byte word in item order, so the block is kItemCount words long.
constexpr ULONG kBlockSize = CVcpParameters::kItemCount * 4;

// Every test starts with channel 0's COM port open at 9600 and a second handle, config, open on
// the port's parameters interface. All parameter requests go through config.
class ParametersTest : public SystemTest {
protected:
    void SetUp() override
    {
        SystemTest::SetUp();
        // OpenPort returns a reference; the pointer lets NewPort close and reopen the same Port.
        port = &OpenPort(0, 9600);
        // Through the interface's link, as the property pages find it: beside the open COM
        // port, the interface's handles are not subject to the port's one-open rule.
        ASSERT_FALSE(Channel().ParametersInterface().empty());
        ASSERT_EQ(config.Open(Channel().ParametersInterface()), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // config may already be closed if NewPort stopped between its Close and Open, so it is
        // closed only when still open, before the base fixture tears down.
        if (config.IsOpen()) config.Close();
        SystemTest::TearDown();
    }
    SerialChannel& Channel() { return adapter->Channel(0); }
    kwsim::chip::ChipChannel::State Chip() { return adapter->Chip().Channel(0).GetState(); }

    // Serializes a set the way the interface expects it: item i's value at byte offset 4*i, in
    // host byte order. m_Value is called through const_cast because the code calls it only on a
    // non-const object.
    static std::vector<uint8_t> Block(const CVcpParameters& p)
    {
        std::vector<uint8_t> b(kBlockSize);
        for (ULONG i = 0; i < CVcpParameters::kItemCount; i++) {
            ULONG v = const_cast<CVcpParameters&>(p).m_Value(i);
            memcpy(b.data() + 4 * i, &v, 4);
        }
        return b;
    }
    // The input is an 8-byte header (layer at offset 0, index at offset 4) followed by the
    // payload. The output buffer has outLength bytes, or is null when outLength is 0. For GET_SIZE
    // with outLength 4, the input is 8 bytes and *output gets at most 4 bytes back.
    AppResult Request(ULONG code, std::vector<uint8_t> payload = {}, ULONG outLength = 0, ULONG index = 1,
                      std::vector<uint8_t>* output = nullptr, ULONG layer = 0)
    {
        std::vector<uint8_t> in(8);
        memcpy(in.data(), &layer, 4);
        memcpy(in.data() + 4, &index, 4);
        in.insert(in.end(), payload.begin(), payload.end());
        std::vector<uint8_t> out(outLength);
        AppResult r = config.Ioctl(code, in.data(), ULONG(in.size()), outLength ? out.data() : nullptr, outLength);
        // Only min(information, outLength) bytes are kept, so a shorter answer yields a shorter
        // output and the size checks in callers can catch it.
        if (output) *output = std::vector<uint8_t>(out.begin(), out.begin() + std::min<size_t>(r.information, outLength));
        return r;
    }
    // Sends one whole block to layer 0, index 1, with no output buffer.
    NTSTATUS SetValues(const CVcpParameters& p) { return Request(IOCTL_KWGENDRV_SET_VALUES, Block(p)).status; }
    // The values the interface reports (GET_VALUES or GET_DEFAULTS).
    CVcpParameters Values(ULONG code = IOCTL_KWGENDRV_GET_VALUES)
    {
        CVcpParameters p;
        std::vector<uint8_t> out;
        AppResult r = Request(code, {}, kBlockSize, 1, &out);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(out.size(), kBlockSize);
        // Items are copied only when the answer is exactly one block; otherwise p keeps its
        // constructed values and the EXPECTs above report the failure.
        for (ULONG i = 0; i < CVcpParameters::kItemCount && out.size() == kBlockSize; i++)
            memcpy(&p.m_Value(i), out.data() + 4 * i, 4);
        return p;
    }
    // The values kept in the registry below the port's hardware key ("UI1", "UI1\Default").
    CVcpParameters Kept(const std::u16string& key)
    {
        CVcpParameters p;
        RegKey k;
        // The keys sit below the channel's hardware key, for example HardwareKey + "\UI1\Default".
        EXPECT_EQ(GetRegistry().Open(nullptr, Channel().HardwareKey() + u"\\" + key, &k), STATUS_SUCCESS);
        for (ULONG i = 0; i < CVcpParameters::kItemCount; i++) {
            RegValue v;
            const char16_t* name = reinterpret_cast<const char16_t*>(CVcpParameters::sm_Items[i].name);
            // Each item is looked up by its table name. The failure message shows the name's first
            // four characters, each narrowed to char.
            EXPECT_EQ(GetRegistry().QueryValue(k, name, &v), STATUS_SUCCESS) << std::string(name, name + 4);
            // Only a 4-byte REG_DWORD is taken. Any other type or size leaves the item at its
            // constructed value, so Same will then report a difference.
            if (v.type == REG_DWORD && v.data.size() == 4) memcpy(&p.m_Value(i), v.data.data(), 4);
        }
        return p;
    }
    // Comparing serialized blocks compares every item, including those a field-by-field check
    // might miss.
    static bool Same(CVcpParameters a, CVcpParameters b) { return Block(a) == Block(b); }
    // A new port object, as after the device was disabled and enabled again (no handle
    // may stay open across that), opened by the application.
    void NewPort()
    {
        // Both handles are closed before Stop, since no handle may stay open while the port object
        // goes away.
        ASSERT_EQ(port->Close(), STATUS_SUCCESS);
        ASSERT_EQ(config.Close(), STATUS_SUCCESS);
        ASSERT_TRUE(Channel().Stop());
        // Start builds the new port object. The same Port and config are then reopened on it, and
        // Settle lets the open's work finish before any check.
        ASSERT_TRUE(Channel().Start());
        ASSERT_EQ(port->Open(), STATUS_SUCCESS);
        ASSERT_EQ(config.Open(Channel().ParametersInterface()), STATUS_SUCCESS);
        Settle();
    }
    double ChipRate() { return Chip().rate; }

    Port* port = nullptr;
    AppFile config;
};

TEST_F(ParametersTest, TheFirstStartKeepsTheDefaultsWithWhatTheDeviceTold)
{
    // The Default copy is the reference for all four sources: kept set, kept defaults, GET_VALUES
    // and GET_DEFAULTS.
    const CVcpParameters defaults = Kept(u"UI1\\Default");
    EXPECT_TRUE(Same(Kept(u"UI1"), defaults));
    EXPECT_TRUE(Same(Values(), defaults));
    EXPECT_TRUE(Same(Values(IOCTL_KWGENDRV_GET_DEFAULTS), defaults));
    // The port type came from the device (an RS-232 channel), everything else is the
    // table's default or what the device offers.
    EXPECT_EQ(defaults.m_ulPortType, ULONG(CVcpParameters::kPortTypeRs232));
    EXPECT_EQ(defaults.m_ulDuplexMode, 0u);
    EXPECT_EQ(defaults.m_ulBaudrate, 9600u);
    EXPECT_EQ(defaults.m_ulMaxBaudRate, 1000000u);
    EXPECT_EQ(defaults.m_ulMinBaudRate, 75u);
    EXPECT_NE(defaults.m_ulSupportedBaudRates, 0u);
    // Every supported-rate bit must be one of the known rates.
    EXPECT_EQ(defaults.m_ulSupportedBaudRates & ~CVcpParameters::kKnownBaudRates, 0u);
    EXPECT_EQ(defaults.m_ulCtsSupported, 1u);
    EXPECT_EQ(defaults.m_ulRiSupported, 1u);
    ULONG size = 0;
    std::vector<uint8_t> out;
    // GET_SIZE answers with the block size as one 4-byte word; it must agree with kItemCount * 4.
    ASSERT_EQ(Request(IOCTL_KWGENDRV_GET_SIZE, {}, 4, 1, &out).status, STATUS_SUCCESS);
    memcpy(&size, out.data(), 4);
    EXPECT_EQ(size, kBlockSize);
}

TEST_F(ParametersTest, ABaudRateNoDivisorReachesIsRefusedAndTheKeptSetStays)
{
    CVcpParameters p = Values();
    p.m_ulBaudrate = 38400;
    ASSERT_EQ(SetValues(p), STATUS_SUCCESS);
    p.m_ulBaudrate = 900000;  // inside 75..1,000,000, but no divisor of the chip makes it
    // The whole set is refused, not just the rate, so the 38400 set just before stays in the
    // registry and in the running port.
    EXPECT_EQ(SetValues(p), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Kept(u"UI1").m_ulBaudrate, 38400u);
    EXPECT_EQ(Values().m_ulBaudrate, 38400u);
    // The port still opens, and a new port starts with the kept rate.
    ASSERT_NO_FATAL_FAILURE(NewPort());
    // A 3% tolerance allows for the chip's divisor only approaching the rate: 38400 ± 1152.
    EXPECT_NEAR(ChipRate(), 38400, 38400 * 0.03);
    EXPECT_EQ(port->Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, 38400u);
}

TEST_F(ParametersTest, SetAndRestoreOfTheDefaults)
{
    const CVcpParameters defaults = Kept(u"UI1\\Default");
    CVcpParameters p = defaults;
    p.m_ulLogLevel = 2;
    p.m_ulTransmitTriggerLevel = 20;
    p.m_ulFlowControlTriggerLevel = 70;
    p.m_ulSupportedDuplexModes = 3;
    p.m_ul422485CtsTrue = 1;
    // These five items have no check of their own on the line; the test only requires that they
    // are kept exactly as written.
    ASSERT_EQ(SetValues(p), STATUS_SUCCESS);
    // Values the port keeps as they are, reported back and kept.
    EXPECT_TRUE(Same(Values(), p));
    EXPECT_TRUE(Same(Kept(u"UI1"), p));
    // SetValues writes only UI1; the Default copy is untouched.
    EXPECT_TRUE(Same(Kept(u"UI1\\Default"), defaults));
    // RESTORE_DEFAULTS copies Default back into both the kept set and the running values.
    ASSERT_EQ(Request(IOCTL_KWGENDRV_RESTORE_DEFAULTS).status, STATUS_SUCCESS);
    EXPECT_TRUE(Same(Values(), defaults));
    EXPECT_TRUE(Same(Kept(u"UI1"), defaults));
}

TEST_F(ParametersTest, ABlockThatIsNotExactlyOneSetChangesNothing)
{
    CVcpParameters p = Values();
    // A kept set that differs from the defaults makes each refused block visible: it would have
    // turned CTS emulation off and the rate to 19200.
    p.m_ulEmulateCTSTrue = 1;
    ASSERT_EQ(SetValues(p), STATUS_SUCCESS);
    const CVcpParameters kept = Kept(u"UI1");
    CVcpParameters changed = kept;
    changed.m_ulBaudrate = 19200;
    changed.m_ulEmulateCTSTrue = 0;
    // truncated is kBlockSize - 1 bytes and overLong is kBlockSize + 4. Only the exact length may
    // pass.
    std::vector<uint8_t> good = Block(changed), truncated(good.begin(), good.end() - 1), overLong = good;
    overLong.insert(overLong.end(), {0, 0, 0, 0});
    struct Case {
        const char* what;
        std::vector<uint8_t> block;
        ULONG index;
        NTSTATUS status;
    } cases[] = {
        {"one byte short", truncated, 1, STATUS_INVALID_PARAMETER},
        {"a word too many", overLong, 1, STATUS_INVALID_PARAMETER},
        {"nothing", {}, 1, STATUS_INVALID_PARAMETER},
        {"index 0", good, 0, STATUS_INVALID_PARAMETER},
        {"index 2 of a port with one", good, 2, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Length and index 0 errors give STATUS_INVALID_PARAMETER. An index the port does not have
        // gives STATUS_UNSUCCESSFUL.
        EXPECT_EQ(Request(IOCTL_KWGENDRV_SET_VALUES, c.block, 0, c.index).status, c.status);
        EXPECT_TRUE(Same(Kept(u"UI1"), kept));
        EXPECT_TRUE(Same(Values(), kept));
        // The port still runs on the kept set: CTS reads on with nothing on the line.
        EXPECT_TRUE(port->Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS) & SERIAL_MSR_CTS);
    }
    // Output lengths other than the block's.
    EXPECT_EQ(Request(IOCTL_KWGENDRV_GET_VALUES, {}, kBlockSize + 1).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Request(IOCTL_KWGENDRV_GET_VALUES, {}, kBlockSize - 1).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Request(IOCTL_KWGENDRV_GET_DEFAULTS, {}, kBlockSize + 4).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Request(IOCTL_KWGENDRV_GET_SIZE, {}, 3).status, STATUS_INVALID_PARAMETER);
}

// Layer 1 is the bus device's set of the channel, answered into the request's whole system
// buffer (the larger of the two lengths goes down): the caller gets the answer only when
// its own output holds it.
TEST_F(ParametersTest, ALayer1AnswerLongerThanTheCallersOutputIsRefused)
{
    std::vector<uint8_t> size;
    // Layer 1 at kJnDefaultIndex is asked its block size first. That size must exceed the 8-byte
    // header for the later inputs of busSize - 8 payload bytes to make sense.
    AppResult r = Request(IOCTL_KWGENDRV_GET_SIZE, {}, 4, kJnDefaultIndex, &size, 1);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.information, 4u);
    ULONG busSize = 0;
    memcpy(&busSize, size.data(), 4);
    ASSERT_GT(busSize, 8u);
    std::vector<uint8_t> block;
    r = Request(IOCTL_KWGENDRV_GET_VALUES, {}, busSize, kJnDefaultIndex, &block, 1);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.information, busSize);
    struct Case {
        const char* what;
        ULONG code;
        std::vector<uint8_t> payload;  // after the header: the input's length
        ULONG outLength;
    } cases[] = {
        {"the size into no output", IOCTL_KWGENDRV_GET_SIZE, {}, 0},
        {"the size into 3 bytes", IOCTL_KWGENDRV_GET_SIZE, {}, 3},
        {"the defaults' size into no output", IOCTL_KWGENDRV_GET_DEFAULTS_SIZE, {}, 0},
        {"the values into no output, the input as long as they", IOCTL_KWGENDRV_GET_VALUES, std::vector<uint8_t>(busSize - 8), 0},
        {"the defaults into a byte, the input as long as they", IOCTL_KWGENDRV_GET_DEFAULTS, std::vector<uint8_t>(busSize - 8), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r = Request(c.code, c.payload, c.outLength, kJnDefaultIndex, nullptr, 1);
        // Every case is refused with no bytes reported, whichever of the two lengths is larger.
        EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r.information, 0u);
    }
    // Nothing changed below.
    std::vector<uint8_t> again;
    // The same answer as before the refused requests shows that none of them changed the set
    // below.
    EXPECT_EQ(Request(IOCTL_KWGENDRV_GET_VALUES, {}, busSize, kJnDefaultIndex, &again, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(again, block);
}

TEST_F(ParametersTest, TheDevicesDiscoveriesAreWrittenBack)
{
    const CVcpParameters defaults = Kept(u"UI1\\Default");
    CVcpParameters p = defaults;
    p.m_ulSupportedBaudRates = SERIAL_BAUD_075;  // the device offers more
    p.m_ulCtsSupported = 0;                      // the device has CTS
    p.m_ulDcdSupported = 0;
    ASSERT_EQ(SetValues(p), STATUS_SUCCESS);
    // The values that were set lower come back as the device reports them: the default supported
    // rates, and CTS and DCD supported as 1.
    EXPECT_EQ(Values().m_ulSupportedBaudRates, defaults.m_ulSupportedBaudRates);
    EXPECT_EQ(Kept(u"UI1").m_ulSupportedBaudRates, defaults.m_ulSupportedBaudRates);
    EXPECT_EQ(Kept(u"UI1").m_ulCtsSupported, 1u);
    EXPECT_EQ(Kept(u"UI1").m_ulDcdSupported, 1u);
}

// What each parameter does to the running port, seen by the application and on the chip.
TEST_F(ParametersTest, EachParameterChangesTheRunningPort)
{
    struct Case {
        const char* what;
        std::function<void(CVcpParameters&)> change;
        // With newPort, the loop builds a new port object after the change as well, since the
        // check needs the first open of a port object.
        bool newPort;  // the change counts from the first open of a new port object
        std::function<void()> check;
    };
    // Rates are checked within 3% of the asked rate, as elsewhere for the chip's divisors.
    auto rate = [this](ULONG expected) { EXPECT_NEAR(ChipRate(), expected, expected * 0.03); };
    auto line = [](UCHAR stop, UCHAR parity, UCHAR bits) {
        // SERIAL_LINE_CONTROL's fields are StopBits, Parity and WordLength, in that order.
        return SERIAL_LINE_CONTROL{stop, parity, bits};
    };
    const Case cases[] = {
        {"Baudrate is the first open's rate", [](CVcpParameters& p) { p.m_ulBaudrate = 19200; }, true,
         [&] {
             rate(19200);
             EXPECT_EQ(port->Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, 19200u);
         }},
        {"Databits, Parity and Stopbits are the first open's frame",
         [](CVcpParameters& p) { p.m_ulDatabits = 2, p.m_ulParity = 2, p.m_ulStopbits = 2; }, true,
         [&] {
             // As the checks show, Databits 2 is 7 data bits, Parity 2 is even and Stopbits 2 is
             // two stop bits, both on the chip and as the application reads them.
             EXPECT_EQ(Chip().format.dataBits, 7);
             EXPECT_EQ(Chip().format.parity, Parity::Even);
             EXPECT_EQ(Chip().format.stopBits, StopBits::Two);
             SERIAL_LINE_CONTROL l = port->Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
             EXPECT_EQ(l.WordLength, 7);
             EXPECT_EQ(l.Parity, EVEN_PARITY);
             EXPECT_EQ(l.StopBits, STOP_BITS_2);
         }},
        {"FlowControl is the first open's handshake", [](CVcpParameters& p) { p.m_ulFlowControl = 1; }, true,
         [&] {
             EXPECT_TRUE(Chip().flow.rtsCts);
             EXPECT_TRUE(port->Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW).ControlHandShake &
                         SERIAL_CTS_HANDSHAKE);
         }},
        {"OverridBaudRates: the device always gets Baudrate",
         [](CVcpParameters& p) { p.m_ulBaudrate = 57600, p.m_ulOverridBaudRates = 1; }, false,
         [&] {
             EXPECT_EQ(port->Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{4800}), STATUS_SUCCESS);
             Settle();
             // With the override on, the application's 4800 is accepted and reported back, but the
             // chip keeps running Baudrate's 57600.
             rate(57600);
             EXPECT_EQ(port->Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, 4800u);
         }},
        {"OverrideDataBits: the device always gets Databits",
         [](CVcpParameters& p) { p.m_ulDatabits = 2, p.m_ulOverrideDataBits = 1; }, false,
         [&] {
             EXPECT_EQ(port->Set(IOCTL_SERIAL_SET_LINE_CONTROL, line(STOP_BIT_1, NO_PARITY, 8)), STATUS_SUCCESS);
             Settle();
             EXPECT_EQ(Chip().format.dataBits, 7);
             // The override hides from the application: it reads back the 8 bits it set while the
             // chip runs 7.
             EXPECT_EQ(port->Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL).WordLength, 8);
         }},
        {"OverrideParity: the device always gets Parity",
         [](CVcpParameters& p) { p.m_ulParity = 1, p.m_ulOverrideParity = 1; }, false,
         [&] {
             EXPECT_EQ(port->Set(IOCTL_SERIAL_SET_LINE_CONTROL, line(STOP_BIT_1, NO_PARITY, 8)), STATUS_SUCCESS);
             Settle();
             EXPECT_EQ(Chip().format.parity, Parity::Odd);
         }},
        {"OverrideStopbits: the device always gets Stopbits",
         [](CVcpParameters& p) { p.m_ulStopbits = 2, p.m_ulOverrideStopbits = 1; }, false,
         [&] {
             EXPECT_EQ(port->Set(IOCTL_SERIAL_SET_LINE_CONTROL, line(STOP_BIT_1, NO_PARITY, 8)), STATUS_SUCCESS);
             Settle();
             EXPECT_EQ(Chip().format.stopBits, StopBits::Two);
         }},
        {"OverrideFlowControl: the handshake always follows FlowControl",
         [](CVcpParameters& p) { p.m_ulFlowControl = 2, p.m_ulOverrideFlowControl = 1; }, false,
         [&] {
             EXPECT_EQ(port->HandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL), STATUS_SUCCESS);
             Settle();
             // Asked for plain DTR and RTS control, the chip still gets FlowControl 2's DTR/DSR
             // handshake and no RTS/CTS.
             EXPECT_TRUE(Chip().flow.dtrDsr);
             EXPECT_FALSE(Chip().flow.rtsCts);
         }},
        {"SupportedDataBits: 7 data bits refused", [](CVcpParameters& p) { p.m_ulSupportedDataBits = SERIAL_DATABITS_8; },
         false,
         [&] {
             EXPECT_EQ(port->Set(IOCTL_SERIAL_SET_LINE_CONTROL, line(STOP_BIT_1, NO_PARITY, 7)),
                       STATUS_INVALID_PARAMETER);
             EXPECT_EQ(Chip().format.dataBits, 8);
         }},
        {"SupportedParities: even parity refused",
         [](CVcpParameters& p) { p.m_ulSupportedParities = SERIAL_PARITY_NONE; }, false,
         [&] {
             EXPECT_EQ(port->Set(IOCTL_SERIAL_SET_LINE_CONTROL, line(STOP_BIT_1, EVEN_PARITY, 8)),
                       STATUS_INVALID_PARAMETER);
             EXPECT_EQ(Chip().format.parity, Parity::None);
         }},
        {"SupportedStopBits: two stop bits refused",
         [](CVcpParameters& p) { p.m_ulSupportedStopBits = SERIAL_STOPBITS_10; }, false,
         [&] {
             EXPECT_EQ(port->Set(IOCTL_SERIAL_SET_LINE_CONTROL, line(STOP_BITS_2, NO_PARITY, 8)),
                       STATUS_INVALID_PARAMETER);
             EXPECT_EQ(Chip().format.stopBits, StopBits::One);
         }},
        {"SupportedFlowControls: a CTS handshake refused",
         [](CVcpParameters& p) { p.m_ulSupportedFlowControls = CVcpParameters::kFlowXonXoff; }, false,
         [&] {
             EXPECT_EQ(port->HandFlow(SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE),
                       STATUS_UNSUCCESSFUL);
             EXPECT_FALSE(Chip().flow.rtsCts);
         }},
        {"MaxBaudRate bounds the application's rate", [](CVcpParameters& p) { p.m_ulMaxBaudRate = 115200; }, false,
         [&] {
             EXPECT_EQ(port->Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{230400}), STATUS_INVALID_PARAMETER);
             EXPECT_EQ(port->Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{115200}), STATUS_SUCCESS);
             Settle();
             rate(115200);
         }},
        {"MinBaudRate bounds the application's rate", [](CVcpParameters& p) { p.m_ulMinBaudRate = 1200; }, false,
         [&] {
             EXPECT_EQ(port->Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{300}), STATUS_INVALID_PARAMETER);
             // The refused 300 leaves the chip at the loop's 9600.
             rate(9600);
         }},
        {"EmulateCTSTrue: CTS reads on with the line off", [](CVcpParameters& p) { p.m_ulEmulateCTSTrue = 1; }, false,
         [&] {
             // The chip's CTS input is off, yet the modem status shows CTS; DSR is not emulated.
             EXPECT_FALSE(Chip().inputs.cts);
             ULONG status = port->Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS);
             EXPECT_TRUE(status & SERIAL_MSR_CTS);
             EXPECT_FALSE(status & SERIAL_MSR_DSR);
         }},
        {"EmulateDSRTrue: DSR reads on with the line off", [](CVcpParameters& p) { p.m_ulEmulateDSRTrue = 1; }, false,
         [&] {
             EXPECT_FALSE(Chip().inputs.dsr);
             ULONG status = port->Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS);
             EXPECT_TRUE(status & SERIAL_MSR_DSR);
             EXPECT_FALSE(status & SERIAL_MSR_CTS);
         }},
        {"ReceiveTriggerLevel 1: the chip answers at once (16 ms latency)",
         [](CVcpParameters& p) { p.m_ulReceiveTriggerLevel = 1; }, false,
         [&] { EXPECT_EQ(Chip().latencyTimer, 16); }},
    };
    // Read once. Each case restores these defaults first, so no change carries over into the next
    // case.
    const CVcpParameters defaults = Kept(u"UI1\\Default");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Request(IOCTL_KWGENDRV_RESTORE_DEFAULTS).status, STATUS_SUCCESS);
        // For newPort cases, a fresh port object starts from the restored defaults.
        if (c.newPort) {
            ASSERT_NO_FATAL_FAILURE(NewPort());
        }
        // Every case starts from a known line, 9600 with plain DTR and RTS control.
        ASSERT_EQ(port->Line(9600), STATUS_SUCCESS);
        ASSERT_EQ(port->HandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL), STATUS_SUCCESS);
        Settle();
        CVcpParameters p = defaults;
        c.change(p);
        ASSERT_EQ(SetValues(p), STATUS_SUCCESS);
        // Kept as written, but for the rates the device offers within new bounds.
        CVcpParameters kept = Kept(u"UI1");
        EXPECT_TRUE(Same(kept, Values()));
        kept.m_ulSupportedBaudRates = p.m_ulSupportedBaudRates;
        EXPECT_TRUE(Same(kept, p));
        // Settle lets the running port apply the new set before a new port is built or the check
        // runs.
        Settle();
        if (c.newPort) {
            ASSERT_NO_FATAL_FAILURE(NewPort());
        }
        c.check();
    }
}

}  // namespace
}  // namespace kwsim::test
