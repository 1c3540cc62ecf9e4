// The continuous read: its state machine, re-submission from passive level, failures
// followed by a pipe reset and a new read (the packets a failed read had received handed
// on, the owner told before and after), and stops racing a queued re-submission.
#include <mutex>

#include "kwusbfixture.h"
#include "simkernel/syncpoint.h"

namespace kwsim::test {
namespace {

// What the read callback saw, and where.
struct ReadLog {
    kwsim::HostMutex mu;
    std::vector<std::vector<uint8_t>> reads;
    std::vector<KIRQL> irqls;
    std::vector<KPRIORITY> priorities;
    CUsbDevice* disableOnRead = nullptr;

    static void Callback(PVOID context, PUCHAR data, ULONG length)
    {
        auto* self = static_cast<ReadLog*>(context);
        if (self->disableOnRead) self->disableOnRead->m_DisableRead();
        std::lock_guard<kwsim::HostMutex> lk(self->mu);
        self->reads.emplace_back(data, data + length);
        self->irqls.push_back(KeGetCurrentIrql());
        self->priorities.push_back(KeQueryPriorityThread(KeGetCurrentThread()));
    }
    size_t Count()
    {
        std::lock_guard<kwsim::HostMutex> lk(mu);
        return reads.size();
    }
};

// What the recovery callback was told, and when.
struct RecoveryLog {
    struct Call {
        bool recovered;
        KIRQL irql;
        int64_t at;
        size_t pendingReads;  // reads in flight at that moment
        size_t resetsDone;    // port resets in the log completed by then
    };
    std::mutex mu;
    std::vector<Call> calls;
    std::function<size_t()> pendingReads;
    std::function<size_t()> resetsDone;

    static void Callback(PVOID context, BOOLEAN recovered)
    {
        auto* self = static_cast<RecoveryLog*>(context);
        Call call{recovered != FALSE, KeGetCurrentIrql(), Now(), self->pendingReads(), self->resetsDone()};
        std::lock_guard<std::mutex> lk(self->mu);
        self->calls.push_back(call);
    }
    std::vector<Call> Take()
    {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<Call> out;
        out.swap(calls);
        return out;
    }
};

class ContinuousReadTest : public UsbLibraryTest {
protected:
    void SetUp() override
    {
        UsbLibraryTest::SetUp();
        Bring();
    }
    void Register() { ASSERT_TRUE(usb->m_RegisterReadCallback(ReadLog::Callback, &log)); }
    std::vector<UrbRecord> Reads() { return Records(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER); }
    size_t PendingReads()
    {
        size_t n = 0;
        for (const UrbRecord& r : Reads()) n += r.Pending();
        return n;
    }
    void Arrive(std::vector<uint8_t> packet)
    {
        model->QueueIn(0x83, std::move(packet));
        Delay(5 * kMs);
    }
    LONG State() { return usb->m_GetReadState(); }

    ReadLog log;
};

TEST_F(ContinuousReadTest, ReadsAreKeptOutstandingThroughTheirStates)
{
    EXPECT_EQ(State(), CUsbTransport::kUninitialised);
    EXPECT_FALSE(usb->m_CreateInterruptUrb()) << "nothing to allocate for before a callback is registered";
    ASSERT_TRUE(usb->m_RegisterInterruptUrbCallback(ReadLog::Callback, &log));
    EXPECT_EQ(State(), CUsbTransport::kRegistered);
    EXPECT_TRUE(usb->m_RegisterInterruptUrbCallback(ReadLog::Callback, &log)) << "a second registration replaces";
    EXPECT_FALSE(usb->m_StartRead(1, 64)) << "no IRP yet";
    ASSERT_TRUE(usb->m_CreateInterruptUrb());
    EXPECT_EQ(State(), CUsbTransport::kInitialised);

    ClearDebugOutput();
    EXPECT_FALSE(usb->m_StartRead(1, 0));
    EXPECT_EQ(State(), CUsbTransport::kInitialised) << "a read of no bytes is refused";
    EXPECT_NE(DebugOutput().find("ASSERT at - framework\\usb\\kwusbtransport"), std::string::npos);
    EXPECT_FALSE(usb->m_StopRead()) << "nothing to stop";

    ASSERT_TRUE(usb->m_StartRead(1, 64));
    EXPECT_EQ(State(), CUsbTransport::kStarted);
    Delay(5 * kMs);
    ASSERT_EQ(Reads().size(), 1u);
    EXPECT_EQ(Reads()[0].requested, 64u);
    EXPECT_EQ(Reads()[0].endpoint, 0x83);

    // Data: the callback gets it at DISPATCH_LEVEL and the next read goes out.
    Arrive({0x11, 0x60, 'a', 'b'});
    ASSERT_EQ(log.Count(), 1u);
    EXPECT_EQ(log.reads[0], (std::vector<uint8_t>{0x11, 0x60, 'a', 'b'}));
    EXPECT_EQ(log.irqls[0], DISPATCH_LEVEL);
    EXPECT_EQ(Reads().size(), 2u);
    EXPECT_EQ(PendingReads(), 1u);

    // A transfer with no bytes reaches nobody, and reading goes on.
    Arrive({});
    EXPECT_EQ(log.Count(), 1u);
    EXPECT_EQ(Reads().size(), 3u);
    EXPECT_EQ(PendingReads(), 1u);

    // A new size takes effect with the next submission.
    usb->m_SetReadSize(128);
    Arrive({0x11, 0x60, 'c'});
    EXPECT_EQ(Reads().back().requested, 128u);

    // Disabled: the read in flight completes, and nothing follows it.
    EXPECT_TRUE(usb->m_DisableRead());
    EXPECT_EQ(State(), CUsbTransport::kDisabled);
    Arrive({0x11, 0x60, 'd'});
    EXPECT_EQ(log.Count(), 3u);
    EXPECT_EQ(PendingReads(), 0u);
    size_t submitted = Reads().size();
    EXPECT_TRUE(usb->m_EnableRead());
    EXPECT_EQ(State(), CUsbTransport::kStarted);
    Delay(5 * kMs);
    EXPECT_EQ(Reads().size(), submitted + 1);
    EXPECT_TRUE(usb->m_EnableRead()) << "already started";

    // Stopped: the read in flight is cancelled.
    EXPECT_TRUE(usb->m_StopRead());
    EXPECT_EQ(State(), CUsbTransport::kInitialised);
    EXPECT_EQ(Reads().back().usbdStatus, USBD_STATUS_CANCELED);
    EXPECT_EQ(PendingReads(), 0u);

    // Disabling an idle read reports failure but still disables; enabling then starts.
    EXPECT_FALSE(usb->m_DisableRead());
    EXPECT_EQ(State(), CUsbTransport::kDisabled);
    EXPECT_TRUE(usb->m_EnableRead());
    EXPECT_EQ(State(), CUsbTransport::kStarted);
    Delay(5 * kMs);
    EXPECT_EQ(PendingReads(), 1u);

    EXPECT_TRUE(usb->m_DeleteInterruptUrb()) << "stops first";
    EXPECT_EQ(State(), CUsbTransport::kRegistered);
    EXPECT_EQ(PendingReads(), 0u);
}

TEST_F(ContinuousReadTest, DisablingFromTheCallbackEndsReadingAfterThatRead)
{
    Register();
    log.disableOnRead = usb;
    ASSERT_TRUE(usb->m_StartRead(1, 64));
    Arrive({0x11, 0x60, 'a'});
    Arrive({0x11, 0x60, 'b'});
    EXPECT_EQ(log.Count(), 1u);
    EXPECT_EQ(State(), CUsbTransport::kDisabled);
    EXPECT_EQ(PendingReads(), 0u);
    log.disableOnRead = nullptr;
    EXPECT_TRUE(usb->m_EnableRead());
    Delay(5 * kMs);
    EXPECT_EQ(log.Count(), 2u) << "the waiting packet is read once enabled";
}

TEST_F(ContinuousReadTest, AFailedReadIsFollowedByAPipeResetAndANewRead)
{
    Register();
    struct Case {
        const char* what;
        std::function<void()> fail;  // before the read starts, or while it waits
        bool whileWaiting;
        size_t resets;  // pipe resets that follow
        bool reads;     // the packet that comes is read without a new start
    };
    const Case cases[] = {
        {"a transaction error", [&] { plugged->FailBulk(0x83, 1, USBD_STATUS_DEV_NOT_RESPONDING); }, false, 1, true},
        {"a stall, which halts the pipe", [&] { plugged->FailBulk(0x83, 1, USBD_STATUS_STALL_PID); }, false, 1, true},
        {"a port reset, which fails what the device carries",
         [&] { EXPECT_TRUE(usb->m_SubmitUsbRequest(IOCTL_INTERNAL_USB_RESET_PORT)); }, true, 1, true},
        {"three failures in a row", [&] { plugged->FailBulk(0x83, 3, USBD_STATUS_XACT_ERROR); }, false, 3, true},
        {"four in a row: reading stops", [&] { plugged->FailBulk(0x83, 4, USBD_STATUS_XACT_ERROR); }, false, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t resets = Records(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).size();
        const size_t reads = log.Count();
        if (!c.whileWaiting) c.fail();
        ASSERT_TRUE(usb->m_StartRead(1, 64));
        Delay(3 * kMs);
        if (c.whileWaiting) c.fail();
        Delay(30 * kMs);
        model->QueueIn(0x83, {0x11, 0x60, 'a'});
        Delay(50 * kMs);
        EXPECT_EQ(Records(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).size() - resets, c.resets);
        EXPECT_EQ(log.Count() - reads, c.reads ? 1u : 0u);
        EXPECT_EQ(PendingReads(), c.reads ? 1u : 0u);
        EXPECT_TRUE(usb->m_StopRead());
        if (!c.reads) {
            // Started again, it reads what waited.
            ASSERT_TRUE(usb->m_StartRead(1, 64));
            Delay(5 * kMs);
            EXPECT_EQ(log.Count() - reads, 1u);
            EXPECT_TRUE(usb->m_StopRead());
        }
    }
    // A device that is gone ends reading at once: nothing to reset, nothing to read.
    ASSERT_TRUE(usb->m_StartRead(1, 64));
    const size_t resets = Records(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).size();
    plugged->Unplug();
    Delay(10 * kMs);
    EXPECT_EQ(Records(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).size(), resets);
    EXPECT_EQ(PendingReads(), 0u);
    EXPECT_EQ(State(), CUsbTransport::kStarted) << "until it is stopped";
    EXPECT_TRUE(usb->m_StopRead());
}

// A port reset in the middle of a transfer fails it after some packets have left the
// device: they are the device's data like any other and reach the callback, once.
TEST_F(ContinuousReadTest, AFailedReadHandsOnThePacketsItHadReceived)
{
    Register();
    ASSERT_TRUE(usb->m_StartRead(1, 256));
    std::vector<uint8_t> moved = kwsim::usb::test::Bytes(128);
    model->QueueInBytes(0x83, moved);  // two full packets: the transfer waits for more
    Delay(5 * kMs);
    ASSERT_EQ(log.Count(), 0u);
    ASSERT_EQ(PendingReads(), 1u);
    EXPECT_TRUE(usb->m_SubmitUsbRequest(IOCTL_INTERNAL_USB_RESET_PORT));
    Delay(5 * kMs);
    ASSERT_EQ(Reads().front().usbdStatus, USBD_STATUS_XACT_ERROR);
    ASSERT_EQ(log.Count(), 1u);
    EXPECT_EQ(log.reads[0], moved);
    EXPECT_EQ(log.irqls[0], DISPATCH_LEVEL);
    Arrive({0x11, 0x60, 'z'});
    ASSERT_EQ(log.Count(), 2u) << "and reading goes on";
    EXPECT_EQ(log.reads[1], (std::vector<uint8_t>{0x11, 0x60, 'z'}));

    // A failure that moved nothing hands on nothing.
    plugged->FailBulk(0x83, 1, USBD_STATUS_STALL_PID);
    Delay(5 * kMs);
    Arrive({0x11, 0x60, 'y'});
    ASSERT_EQ(log.Count(), 3u);
    EXPECT_EQ(log.reads[2], (std::vector<uint8_t>{0x11, 0x60, 'y'}));
}

// The owner hears that the device may have lost its state whenever a read fails and the
// transport recovers, and whenever it resets the port itself: first at once, from where
// it is seen (up to DISPATCH_LEVEL), then at passive level once the device takes requests
// again, before the next read goes out.
TEST_F(ContinuousReadTest, TheOwnerHearsOfEveryRecoveryBeforeReadingGoesOn)
{
    Register();
    RecoveryLog recovery;
    recovery.pendingReads = [this] { return PendingReads(); };
    recovery.resetsDone = [this] {
        size_t n = 0;
        for (const UrbRecord& r : Resets()) n += !r.Pending();
        return n;
    };
    usb->m_RegisterRecoveryCallback(RecoveryLog::Callback, &recovery);
    using Call = RecoveryLog::Call;

    // A failed read: told at its completion, and after the pipe reset, before reading again.
    ASSERT_TRUE(usb->m_StartRead(1, 64));
    Delay(3 * kMs);
    plugged->FailBulk(0x83, 1, USBD_STATUS_XACT_ERROR);
    Arrive({0x11, 0x60, 'a'});
    Delay(10 * kMs);
    {
        std::vector<Call> calls = recovery.Take();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_FALSE(calls[0].recovered);
        EXPECT_EQ(calls[0].irql, DISPATCH_LEVEL) << "from the read's completion";
        EXPECT_TRUE(calls[1].recovered);
        EXPECT_EQ(calls[1].irql, PASSIVE_LEVEL);
        EXPECT_EQ(calls[1].pendingReads, 0u) << "before the read goes out again";
        EXPECT_EQ(PendingReads(), 1u);
    }
    EXPECT_TRUE(usb->m_StopRead());

    // A port reset of its own, nothing reading: told before it is sent, and after it, on
    // the transport's thread.
    EXPECT_TRUE(usb->m_SubmitUsbRequest(IOCTL_INTERNAL_USB_RESET_PORT));
    Delay(5 * kMs);
    {
        std::vector<Call> calls = recovery.Take();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_FALSE(calls[0].recovered);
        EXPECT_EQ(calls[0].irql, DISPATCH_LEVEL);
        EXPECT_EQ(calls[0].resetsDone, 0u) << "before the reset";
        EXPECT_TRUE(calls[1].recovered);
        EXPECT_EQ(calls[1].resetsDone, 1u) << "after it";
        EXPECT_EQ(calls[1].irql, PASSIVE_LEVEL);
    }

    // The same while reading: the reset fails the read too, and each is told.
    Mark();
    ASSERT_TRUE(usb->m_StartRead(1, 64));
    Delay(3 * kMs);
    EXPECT_TRUE(usb->m_SubmitUsbRequest(IOCTL_INTERNAL_USB_RESET_PORT));
    Delay(5 * kMs);
    {
        std::vector<Call> calls = recovery.Take();
        ASSERT_EQ(calls.size(), 4u);
        for (size_t i = 0; i < 2; i++) EXPECT_FALSE(calls[i].recovered) << i;
        for (size_t i = 2; i < 4; i++) {
            EXPECT_TRUE(calls[i].recovered) << i;
            EXPECT_EQ(calls[i].resetsDone, 1u) << i;
        }
    }
    Arrive({0x11, 0x60, 'b'});
    EXPECT_EQ(PendingReads(), 1u);

    // Four failures in a row: three recoveries, then reading stops and nothing is told.
    EXPECT_TRUE(usb->m_StopRead());
    plugged->FailBulk(0x83, 4, USBD_STATUS_XACT_ERROR);
    ASSERT_TRUE(usb->m_StartRead(1, 64));
    Delay(30 * kMs);
    {
        std::vector<Call> calls = recovery.Take();
        ASSERT_EQ(calls.size(), 6u);
        for (size_t i = 0; i < calls.size(); i++) EXPECT_EQ(calls[i].recovered, i % 2 == 1) << i;
    }
    EXPECT_TRUE(usb->m_StopRead());

    // A device that is gone recovers from nothing.
    ASSERT_TRUE(usb->m_StartRead(1, 64));
    Delay(3 * kMs);
    plugged->Unplug();
    Delay(10 * kMs);
    EXPECT_TRUE(recovery.Take().empty());
    EXPECT_TRUE(usb->m_StopRead());
}

// A port reset is the whole device's: the transports on the other interfaces of the same
// device hear of one's reset and of one's failed read, though nothing of theirs failed;
// a transport on another device hears nothing.
TEST_F(ContinuousReadTest, TheTransportsOfOneDeviceHearOfEachOthersResets)
{
    Register();
    PDEVICE_OBJECT sibling = plugged->InterfacePdo(0);
    WriteUsbDescription(sibling, ChannelDescription(0, 0x81, 0x02));
    kwsim::usb::PluggedDevice* other = host->Plug(kwsim::usb::test::QuadDevice());
    ASSERT_NE(other, nullptr);
    PDEVICE_OBJECT stranger = other->InterfacePdo(1);
    WriteUsbDescription(stranger, ChannelDescription(1, 0x83, 0x04));
    auto siblingUsb = std::make_unique<CUsbDevice>();
    auto strangerUsb = std::make_unique<CUsbDevice>();
    ASSERT_TRUE(siblingUsb->m_Initialize(sibling, sibling));
    ASSERT_TRUE(strangerUsb->m_Initialize(stranger, stranger));
    RecoveryLog mine, theirs, elsewhere;
    for (RecoveryLog* r : {&mine, &theirs, &elsewhere}) {
        r->pendingReads = [] { return size_t(0); };
        r->resetsDone = [this] {
            size_t n = 0;
            for (const UrbRecord& rec : host->Log()) n += rec.ioctl == IOCTL_INTERNAL_USB_RESET_PORT && !rec.Pending();
            return n;
        };
    }
    usb->m_RegisterRecoveryCallback(RecoveryLog::Callback, &mine);
    siblingUsb->m_RegisterRecoveryCallback(RecoveryLog::Callback, &theirs);
    strangerUsb->m_RegisterRecoveryCallback(RecoveryLog::Callback, &elsewhere);
    auto recovered = [](const std::vector<RecoveryLog::Call>& calls) {
        std::vector<bool> out;
        for (const auto& c : calls) out.push_back(c.recovered);
        return out;
    };

    // The sibling resets the port: this transport, reading nothing, hears of it too,
    // after the reset, on its own thread.
    host->ClearLog();
    EXPECT_TRUE(siblingUsb->m_SubmitUsbRequest(IOCTL_INTERNAL_USB_RESET_PORT));
    Delay(5 * kMs);
    std::vector<RecoveryLog::Call> calls = mine.Take();
    EXPECT_EQ(recovered(calls), (std::vector<bool>{false, true}));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].resetsDone, 0u);
    EXPECT_EQ(calls[1].resetsDone, 1u);
    EXPECT_EQ(calls[1].irql, PASSIVE_LEVEL);
    EXPECT_EQ(recovered(theirs.Take()), (std::vector<bool>{false, true}));

    // This transport's read fails: the sibling hears of it, once this one has reset its
    // pipe.
    ASSERT_TRUE(usb->m_StartRead(1, 64));
    Delay(3 * kMs);
    plugged->FailBulk(0x83, 1, USBD_STATUS_XACT_ERROR);
    Arrive({0x11, 0x60, 'a'});
    Delay(10 * kMs);
    EXPECT_EQ(recovered(mine.Take()), (std::vector<bool>{false, true}));
    EXPECT_EQ(recovered(theirs.Take()), (std::vector<bool>{false, true}));
    EXPECT_TRUE(usb->m_StopRead());

    EXPECT_TRUE(elsewhere.Take().empty()) << "another device is not reset";
    // Gone, a transport hears nothing more.
    siblingUsb.reset();
    EXPECT_TRUE(usb->m_SubmitUsbRequest(IOCTL_INTERNAL_USB_RESET_PORT));
    Delay(5 * kMs);
    EXPECT_EQ(recovered(mine.Take()), (std::vector<bool>{false, true}));
    EXPECT_TRUE(theirs.Take().empty());
}

TEST_F(ContinuousReadTest, OnlyTheTransportsOwnThreadIsRaised)
{
    Register();
    ASSERT_TRUE(usb->m_StartRead(1, 64));
    for (int i = 0; i < 3; i++) Arrive({0x11, 0x60, uint8_t('a' + i)});
    ASSERT_EQ(log.Count(), 3u);
    for (KPRIORITY p : log.priorities) EXPECT_EQ(p, 8) << "the USB stack's completion thread keeps its priority";

    // Completed inside IoCallDriver, a re-submitted read reports on the transport's own
    // thread: that one runs at 31.
    EXPECT_TRUE(usb->m_StopRead());
    host->SetCompletion(kwsim::usb::Completion::Inline);
    for (int i = 0; i < 3; i++) model->QueueIn(0x83, {0x11, 0x60, uint8_t('x' + i)});
    ASSERT_TRUE(usb->m_StartRead(1, 64));
    Delay(10 * kMs);
    ASSERT_EQ(log.Count(), 6u);
    EXPECT_EQ(log.priorities[3], 8) << "started on the test thread";
    EXPECT_EQ(log.priorities[4], 31);
    EXPECT_EQ(log.priorities[5], 31);
}

TEST_F(ContinuousReadTest, AStopWaitsForAQueuedResubmissionWhichThenSendsNothing)
{
    Register();
    ASSERT_TRUE(usb->m_StartRead(1, 64));
    SyncPoint restart("KwUsbReadRestart");
    model->QueueIn(0x83, {0x11, 0x60, 'a'});
    restart.WaitUntilReached();
    EXPECT_EQ(State(), CUsbTransport::kInitialised) << "completed, re-submission queued";
    BOOLEAN stopped = FALSE;
    ThreadRef stopper = StartThread("stopper", [&] { stopped = usb->m_StopRead(); });
    Delay(1 * kMs);
    EXPECT_EQ(State(), CUsbTransport::kCancelled) << "the stop waits";
    restart.Release();
    Join(stopper);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(State(), CUsbTransport::kInitialised);
    Delay(5 * kMs);
    EXPECT_EQ(Reads().size(), 1u) << "the queued re-submission sent nothing";
    EXPECT_TRUE(usb->m_DeleteInterruptUrb());
}

TEST_F(ContinuousReadTest, ADisableAndEnableWhileTheResubmissionIsQueuedKeepReadingGoing)
{
    Register();
    ASSERT_TRUE(usb->m_StartRead(1, 64));
    SyncPoint restart("KwUsbReadRestart");
    model->QueueIn(0x83, {0x11, 0x60, 'a'});
    restart.WaitUntilReached();
    usb->m_DisableRead();
    EXPECT_TRUE(usb->m_EnableRead()) << "the queued re-submission will send it";
    EXPECT_EQ(State(), CUsbTransport::kStarted);
    restart.Release();
    Delay(3 * kMs);
    EXPECT_EQ(PendingReads(), 1u) << "one read waits at the device, as the state says";
    Arrive({0x11, 0x60, 'b'});
    EXPECT_EQ(log.Count(), 2u);
}

TEST_F(ContinuousReadTest, AnEnableRacingTheDisabledReadsCompletionDoesNotSendItTwice)
{
    Register();
    ASSERT_TRUE(usb->m_StartRead(1, 64));
    Delay(2 * kMs);
    EXPECT_TRUE(usb->m_DisableRead());
    EXPECT_TRUE(usb->m_EnableRead()) << "the read is still in flight: it is simply kept going";
    EXPECT_EQ(State(), CUsbTransport::kStarted);
    Arrive({0x11, 0x60, 'a'});
    EXPECT_EQ(log.Count(), 1u);
    EXPECT_EQ(PendingReads(), 1u) << "one read in flight, not two";
}

}  // namespace
}  // namespace kwsim::test
