// The communications API on a package port, seen at the port (the device controls it
// receives, through a spy on top of its stack), on the chip and on the wire: the request
// sequences of Windows' kernel32, SetCommState's restore when a request fails, and the
// Win32 errors an application gets.
#include <cstring>
#include <functional>
#include <map>

#include "ioctlspy.h"
#include "simkernel/pnp.h"
#include "kwplat/user.h"
#include "systemtest.h"

namespace kwsim::test {
namespace {

using kwsim::wire::Frame;

// Fixture for the tests below: OpenCom3 starts channel A as COM3 and puts an IoctlSpy on its port
// device, so a test can read the device controls each call sends and have the spy fail a chosen
// one; the spy is kept in the fixture so TearDown decides when it goes.
class CommStateTest : public SystemTest {
protected:
    void TearDown() override
    {
        // A handle closed at the test's end may let Plug and Play remove the port, through
        // the spy on its stack (which then leaves the stack): the spy goes only after that.
        kwsim::pnp::Settle();
        // Released here, not in the fixture's destructor, so it is gone before the base fixture's
        // teardown runs.
        spy.reset();
        SystemTest::TearDown();
    }
    // Channel A started as COM3 with a spy on top, opened as an application opens it.
    HANDLE OpenCom3(DWORD flags = 0)
    {
        // EXPECT rather than ASSERT: gtest's ASSERT macros only work in functions returning void,
        // and this one returns the handle, so a failed start is reported and the open below then
        // fails visibly.
        EXPECT_TRUE(adapter->Channel(0).Start());
        // Attached before CreateFileA, so every device control on the new handle passes the spy;
        // the first test relies on the spy holding nothing but GetCommState's requests right after
        // the open.
        spy = std::make_unique<IoctlSpy>(adapter->Channel(0).PortDevice());
        // Share mode 0 holds the port exclusively; the last test relies on this to get
        // ERROR_ACCESS_DENIED from a second open of COM3.
        HANDLE h = CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, flags, NULL);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        return h;
    }
    // Decodes a recorded request's input buffer as T. A size mismatch is reported, but the copy is
    // clipped to the smaller size, so a short buffer leaves the rest of the value-initialised T
    // zero instead of reading past the recorded bytes.
    template <typename T>
    static T As(const IoctlSpy::Request& r)
    {
        T value{};
        EXPECT_EQ(r.input.size(), sizeof value);
        memcpy(&value, r.input.data(), std::min(sizeof value, r.input.size()));
        return value;
    }
    // The channel's frame as text, compared below against strings such as "9600 8N1" and "19200
    // 7E2".
    std::string ChipFrame() { return adapter->Chip().Channel(0).LineFrame().Text(); }

    // Null until OpenCom3 runs.
    std::unique_ptr<IoctlSpy> spy;
};

// The four GETs GetCommState sends, in this order; SetCommState sends the same four first, and
// GetCommConfig sends them after its size and properties requests.
const std::vector<ULONG> kGets = {IOCTL_SERIAL_GET_BAUD_RATE, IOCTL_SERIAL_GET_LINE_CONTROL, IOCTL_SERIAL_GET_CHARS,
                                  IOCTL_SERIAL_GET_HANDFLOW};

// Takes a by value so the caller's vector is untouched; Join(kGets, {IOCTL_SERIAL_SET_BAUD_RATE})
// gives five codes, the SET last.
std::vector<ULONG> Join(std::vector<ULONG> a, const std::vector<ULONG>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(CommStateTest, SetCommStateSendsKernel32sSequenceAndTheChipRunsTheNewState)
{
    HANDLE h = OpenCom3();
    DCB dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    EXPECT_EQ(spy->Codes(), kGets);
    // GetCommState fills in the structure's length and reports binary mode.
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    EXPECT_EQ(dcb.fBinary, 1u);

    spy->Clear();
    dcb.BaudRate = 19200;
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    dcb.StopBits = TWOSTOPBITS;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    // With RTS under handshake no SET_RTS goes out, which is why the expected sequence below has
    // SET_DTR alone.
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fOutxCtsFlow = TRUE;
    dcb.fOutX = dcb.fInX = FALSE;
    dcb.XonLim = 100;
    dcb.XoffLim = 200;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.EvtChar = '\n';
    ASSERT_TRUE(SetCommState(h, &dcb)) << GetLastError();
    const std::vector<IoctlSpy::Request> r = spy->Requests();
    // The GETs for the restore, the rate, DTR on (RTS is under handshake: no manual level),
    // then frame, characters and handshake.
    EXPECT_EQ(spy->Codes(), Join(kGets, {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_DTR,
                                         IOCTL_SERIAL_SET_LINE_CONTROL, IOCTL_SERIAL_SET_CHARS,
                                         IOCTL_SERIAL_SET_HANDFLOW}));
    // Four GETs then five SETs: rate at index 4, DTR at 5, line control at 6, characters at 7,
    // handshake at 8, the indices read below.
    ASSERT_EQ(r.size(), 9u);
    EXPECT_EQ(As<SERIAL_BAUD_RATE>(r[4]).BaudRate, 19200u);
    SERIAL_LINE_CONTROL line = As<SERIAL_LINE_CONTROL>(r[6]);
    EXPECT_EQ(line.WordLength, 7);
    EXPECT_EQ(line.Parity, EVEN_PARITY);
    EXPECT_EQ(line.StopBits, STOP_BITS_2);
    EXPECT_EQ(As<SERIAL_CHARS>(r[7]).EventChar, '\n');
    SERIAL_HANDFLOW flow = As<SERIAL_HANDFLOW>(r[8]);
    // DTR_CONTROL_ENABLE becomes SERIAL_DTR_CONTROL and fOutxCtsFlow becomes SERIAL_CTS_HANDSHAKE
    // in ControlHandShake; RTS handshake goes in FlowReplace's RTS bits instead.
    EXPECT_EQ(flow.ControlHandShake, ULONG(SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE));
    EXPECT_EQ(flow.FlowReplace & SERIAL_RTS_MASK, ULONG(SERIAL_RTS_HANDSHAKE));
    EXPECT_EQ(flow.XonLimit, 100);
    EXPECT_EQ(flow.XoffLimit, 200);
    for (const IoctlSpy::Request& q : r) EXPECT_EQ(q.status, STATUS_SUCCESS) << std::hex << q.code;

    // Lets the driver's requests to the chip finish before the chip's state is read.
    Settle();
    // 19200 baud, 7 data bits, even parity, 2 stop bits.
    EXPECT_EQ(ChipFrame(), "19200 7E2");
    EXPECT_TRUE(adapter->Chip().Channel(0).GetState().host.dtr);
    DCB back;
    ASSERT_TRUE(GetCommState(h, &back));
    EXPECT_EQ(back.BaudRate, 19200u);
    EXPECT_EQ(back.ByteSize, 7);
    EXPECT_EQ(back.Parity, EVENPARITY);
    EXPECT_EQ(back.StopBits, TWOSTOPBITS);
    EXPECT_EQ(back.fDtrControl, DWORD(DTR_CONTROL_ENABLE));
    EXPECT_EQ(back.fRtsControl, DWORD(RTS_CONTROL_HANDSHAKE));
    EXPECT_EQ(back.fOutxCtsFlow, 1u);
    EXPECT_EQ(back.EvtChar, '\n');
    EXPECT_EQ(back.XoffLim, 200);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(CommStateTest, AFailedSetCommStatePutsBackWhatItChangedAndReportsTheFirstError)
{
    struct Case {
        const char* name;
        ULONG failing;     // the request the spy fails; 0: the port itself refuses
        BYTE byteSize;
        DWORD error;
        std::vector<ULONG> sets;  // after the GETs
    };
    // The old state has DTR and RTS on: the manual levels go out after the rate.
    const std::vector<ULONG> all = {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_SET_DTR,
                                    IOCTL_SERIAL_SET_LINE_CONTROL, IOCTL_SERIAL_SET_CHARS, IOCTL_SERIAL_SET_HANDFLOW};
    // How each case ends: a refused rate stops at once and the restore sends only the rate back;
    // the port refusing 4 data bits fails the line control after rate, RTS and DTR, and the
    // restore sends rate and line control; refused characters add characters to both halves; a
    // refused handshake sends all six SETs, then restores four. In no case does the restore send
    // RTS or DTR.
    const Case cases[] = {
        {"rate refused", IOCTL_SERIAL_SET_BAUD_RATE, 8, ERROR_INVALID_PARAMETER,
         {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_BAUD_RATE}},
        {"frame refused by the port (4 data bits)", 0, 4, ERROR_INVALID_PARAMETER,
         {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_SET_LINE_CONTROL,
          IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL}},
        {"characters refused", IOCTL_SERIAL_SET_CHARS, 8, ERROR_NOT_SUPPORTED,
         {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_SET_LINE_CONTROL,
          IOCTL_SERIAL_SET_CHARS, IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL, IOCTL_SERIAL_SET_CHARS}},
        {"handshake refused", IOCTL_SERIAL_SET_HANDFLOW, 8, ERROR_GEN_FAILURE,
         Join(all, {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL, IOCTL_SERIAL_SET_CHARS,
                    IOCTL_SERIAL_SET_HANDFLOW})},
    };
    // Maps each case's expected Win32 error to the NTSTATUS the spy fails with; only looked up
    // when a case names a failing request, and at() throws for an error not listed.
    const std::map<DWORD, NTSTATUS> statusOf = {{ERROR_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
                                                {ERROR_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
                                                {ERROR_GEN_FAILURE, STATUS_UNSUCCESSFUL}};
    HANDLE h = OpenCom3();
    DCB old;
    ASSERT_TRUE(GetCommState(h, &old));
    // DTR and RTS enabled in the old state is what puts SET_RTS and SET_DTR into the sequences
    // after the rate.
    old.BaudRate = 9600;
    old.fDtrControl = DTR_CONTROL_ENABLE;
    old.fRtsControl = RTS_CONTROL_ENABLE;
    ASSERT_TRUE(SetCommState(h, &old));
    Settle();
    ASSERT_EQ(ChipFrame(), "9600 8N1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spy->Clear();
        if (c.failing) spy->Fail(c.failing, statusOf.at(c.error));
        // Each case starts from the old state and changes rate, parity, event character and CTS
        // flow, so every SET the restore sends has a value to undo.
        DCB dcb = old;
        dcb.BaudRate = 57600;
        dcb.ByteSize = c.byteSize;
        dcb.Parity = ODDPARITY;
        dcb.EvtChar = '#';
        dcb.fOutxCtsFlow = TRUE;
        // Cleared so a failure that set no error shows as 0 rather than as an earlier call's
        // error.
        SetLastError(0);
        EXPECT_FALSE(SetCommState(h, &dcb));
        EXPECT_EQ(GetLastError(), c.error) << "the failed request's error, not the restore's";
        EXPECT_EQ(spy->Codes(), Join(kGets, c.sets));
        // The restore, after the failed request, sends the values that were in force.
        const std::vector<IoctlSpy::Request> r = spy->Requests();
        // Finds the first failed request: the spy's injected failure, or the line control the port
        // itself refused; every request after it belongs to the restore.
        size_t failed = 0;
        while (failed < r.size() && NT_SUCCESS(r[failed].status)) failed++;
        ASSERT_LT(failed, r.size());
        // Each restore request must carry the old values: 9600 baud, no parity, the old event
        // character, CTS handshake off.
        for (size_t i = failed + 1; i < r.size(); i++) {
            switch (r[i].code) {
            case IOCTL_SERIAL_SET_BAUD_RATE: EXPECT_EQ(As<SERIAL_BAUD_RATE>(r[i]).BaudRate, 9600u); break;
            case IOCTL_SERIAL_SET_LINE_CONTROL: EXPECT_EQ(As<SERIAL_LINE_CONTROL>(r[i]).Parity, NO_PARITY); break;
            case IOCTL_SERIAL_SET_CHARS: EXPECT_EQ(As<SERIAL_CHARS>(r[i]).EventChar, UCHAR(old.EvtChar)); break;
            case IOCTL_SERIAL_SET_HANDFLOW:
                EXPECT_EQ(As<SERIAL_HANDFLOW>(r[i]).ControlHandShake & SERIAL_CTS_HANDSHAKE, 0u);
                break;
            default: ADD_FAILURE() << "restore sent 0x" << std::hex << r[i].code;
            }
        }
        Settle();
        EXPECT_EQ(ChipFrame(), "9600 8N1") << "the chip runs the old state again";
        DCB now;
        ASSERT_TRUE(GetCommState(h, &now));
        EXPECT_EQ(now.BaudRate, 9600u);
        EXPECT_EQ(now.Parity, NOPARITY);
        EXPECT_EQ(now.fOutxCtsFlow, 0u);
        EXPECT_EQ(now.EvtChar, old.EvtChar);
    }
    EXPECT_TRUE(CloseHandle(h));
}

// Each function's device controls, and what the chip and the wire show of them.
TEST_F(CommStateTest, EachCommFunctionSendsItsRequestsAndTheLineFollows)
{
    // Set up before the open at 9600, the line rate the mode string below gives, so the peer
    // decodes the bytes and breaks the port sends.
    kwsim::wire::Peer& peer = PeerOn(0, Frame::Of(9600));
    HANDLE h = OpenCom3();
    DCB dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    // Fills the DCB from the mode string over what GetCommState returned.
    ASSERT_TRUE(BuildCommDCBA("9600,n,8,1", &dcb));
    ASSERT_TRUE(SetCommState(h, &dcb));
    auto& chip = adapter->Chip().Channel(0);
    struct Case {
        const char* name;
        std::function<BOOL()> call;
        std::vector<ULONG> codes;
        std::function<void()> check;
    };
    // Written by the calls and read by the checks through reference captures; value is shared by
    // GetCommMask, GetCommModemStatus and ClearCommError, each check reading it right after its
    // own call.
    DWORD value = 0;
    COMMPROP properties{};
    // Interval MAXDWORD, read multiplier 0, read constant 250 ms, write multiplier 2, write
    // constant 100 ms; GetCommTimeouts must give these back byte for byte.
    COMMTIMEOUTS timeouts = {MAXDWORD, 0, 250, 2, 100}, timeoutsBack{};
    COMMCONFIG config{};
    DWORD configSize = sizeof config;
    COMSTAT status{};
    // The cases run in order and depend on it: SETDTR follows CLRDTR, the break count after
    // ClearCommBreak includes SetCommBreak's, and GetCommMask and GetCommTimeouts read back what
    // the case before them set.
    const Case cases[] = {
        {"EscapeCommFunction CLRDTR", [&] { return EscapeCommFunction(h, CLRDTR); }, {IOCTL_SERIAL_CLR_DTR},
         [&] { EXPECT_FALSE(chip.GetState().host.dtr); }},
        {"EscapeCommFunction SETDTR", [&] { return EscapeCommFunction(h, SETDTR); }, {IOCTL_SERIAL_SET_DTR},
         [&] { EXPECT_TRUE(chip.GetState().host.dtr); }},
        {"EscapeCommFunction CLRRTS", [&] { return EscapeCommFunction(h, CLRRTS); }, {IOCTL_SERIAL_CLR_RTS},
         [&] { EXPECT_FALSE(chip.GetState().host.rts); }},
        {"EscapeCommFunction SETRTS", [&] { return EscapeCommFunction(h, SETRTS); }, {IOCTL_SERIAL_SET_RTS},
         [&] { EXPECT_TRUE(chip.GetState().host.rts); }},
        {"SetCommBreak", [&] { return SetCommBreak(h); }, {IOCTL_SERIAL_SET_BREAK_ON},
         [&] { EXPECT_TRUE(chip.GetState().format.breakOn); }},
        {"ClearCommBreak", [&] { return ClearCommBreak(h); }, {IOCTL_SERIAL_SET_BREAK_OFF},
         [&] {
             EXPECT_FALSE(chip.GetState().format.breakOn);
             EXPECT_EQ(peer.Breaks().size(), 2u) << "the peer saw a break begin and end";
         }},
        {"TransmitCommChar", [&] { return TransmitCommChar(h, 'Z'); }, {IOCTL_SERIAL_IMMEDIATE_CHAR},
         [&] { EXPECT_EQ(peer.ReceivedBytes(), std::vector<uint8_t>{'Z'}); }},
        {"SetupComm", [&] { return SetupComm(h, 4096, 2048); }, {IOCTL_SERIAL_SET_QUEUE_SIZE},
         [&] {
             // The spy was cleared before the call, so its last request is SetupComm's own.
             SERIAL_QUEUE_SIZE q = As<SERIAL_QUEUE_SIZE>(spy->Requests().back());
             EXPECT_EQ(q.InSize, 4096u);
             EXPECT_EQ(q.OutSize, 2048u);
         }},
        {"PurgeComm", [&] { return PurgeComm(h, PURGE_TXCLEAR | PURGE_RXCLEAR); }, {IOCTL_SERIAL_PURGE},
         [&] { EXPECT_EQ(As<ULONG>(spy->Requests().back()), ULONG(SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR)); }},
        {"SetCommMask", [&] { return SetCommMask(h, EV_RXCHAR | EV_BREAK); }, {IOCTL_SERIAL_SET_WAIT_MASK}, [] {}},
        {"GetCommMask", [&] { return GetCommMask(h, &value); }, {IOCTL_SERIAL_GET_WAIT_MASK},
         [&] { EXPECT_EQ(value, DWORD(EV_RXCHAR | EV_BREAK)); }},
        {"SetCommTimeouts", [&] { return SetCommTimeouts(h, &timeouts); }, {IOCTL_SERIAL_SET_TIMEOUTS}, [] {}},
        {"GetCommTimeouts", [&] { return GetCommTimeouts(h, &timeoutsBack); }, {IOCTL_SERIAL_GET_TIMEOUTS},
         [&] { EXPECT_EQ(memcmp(&timeouts, &timeoutsBack, sizeof timeouts), 0); }},
        {"GetCommModemStatus", [&] { return GetCommModemStatus(h, &value); }, {IOCTL_SERIAL_GET_MODEMSTATUS},
         [&] { EXPECT_EQ(value & (MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON), 0u) << "the peer drives nothing"; }},
        {"ClearCommError", [&] { return ClearCommError(h, &value, &status); }, {IOCTL_SERIAL_GET_COMMSTATUS},
         [&] {
             EXPECT_EQ(value, 0u);
             EXPECT_EQ(status.cbInQue, 0u);
         }},
        {"GetCommProperties", [&] { return GetCommProperties(h, &properties); }, {IOCTL_SERIAL_GET_PROPERTIES},
         [&] {
             EXPECT_EQ(properties.wPacketLength, sizeof(COMMPROP));
             EXPECT_EQ(properties.dwServiceMask, SP_SERIALCOMM);
             EXPECT_EQ(properties.dwProvSubType, PST_RS232);
             EXPECT_TRUE(properties.dwProvCapabilities & PCF_RTSCTS);
         }},
        {"GetCommConfig", [&] { return GetCommConfig(h, &config, &configSize); },
         Join({IOCTL_SERIAL_CONFIG_SIZE, IOCTL_SERIAL_GET_PROPERTIES}, kGets),
         [&] {
             EXPECT_EQ(config.dwSize, sizeof(COMMCONFIG));
             EXPECT_EQ(config.wVersion, 1);
             EXPECT_EQ(config.dwProviderSubType, PST_RS232);
             // 9600 from the mode string set before the cases, read back through the GETs
             // GetCommConfig sends.
             EXPECT_EQ(config.dcb.BaudRate, 9600u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spy->Clear();
        ASSERT_TRUE(c.call()) << GetLastError();
        EXPECT_EQ(spy->Codes(), c.codes);
        // Virtual time for the chip's requests and the line to catch up before the check reads
        // them.
        Delay(30 * kMs);  // the chip's requests and the line
        c.check();
    }
    spy->Clear();
    // 10 is no EscapeCommFunction code, so the call fails with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(EscapeCommFunction(h, 10));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(spy->Codes().empty()) << "an unknown function reaches no driver";
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(CommStateTest, FailuresReachTheApplicationAsWindowsErrors)
{
    // Overlapped, so the read below can stay pending while the peer sends.
    HANDLE h = OpenCom3(FILE_FLAG_OVERLAPPED);
    // A port another program holds; a name nobody has.
    EXPECT_EQ(CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL),
              INVALID_HANDLE_VALUE);
    // COM3 is already held by the exclusive handle opened above.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(CreateFileA("\\\\.\\COM9", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    // Error abort: a framing error fails the read waiting for data until ClearCommError.
    kwsim::wire::Peer& peer = PeerOn(0, Frame::Of(9600));
    DCB dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    ASSERT_TRUE(BuildCommDCBA("baud=9600 parity=n data=8 stop=1", &dcb));
    // With abort on error, a line error fails the pending read and later requests until
    // ClearCommError.
    dcb.fAbortOnError = TRUE;
    ASSERT_TRUE(SetCommState(h, &dcb));
    // A read ends after 1000 ms at most; the framing error 20 ms in ends it first.
    COMMTIMEOUTS timeouts = {0, 0, 1000, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(h, &timeouts));
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    char buffer[8];
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, NULL, &ov));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    peer.Delay(20 * kMs).Send({'f'}, kwsim::wire::kForceFramingError);
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, INFINITE), WAIT_OBJECT_0);
    DWORD got = 0;
    // Not waiting: the event has already fired, and the result is the abort, not data.
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(WriteFile(h, "x", 1, NULL, &ov));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED)) << "refused until the error is cleared";
    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(h, &errors, NULL));
    // Only the framing error is reported, and reading it clears the abort state.
    EXPECT_EQ(errors, DWORD(CE_FRAME));
    // The character with the framing error stayed in the data, the others follow it.
    peer.Send({'o', 'k'});
    // The read may finish at once or go pending; either way its result is collected below. Three
    // bytes: the 'f' kept from before plus "ok".
    ASSERT_TRUE(ReadFile(h, buffer, 3, NULL, &ov) || GetLastError() == ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
    EXPECT_EQ(std::string(buffer, got), "fok");

    // The chip pulled out: the port is removed under the open handle, its requests fail as
    // a removed device's, and its DOS name goes at once.
    adapter->Plugged()->Unplug();
    // Virtual time for the removal to reach the open handle.
    Delay(100 * kMs);
    EXPECT_FALSE(EscapeCommFunction(h, CLRDTR));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DEVICE_REMOVED));
    EXPECT_EQ(CreateFileA("COM3", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND)) << "the DOS name went with the port";
    EXPECT_TRUE(CloseHandle(ov.hEvent));
    EXPECT_TRUE(CloseHandle(h));
    // The handle is already closed, so a second close fails.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // Closing the last handle does not bring the name back.
    EXPECT_EQ(CreateFileA("COM3", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace kwsim::test
