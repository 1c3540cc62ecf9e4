// The port object's comm events, wait mask, error abort, purge and status: every event
// source reaches a pending WAIT_ON_MASK, errors abort I/O until GET_COMMSTATUS collects
// them, and the status requests report the shadows, holds and counters.
#include "porttest.h"

namespace kwsim::test {
namespace {

using Calls = std::vector<std::string>;
using Line = RecordingSerial::Line;
using Modem = RecordingSerial::Modem;

// The fixture's only addition is a WAIT_ON_MASK issued asynchronously, completing into waitResult.
class EventsTest : public PortTest {
protected:
    AppRequest WaitOnMask()
    {
        // Preset to all ones, so a completion that writes no mask stays visible. The tests expect
        // either an event bit or a written 0.
        waitResult = 0xFFFFFFFF;
        return file.IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &waitResult, sizeof waitResult);
    }
    ULONG waitResult = 0;
};

// Each source of an event, with the event in the mask, completes a pending wait with it.
TEST_F(EventsTest, EveryCommEventReachesAPendingWaitOnMask)
{
    // A line report with both transmitter bits clear. In the TXEMPTY case it is sent first, so
    // that the default Line sent afterwards, with both bits set, is a change.
    Line busy;
    busy.thre = busy.temt = false;
    Line framing, overrun, parity, brk;
    framing.framing = overrun.overrun = parity.parity = brk.brk = true;
    // `before` runs ahead of setting the mask and starting the wait, so its own effects cannot
    // complete the wait.
    struct Case {
        const char* name;
        ULONG mask;
        std::function<void()> before;  // sets the scene (the wait is not pending yet)
        std::function<void()> source;
        ULONG events;
    } cases[] = {
        {"received data", SERIAL_EV_RXCHAR, nullptr, [&] { serial().Receive("a"); }, SERIAL_EV_RXCHAR},
        {"the event character", SERIAL_EV_RXFLAG,
         [&] { vcp().m_SpecialChars.EventChar = '#'; },
         [&] { serial().Receive("a#"); }, SERIAL_EV_RXFLAG},
        {"the event character stripped with the nulls", SERIAL_EV_RXFLAG,
         [&] {
             // With the event character set to 0 and null stripping on, a received NUL is expected
             // to raise RXFLAG even though it is stripped from the data.
             vcp().m_SpecialChars.EventChar = 0;
             SetHandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_NULL_STRIPPING, 0, 0);
         },
         [&] { serial().Receive(std::string(1, '\0')); }, SERIAL_EV_RXFLAG},
        {"the transmitter ran empty", SERIAL_EV_TXEMPTY, [&] { serial().LineStatus(busy); },
         [&] { serial().LineStatus(Line()); }, SERIAL_EV_TXEMPTY},
        {"the last write reported", SERIAL_EV_TXEMPTY, [&] {
             // The byte is handed to the bus but not yet reported. The DataWritten(1) in `source`
             // then empties the output queue.
             file.WriteAsync("w", 1);
             Settle();
         },
         [&] { serial().DataWritten(1); }, SERIAL_EV_TXEMPTY},
        {"CTS", SERIAL_EV_CTS, nullptr, [&] { serial().ModemStatus({true}); }, SERIAL_EV_CTS},
        {"DSR", SERIAL_EV_DSR, nullptr, [&] { serial().ModemStatus({false, true}); }, SERIAL_EV_DSR},
        {"DCD", SERIAL_EV_RLSD, nullptr, [&] { serial().ModemStatus({false, false, false, false, true}); },
         SERIAL_EV_RLSD},
        {"RI's trailing edge", SERIAL_EV_RING, nullptr,
         [&] { serial().ModemStatus({false, false, false, true}); }, SERIAL_EV_RING},
        {"a break", SERIAL_EV_BREAK, nullptr, [&] { serial().LineStatus(brk); }, SERIAL_EV_BREAK},
        {"a framing error", SERIAL_EV_ERR, nullptr, [&] { serial().LineStatus(framing); }, SERIAL_EV_ERR},
        {"an overrun", SERIAL_EV_ERR, nullptr, [&] { serial().LineStatus(overrun); }, SERIAL_EV_ERR},
        {"a parity error", SERIAL_EV_ERR, nullptr, [&] { serial().LineStatus(parity); }, SERIAL_EV_ERR},
        {"the buffer 80% full", SERIAL_EV_RX80FULL, nullptr,
         [&] { serial().Receive(std::string(13108, 'f')); }, SERIAL_EV_RX80FULL},
        {"the buffer overflowing", SERIAL_EV_ERR, nullptr,
         [&] { serial().Receive(std::string(16385, 'o')); }, SERIAL_EV_ERR},
        {"a chunk dropped in the overflow", SERIAL_EV_ERR,
         [&] { serial().Receive(std::string(16385, 'o')); },
         [&] { serial().Receive("x"); }, SERIAL_EV_ERR},
    };
    // Each case opens a fresh handle, so the events, settings and data of one case do not carry
    // into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open());
        if (c.before) c.before();
        ASSERT_EQ(Set(IOCTL_SERIAL_SET_WAIT_MASK, c.mask), STATUS_SUCCESS);
        AppRequest wait = WaitOnMask();
        Settle();
        // The wait must still be pending after settling, which shows that setting the mask alone
        // completes nothing.
        ASSERT_FALSE(wait.Done());
        c.source();
        // The source helpers return only after the machine settles, so the wait is expected to be
        // done without calling Wait().
        ASSERT_TRUE(wait.Done());
        EXPECT_EQ(wait.Result().status, STATUS_SUCCESS);
        // The completed wait returns one ULONG event mask.
        EXPECT_EQ(wait.Result().information, 4u);
        EXPECT_EQ(waitResult, c.events);
        Close();
    }
}

// An event not in the mask, or one the port emulates away, leaves the wait pending; a new
// mask then completes it with no event.
TEST_F(EventsTest, EventsOutsideTheMaskOrEmulatedAwayLeaveTheWaitPending)
{
    // `setting` points at the CVcpParameters member to set before the open; null keeps the
    // defaults.
    struct Case {
        const char* name;
        ULONG CVcpParameters::*setting;
        ULONG value;
        Modem modem;
        ULONG mask;
    } cases[] = {
        {"CTS, not in the mask", nullptr, 0, {true}, SERIAL_EV_DSR},
        {"CTS, emulated on", &CVcpParameters::m_ulEmulateCTSTrue, 1, {true}, SERIAL_EV_CTS},
        {"DSR, emulated on", &CVcpParameters::m_ulEmulateDSRTrue, 1, {false, true}, SERIAL_EV_DSR},
        {"CTS in duplex mode 2", &CVcpParameters::m_ulDuplexMode, 2, {true}, SERIAL_EV_CTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // params is reset for each case, so one case's emulation does not leak into the next.
        params = CVcpParameters();
        if (c.setting) params.*c.setting = c.value;
        ASSERT_NO_FATAL_FAILURE(Open());
        // The preliminary report with CTS off makes CTS already read as on in duplex mode 2. The
        // CTS edge in c.modem is then no change.
        if (c.setting == &CVcpParameters::m_ulDuplexMode) {
            ASSERT_TRUE(serial().ModemStatus({false}));  // CTS reads as on from the first report
        }
        ASSERT_EQ(Set(IOCTL_SERIAL_SET_WAIT_MASK, c.mask), STATUS_SUCCESS);
        AppRequest wait = WaitOnMask();
        // The line goes on and then off, two changes, and neither may complete the wait.
        ASSERT_TRUE(serial().ModemStatus(c.modem));
        Modem off;
        ASSERT_TRUE(serial().ModemStatus(off));
        EXPECT_FALSE(wait.Done());
        // Setting the mask again, even to the same value, is expected to complete the pending wait
        // with no event.
        EXPECT_EQ(Set(IOCTL_SERIAL_SET_WAIT_MASK, c.mask), STATUS_SUCCESS);
        EXPECT_EQ(wait.Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(waitResult, 0u) << "completed by the new mask";
        Close();
    }
}

TEST_F(EventsTest, TheWaitMaskIsValidatedAndReported)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    // RXCHAR plus SERIAL_EV_EVENT2 is accepted and reported back unchanged.
    ASSERT_EQ(Set(IOCTL_SERIAL_SET_WAIT_MASK, (ULONG)(SERIAL_EV_RXCHAR | SERIAL_EV_EVENT2)), STATUS_SUCCESS);
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_WAIT_MASK), (ULONG)(SERIAL_EV_RXCHAR | SERIAL_EV_EVENT2));
    ASSERT_TRUE(serial().Receive("a"));
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_WAIT_MASK, (ULONG)0x2000), STATUS_INVALID_PARAMETER);
    // The RXCHAR recorded by the receive above survives the refused mask.
    EXPECT_EQ(Events(), (ULONG)SERIAL_EV_RXCHAR) << "a refused mask changes nothing, the events recorded included";
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_WAIT_MASK), (ULONG)(SERIAL_EV_RXCHAR | SERIAL_EV_EVENT2));
    // A null output is refused by the method itself, before any request is involved.
    EXPECT_EQ(vcp().m_GetWaitMask(nullptr), STATUS_INVALID_PARAMETER);
}

// SERIAL_ERROR_ABORT: an error cancels the pending I/O and refuses new reads, writes and
// requests until GET_COMMSTATUS collects the errors.
TEST_F(EventsTest, AnErrorAbortLastsUntilGetCommStatus)
{
    Line framing;
    framing.framing = true;
    struct Case {
        const char* name;
        std::function<void()> error;
        ULONG errors;
        // The status expected for a 4-byte read that is pending when the error arrives.
        NTSTATUS read;  // a 4-byte read pending at the error
        ULONG kept;     // received bytes that stay for the application
    } cases[] = {
        {"a framing error", [&] { serial().LineStatus(framing); }, SERIAL_ERROR_FRAMING, STATUS_CANCELLED, 0},
        // The pending read takes its 4 bytes first; the rest overflows the buffer.
        {"the buffer overflowing", [&] { serial().Receive(std::string(16389, 'o')); }, SERIAL_ERROR_QUEUEOVERRUN,
         STATUS_SUCCESS, 16385},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open());
        // SERIAL_ERROR_ABORT goes in the control handshake, alongside DTR control.
        ASSERT_EQ(SetHandFlow(SERIAL_DTR_CONTROL | SERIAL_ERROR_ABORT, SERIAL_RTS_CONTROL, 0, 0), STATUS_SUCCESS);
        // With all timeouts zero, a read has no timeout, so the 4-byte read stays pending until
        // data arrives or it is cancelled.
        SERIAL_TIMEOUTS wait = {0, 0, 0, 0, 0};
        ASSERT_EQ(Set(IOCTL_SERIAL_SET_TIMEOUTS, wait), STATUS_SUCCESS);
        char data[4];
        AppRequest read = file.ReadAsync(data, sizeof data);
        Settle();
        // Clearing the log leaves only the purge that the error itself causes.
        serial().ClearLog();
        c.error();
        EXPECT_EQ(read.Wait().status, c.read);
        EXPECT_EQ(serial().Calls("Purge"), (Calls{"Purge(0,0)"})) << "no write on its way; received data stays";
        // In the overflow case, 16389 bytes arrive, 4 go to the pending read, and 16385 remain
        // queued.
        EXPECT_EQ(Queued(), c.kept);
        EXPECT_EQ(file.Write("w", 1).status, STATUS_CANCELLED);
        EXPECT_EQ(file.Read(data, sizeof data).status, STATUS_CANCELLED);
        EXPECT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{9600}), STATUS_CANCELLED);

        // GET_COMMSTATUS returns the collected errors and ends the abort, so the same
        // SET_BAUD_RATE now succeeds.
        EXPECT_EQ(CommStatus().Errors, c.errors);
        EXPECT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{9600}), STATUS_SUCCESS);
        AppRequest write = file.WriteAsync("w", 1);
        Settle();
        // The write completes only once the bus reports its byte written.
        ASSERT_TRUE(serial().DataWritten(1));
        EXPECT_EQ(write.Wait().status, STATUS_SUCCESS);
        // Only the overflow case kept received data, and it must still be readable after the
        // abort.
        if (c.kept) {
            EXPECT_EQ(ReadNow(c.kept), std::string(c.kept, 'o')) << "what came before the error";
        }
        ASSERT_TRUE(serial().Receive("ok"));
        EXPECT_EQ(ReadNow(), "ok");
        Close();
    }
}

TEST_F(EventsTest, PurgeCancelsAndDiscardsWhatItsMaskSays)
{
    struct Case {
        const char* name;
        ULONG mask;
        NTSTATUS status;
        Calls calls;
        bool readCancelled, writeCancelled, dataDiscarded;
    } cases[] = {
        {"no bit", 0, STATUS_INVALID_PARAMETER, {}, false, false, false},
        {"an unknown bit", 0x10, STATUS_INVALID_PARAMETER, {}, false, false, false},
        {"TXCLEAR alone", SERIAL_PURGE_TXCLEAR, STATUS_SUCCESS, {"Purge(0,0)"}, false, false, false},
        {"RXABORT", SERIAL_PURGE_RXABORT, STATUS_SUCCESS, {"Purge(0,0)"}, true, false, false},
        // The write's bytes on their way are settled by the write queue's transmit abort;
        // the purge's own call is for the receive side.
        {"TXABORT", SERIAL_PURGE_TXABORT, STATUS_SUCCESS, {"Purge(1,0)", "Purge(0,0)"}, false, true, false},
        {"RXCLEAR", SERIAL_PURGE_RXCLEAR, STATUS_SUCCESS, {"Purge(0,1)"}, false, false, true},
        {"all four", 0xF, STATUS_SUCCESS, {"Purge(1,0)", "Purge(0,1)"}, true, true, true},
    };
    // 0xF in the last case sets all four SERIAL_PURGE_ bits. 0x10 is outside them and must be
    // refused with no bus call.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open());
        // Zero timeouts keep both reads pending, so the purge decides whether they end.
        SERIAL_TIMEOUTS wait = {0, 0, 0, 0, 0};
        ASSERT_EQ(Set(IOCTL_SERIAL_SET_TIMEOUTS, wait), STATUS_SUCCESS);
        char data[8];
        AppRequest read = file.ReadAsync(data, sizeof data);
        // The read takes 3 of its 8 bytes and stays pending.
        ASSERT_TRUE(serial().Receive("abc"));  // 3 of the read's 8 bytes
        host->jn->m_WriteQueue.m_DataWritten(0);
        serial().SetResult("PortWrite", TRUE);
        // The byte is handed over but never reported written, so only TXABORT can end this write.
        AppRequest write = file.WriteAsync("w", 1);  // handed over, not reported
        Settle();
        // A second read is queued behind the first.
        AppRequest read2 = file.ReadAsync(data, 1);
        Settle();
        serial().ClearLog();
        EXPECT_EQ(Set(IOCTL_SERIAL_PURGE, c.mask), c.status);
        EXPECT_EQ(serial().Calls(), c.calls);
        // Only RXABORT cancels the pending read, and the read keeps the 3 bytes it had already
        // taken.
        EXPECT_EQ(read.Done(), c.readCancelled);
        if (c.readCancelled) {
            EXPECT_EQ(read.Result().status, STATUS_CANCELLED);
            EXPECT_EQ(read.Result().information, 3u);
        }
        EXPECT_EQ(write.Done(), c.writeCancelled);
        Close();
    }
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(serial().Receive("kept"));
    serial().SetResult("Purge", FALSE);
    // The purge still succeeds, and the queued data is discarded even though the bus refused the
    // Purge call.
    EXPECT_EQ(Set(IOCTL_SERIAL_PURGE, (ULONG)SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS) << "a refusal is only traced";
    EXPECT_EQ(Queued(), 0u);
    // m_ResetDevice reports the bus's refusal as STATUS_UNSUCCESSFUL.
    EXPECT_EQ(vcp().m_ResetDevice(), STATUS_UNSUCCESSFUL);
    serial().SetResult("Purge", TRUE);
    EXPECT_EQ(vcp().m_ResetDevice(), STATUS_SUCCESS);
    // Each reset lets the write queue hand over again what the bus dropped (its transmit
    // abort, on nothing here).
    EXPECT_EQ(serial().Calls(), (Calls{"Purge(0,1)", "Purge(1,1)", "Purge(1,0)", "Purge(1,1)", "Purge(1,0)"}));
}

TEST_F(EventsTest, CommStatusReportsTheQueuesAndEveryHold)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    // These five bytes stay unread, giving AmountInInQueue 5. The 3-byte write is handed over but
    // not reported, giving AmountInOutQueue 3.
    ASSERT_TRUE(serial().Receive("12345"));
    AppRequest write = file.WriteAsync("abc", 3);
    Settle();
    SERIAL_STATUS s = CommStatus();
    EXPECT_EQ(s.Errors, 0u);
    EXPECT_EQ(s.AmountInInQueue, 5u);
    EXPECT_EQ(s.AmountInOutQueue, 3u);
    EXPECT_FALSE(s.EofReceived);
    EXPECT_FALSE(s.WaitForImmediate);
    EXPECT_EQ(s.HoldReasons, 0u);

    // CTS, DSR and DCD handshakes with the lines low, DSR sensitivity, break, Xoff.
    ASSERT_EQ(SetHandFlow(SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE | SERIAL_DCD_HANDSHAKE |
                              SERIAL_DSR_SENSITIVITY,
                          SERIAL_RTS_HANDSHAKE, 0, 0),
              STATUS_SUCCESS);
    // An all-low modem report, so the CTS, DSR and DCD handshakes hold the transmitter and DSR
    // sensitivity holds the receiver.
    ASSERT_TRUE(serial().ModemStatus(Modem()));
    ASSERT_EQ(Do(IOCTL_SERIAL_SET_BREAK_ON), STATUS_SUCCESS);
    ASSERT_EQ(Do(IOCTL_SERIAL_SET_XOFF), STATUS_SUCCESS);
    // The Xoff-sent hold is set directly, since the bus never reports an Xoff sent here.
    vcp().m_SetHold(CVCP::kXoffSentHold, true);
    // 0x7F is every SERIAL_TX_WAITING_ bit from SERIAL_TX_WAITING_FOR_CTS (0x01) through
    // SERIAL_RX_WAITING_FOR_DSR (0x40).
    EXPECT_EQ(CommStatus().HoldReasons, 0x7Fu);
    VcpLineSnapshot snapshot;
    ASSERT_TRUE(vcp().m_GetLineSnapshot(&snapshot));
    EXPECT_EQ(snapshot.ulTransmitHoldReasons, 0x2Fu);
    EXPECT_EQ(snapshot.ulReceiveHoldReasons, 0x50u);
    // With CTS, DSR and DCD up, their holds and the DSR-sensitivity hold are released. Xon,
    // Xoff-sent and break remain.
    ASSERT_TRUE(serial().ModemStatus({true, true, false, false, true}));
    EXPECT_EQ(CommStatus().HoldReasons, SERIAL_TX_WAITING_FOR_XON | SERIAL_TX_WAITING_XOFF_SENT |
                                            SERIAL_TX_WAITING_ON_BREAK);
    // The report lets the pending write finish before the port is closed.
    ASSERT_TRUE(serial().DataWritten(3));
    EXPECT_EQ(write.Wait().status, STATUS_SUCCESS);
}

// GET_MODEMSTATUS: the shadow of the last report with the delta bits of its change, CTS and
// DSR read as on where the registry emulates them.
TEST_F(EventsTest, ModemStatusReportsTheShadowAndTheEmulatedLines)
{
    struct Case {
        const char* name;
        ULONG CVcpParameters::*setting;
        std::vector<Modem> reports;
        ULONG status;
    } cases[] = {
        {"CTS and DCD up", nullptr, {{true, false, false, false, true}}, 0x90 | 0x09},
        // The change bits tell every change since the previous GET_MODEMSTATUS.
        {"then no change", nullptr, {{true, false, false, false, true}, {true, false, false, false, true}}, 0x90 | 0x09},
        {"RI on", nullptr, {{false, false, true}}, 0x40},
        {"RI's trailing edge", nullptr, {{false, false, true}, {false, false, false, true}}, 0x04},
        {"CTS emulated on", &CVcpParameters::m_ulEmulateCTSTrue, {{false, true}}, 0x30 | 0x02},
        {"DSR emulated on", &CVcpParameters::m_ulEmulateDSRTrue, {{}}, 0x20},
        {"duplex mode 2: CTS on", &CVcpParameters::m_ulDuplexMode, {{false}, {false, true}}, 0x30 | 0x03},
    };
    // The expected status values use the modem status register layout: 0x10 CTS, 0x20 DSR, 0x40
    // RI, 0x80 DCD, with the low nibble holding their change bits (0x04 is RI's trailing edge).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        params = CVcpParameters();
        // The duplex case gets mode 2, and the emulation flags get 1.
        if (c.setting) params.*c.setting = c.setting == &CVcpParameters::m_ulDuplexMode ? 2 : 1;
        ASSERT_NO_FATAL_FAILURE(Open());
        // Only the status after the last report is read, so the change bits gather across all the
        // reports.
        for (const Modem& m : c.reports) ASSERT_TRUE(serial().ModemStatus(m));
        EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), c.status);
        // The same lines are expected back with the low four bits cleared.
        EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), c.status & ~0x0Fu) << "reading clears the change bits";
        Close();
    }
    ASSERT_NO_FATAL_FAILURE(Open());
    // Lines the device could not be asked for are not reported as all off.
    serial().SetResult("UpdateModemStatus", FALSE);
    // Preset to all ones. The expected information of 0 means nothing is written back.
    ULONG lines = 0xFFFFFFFF;
    AppResult r = file.Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &lines, sizeof lines);
    EXPECT_EQ(r.status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(r.information, 0u);
    // RI and its trailing edge at once is a contract violation.
    EXPECT_FALSE(serial().ModemStatus({false, false, true, true}));
}

TEST_F(EventsTest, StatisticsCountWhatPassedAndEveryError)
{
    Line all;
    all.framing = all.overrun = all.parity = true;
    ASSERT_NO_FATAL_FAILURE(Open());
    // Null stripping is on, so the NUL in "ab\0c" is expected to be left out of ReceivedCount.
    ASSERT_EQ(SetHandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_NULL_STRIPPING, 0, 0), STATUS_SUCCESS);
    ASSERT_TRUE(serial().Receive(std::string("ab\0c", 4)));
    // Two reports each carry all three line errors, so each counter is expected to reach 2.
    ASSERT_TRUE(serial().LineStatus(all));
    ASSERT_TRUE(serial().LineStatus(all));
    AppRequest write = file.WriteAsync("xyz", 3);
    Settle();
    ASSERT_TRUE(serial().DataWritten(3));
    // One overflow gives BufferOverrunErrorCount 1, and its 16385 bytes still count as received.
    ASSERT_TRUE(serial().Receive(std::string(16385, 'o')));
    SERIALPERF_STATS s = Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS);
    EXPECT_EQ(s.ReceivedCount, 3u + 16385) << "after null stripping";
    EXPECT_EQ(s.TransmittedCount, 3u);
    EXPECT_EQ(s.FrameErrorCount, 2u);
    EXPECT_EQ(s.SerialOverrunErrorCount, 2u);
    EXPECT_EQ(s.ParityErrorCount, 2u);
    EXPECT_EQ(s.BufferOverrunErrorCount, 1u);
    EXPECT_EQ(Do(IOCTL_SERIAL_CLEAR_STATS), STATUS_SUCCESS);
    s = Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS);
    EXPECT_EQ(s.ReceivedCount + s.TransmittedCount + s.FrameErrorCount + s.SerialOverrunErrorCount +
                  s.ParityErrorCount + s.BufferOverrunErrorCount,
              0u);
    // An error after the clear, followed by a close. The zero after reopening shows that the
    // close, not CLEAR_STATS, reset the counters.
    ASSERT_TRUE(serial().LineStatus(all));
    Close();
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS).FrameErrorCount, 0u) << "a close clears them";
}

// A close ends the pending wait and leaves nothing of the run behind for the next open.
TEST_F(EventsTest, DisconnectEndsTheWaitAndClearsTheRunTimeStatus)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(Set(IOCTL_SERIAL_SET_WAIT_MASK, (ULONG)SERIAL_EV_CTS), STATUS_SUCCESS);
    AppRequest wait = WaitOnMask();
    Settle();
    ASSERT_TRUE(serial().Receive("data"));
    // DTR, break, an LSR/MST escape character and DSR are set so the disconnect has run-time state
    // to clear.
    ASSERT_EQ(Do(IOCTL_SERIAL_SET_DTR), STATUS_SUCCESS);
    ASSERT_EQ(Do(IOCTL_SERIAL_SET_BREAK_ON), STATUS_SUCCESS);
    ASSERT_EQ(Set(IOCTL_SERIAL_LSRMST_INSERT, (UCHAR)0xFF), STATUS_SUCCESS);
    ASSERT_TRUE(serial().ModemStatus({false, true}));
    // The removal's path: the port object disconnects while the handle is still open.
    EXPECT_TRUE(vcp().m_Disconnect());
    // The wait is cancelled even though CTS never changed.
    EXPECT_EQ(wait.Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(Queued(), 0u);
    EXPECT_EQ(vcp().m_ucModemControl, 0);
    EXPECT_EQ(CVCP::sm_Read(vcp().m_ulModemStatus), 0u);
    EXPECT_EQ(CVCP::sm_Read(vcp().m_ucLsrMstEscapeChar), 0u);
    EXPECT_EQ(CommStatus().HoldReasons, 0u);
    EXPECT_EQ(Events(), 0u);
    EXPECT_FALSE(vcp().m_bConnected);
    EXPECT_FALSE(vcp().m_Disconnect()) << "not connected";
    EXPECT_TRUE(vcp().m_CheckIsTransmitterIsEmpty()) << "a closed port holds nothing";
}

// A flush completes once the writes are done and the transmitter reports empty.
TEST_F(EventsTest, AFlushWaitsForTheTransmitter)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    Line busy;
    busy.thre = busy.temt = false;
    // A busy transmitter keeps the flush pending after the write is reported.
    ASSERT_TRUE(serial().LineStatus(busy));
    AppRequest write = file.WriteAsync("abc", 3);
    AppRequest flush = file.FlushAsync();
    Settle();
    int64_t start = Now();
    // The empty report lands at 12 ms without blocking the test. The expected completion at 15 ms
    // is the next 5 ms poll.
    serial().LineStatusAt(start + 12 * kMs, Line());
    ASSERT_TRUE(serial().DataWritten(3));
    ASSERT_EQ(write.Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(flush.Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(flush.CompletedAt() - start, 15 * kMs) << "the 5 ms poll after the transmitter ran empty";
    // The flush path is expected to ask the bus for its FIFO sizes.
    EXPECT_FALSE(serial().Calls("GetFifoSizes").empty());
}

}  // namespace
}  // namespace kwsim::test
