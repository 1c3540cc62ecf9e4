// The communications functions of the Win32 layer against a device of the test: how DCBs,
// status and properties are made of the serial driver's answers and back, and
// BuildCommDCB's two forms.
#include <cstring>

#include "kwplat/serial.h"
#include "kwplat/user.h"
#include "simtest.h"
#include "testport.h"

namespace kwsim::user::test {
namespace {

// Each test starts with a fresh TestPort that answers from the members below, plus a synchronous
// handle to COM7 opened on it. Tests change the members to shape what the driver reports.
class CommTest : public kwsim::test::SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        port = std::make_unique<TestPort>();
        port->answer = [this](const TestPort::Request& r) { return Answer(r); };
        // Flags of 0 make the handle synchronous, so its requests run one at a time, which the
        // last test relies on.
        h = CreateFileA("COM7", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
    }
    void TearDown() override
    {
        // The handle is closed before the port is freed, so the requests the close sends still
        // reach a live port.
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        port.reset();
        SimTest::TearDown();
    }
    template <typename T>
    static std::vector<uint8_t> Bytes(const T& v)
    {
        // Copies the object's bytes as a driver would return them in its output buffer.
        return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + sizeof v);
    }
    // A serial driver with settings in these members.
    TestPort::Answer Answer(const TestPort::Request& r)
    {
        // Each GET code returns the current member, so a test sets a member and reads the effect
        // through the Win32 call.
        switch (r.code) {
        case IOCTL_SERIAL_GET_BAUD_RATE: return {false, STATUS_SUCCESS, Bytes(baud)};
        case IOCTL_SERIAL_GET_LINE_CONTROL: return {false, STATUS_SUCCESS, Bytes(line)};
        case IOCTL_SERIAL_GET_CHARS: return {false, STATUS_SUCCESS, Bytes(chars)};
        case IOCTL_SERIAL_GET_HANDFLOW: return {false, STATUS_SUCCESS, Bytes(handFlow)};
        case IOCTL_SERIAL_GET_COMMSTATUS: return {false, STATUS_SUCCESS, Bytes(status)};
        case IOCTL_SERIAL_GET_PROPERTIES: return {false, STATUS_SUCCESS, properties};
        case IOCTL_SERIAL_CONFIG_SIZE:
            // A configSize of 0 makes the driver refuse IOCTL_SERIAL_CONFIG_SIZE.
            return configSize ? TestPort::Answer{false, STATUS_SUCCESS, Bytes(configSize)}
                              : TestPort::Answer{false, STATUS_NOT_SUPPORTED};
        // Fills configSize bytes with 0xC5 so a test can see that the driver's own data reached
        // the caller.
        case IOCTL_SERIAL_GET_COMMCONFIG: return {false, STATUS_SUCCESS, std::vector<uint8_t>(configSize, 0xC5)};
        // Every other code, the SET codes included, gets a default-constructed answer.
        default: return {};
        }
    }
    // Collects only device controls, in the order they were sent, leaving out the handle's other
    // requests.
    std::vector<ULONG> Codes()
    {
        std::vector<ULONG> out;
        for (const TestPort::Request& r : port->Log())
            if (r.major == IRP_MJ_DEVICE_CONTROL) out.push_back(r.code);
        return out;
    }

    std::unique_ptr<TestPort> port;
    HANDLE h = INVALID_HANDLE_VALUE;
    SERIAL_BAUD_RATE baud{9600};
    SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
    // EofChar 0x1A, no error, break or event character, Xon 0x11 and Xoff 0x13, in SERIAL_CHARS
    // order.
    SERIAL_CHARS chars{0x1A, 0, 0, 0, 0x11, 0x13};
    SERIAL_HANDFLOW handFlow{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 1024, 1024};
    SERIAL_STATUS status{};
    std::vector<uint8_t> properties = std::vector<uint8_t>(64, 0);
    ULONG configSize = 0;
};

TEST_F(CommTest, GetCommStateReadsEveryHandshakeBitIntoItsDcbField)
{
    struct Case {
        ULONG control, flow;
        std::function<bool(const DCB&)> expect;
        const char* name;
    };
    // Each case sets ControlHandShake and FlowReplace and checks only the DCB fields those bits
    // decide.
    const Case cases[] = {
        {0, 0, [](const DCB& d) { return d.fDtrControl == DTR_CONTROL_DISABLE && d.fRtsControl == RTS_CONTROL_DISABLE; }, "nothing"},
        {SERIAL_DTR_HANDSHAKE, SERIAL_RTS_HANDSHAKE,
         [](const DCB& d) { return d.fDtrControl == DTR_CONTROL_HANDSHAKE && d.fRtsControl == RTS_CONTROL_HANDSHAKE; }, "handshakes"},
        {0, SERIAL_TRANSMIT_TOGGLE, [](const DCB& d) { return d.fRtsControl == RTS_CONTROL_TOGGLE; }, "toggle"},
        {SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE, 0, [](const DCB& d) { return d.fOutxCtsFlow && d.fOutxDsrFlow; }, "CTS, DSR"},
        {SERIAL_DSR_SENSITIVITY | SERIAL_ERROR_ABORT, 0, [](const DCB& d) { return d.fDsrSensitivity && d.fAbortOnError; }, "sensitivity, abort"},
        {0, SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE, [](const DCB& d) { return d.fOutX && d.fInX && !d.fTXContinueOnXoff; }, "Xon/Xoff"},
        {0, SERIAL_ERROR_CHAR | SERIAL_NULL_STRIPPING | SERIAL_XOFF_CONTINUE,
         [](const DCB& d) { return d.fErrorChar && d.fNull && d.fTXContinueOnXoff; }, "characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handFlow = {c.control, c.flow, 100, 300};
        DCB dcb;
        // Setting every byte to 0xFF reveals any field GetCommState leaves unwritten, such as
        // fDummy2, which must come back 0.
        memset(&dcb, 0xFF, sizeof dcb);
        ASSERT_TRUE(GetCommState(h, &dcb));
        EXPECT_TRUE(c.expect(dcb));
        EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
        EXPECT_EQ(dcb.fBinary, 1u);
        EXPECT_EQ(dcb.fDummy2, 0u);
        // XonLim and XoffLim come from the handflow limits set above, 100 and 300.
        EXPECT_EQ(dcb.XonLim, 100);
        EXPECT_EQ(dcb.XoffLim, 300);
        EXPECT_EQ(dcb.EofChar, 0x1A);
        // And back: SetCommState sends the same handshake words.
        CloseHandle(h);
        // A fresh port empties the log, so its last request belongs to SetCommState; the new port
        // still answers from the same members.
        port.reset();
        port = std::make_unique<TestPort>();
        port->answer = [this](const TestPort::Request& r) { return Answer(r); };
        h = CreateFileA("COM7", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_TRUE(SetCommState(h, &dcb));
        // SET_HANDFLOW is the last request SetCommState sends, so the words it carries must equal
        // the case's input exactly.
        const TestPort::Request set = port->Log().back();
        ASSERT_EQ(set.code, ULONG(IOCTL_SERIAL_SET_HANDFLOW));
        SERIAL_HANDFLOW sent;
        memcpy(&sent, set.input.data(), sizeof sent);
        EXPECT_EQ(sent.ControlHandShake, c.control);
        EXPECT_EQ(sent.FlowReplace, c.flow);
    }
}

TEST_F(CommTest, SetCommStateKeepsWhatADcbCannotSay)
{
    // DCD handshaking and SERIAL_BREAK_CHAR have no DCB field, so they can come back only if
    // SetCommState starts from the driver's current words.
    handFlow = {SERIAL_DCD_HANDSHAKE | SERIAL_DTR_CONTROL, SERIAL_BREAK_CHAR | SERIAL_RTS_CONTROL, 10, 20};
    chars.BreakChar = '!';
    DCB dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    dcb.fOutxCtsFlow = TRUE;
    ASSERT_TRUE(SetCommState(h, &dcb));
    std::vector<TestPort::Request> log = port->Log();
    SERIAL_HANDFLOW sent;
    SERIAL_CHARS sentChars;
    memcpy(&sent, log.back().input.data(), sizeof sent);
    // SET_CHARS comes just before SET_HANDFLOW in the log. BreakChar, which is also absent from a
    // DCB, must come back as '!'.
    memcpy(&sentChars, log[log.size() - 2].input.data(), sizeof sentChars);
    // The one changed field adds SERIAL_CTS_HANDSHAKE, and every other bit stays.
    EXPECT_EQ(sent.ControlHandShake, ULONG(SERIAL_DCD_HANDSHAKE | SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE));
    EXPECT_EQ(sent.FlowReplace, ULONG(SERIAL_BREAK_CHAR | SERIAL_RTS_CONTROL));
    EXPECT_EQ(sentChars.BreakChar, '!');
}

TEST_F(CommTest, ClearCommErrorTurnsTheDriversStatusIntoCommErrorsAndComstat)
{
    struct Case {
        ULONG errors, hold;
        DWORD ce;
        DWORD comstatBits;  // fCtsHold .. fTxim as the first word
    };
    // Cases cover each error bit and each hold reason. WAITING_ON_BREAK and RX_WAITING_FOR_DSR
    // have no COMSTAT bit and give 0.
    const Case cases[] = {
        {SERIAL_ERROR_BREAK, 0, CE_BREAK, 0},
        {SERIAL_ERROR_FRAMING | SERIAL_ERROR_PARITY, 0, CE_FRAME | CE_RXPARITY, 0},
        {SERIAL_ERROR_OVERRUN | SERIAL_ERROR_QUEUEOVERRUN, 0, CE_OVERRUN | CE_RXOVER, 0},
        {0, SERIAL_TX_WAITING_FOR_CTS | SERIAL_TX_WAITING_FOR_DCD, 0, 0x1 | 0x4},
        {0, SERIAL_TX_WAITING_FOR_DSR | SERIAL_TX_WAITING_FOR_XON | SERIAL_TX_WAITING_XOFF_SENT, 0, 0x2 | 0x8 | 0x10},
        {0, SERIAL_TX_WAITING_ON_BREAK | SERIAL_RX_WAITING_FOR_DSR, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.errors << "/" << c.hold);
        // Errors, hold reasons, 17 bytes in the input queue, 5 in the output queue, EOF received
        // and no immediate character, in SERIAL_STATUS order.
        status = {c.errors, c.hold, 17, 5, TRUE, FALSE};
        DWORD errors = 0;
        COMSTAT stat;
        // The whole first word must equal the expected bits, so fTxim and the reserved bits must
        // be written back as 0 over the 0xFF.
        memset(&stat, 0xFF, sizeof stat);
        ASSERT_TRUE(ClearCommError(h, &errors, &stat));
        EXPECT_EQ(errors, c.ce);
        DWORD bits;
        memcpy(&bits, &stat, sizeof bits);
        // EofReceived TRUE sets fEof, bit 5 (0x20), in every case.
        EXPECT_EQ(bits, c.comstatBits | 0x20) << "fEof";
        EXPECT_EQ(stat.cbInQue, 17u);
        EXPECT_EQ(stat.cbOutQue, 5u);
    }
    // Both output pointers may be null.
    EXPECT_TRUE(ClearCommError(h, NULL, NULL));
}

TEST_F(CommTest, PropertiesAndConfigurationTakeWhatTheDriverHas)
{
    // A caller with room for provider data says so; the driver gets that room.
    std::vector<uint8_t> room(128, 0);
    // COMMPROP_INITIALIZED in dwProvSpec1 marks wPacketLength as the caller's real buffer size,
    // 128 here.
    auto* big = reinterpret_cast<COMMPROP*>(room.data());
    big->wPacketLength = 128;
    big->dwProvSpec1 = COMMPROP_INITIALIZED;
    ASSERT_TRUE(GetCommProperties(h, big));
    EXPECT_EQ(port->Log().back().outputLength, 128u);
    COMMPROP plain = {};
    plain.wPacketLength = 128;  // without the mark: only a COMMPROP's room
    ASSERT_TRUE(GetCommProperties(h, &plain));
    EXPECT_EQ(port->Log().back().outputLength, sizeof(COMMPROP));

    // GetCommConfig: the size first; too small a buffer is told the size.
    COMMCONFIG config;
    // The buffer is one byte short of a COMMCONFIG. With configSize 0 the driver reports no size
    // of its own, so sizeof(COMMCONFIG) is the size the caller must supply.
    DWORD size = sizeof config - 1;
    EXPECT_FALSE(GetCommConfig(h, &config, &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, sizeof(COMMCONFIG));
    // A driver with configuration data of its own gives it whole.
    configSize = 80;
    std::vector<uint8_t> buffer(80);
    size = 80;
    ASSERT_TRUE(GetCommConfig(h, reinterpret_cast<COMMCONFIG*>(buffer.data()), &size));
    EXPECT_EQ(Codes().back(), ULONG(IOCTL_SERIAL_GET_COMMCONFIG));
    EXPECT_EQ(size, 80u);
    EXPECT_EQ(buffer[79], 0xC5);
}

TEST_F(CommTest, BuildCommDcbReadsBothFormsAndChangesNothingOnAFault)
{
    struct Case {
        const char* text;
        bool ok;
        DWORD baud;
        BYTE byteSize, parity, stopBits;
        int flow;  // -1 untouched; 0 none, 1 Xon/Xoff, 2 hardware (the old form's three)
    };
    // Successes cover the key=value form with its two-digit baud shorthand (96 gives 9600, 19
    // gives 19200, 11 gives 110) and the comma form. Faults cover a bad value, an unknown key, a
    // missing or extra field, a port of 0 or a letter, and a leading space.
    const Case cases[] = {
        {"baud=1200 parity=N data=8 stop=1", true, 1200, 8, NOPARITY, ONESTOPBIT, -1},
        {"COM1: baud=19200 parity=e data=7 stop=2", true, 19200, 7, EVENPARITY, TWOSTOPBITS, -1},
        {"COM12 baud=96 parity=o data=5 stop=1.5", true, 9600, 5, ODDPARITY, ONE5STOPBITS, -1},
        {"baud=11", true, 110, 0xEE, 0xEE, TWOSTOPBITS, -1},  // 110 baud without stop: two
        {"baud=19", true, 19200, 0xEE, 0xEE, ONESTOPBIT, -1},
        {"parity=m", true, 0xEEEEEEEE, 0xEE, MARKPARITY, 0xEE, -1},
        {"COM1:1200,n,8,1", true, 1200, 8, NOPARITY, ONESTOPBIT, 0},
        {"com3: 96,E,7,2,x", true, 9600, 7, EVENPARITY, TWOSTOPBITS, 1},
        {"12,s,6,1.5,p", true, 1200, 6, SPACEPARITY, ONE5STOPBITS, 2},
        {"COM1:115200,n,8,1", true, 115200, 8, NOPARITY, ONESTOPBIT, 0},
        {"baud=1200 parity=x", false, 0, 0, 0, 0, 0},
        {"baud=1200 data=9", false, 0, 0, 0, 0, 0},
        {"baud=fast", false, 0, 0, 0, 0, 0},
        {"speed=1200", false, 0, 0, 0, 0, 0},
        {"baud=1200 stop=3", false, 0, 0, 0, 0, 0},
        {"COM1:1200,n,8", false, 0, 0, 0, 0, 0},
        {"COM1:1200,n,8,1,q", false, 0, 0, 0, 0, 0},
        {"COM0:1200,n,8,1", false, 0, 0, 0, 0, 0},
        {"COMx:1200,n,8,1", false, 0, 0, 0, 0, 0},
        {" baud=1200", false, 0, 0, 0, 0, 0},
        {"xon=maybe", false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DCB dcb;
        // 0xEE in every byte marks what the text does not set: "baud=11" changes only BaudRate and
        // StopBits, leaving ByteSize and Parity at 0xEE.
        memset(&dcb, 0xEE, sizeof dcb);
        const DCB before = dcb;
        SetLastError(0);
        ASSERT_EQ(BuildCommDCBA(c.text, &dcb), c.ok ? TRUE : FALSE);
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
            // A fault must leave the DCB byte for byte as it was, with nothing half-parsed.
            EXPECT_EQ(memcmp(&dcb, &before, sizeof dcb), 0) << "unchanged";
            continue;
        }
        EXPECT_EQ(dcb.BaudRate, c.baud);
        EXPECT_EQ(dcb.ByteSize, c.byteSize);
        EXPECT_EQ(dcb.Parity, c.parity);
        EXPECT_EQ(dcb.StopBits, c.stopBits);
        EXPECT_EQ(dcb.XonChar, before.XonChar) << "what the text does not name stays";
        // Only the comma form sets flow control. With no letter it means none: XON/XOFF off, CTS
        // and DSR off, DTR and RTS enabled; x selects XON/XOFF and p selects hardware.
        if (c.flow >= 0) {
            EXPECT_EQ(dcb.fOutX, c.flow == 1 ? 1u : 0u);
            EXPECT_EQ(dcb.fInX, c.flow == 1 ? 1u : 0u);
            EXPECT_EQ(dcb.fOutxCtsFlow, c.flow == 2 ? 1u : 0u);
            EXPECT_EQ(dcb.fOutxDsrFlow, c.flow == 2 ? 1u : 0u);
            EXPECT_EQ(dcb.fDtrControl, c.flow == 2 ? DWORD(DTR_CONTROL_HANDSHAKE) : DWORD(DTR_CONTROL_ENABLE));
            EXPECT_EQ(dcb.fRtsControl, c.flow == 2 ? DWORD(RTS_CONTROL_HANDSHAKE) : DWORD(RTS_CONTROL_ENABLE));
        }
    }
    // The switches of the new form, the wide form, and the timeouts.
    DCB dcb = {};
    COMMTIMEOUTS timeouts = {1, 2, 3, 4, 5};
    ASSERT_TRUE(BuildCommDCBAndTimeoutsW(u"baud=9600 to=on xon=on odsr=on octs=on dtr=hs rts=tg idsr=on", &dcb, &timeouts));
    EXPECT_TRUE(dcb.fOutX && dcb.fInX && dcb.fOutxDsrFlow && dcb.fOutxCtsFlow && dcb.fDsrSensitivity);
    EXPECT_EQ(dcb.fDtrControl, DWORD(DTR_CONTROL_HANDSHAKE));
    EXPECT_EQ(dcb.fRtsControl, DWORD(RTS_CONTROL_TOGGLE));
    // to=on sets a 60,000 ms total write timeout and clears ReadIntervalTimeout; to=off below sets
    // the write constant back to 0.
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 60000u);
    EXPECT_EQ(timeouts.ReadIntervalTimeout, 0u);
    ASSERT_TRUE(BuildCommDCBAndTimeoutsA("to=off xon=off dtr=off rts=on", &dcb, &timeouts));
    EXPECT_FALSE(dcb.fOutX || dcb.fInX);
    EXPECT_EQ(dcb.fDtrControl, DWORD(DTR_CONTROL_DISABLE));
    EXPECT_EQ(dcb.fRtsControl, DWORD(RTS_CONTROL_ENABLE));
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);
    EXPECT_TRUE(BuildCommDCBW(u"COM1:9600,n,8,1", &dcb));
    // A null DCB makes the call fail.
    EXPECT_FALSE(BuildCommDCBA("baud=9600", NULL));
    // Parsing alone sends nothing to the device.
    EXPECT_EQ(Codes().size(), 0u) << "no request reaches a port";
}

TEST_F(CommTest, OnASynchronousHandleSetCommMaskWaitsForAPendingWaitCommEvent)
{
    // WAIT_ON_MASK is answered {true} and stays pending until the device thread calls
    // port->Complete; every other request is answered as usual.
    port->answer = [this](const TestPort::Request& r) {
        return r.code == IOCTL_SERIAL_WAIT_ON_MASK ? TestPort::Answer{true} : Answer(r);
    };
    const int64_t t0 = Now();
    DWORD events = 0xFF;
    ThreadRef waiter = StartThread("waiter", [&] { EXPECT_TRUE(WaitCommEvent(h, &events, NULL)); });
    // Completes the pending wait at 80 ms of virtual time with a four-byte zero mask.
    ThreadRef device = StartThread("device", [this] {
        Sleep(80);
        port->Complete(STATUS_SUCCESS, {0, 0, 0, 0});
    });
    Sleep(20);
    // Sent at 20 ms, this call cannot start until the pending wait finishes, so it returns at
    // exactly 80 ms.
    EXPECT_TRUE(SetCommMask(h, EV_RXCHAR));
    EXPECT_EQ(Now() - t0, 80 * kMs) << "the handle's one request at a time";
    Join(waiter);
    Join(device);
    // The zero mask from the driver replaced the 0xFF.
    EXPECT_EQ(events, 0u);
    // The order shows the wait was sent first and SET_WAIT_MASK only after it ended.
    EXPECT_EQ(Codes(), (std::vector<ULONG>{IOCTL_SERIAL_WAIT_ON_MASK, IOCTL_SERIAL_SET_WAIT_MASK}));
}

}  // namespace
}  // namespace kwsim::user::test
