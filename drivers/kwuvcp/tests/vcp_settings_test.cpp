// The port object's settings: what each request does to the shadows and which device calls
// it makes, the validation against the port parameters, the registry overrides, and the
// discovery of the rates and signals the device offers.
#include "porttest.h"

namespace kwsim::test {
namespace {

using Calls = std::vector<std::string>;

class SettingsTest : public PortTest {};

// ---- baud rate ----

TEST_F(SettingsTest, BaudRatesAreCheckedAgainstTheParametersThenSetOnTheDevice)
{
    // The mask leaves out SERIAL_BAUD_USER and 57600's own bit. Only rates with a named bit other
    // than 57600 pass it, so 57600 and any unnamed rate such as 250000 must be refused.
    const ULONG kNoUser = 0x0007FFFF & ~SERIAL_BAUD_57600;
    // Each row gives the parameter mask and the Min/Max bounds, the rate asked for, and what the
    // recording device answers. It also gives the expected status and the device calls. An empty
    // call list means the port refused the rate before it reached the device.
    struct Case {
        const char* name;
        ULONG supported, min, max;
        ULONG rate;
        BOOLEAN deviceAccepts;
        NTSTATUS status;
        Calls calls;
    } cases[] = {
        {"a rate within the bounds, any rate allowed", 0x1007FFFF, 75, 1000000, 250000, TRUE, STATUS_SUCCESS, {"Baudrate(250000)"}},
        // A refused rate is the caller's error (STATUS_INVALID_PARAMETER), as on any serial port.
        {"above MaxBaudRate", 0x1007FFFF, 75, 1000000, 1000001, TRUE, STATUS_INVALID_PARAMETER, {}},
        {"below MinBaudRate", 0x1007FFFF, 300, 1000000, 150, TRUE, STATUS_INVALID_PARAMETER, {}},
        {"57600 without its bit or SERIAL_BAUD_USER", kNoUser, 75, 1000000, 57600, TRUE, STATUS_INVALID_PARAMETER, {}},
        {"57600 with its bit", SERIAL_BAUD_57600, 75, 1000000, 57600, TRUE, STATUS_SUCCESS, {"Baudrate(57600)"}},
        {"a rate no bit names", kNoUser, 75, 1000000, 250000, TRUE, STATUS_INVALID_PARAMETER, {}},
        {"134.5 baud asked for as 134", SERIAL_BAUD_134_5, 75, 1000000, 134, TRUE, STATUS_SUCCESS, {"Baudrate(134)"}},
        {"the device cannot generate it", 0x1007FFFF, 75, 1000000, 4000, FALSE, STATUS_INVALID_PARAMETER, {"Baudrate(4000)"}},
        // No line runs at 0 baud; the character time would divide by it.
        {"0 baud, even when the bounds and the mask allow it", 0x1007FFFF, 0, 1000000, 0, TRUE,
         STATUS_INVALID_PARAMETER, {}},
    };
    // The port is opened once. Each case only swaps the parameters the port validates against, so
    // the open-time replay is not part of what the cases check.
    ASSERT_NO_FATAL_FAILURE(Open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Defaults come back first, so the 9600 that follows passes whatever mask and bounds the
        // previous case left behind.
        params = CVcpParameters();
        // This gives every case a known earlier rate, so a refusal can be seen as the shadow
        // staying at 9600.
        ASSERT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{9600}), STATUS_SUCCESS) << "the rate before";
        params.m_ulSupportedBaudRates = c.supported;
        params.m_ulMinBaudRate = c.min;
        params.m_ulMaxBaudRate = c.max;
        serial().ClearLog();
        // When the device is told to refuse, the port has already passed its own checks. That is
        // why the "cannot generate it" row still logs Baudrate(4000).
        serial().SetResult("Baudrate", c.deviceAccepts);
        EXPECT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{c.rate}), c.status);
        // The device answers TRUE again before the next case's 9600 setup.
        serial().SetResult("Baudrate", TRUE);
        // The call list is compared as a whole. Rows refused by the bounds, the mask or 0 baud
        // must show no device call at all.
        EXPECT_EQ(serial().Calls(), c.calls);
        // Any nonzero NTSTATUS counts as failure here. A rate refused for any reason, including by
        // the device, leaves the shadow at 9600, and only success stores the new rate.
        EXPECT_EQ(Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, c.status ? 9600u : c.rate);
    }
}

// bits x ceil(10^7 / rate), bits = start + data + parity + stop (1.5 counts as 1).
TEST_F(SettingsTest, TheCharacterTimeCountsEveryBitOfTheFrame)
{
    // The character time is in 100 ns units. For 9600 8N1, ceil(10^7 / 9600) = 1042 per bit, times
    // 10 bits (start + 8 + stop) = 10420. 7E2 counts 1 + 7 + 1 + 2 = 11 bits. 300 baud gives
    // ceil(33333.3) = 33334.
    struct Case {
        ULONG rate;
        SERIAL_LINE_CONTROL line;
        LONGLONG charTime;
    } cases[] = {
        {9600, {STOP_BIT_1, NO_PARITY, 8}, 10 * 1042},
        {9600, {STOP_BITS_2, EVEN_PARITY, 7}, 11 * 1042},
        {115200, {STOP_BITS_1_5, NO_PARITY, 8}, 10 * 87},
        {300, {STOP_BIT_1, MARK_PARITY, 5}, 8 * 33334},
        // A registry default of 0 can stand in the shadow (the device never gets it): the
        // character time is that of 75 baud, not a division by zero.
        {0, {STOP_BIT_1, NO_PARITY, 8}, 10 * 133334},
    };
    // The port is created but never opened, because the character time is read from the shadows
    // alone, which the cases write directly.
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // A rate of 0 falls back to 75 baud: ceil(10^7 / 75) = 133334 per bit, times 10 bits.
        vcp().m_ulBaudRate = c.rate;
        // With STOP_BITS_1_5 the frame counts one stop bit, so 115200 8N1.5 is 10 x 87.
        vcp().m_LineControl = c.line;
        EXPECT_EQ(vcp().m_GetCharTime(), c.charTime);
    }
}

// Without a mask from the device the port asks it for every standard rate within the bounds,
// in a fixed order. The bus accepts nothing at 183 baud and below, so 75, 110, 134.5 and 150
// baud are not advertised.
TEST_F(SettingsTest, ProbingAsksTheDeviceForEachRateInOrder)
{
    // This is the exact sequence the probe must follow, compared as one vector, so reordering the
    // rate table breaks the test. The three rates above 115200 come after the named bits, and 60
    // baud never appears without a device mask.
    const Calls kOrder = {"IsBaudRateSettable(75)",    "IsBaudRateSettable(110)",    "IsBaudRateSettable(150)",
                          "IsBaudRateSettable(300)",   "IsBaudRateSettable(600)",    "IsBaudRateSettable(135)",
                          "IsBaudRateSettable(1200)",  "IsBaudRateSettable(1800)",   "IsBaudRateSettable(2400)",
                          "IsBaudRateSettable(4800)",  "IsBaudRateSettable(7200)",   "IsBaudRateSettable(9600)",
                          "IsBaudRateSettable(14400)", "IsBaudRateSettable(19200)",  "IsBaudRateSettable(38400)",
                          "IsBaudRateSettable(56000)", "IsBaudRateSettable(128000)", "IsBaudRateSettable(115200)",
                          "IsBaudRateSettable(57600)", "IsBaudRateSettable(230400)", "IsBaudRateSettable(460800)",
                          "IsBaudRateSettable(921600)"};
    // Start leaves the parameters at their defaults and the recording device without a mask of its
    // own, so the port falls back to probing each rate.
    Start();
    serial().ClearLog();
    EXPECT_TRUE(vcp().m_CheckSupportedBaudRates());
    EXPECT_EQ(serial().Calls(), kOrder) << "60 baud only for a mask of the device's own";
    // The four lowest bits are clear, matching the rates at 183 baud and below that the bus
    // refuses. SERIAL_BAUD_USER and the rest of the defaults' rate bits stay.
    EXPECT_EQ(params.m_ulSupportedBaudRates, 0x1007FFF0u);
    // Probing narrows only the mask; MinBaudRate and MaxBaudRate keep their values.
    EXPECT_EQ(params.m_ulMinBaudRate, 75u) << "the bounds stay";
    EXPECT_EQ(params.m_ulMaxBaudRate, 1000000u);
    // The return value reports whether the mask changed. A second probe over the same answers
    // yields the same mask and returns FALSE.
    EXPECT_FALSE(vcp().m_CheckSupportedBaudRates()) << "nothing changed the second time";

    // A null predicate means the recording device's own answer is used; the two lambdas make it
    // accept or refuse every rate.
    struct Case {
        const char* name;
        ULONG min, max;
        std::function<BOOLEAN(ULONG)> settable;
        BOOLEAN changed;
        ULONG supported;
    } cases[] = {
        {"bounds 75..115200", 75, 115200, nullptr, TRUE, 0x0006FFF0},
        {"every rate: as before", 75, 1000000, [](ULONG) { return (BOOLEAN)TRUE; }, FALSE, 0x1007FFFF},
        {"no rate: the parameter stays", 75, 1000000, [](ULONG) { return (BOOLEAN)FALSE; }, TRUE, 0x1007FFFF},
    };
    // This local hides the fixture's bus inside the loop. It holds the device's own predicate so
    // cases without one restore it.
    auto bus = serial().settable;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The defaults hold 0x1007FFFF, as the "every rate" row shows by expecting no change from
        // it.
        params = CVcpParameters();
        params.m_ulMinBaudRate = c.min;
        params.m_ulMaxBaudRate = c.max;
        // Assigning the saved predicate back keeps one case's lambda from leaking into the next.
        serial().settable = c.settable ? c.settable : bus;
        // When every rate is refused, the method still reports a change while the mask stays at
        // the defaults, as the "no rate" row expects.
        EXPECT_EQ(vcp().m_CheckSupportedBaudRates(), c.changed);
        EXPECT_EQ(params.m_ulSupportedBaudRates, c.supported);
    }
}

// A device that gives its own mask: the mask is taken and the bounds become the slowest
// and fastest of its rates the device accepts (the device's maximum for SERIAL_BAUD_USER).
TEST_F(SettingsTest, ADevicesOwnMaskSetsTheSupportedRatesAndTheBounds)
{
    // Each row gives the device's own mask, the exact probe calls, and the bounds the port
    // derives. It also says whether the check reports a change.
    struct Case {
        const char* name;
        ULONG mask;
        Calls calls;
        ULONG min, max;
        BOOLEAN changed;
    } cases[] = {
        {"75 and 9600 baud and any rate", SERIAL_BAUD_075 | SERIAL_BAUD_9600 | SERIAL_BAUD_USER,
         {"IsBaudRateSettable(60)", "IsBaudRateSettable(75)", "IsBaudRateSettable(9600)", "IsBaudRateSettable(230400)",
          "IsBaudRateSettable(460800)", "IsBaudRateSettable(921600)", "GetMaximumBaudRate()",
          "IsBaudRateSettable(3000000)"},
         9600, 3000000, TRUE},
        {"only rates the device refuses: the bounds stay", SERIAL_BAUD_075 | SERIAL_BAUD_110,
         {"IsBaudRateSettable(60)", "IsBaudRateSettable(75)", "IsBaudRateSettable(110)"}, 75, 1000000, TRUE},
        {"1200 and 2400", SERIAL_BAUD_1200 | SERIAL_BAUD_2400,
         {"IsBaudRateSettable(1200)", "IsBaudRateSettable(2400)"}, 1200, 2400, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The port is rebuilt so that Start sees the new capability mask from the bus.
        host->DeleteVcp();
        params = CVcpParameters();
        // The capability field is a LONG, so the mask is cast to it.
        bus->capabilities.supportedBaudRates = (LONG)c.mask;
        Start();
        serial().ClearLog();
        // In the first row the bus refuses 75 (183 baud and below), so 9600 becomes the minimum.
        // SERIAL_BAUD_USER adds GetMaximumBaudRate() and a probe of the 3000000 it returns, which
        // becomes the maximum.
        EXPECT_EQ(vcp().m_CheckSupportedBaudRates(), c.changed);
        // IsBaudRateSettable(60) appears only in the rows whose mask holds SERIAL_BAUD_075.
        EXPECT_EQ(serial().Calls(), c.calls);
        // The device's mask is stored as given, even where the device then refuses every rate in
        // it, as in the second row.
        EXPECT_EQ(params.m_ulSupportedBaudRates, c.mask);
        // With no accepted rate the bounds stay at the defaults' 75 and 1000000; otherwise they
        // become the slowest and fastest accepted rate.
        EXPECT_EQ(params.m_ulMinBaudRate, c.min);
        EXPECT_EQ(params.m_ulMaxBaudRate, c.max);
    }
}

TEST_F(SettingsTest, TheSupportedSignalsFollowTheDevice)
{
    // The bus is set to claim no CTS and no RI before Start, so the port sees these capabilities
    // from its first query.
    bus->capabilities.cts = FALSE;
    bus->capabilities.ri = FALSE;
    Start();
    // TRUE means at least one Supported flag changed from the defaults.
    EXPECT_TRUE(vcp().m_CheckSupportedSignals());
    EXPECT_EQ(params.m_ulCtsSupported, 0u);
    EXPECT_EQ(params.m_ulRtsSupported, 1u);
    EXPECT_EQ(params.m_ulDtrSupported, 1u);
    EXPECT_EQ(params.m_ulDsrSupported, 1u);
    EXPECT_EQ(params.m_ulDcdSupported, 1u);
    EXPECT_EQ(params.m_ulRiSupported, 0u);
    // A second check over the same capabilities changes nothing and returns FALSE.
    EXPECT_FALSE(vcp().m_CheckSupportedSignals());
}

// The port is rebuilt for each port type, because the RS-422/485 flag comes from the bus
// capabilities that Start reads.
TEST_F(SettingsTest, PropertiesReportTheParametersAndThePortType)
{
    for (BOOLEAN rs422485 : {FALSE, TRUE}) {
        SCOPED_TRACE(rs422485);
        host->DeleteVcp();
        bus->capabilities.is422485 = rs422485;
        // These masks are copied into the Settable fields of the properties.
        params.m_ulSupportedBaudRates = 0x1000FFF0;
        params.m_ulSupportedDataBits = 0xC;
        params.m_ulSupportedStopBits = 0x5;
        params.m_ulSupportedParities = 0x0700;
        Start();
        // The port type is 1 on RS-422/485 and 0 otherwise, and the properties' ProvSubType
        // follows the same flag.
        EXPECT_EQ(vcp().m_GetPortType(), rs422485 ? 1u : 0u);
        SERIAL_COMMPROP p;
        // Filling with 0xCC makes any field the method leaves untouched show up as nonzero in the
        // checks below.
        memset(&p, 0xCC, sizeof p);
        ASSERT_EQ(vcp().m_GetPortProperties(&p), STATUS_SUCCESS);
        EXPECT_EQ(p.PacketLength, 64);
        EXPECT_EQ(p.PacketVersion, 2);
        EXPECT_EQ(p.ServiceMask, SERIAL_SP_SERIALCOMM);
        // The reserved fields and the transmit queue fields must be written as zero, not left as
        // the fill pattern.
        EXPECT_EQ(p.Reserved1 | p.MaxTxQueue | p.MaxRxQueue | p.CurrentTxQueue | p.ProvSpec1 | p.ProvSpec2, 0u);
        EXPECT_EQ(p.ProvChar[0], 0);
        // MaxBaud is always SERIAL_BAUD_USER, whatever rates the mask holds.
        EXPECT_EQ(p.MaxBaud, SERIAL_BAUD_USER);
        EXPECT_EQ(p.ProvSubType, rs422485 ? SERIAL_SP_RS422 : SERIAL_SP_RS232);
        // These two capability masks are fixed values that do not follow the parameters.
        EXPECT_EQ(p.ProvCapabilities, 0xFFu);
        EXPECT_EQ(p.SettableParams, 0x7Fu);
        EXPECT_EQ(p.SettableBaud, 0x1000FFF0u);
        EXPECT_EQ(p.SettableData, 0xC);
        // The stop-bit mask and the parity mask share one field: 0x0005 | 0x0700 = 0x0705.
        EXPECT_EQ(p.SettableStopParity, 0x0705);
        // This is the receive buffer size the port starts with, the same 16384 the handflow limits
        // elsewhere are measured against.
        EXPECT_EQ(p.CurrentRxQueue, 16384u);
    }
    // A null output pointer is refused with STATUS_INVALID_PARAMETER rather than written through.
    EXPECT_EQ(vcp().m_GetPortProperties(nullptr), STATUS_INVALID_PARAMETER);
}

// ---- line control, timeouts, characters ----

TEST_F(SettingsTest, LineControlIsCheckedAgainstTheMasksAndSentAsDeviceCodes)
{
    // The masks use one bit per choice. A data-bit mask of 15 allows 5 to 8 bits and 0xE drops 5.
    // A parity mask of 0x0F00 drops space, and a stop mask of 5 drops 1.5.
    struct Case {
        const char* name;
        SERIAL_LINE_CONTROL line;
        ULONG dataBits, parities, stopBits;  // Supported* masks
        BOOLEAN deviceAccepts;
        NTSTATUS status;
        Calls calls;
        bool stored;
    } cases[] = {
        {"5N1", {STOP_BIT_1, NO_PARITY, 5}, 15, 0x1F00, 7, TRUE, STATUS_SUCCESS, {"CommSettings(0,0,0)"}, true},
        {"6O1.5", {STOP_BITS_1_5, ODD_PARITY, 6}, 15, 0x1F00, 7, TRUE, STATUS_SUCCESS, {"CommSettings(1,1,1)"}, true},
        {"7E2", {STOP_BITS_2, EVEN_PARITY, 7}, 15, 0x1F00, 7, TRUE, STATUS_SUCCESS, {"CommSettings(2,2,2)"}, true},
        {"8M1", {STOP_BIT_1, MARK_PARITY, 8}, 15, 0x1F00, 7, TRUE, STATUS_SUCCESS, {"CommSettings(3,3,0)"}, true},
        {"8S1", {STOP_BIT_1, SPACE_PARITY, 8}, 15, 0x1F00, 7, TRUE, STATUS_SUCCESS, {"CommSettings(3,4,0)"}, true},
        {"5 data bits not supported", {STOP_BIT_1, NO_PARITY, 5}, 0xE, 0x1F00, 7, TRUE, STATUS_INVALID_PARAMETER, {}, false},
        {"9 data bits", {STOP_BIT_1, NO_PARITY, 9}, 15, 0x1F00, 7, TRUE, STATUS_INVALID_PARAMETER, {}, false},
        {"space parity not supported", {STOP_BIT_1, SPACE_PARITY, 8}, 15, 0x0F00, 7, TRUE, STATUS_INVALID_PARAMETER, {}, false},
        {"parity 5", {STOP_BIT_1, 5, 8}, 15, 0x1F00, 7, TRUE, STATUS_INVALID_PARAMETER, {}, false},
        {"1.5 stop bits not supported", {STOP_BITS_1_5, NO_PARITY, 8}, 15, 0x1F00, 5, TRUE, STATUS_INVALID_PARAMETER, {}, false},
        // The shadow takes the request before the device is asked.
        {"the device refuses", {STOP_BITS_2, ODD_PARITY, 7}, 15, 0x1F00, 7, FALSE, STATUS_INVALID_PARAMETER,
         {"CommSettings(2,1,2)"}, true},
    };
    // The port is opened once; each case resets only the shadow and the masks.
    ASSERT_NO_FATAL_FAILURE(Open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The shadow starts at 8N1 in every case, so a refusal shows as the line control staying
        // at 8N1.
        vcp().m_LineControl = {STOP_BIT_1, NO_PARITY, 8};
        params.m_ulSupportedDataBits = c.dataBits;
        params.m_ulSupportedParities = c.parities;
        params.m_ulSupportedStopBits = c.stopBits;
        serial().ClearLog();
        // Device codes are data bits minus 5, the parity constant as it stands and the stop-bit
        // constant. For example, 6O1.5 becomes CommSettings(1,1,1).
        serial().SetResult("CommSettings", c.deviceAccepts);
        EXPECT_EQ(Set(IOCTL_SERIAL_SET_LINE_CONTROL, c.line), c.status);
        EXPECT_EQ(serial().Calls(), c.calls);
        SERIAL_LINE_CONTROL now = Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
        // A refusal by the masks leaves 8N1 in place. In the "device refuses" row the shadow
        // already holds 7O2 when the device says no, so "stored" is true despite the failure.
        SERIAL_LINE_CONTROL expected = c.stored ? c.line : SERIAL_LINE_CONTROL{STOP_BIT_1, NO_PARITY, 8};
        EXPECT_EQ(now.WordLength, expected.WordLength);
        EXPECT_EQ(now.Parity, expected.Parity);
        EXPECT_EQ(now.StopBits, expected.StopBits);
    }
}

// Timeouts are the port's own: the read queue and the write queue get them, the device
// nothing.
TEST_F(SettingsTest, TimeoutsGoToTheQueues)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    // All three read fields at MAXULONG are refused, and nothing is stored.
    SERIAL_TIMEOUTS invalid = {MAXULONG, MAXULONG, MAXULONG, 0, 0};
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_TIMEOUTS, invalid), STATUS_INVALID_PARAMETER);
    // The field order is read interval, read multiplier, read constant, write multiplier and write
    // constant. Here the read total is a flat 50 ms and the write total a flat 30 ms.
    SERIAL_TIMEOUTS t = {0, 0, 50, 0, 30};
    ASSERT_EQ(Set(IOCTL_SERIAL_SET_TIMEOUTS, t), STATUS_SUCCESS);
    EXPECT_EQ(vcp().m_Timeouts.ReadTotalTimeoutConstant, 50u);
    EXPECT_EQ(vcp().m_Timeouts.WriteTotalTimeoutConstant, 30u);
    // Setting the timeouts makes no device call.
    EXPECT_TRUE(serial().Calls().empty());
    char data[8];
    int64_t start = Now();
    AppRequest read = file.ReadAsync(data, sizeof data);
    // The recording device never reports these three bytes written, so only the write constant can
    // end the request.
    AppRequest write = file.WriteAsync("abc", 3);  // handed over, never reported written
    EXPECT_EQ(write.Wait().status, STATUS_TIMEOUT);
    // The completion time is exact on the simulated clock: 30 ms for the write and 50 ms for the
    // read, each measured from the same start.
    EXPECT_EQ(write.CompletedAt() - start, 30 * kMs);
    EXPECT_EQ(read.Wait().status, STATUS_TIMEOUT);
    EXPECT_EQ(read.CompletedAt() - start, 50 * kMs);
}

TEST_F(SettingsTest, SpecialCharactersAreStoredAndHandedToTheDeviceInItsOrder)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    // The SERIAL_CHARS order is EOF, error, break, event, Xon and Xoff.
    SERIAL_CHARS c = {0x1A /*eof*/, '?' /*error*/, '!' /*break*/, '#' /*event*/, 0x11, 0x13};
    ASSERT_EQ(Set(IOCTL_SERIAL_SET_CHARS, c), STATUS_SUCCESS);
    // The device gets the characters reordered: '!'=33, 0x1A=26, '?'=63, '#'=35, then Xon 17 and
    // Xoff 19.
    EXPECT_EQ(serial().Calls(), (Calls{"SpecialCharacters(33,26,63,35,17,19)"})) << "break, eof, error, event, xon, xoff";
    serial().SetResult("SpecialCharacters", FALSE);
    c.EventChar = '$';
    // A device refusal fails the request with STATUS_UNSUCCESSFUL, yet the shadow keeps the new
    // event character.
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_CHARS, c), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Get<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS).EventChar, '$') << "stored before the device is asked";
    serial().SetResult("SpecialCharacters", TRUE);
    // The port's own LSR/MST escape may not become Xon or Xoff.
    ASSERT_EQ(Set(IOCTL_SERIAL_LSRMST_INSERT, (UCHAR)0xFF), STATUS_SUCCESS);
    // The log is cleared so the check below can show that the refused request reaches no device
    // call.
    serial().ClearLog();
    // 0xFF is now the port's own LSR/MST escape, so an Xon equal to it is refused before anything
    // is stored.
    c.XonChar = 0xFF;
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_CHARS, c), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(serial().Calls().empty());
    // The Xon shadow keeps 0x11, while the '$' stored by the refused device call stays as the
    // event character.
    EXPECT_EQ(Get<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS).XonChar, 0x11);
}

// ---- handshake ----

TEST_F(SettingsTest, HandFlowIsValidatedBeforeAnythingChanges)
{
    // The limits are measured against this receive buffer size; a limit equal to it is still
    // valid, and one above it is not.
    const LONG kSize = 16384;
    // The statuses fall into two groups: invalid bits and a DTR set to both control and handshake
    // give STATUS_INVALID_PARAMETER, while limits out of range and handshakes the parameters do
    // not allow give STATUS_UNSUCCESSFUL.
    struct Case {
        const char* name;
        SERIAL_HANDFLOW h;
        // The allowed-handshake bits, as the rows use them, are 1 for CTS/RTS, 2 for DTR/DSR, 4
        // for Xon/Xoff and 8 for no handshake.
        ULONG supportedFlowControls;
        NTSTATUS status;
    } cases[] = {
        {"an invalid control bit", {0x4, 0, 0, 0}, 15, STATUS_INVALID_PARAMETER},
        {"an invalid flow bit", {0, 0x20, 0, 0}, 15, STATUS_INVALID_PARAMETER},
        {"DTR control and handshake", {SERIAL_DTR_MASK, 0, 0, 0}, 15, STATUS_INVALID_PARAMETER},
        {"XonLimit negative", {0, 0, -1, 0}, 15, STATUS_UNSUCCESSFUL},
        {"XonLimit above the buffer", {0, 0, kSize + 1, 0}, 15, STATUS_UNSUCCESSFUL},
        {"XoffLimit negative", {0, 0, 0, -1}, 15, STATUS_UNSUCCESSFUL},
        {"XoffLimit above the buffer", {0, 0, 0, kSize + 1}, 15, STATUS_UNSUCCESSFUL},
        {"no handshake, none allowed", {0, 0, 0, 0}, 0x7, STATUS_UNSUCCESSFUL},
        {"no handshake allowed", {0, 0, 0, 0}, 0x8, STATUS_SUCCESS},
        {"CTS without RTS handshake", {SERIAL_CTS_HANDSHAKE, 0, 0, 0}, 0x1, STATUS_UNSUCCESSFUL},
        {"CTS/RTS", {SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE, 0, 0}, 0x1, STATUS_SUCCESS},
        {"CTS/RTS, only DTR/DSR allowed", {SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE, 0, 0}, 0x2, STATUS_UNSUCCESSFUL},
        {"DTR/DSR", {SERIAL_DTR_HANDSHAKE | SERIAL_DSR_HANDSHAKE, 0, 0, 0}, 0x2, STATUS_SUCCESS},
        {"Xon/Xoff one way only", {0, SERIAL_AUTO_TRANSMIT, 0, 0}, 0x4, STATUS_UNSUCCESSFUL},
        {"Xon/Xoff", {0, SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE, 0, 0}, 0x4, STATUS_SUCCESS},
        {"limits of the whole buffer", {0, 0, kSize, kSize}, 15, STATUS_SUCCESS},
    };
    ASSERT_NO_FATAL_FAILURE(Open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every handshake is allowed while the known state is set: DTR control, RTS control, Xon
        // limit 7 and Xoff limit 9.
        params.m_ulSupportedFlowControls = 15;
        ASSERT_EQ(SetHandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 7, 9), STATUS_SUCCESS);
        // The restriction takes effect only after the known state is in place.
        params.m_ulSupportedFlowControls = c.supportedFlowControls;
        serial().ClearLog();
        EXPECT_EQ(Set(IOCTL_SERIAL_SET_HANDFLOW, c.h), c.status);
        SERIAL_HANDFLOW now = Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW);
        // A nonzero status means failure. In that case nothing reaches the device and the shadow
        // still holds the known state.
        if (c.status) {
            EXPECT_TRUE(serial().Calls().empty());
            EXPECT_EQ(now.XonLimit, 7);
            EXPECT_EQ(now.ControlHandShake, SERIAL_DTR_CONTROL);
        } else {
            // An accepted request sends exactly one Handshaking call, and the shadow takes the
            // request as given.
            EXPECT_EQ(serial().Calls("Handshaking").size(), 1u);
            EXPECT_EQ(now.ControlHandShake, c.h.ControlHandShake);
            EXPECT_EQ(now.FlowReplace, c.h.FlowReplace);
            EXPECT_EQ(now.XonLimit, c.h.XonLimit);
        }
    }
}

// What each handshake asks of the device (its twelve switches in the interface's order:
// CTS out, RTS in, DSR out, DTR in, DSR sensitivity, RTS toggle, Xon/Xoff out, Xon/Xoff in,
// Xoff continue, error character, null stripping, break character), the lines it sets and
// the holds it produces while CTS, DSR and DCD are low.
TEST_F(SettingsTest, EachHandshakeSetsTheDeviceTheLinesAndTheHolds)
{
    // Each row gives the handshake asked for, whether the bus offers extended character
    // processing, the twelve switches the device gets, the line calls after them, and the hold
    // reasons while CTS, DSR and DCD are low.
    struct Case {
        const char* name;
        ULONG control, flow;
        BOOLEAN extended;
        std::string handshaking;
        Calls lines;
        ULONG holds;
    } cases[] = {
        {"DTR and RTS on", SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, FALSE, "Handshaking(0,0,0,0,0,0,0,0,0,0,0,0)",
         {"Dtr(1)", "Rts(1)"}, 0},
        {"CTS/RTS", SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE, FALSE,
         "Handshaking(1,1,0,0,0,0,0,0,0,0,0,0)", {"Dtr(1)", "Rts(1)"}, SERIAL_TX_WAITING_FOR_CTS},
        {"DTR/DSR", SERIAL_DTR_HANDSHAKE | SERIAL_DSR_HANDSHAKE, 0, FALSE, "Handshaking(0,0,1,1,0,0,0,0,0,0,0,0)",
         {"Dtr(1)", "Rts(0)"}, SERIAL_TX_WAITING_FOR_DSR},
        {"DCD", SERIAL_DCD_HANDSHAKE, 0, FALSE, "Handshaking(0,0,0,0,0,0,0,0,0,0,0,0)", {"Dtr(0)", "Rts(0)"},
         SERIAL_TX_WAITING_FOR_DCD},
        {"DSR sensitivity", SERIAL_DSR_SENSITIVITY, 0, FALSE, "Handshaking(0,0,0,0,1,0,0,0,0,0,0,0)",
         {"Dtr(0)", "Rts(0)"}, 0},
        {"transmit toggle", 0, SERIAL_TRANSMIT_TOGGLE, FALSE, "Handshaking(0,1,0,0,0,1,0,0,0,0,0,0)",
         {"Dtr(0)", "Rts(0)"}, 0},
        {"Xon/Xoff, continue", 0, SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE | SERIAL_XOFF_CONTINUE, FALSE,
         "Handshaking(0,0,0,0,0,0,1,1,1,0,0,0)", {"Dtr(0)", "Rts(0)"}, 0},
        {"characters, without the device's processing", 0,
         SERIAL_ERROR_CHAR | SERIAL_NULL_STRIPPING | SERIAL_BREAK_CHAR, FALSE, "Handshaking(0,0,0,0,0,0,0,0,0,0,0,0)",
         {"Dtr(0)", "Rts(0)"}, 0},
        {"error character", 0, SERIAL_ERROR_CHAR, TRUE, "Handshaking(0,0,0,0,0,0,0,0,0,1,0,0)", {"Dtr(0)", "Rts(0)"}, 0},
        {"null stripping", 0, SERIAL_NULL_STRIPPING, TRUE, "Handshaking(0,0,0,0,0,0,0,0,0,0,1,0)",
         {"Dtr(0)", "Rts(0)"}, 0},
        {"break character", 0, SERIAL_BREAK_CHAR, TRUE, "Handshaking(0,0,0,0,0,0,0,0,0,0,0,1)", {"Dtr(0)", "Rts(0)"}, 0},
    };
    // The port is rebuilt so that Start sees the extended-processing capability of each row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host->DeleteVcp();
        // Without extended processing, the error, null-stripping and break flags leave all twelve
        // switches at 0; with it, each sets its own switch.
        bus->capabilities.extendedCharacterProcessing = c.extended;
        ASSERT_NO_FATAL_FAILURE(Open());
        // The limits of 100 and 100 stay well inside the buffer, so only the handshake decides the
        // calls.
        ASSERT_EQ(SetHandFlow(c.control, c.flow, 100, 100), STATUS_SUCCESS);
        Calls expected = {c.handshaking};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(serial().Calls(), expected);
        // Right after the open the modem lines are low, so a CTS, DSR or DCD handshake holds the
        // transmitter with its matching reason.
        EXPECT_EQ(CommStatus().HoldReasons, c.holds);
        // CTS, DSR and DCD come up: no hold remains.
        ASSERT_TRUE(serial().ModemStatus({true, true, false, false, true}));
        // The holds follow the modem status reported later, not only the one in force when the
        // handshake was set.
        EXPECT_EQ(CommStatus().HoldReasons, 0u);
        Close();
    }
}

// A limit of the whole buffer leaves one byte; the Xon level always lies below the Xoff
// threshold (size - Xoff level), so the flow control cannot release at once what it holds.
TEST_F(SettingsTest, TheXonAndXoffLevelsKeepTheFlowControlApart)
{
    // These cases repeat the buffer size; the limits are clamped against it.
    const LONG kSize = 16384;
    // Each row gives the limits requested and the levels the port derives from them.
    struct Case {
        LONG xon, xoff;
        ULONG xonLevel, xoffLevel;
    } cases[] = {
        {2048, 512, 2048, 512},
        {15871, 512, 15871, 512},
        {16000, 512, 15871, 512},  // at the threshold 15872 and above: 15871
        {kSize, 100, 16283, 100},
        {100, kSize, 0, 16383},
        {kSize, kSize, 0, 16383},
        {0, 0, 0, 0},
    };
    // The port is opened once, and every case sets the levels again on the same port.
    ASSERT_NO_FATAL_FAILURE(Open());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.xon << "/" << c.xoff);
        // Worked example: an Xoff limit of 512 gives a threshold of 16384 - 512 = 15872, so an Xon
        // limit of 16000 is lowered to 15871. An Xoff limit of 16384 becomes 16383, which leaves
        // one byte; the threshold of 1 then forces the Xon level to 0.
        ASSERT_EQ(SetHandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, c.xon, c.xoff), STATUS_SUCCESS);
        EXPECT_EQ(vcp().m_ulXonLevel, c.xonLevel);
        EXPECT_EQ(vcp().m_ulXoffLevel, c.xoffLevel);
        SERIAL_HANDFLOW h = Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW);
        // Only the derived levels are clamped; the get request reports the limits exactly as
        // asked.
        EXPECT_EQ(h.XonLimit, c.xon) << "the request keeps its limits";
        EXPECT_EQ(h.XoffLimit, c.xoff);
    }
}

// OverrideFlowControl: any valid request gets the registry's handshake (its limits stay).
TEST_F(SettingsTest, OverrideFlowControlReplacesTheRequestedHandshake)
{
    // Each row gives the registry's flow-control code and the handshake bits it stands for. Codes
    // 0 and 8 both give DTR and RTS control, and 3, which no other row uses, gives no line control
    // at all.
    struct Case {
        ULONG flowControl;
        ULONG control, flow;
    } cases[] = {
        {0, SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL},
        {1, SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE},
        {2, SERIAL_DTR_HANDSHAKE | SERIAL_DSR_HANDSHAKE, SERIAL_RTS_CONTROL},
        {4, SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE},
        {8, SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL},
        {3, 0, 0},
    };
    // The override is switched on before the open, and each case changes only the registry's
    // handshake code.
    params.m_ulOverrideFlowControl = 1;
    ASSERT_NO_FATAL_FAILURE(Open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flowControl);
        params.m_ulFlowControl = c.flowControl;
        // The request asks for DSR sensitivity with Xon/Xoff. Each row expects these bits to be
        // replaced by the registry's handshake.
        ASSERT_EQ(SetHandFlow(SERIAL_DSR_SENSITIVITY, SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE, 300, 400),
                  STATUS_SUCCESS);
        SERIAL_HANDFLOW h = Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW);
        EXPECT_EQ(h.ControlHandShake, c.control);
        EXPECT_EQ(h.FlowReplace, c.flow);
        // Only the handshake bits are replaced; the limits of 300 and 400 come through from the
        // request.
        EXPECT_EQ(h.XonLimit, 300);
        EXPECT_EQ(h.XoffLimit, 400);
    }
    // An invalid control bit is refused with STATUS_INVALID_PARAMETER even while the override is
    // on.
    EXPECT_EQ(SetHandFlow(0x4, 0, 0, 0), STATUS_INVALID_PARAMETER) << "validated before the override";
}

// ---- modem-control lines ----

// The handshake setup raises or drops the lines it names and the shadow follows them, so
// the line requests act whenever the line differs from what is asked.
TEST_F(SettingsTest, DtrAndRtsActOnlyWhenTheShadowDiffers)
{
    // Each step gives a line request, its expected status, the device calls it makes, and the
    // GET_DTRRTS value afterwards.
    struct Step {
        ULONG code;
        NTSTATUS status;
        Calls calls;
        // DTR is bit 0x1 and RTS bit 0x2, so 3 means both are up and 1 means only DTR.
        ULONG dtrRts;  // GET_DTRRTS afterwards
    };
    // Each row gives the handshake set before the steps and the steps to run against it.
    struct Case {
        const char* name;
        ULONG control, flow;
        std::vector<Step> steps;
    } cases[] = {
        {"no handshake",
         SERIAL_DTR_CONTROL,
         SERIAL_RTS_CONTROL,
         {{IOCTL_SERIAL_SET_DTR, STATUS_SUCCESS, {}, 3},
          {IOCTL_SERIAL_SET_RTS, STATUS_SUCCESS, {}, 3},
          {IOCTL_SERIAL_CLR_DTR, STATUS_SUCCESS, {"Dtr(0)"}, 2},
          {IOCTL_SERIAL_CLR_DTR, STATUS_SUCCESS, {}, 2},
          {IOCTL_SERIAL_CLR_RTS, STATUS_SUCCESS, {"Rts(0)"}, 0},
          {IOCTL_SERIAL_CLR_RTS, STATUS_SUCCESS, {}, 0},
          {IOCTL_SERIAL_SET_DTR, STATUS_SUCCESS, {"Dtr(1)"}, 1}}},
        {"no line control at all",
         0,
         0,
         {{IOCTL_SERIAL_SET_RTS, STATUS_SUCCESS, {"Rts(1)"}, 2},
          {IOCTL_SERIAL_SET_RTS, STATUS_SUCCESS, {}, 2}}},
        {"DTR handshake",
         SERIAL_DTR_HANDSHAKE,
         SERIAL_RTS_CONTROL,
         {{IOCTL_SERIAL_SET_DTR, STATUS_INVALID_PARAMETER, {}, 3},
          {IOCTL_SERIAL_CLR_DTR, STATUS_INVALID_PARAMETER, {}, 3},
          {IOCTL_SERIAL_CLR_RTS, STATUS_SUCCESS, {"Rts(0)"}, 1}}},
        {"RTS handshake",
         0,
         SERIAL_RTS_HANDSHAKE,
         {{IOCTL_SERIAL_SET_RTS, STATUS_INVALID_PARAMETER, {}, 2},
          {IOCTL_SERIAL_CLR_RTS, STATUS_INVALID_PARAMETER, {}, 2},
          {IOCTL_SERIAL_SET_DTR, STATUS_SUCCESS, {"Dtr(1)"}, 3}}},
        {"RTS toggle",
         0,
         SERIAL_TRANSMIT_TOGGLE,
         {{IOCTL_SERIAL_SET_RTS, STATUS_INVALID_PARAMETER, {}, 0}}},
    };
    // Each row opens and closes the port again, but the handshake set in one row is still in force
    // at the next open.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open());
        // DTR control and RTS control raise their lines while the handshake is set, so the SET
        // requests that follow find the shadow equal and make no call.
        ASSERT_EQ(SetHandFlow(c.control, c.flow, 0, 0), STATUS_SUCCESS);
        for (const Step& s : c.steps) {
            serial().ClearLog();
            // A line owned by a handshake (DTR handshake, RTS handshake or RTS toggle) refuses
            // both SET and CLR, and leaves its shadow alone.
            EXPECT_EQ(Do(s.code), s.status) << std::hex << s.code;
            EXPECT_EQ(serial().Calls(), s.calls) << std::hex << s.code;
            EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), s.dtrRts) << std::hex << s.code;
        }
        Close();
    }
    // A line the device refuses keeps its shadow.
    ASSERT_NO_FATAL_FAILURE(Open());
    // The open replays the RTS toggle from the last row, and with it no line is raised, so the
    // value is 0.
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), 0u) << "the handshake in force at the open: RTS toggle";
    serial().SetResult("Dtr", FALSE);
    // When the device refuses DTR, the request fails and the shadow stays low.
    EXPECT_EQ(Do(IOCTL_SERIAL_SET_DTR), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), 0u);
}

TEST_F(SettingsTest, ModemControlSetsRtsThenDtrAndKeepsTheWholeByte)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    // Bit 0x1 is DTR and 0x2 is RTS. The port always writes RTS before DTR, and only for the lines
    // that differ.
    ASSERT_EQ(Set(IOCTL_SERIAL_SET_MODEM_CONTROL, (ULONG)0x00), STATUS_SUCCESS);
    EXPECT_EQ(serial().Calls(), (Calls{"Rts(0)", "Dtr(0)"})) << "both were up since the open";
    serial().ClearLog();
    ASSERT_EQ(Set(IOCTL_SERIAL_SET_MODEM_CONTROL, (ULONG)0x03), STATUS_SUCCESS);
    EXPECT_EQ(serial().Calls(), (Calls{"Rts(1)", "Dtr(1)"}));
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEM_CONTROL), 0x03u);
    serial().ClearLog();
    // With 0x12, RTS is already up, so only DTR changes, while bit 0x10 is kept as given.
    ASSERT_EQ(Set(IOCTL_SERIAL_SET_MODEM_CONTROL, (ULONG)0x12), STATUS_SUCCESS);
    EXPECT_EQ(serial().Calls(), (Calls{"Dtr(0)"}));
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEM_CONTROL), 0x12u) << "other bits survive";
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), 0x2u);
    // A DTR handshake raises DTR itself, which shows in the stored byte as 0x13.
    ASSERT_EQ(SetHandFlow(SERIAL_DTR_HANDSHAKE, SERIAL_RTS_CONTROL, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEM_CONTROL), 0x13u) << "the handshake raised DTR";
    // Clearing both lines fails on DTR, which the handshake owns. RTS was processed first and has
    // already dropped, leaving 0x11.
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_MODEM_CONTROL, (ULONG)0x00), STATUS_UNSUCCESSFUL) << "DTR belongs to the handshake";
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEM_CONTROL), 0x11u) << "RTS was dropped before the refusal";
}

// ---- break, Xon/Xoff, immediate character ----

TEST_F(SettingsTest, BreakHoldsTheTransmitterUntilItIsSwitchedOff)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(Do(IOCTL_SERIAL_SET_BREAK_OFF), STATUS_SUCCESS);
    // With no break on, switching it off makes no device call.
    EXPECT_TRUE(serial().Calls().empty()) << "no break to end";
    EXPECT_EQ(Do(IOCTL_SERIAL_SET_BREAK_ON), STATUS_SUCCESS);
    // While the break is on, it holds the transmitter with its own reason.
    EXPECT_EQ(CommStatus().HoldReasons, SERIAL_TX_WAITING_ON_BREAK);
    EXPECT_EQ(Do(IOCTL_SERIAL_SET_BREAK_OFF), STATUS_SUCCESS);
    EXPECT_EQ(CommStatus().HoldReasons, 0u);
    EXPECT_EQ(serial().Calls(), (Calls{"SetBreak(1)", "SetBreak(0)"}));
    serial().SetResult("SetBreak", FALSE);
    // A break the device refuses fails the request and sets no hold.
    EXPECT_EQ(Do(IOCTL_SERIAL_SET_BREAK_ON), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(CommStatus().HoldReasons, 0u);
}

TEST_F(SettingsTest, XonAndXoffRequestsHoldAndReleaseTheTransmitter)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(Do(IOCTL_SERIAL_SET_XOFF), STATUS_SUCCESS);
    // SET_XOFF tells the device to act as if an Xoff had arrived, and the port holds the
    // transmitter waiting for Xon.
    EXPECT_EQ(CommStatus().HoldReasons, SERIAL_TX_WAITING_FOR_XON);
    EXPECT_EQ(Do(IOCTL_SERIAL_SET_XON), STATUS_SUCCESS);
    EXPECT_EQ(CommStatus().HoldReasons, 0u);
    EXPECT_EQ(serial().Calls(), (Calls{"PretendXoffReceived(1)", "PretendXoffReceived(0)"}));
    serial().SetResult("PretendXoffReceived", FALSE);
    EXPECT_EQ(Do(IOCTL_SERIAL_SET_XOFF), STATUS_UNSUCCESSFUL);
    // Unlike a refused break, a refused Xoff still sets the hold.
    EXPECT_EQ(CommStatus().HoldReasons, SERIAL_TX_WAITING_FOR_XON) << "the hold follows the request all the same";
}

// Switching Xon/Xoff output control off ends a hold by a received Xoff, on the device too;
// switching input control off takes back an Xoff the port sent.
TEST_F(SettingsTest, SwitchingXonXoffOffReleasesItsHolds)
{
    // Both directions of Xon/Xoff are turned on together here, then one is removed at a time.
    const ULONG kXonXoff = SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE;
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(SetHandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | kXonXoff, 0, 0), STATUS_SUCCESS);
    // 0x13 is the Xoff character set at the open; receiving it with output control on holds the
    // transmitter.
    ASSERT_TRUE(serial().Receive("\x13"));
    EXPECT_EQ(CommStatus().HoldReasons, SERIAL_TX_WAITING_FOR_XON);
    serial().ClearLog();
    // Dropping SERIAL_AUTO_TRANSMIT ends the Xoff-received hold, and the device is told with
    // PretendXoffReceived(0).
    ASSERT_EQ(SetHandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_RECEIVE, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(serial().Calls("PretendXoffReceived"), (Calls{"PretendXoffReceived(0)"}));
    EXPECT_EQ(CommStatus().HoldReasons, 0u);

    ASSERT_EQ(SetHandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | kXonXoff | SERIAL_XOFF_CONTINUE, 0, 0),
              STATUS_SUCCESS);
    // The hold for an Xoff the port has sent is set directly, as if the port had sent one.
    vcp().m_SetHold(CVCP::kXoffSentHold, true);
    serial().ClearLog();
    // Dropping SERIAL_AUTO_RECEIVE takes back the sent Xoff, again with PretendXoffReceived(0),
    // and clears the hold.
    ASSERT_EQ(SetHandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(serial().Calls("PretendXoffReceived"), (Calls{"PretendXoffReceived(0)"}));
    EXPECT_EQ(CommStatus().HoldReasons, 0u);
}

TEST_F(SettingsTest, AnImmediateCharacterCountsAsPendingUntilTheBusReportsIt)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(Set(IOCTL_SERIAL_IMMEDIATE_CHAR, (UCHAR)'Z'), STATUS_SUCCESS);
    EXPECT_EQ(serial().Calls(), (Calls{"SendImmediateCharacter(90)"}));
    SERIAL_STATUS s = CommStatus();
    EXPECT_TRUE(s.WaitForImmediate);
    // The byte counts as queued output, and the port is waiting for the immediate character, until
    // the bus reports it.
    EXPECT_EQ(s.AmountInOutQueue, 1u);
    ASSERT_TRUE(serial().ImmediateCharacterSent());
    // The bus reports the character sent and then its one byte written. Only after both is the
    // output empty again.
    ASSERT_TRUE(serial().DataWritten(1));
    s = CommStatus();
    EXPECT_FALSE(s.WaitForImmediate);
    EXPECT_EQ(s.AmountInOutQueue, 0u);
    // The write queue's credit stays at its full 4096, because the character's byte was never
    // taken from it.
    EXPECT_EQ(host->jn->m_WriteQueue.m_GetCredit(), 4096u) << "the character's byte is not the write queue's";

    serial().SetResult("SendImmediateCharacter", FALSE);
    // When the device refuses the character, nothing is left pending.
    EXPECT_EQ(Set(IOCTL_SERIAL_IMMEDIATE_CHAR, (UCHAR)'Y'), STATUS_UNSUCCESSFUL);
    s = CommStatus();
    EXPECT_FALSE(s.WaitForImmediate);
    EXPECT_EQ(s.AmountInOutQueue, 0u);
}

// ---- queue size, LSR/MST insertion, FIFO ----

class SystemSizeTest : public PortTest, public testing::WithParamInterface<std::pair<MM_SYSTEMSIZE, ULONG>> {
protected:
    // The fixture boots with the system size taken from the test parameter; the other half of the
    // pair is the receive buffer size expected for that size.
    BootOptions Options() override
    {
        BootOptions o;
        o.systemSize = GetParam().first;
        return o;
    }
};

// The receive buffer never drops below what the system size gives, and never grows past
// 1 MB of kernel memory however large an application asks.
TEST_P(SystemSizeTest, TheQueueSizeLiesBetweenTheSystemsMinimumAndTheMaximum)
{
    // This is the receive buffer size the port must take at the open for this system size, and the
    // smallest size a request can set.
    const ULONG minimum = GetParam().second;
    // Each row gives the size requested and the size the port ends up with.
    struct Case {
        ULONG inSize;
        ULONG size;
    } cases[] = {
        {0, minimum},
        {10, minimum},
        {minimum + 1, minimum + 1},
        {100000, 100000},
        {CVCP::kMaximumReceiveBufferSize, CVCP::kMaximumReceiveBufferSize},
        {CVCP::kMaximumReceiveBufferSize + 1, CVCP::kMaximumReceiveBufferSize},
        {0xFFFFFFFF, CVCP::kMaximumReceiveBufferSize},
    };
    ASSERT_NO_FATAL_FAILURE(Open());
    // Before any request, the buffer size is exactly the system's minimum.
    EXPECT_EQ(vcp().m_ulReceiveBufferSize, minimum);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inSize);
        // The second number in the request is the output size, which has no effect on the checks
        // here.
        ASSERT_EQ(Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{c.inSize, 12345}), STATUS_SUCCESS);
        EXPECT_EQ(vcp().m_ulReceiveBufferSize, c.size);
        // The 80 percent mark is computed through 64 bits here; for a size of 100000 it is 80000.
        EXPECT_EQ(vcp().m_ulReceiveBuffer80Percent, (ULONG)((uint64_t)c.size * 80 / 100));
        SERIAL_COMMPROP p;
        ASSERT_EQ(vcp().m_GetPortProperties(&p), STATUS_SUCCESS);
        EXPECT_EQ(p.CurrentRxQueue, c.size);
    }
    // Nothing reaches the device; the properties only ask which rates it runs.
    for (const std::string& call : serial().Calls()) EXPECT_EQ(call.rfind("IsBaudRateSettable", 0), 0u) << call;
}

// The expected minimum is 512 bytes for a small system, 4096 for a medium one and 16384 for a
// large one.
INSTANTIATE_TEST_SUITE_P(Systems, SystemSizeTest,
                         testing::Values(std::make_pair(MmSmallSystem, 512u), std::make_pair(MmMediumSystem, 4096u),
                                         std::make_pair(MmLargeSystem, 16384u)));

TEST_F(SettingsTest, LsrMstInsertionIsRefusedWhereItWouldBeAmbiguous)
{
    // Each row gives whether the device inserts itself, the extra flow flags and the escape
    // requested. It also gives the device's answer, the status, the calls, and the escape the port
    // keeps for itself.
    struct Case {
        const char* name;
        BOOLEAN extended;
        ULONG flow;
        UCHAR escape;
        BOOLEAN deviceAccepts;
        NTSTATUS status;
        Calls calls;
        UCHAR portEscape;  // the port's own insertion afterwards
    } cases[] = {
        {"the port inserts", FALSE, 0, 0xFF, TRUE, STATUS_SUCCESS, {}, 0xFF},
        {"the XonChar", FALSE, 0, 0x11, TRUE, STATUS_INVALID_PARAMETER, {}, 0},
        {"the XoffChar", FALSE, 0, 0x13, TRUE, STATUS_INVALID_PARAMETER, {}, 0},
        {"with error characters", FALSE, SERIAL_ERROR_CHAR, 0xFF, TRUE, STATUS_INVALID_PARAMETER, {}, 0},
        {"off, with error characters", FALSE, SERIAL_ERROR_CHAR, 0, TRUE, STATUS_SUCCESS, {}, 0},
        {"the device inserts", TRUE, 0, 0xFF, TRUE, STATUS_SUCCESS, {"LsrMstInsert(255)"}, 0},
        {"the device refuses", TRUE, 0, 0xFF, FALSE, STATUS_UNSUCCESSFUL, {"LsrMstInsert(255)"}, 0},
    };
    // The port is rebuilt so that Start sees each row's extended-processing capability.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host->DeleteVcp();
        bus->capabilities.extendedCharacterProcessing = c.extended;
        ASSERT_NO_FATAL_FAILURE(Open());
        // SERIAL_ERROR_CHAR here makes any nonzero escape ambiguous, so only 0 is accepted with
        // it.
        ASSERT_EQ(SetHandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | c.flow, 0, 0), STATUS_SUCCESS);
        serial().ClearLog();
        serial().SetResult("LsrMstInsert", c.deviceAccepts);
        // An escape equal to Xon (0x11) or Xoff (0x13) is refused, and nothing reaches the device.
        EXPECT_EQ(Set(IOCTL_SERIAL_LSRMST_INSERT, c.escape), c.status);
        EXPECT_EQ(serial().Calls(), c.calls);
        // The port keeps 0 as its escape when insertion is off or the device does the inserting,
        // and also after a refusal.
        EXPECT_EQ(CVCP::sm_Read(vcp().m_ucLsrMstEscapeChar), c.portEscape);
        Close();
    }
}

// A disabled FIFO is a receive trigger level of 1; enabling restores the level saved when
// it was disabled.
TEST_F(SettingsTest, TheFifoTogglesTheReceiveTriggerLevel)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    // 0xC6 has SERIAL_FIFO_ENABLE clear, so it disables the FIFO and sets a receive trigger level
    // of 1. The other bits are ignored.
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_FIFO_CONTROL, (UCHAR)0xC6), STATUS_SUCCESS) << "only the enable bit counts";
    EXPECT_EQ(serial().Calls(), (Calls{"TriggerLevels(10,1,85)"}));
    // Disabling again makes no device call, and neither does the second enable below. The call
    // list shows only two calls in all.
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_FIFO_CONTROL, (UCHAR)0), STATUS_SUCCESS);
    // The saved level wins over a registry change made while the FIFO was off: the enable restores
    // 75, not this 50.
    params.m_ulReceiveTriggerLevel = 50;
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_FIFO_CONTROL, (UCHAR)SERIAL_FIFO_ENABLE), STATUS_SUCCESS);
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_FIFO_CONTROL, (UCHAR)SERIAL_FIFO_ENABLE), STATUS_SUCCESS);
    EXPECT_EQ(serial().Calls(), (Calls{"TriggerLevels(10,1,85)", "TriggerLevels(10,75,85)"}));
    serial().SetResult("TriggerLevels", FALSE);
    // A refused trigger-level call fails the FIFO request, and the method itself returns FALSE.
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_FIFO_CONTROL, (UCHAR)0), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(vcp().m_SetTriggerLevels(10, 75, 85));
}

// ---- duplex mode, loop-back, EEPROM ----

TEST_F(SettingsTest, DuplexModesBelongToRs422485Ports)
{
    // Each row gives the port type, the duplex mode asked for, the device's answer, the status and
    // the device calls.
    struct Case {
        const char* name;
        BOOLEAN is422485;
        ULONG mode;
        BOOLEAN deviceAccepts;
        NTSTATUS status;
        Calls calls;
    } cases[] = {
        {"none on RS-232", FALSE, 0, TRUE, STATUS_UNSUCCESSFUL, {}},
        {"a mode on RS-232", FALSE, 1, TRUE, STATUS_UNSUCCESSFUL, {}},
        {"none on RS-422/485", TRUE, 0, TRUE, STATUS_UNSUCCESSFUL, {}},
        {"mode 6", TRUE, 6, TRUE, STATUS_INVALID_PARAMETER, {}},
        {"mode 2", TRUE, 2, TRUE, STATUS_SUCCESS, {"DuplexMode(2,1)"}},
        {"mode 5 refused by the device", TRUE, 5, FALSE, STATUS_UNSUCCESSFUL, {"DuplexMode(5,1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host->DeleteVcp();
        bus->capabilities.is422485 = c.is422485;
        // An RS-422/485 port starts in mode 1 and an RS-232 port in mode 0, so a failure can be
        // seen as the mode staying put.
        params.m_ulDuplexMode = c.is422485 ? 1 : 0;
        params.m_ul422485CtsTrue = 0;
        ASSERT_NO_FATAL_FAILURE(Open());
        serial().SetResult("DuplexMode", c.deviceAccepts);
        // On RS-232 every mode fails without a device call. Mode 0 fails on any port, and 6 is out
        // of range.
        EXPECT_EQ(vcp().m_SetDuplexMode(c.mode, TRUE), c.status);
        EXPECT_EQ(serial().Calls(), c.calls);
        // A nonzero status means failure: the registry keeps its earlier mode, and only success
        // stores the new one.
        EXPECT_EQ(params.m_ulDuplexMode, c.status ? (c.is422485 ? 1u : 0u) : c.mode);
        // Only success sets the CTS flag, to 1, matching the second argument the device gets in
        // DuplexMode(2,1).
        EXPECT_EQ(params.m_ul422485CtsTrue, c.status ? 0u : 1u);
        Close();
    }
}

TEST_F(SettingsTest, LoopbackAndEepromNeedTheDevice)
{
    // The bus offers EEPROM reads, so the read requests reach the recording device.
    bus->capabilities.readEeprom = TRUE;
    ASSERT_NO_FATAL_FAILURE(Open());
    serial().SetResult("InternalLoopback", FALSE);
    // A loop-back the device refuses gives STATUS_NOT_IMPLEMENTED and leaves the flag off.
    EXPECT_EQ(vcp().m_SetInternalLoopBackMode(TRUE), STATUS_NOT_IMPLEMENTED);
    EXPECT_FALSE(vcp().m_bLoopback);
    serial().SetResult("InternalLoopback", TRUE);
    EXPECT_EQ(vcp().m_SetInternalLoopBackMode(TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(vcp().m_bLoopback);

    // The byte at offset 4 is seeded so the read can be checked against it.
    serial().eeprom[4] = 0x42;
    UCHAR data[4] = {};
    EXPECT_EQ(vcp().m_ReadEeprom(4, 4, data), STATUS_SUCCESS);
    EXPECT_EQ(data[0], 0x42);
    // The recording device refuses this read, and the port passes the refusal on as
    // STATUS_UNSUCCESSFUL.
    EXPECT_EQ(vcp().m_ReadEeprom(62, 4, data), STATUS_UNSUCCESSFUL) << "the device refuses";
    // Writes never reach the device; the call list has no EEPROM write.
    EXPECT_EQ(vcp().m_WriteEeprom(0, 4, data), STATUS_NOT_IMPLEMENTED) << "no write gate";
    EXPECT_EQ(serial().Calls(), (Calls{"InternalLoopback(1)", "InternalLoopback(1)", "ReadEeprom(4,4)", "ReadEeprom(62,4)"}));
}

// ---- serial enumerators' basic settings, wait-wake ----

TEST_F(SettingsTest, BasicSettingsAreSavedAppliedAndRestored)
{
    // The port is opened, and timeouts and a CTS/RTS handshake with limits 10 and 20 are set, so
    // the saved settings differ from the ones applied.
    ASSERT_NO_FATAL_FAILURE(Open());
    SERIAL_TIMEOUTS t = {1, 2, 3, 4, 5};
    ASSERT_EQ(Set(IOCTL_SERIAL_SET_TIMEOUTS, t), STATUS_SUCCESS);
    ASSERT_EQ(SetHandFlow(SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE, 10, 20), STATUS_SUCCESS);
    serial().ClearLog();
    SERIAL_BASIC_SETTINGS saved;
    // The port saves the current settings, then applies the basic ones. These are zero timeouts,
    // no handshake with both lines dropped, and a disabled FIFO with a receive trigger of 1.
    ASSERT_EQ(vcp().m_InternalBasicSettings(&saved), STATUS_SUCCESS);
    EXPECT_EQ(saved.Timeouts.ReadTotalTimeoutConstant, 3u);
    EXPECT_EQ(saved.HandFlow.ControlHandShake, SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE);
    // The saved FIFO values are the receive trigger 75 and the transmit trigger 10 that were in
    // force.
    EXPECT_EQ(saved.RxFifo, 75u);
    EXPECT_EQ(saved.TxFifo, 10u);
    EXPECT_EQ(serial().Calls(),
              (Calls{"Handshaking(0,0,0,0,0,0,0,0,0,0,0,0)", "Dtr(0)", "Rts(0)", "TriggerLevels(10,1,85)"}));
    EXPECT_EQ(vcp().m_Timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(vcp().m_HandFlow.ControlHandShake, 0u);

    serial().ClearLog();
    // Restoring replays the saved handshake, the lines it raises and the 75 trigger level, and
    // puts the timeouts and limits back.
    ASSERT_EQ(vcp().m_RestoreBasicSettings(&saved), STATUS_SUCCESS);
    EXPECT_EQ(serial().Calls(),
              (Calls{"Handshaking(1,1,0,0,0,0,0,0,0,0,0,0)", "Dtr(1)", "Rts(1)", "TriggerLevels(10,75,85)"}));
    EXPECT_EQ(vcp().m_Timeouts.ReadTotalTimeoutConstant, 3u);
    EXPECT_EQ(vcp().m_HandFlow.XoffLimit, 20);

    // Without "no handshake" among the allowed ones the zero handshake is refused; the
    // rest still applies.
    params.m_ulSupportedFlowControls = 0x7;
    serial().ClearLog();
    // Without the no-handshake bit (8) the zero handshake is refused, yet the call still succeeds
    // and the FIFO is still disabled.
    ASSERT_EQ(vcp().m_InternalBasicSettings(&saved), STATUS_SUCCESS);
    EXPECT_EQ(serial().Calls(), (Calls{"TriggerLevels(10,1,85)"}));
    // Wait-wake is not supported, though cancelling it reports success.
    EXPECT_EQ(vcp().m_DoWaitWake(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(vcp().m_CancelWaitWake(), STATUS_SUCCESS);
}

// ---- without a record or parameters ----

TEST_F(SettingsTest, WithoutARecordOrParametersTheOperationsFail)
{
    // Without m_Init the port has no record, so every operation that needs the device must fail.
    CVCP bare;  // never initialised: no record
    bare.m_pParameters = &params;
    SERIAL_BAUD_RATE baud = {9600};
    SERIAL_LINE_CONTROL line = {STOP_BIT_1, NO_PARITY, 8};
    SERIAL_HANDFLOW h = {};
    SERIAL_CHARS chars = {};
    EXPECT_EQ(bare.m_SetBaudRate(&baud), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bare.m_SetLineControl(&line), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bare.m_SetHandFlow(&h), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bare.m_SetSpecialCharacters(&chars), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bare.m_SetDtr(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bare.m_SetBreakOn(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bare.m_SetXoff(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bare.m_Purge(SERIAL_PURGE_RXCLEAR), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bare.m_SetLsrMstInsert(0), STATUS_UNSUCCESSFUL);
    // Without a record the port type is 0, the same as RS-232.
    EXPECT_EQ(bare.m_GetPortType(), 0u);
    EXPECT_FALSE(bare.m_IsBaudRateSettable(9600));
    EXPECT_FALSE(bare.m_SetTriggerLevels(10, 75, 85));
    EXPECT_FALSE(bare.m_Connect());
    EXPECT_FALSE(bare.m_Disconnect());
    // Without a record the transmitter reports empty.
    EXPECT_TRUE(bare.m_CheckIsTransmitterIsEmpty());

    // A port with its record but without parameters yet.
    Start();
    // With a record but no parameters, the rate and line checks have nothing to validate against.
    vcp().m_pParameters = nullptr;
    EXPECT_EQ(vcp().m_SetBaudRate(&baud), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(vcp().m_SetLineControl(&line), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(vcp().m_Connect());
    // The modem-status callback refuses the update when there are no parameters.
    EXPECT_FALSE(vcp().m_ModemStatusCallback(TRUE, TRUE, FALSE, FALSE, TRUE));
    // None of these failures reaches the device.
    EXPECT_TRUE(serial().Calls().empty());
}

}  // namespace
}  // namespace kwsim::test
