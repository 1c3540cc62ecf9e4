/*
 * Implements the recording ISerial provider and the bus child device for tests of the port object.
 * Each port operation the port object calls goes through Record, which logs it under the mutex
 * with its IRQL and virtual time and returns the result scripted by SetResult, or TRUE when none
 * is set. The bus-side callbacks go the other way: each runs on the worker or completion service
 * thread through RunOn, which blocks until the call returns and the machine settles, so a test
 * sees the effects on its next line. BusChild's PDO handler lends one RecordingSerial per create
 * request into lent_ and deletes the providers of a port number on release. Plain device controls
 * are logged and answered from passedAnswer and passedStatus.
 */
#include "recordingserial.h"

#include <algorithm>
#include <cstring>

#include "jndatabuffer.h"

namespace kwsim::test {

// The event lives in this stack frame and the posted lambda holds it by reference. That only works
// because the wait below does not return before the service thread has set it. Settle afterwards
// lets the work the callback queued, such as completions and timers, run before the caller checks
// results.
void RunOn(ServiceThread* thread, const std::function<void()>& fn)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PostToServiceThread(thread, [&] {
        fn();
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    });
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    Settle();
}

// ---- RecordingSerial ----

RecordingSerial::RecordingSerial(ULONG portNumber, ServiceThread* worker, ServiceThread* completion)
    : portNumber_(portNumber), worker_(worker), completion_(completion)
{
    // What the bus driver's divisor search accepts: nothing at 183 baud and below.
    settable = [this](ULONG rate) { return rate > 183 && rate <= maximumBaudRate ? TRUE : FALSE; };
}

RecordingSerial::~RecordingSerial() = default;

// Passes the capabilities in the order m_CreateInterface takes them, together with the interface
// version. A null record makes BusChild delete this provider and fail the create request.
ISerial* RecordingSerial::Create(const Capabilities& c)
{
    return m_CreateInterface(KWISERIAL_INTERFACE_VERSION, c.is422485, c.supportedBaudRates,
                             c.extendedCharacterProcessing, c.readEeprom, c.writeEeprom, c.cts, c.rts, c.dtr, c.dsr,
                             c.dcd, c.ri);
}

// Builds the text before taking the lock, so the lock covers only the log and the script. For
// example, Record("CommSettings", {8, 0, 0}) logs "CommSettings(8,0,0)", and an empty list logs
// "Op()". BOOLEAN arguments arrive widened to 0 or 1, which is why tests compare against texts
// such as "Purge(1,0)".
BOOLEAN RecordingSerial::Record(const std::string& op, std::vector<uint64_t> args)
{
    std::string text = op + "(";
    // The comma goes before every argument except the first.
    for (size_t i = 0; i < args.size(); i++) text += (i ? "," : "") + std::to_string(args[i]);
    text += ")";
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    log_.push_back({text, KeGetCurrentIrql(), Now()});
    auto it = results_.find(op);
    return it == results_.end() ? TRUE : it->second;
}

// Copies only the texts while holding the lock, so the caller can iterate while callbacks keep
// logging.
std::vector<std::string> RecordingSerial::Calls()
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    std::vector<std::string> calls;
    for (auto& c : log_) calls.push_back(c.text);
    return calls;
}

// Matches on "op(" rather than "op", so an operation cannot match another whose name merely begins
// with it. Calls() takes the lock once for the copy.
std::vector<std::string> RecordingSerial::Calls(const std::string& op)
{
    std::vector<std::string> calls;
    for (auto& c : Calls())
        if (c.compare(0, op.size() + 1, op + "(") == 0) calls.push_back(c);
    return calls;
}

// Returns a copy of the log, including the IRQL and time of each call.
std::vector<RecordingSerial::Call> RecordingSerial::Log()
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    return log_;
}

void RecordingSerial::ClearLog()
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    log_.clear();
}

// A scripted result stays until it is set again; ClearLog does not reset it.
void RecordingSerial::SetResult(const std::string& op, BOOLEAN result)
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    results_[op] = result;
}

std::string RecordingSerial::Written()
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    return written_;
}

// A successful connect at once reports connectCredit bytes as written, from the calling thread and
// not from the worker. A scripted FALSE or a credit of zero skips that report.
BOOLEAN RecordingSerial::m_ConnectCallback()
{
    BOOLEAN result = Record("Connect", {});
    if (result && connectCredit) m_CallDataWritten(connectCredit);
    return result;
}

// Only accepted writes reach written_, so Written() shows what the bus took. The buffer is deleted
// whatever the result.
BOOLEAN RecordingSerial::m_PortWriteCallback(CJnDataBuffer* pBuffer)
{
    BOOLEAN result = Record("PortWrite", {pBuffer->m_GetLength()});
    if (result) {
        std::lock_guard<kwsim::HostMutex> lk(mu_);
        written_.append(reinterpret_cast<const char*>(pBuffer->m_GetData()), pBuffer->m_GetLength());
    }
    pBuffer->m_Delete();  // the bus owns it in every case
    return result;
}

// Returns FALSE both for a scripted refusal and for a range past the end of eeprom, which is 64
// bytes by default. For example, offset 60 with length 8 gives 68 > 64, so the result is FALSE and
// p is left untouched.
BOOLEAN RecordingSerial::m_ReadEepromCallback(ULONG offset, ULONG length, PUCHAR p)
{
    BOOLEAN result = Record("ReadEeprom", {offset, length});
    if (!result || offset + length > eeprom.size()) return FALSE;
    memcpy(p, eeprom.data() + offset, length);
    return TRUE;
}

// Same checks as the read, copying into eeprom so a later read returns the written bytes.
BOOLEAN RecordingSerial::m_WriteEepromCallback(ULONG offset, ULONG length, PUCHAR p)
{
    BOOLEAN result = Record("WriteEeprom", {offset, length});
    if (!result || offset + length > eeprom.size()) return FALSE;
    memcpy(eeprom.data() + offset, p, length);
    return TRUE;
}

// The call is logged, but its scripted result is ignored. The answer comes from settable, which by
// default accepts rates above 183 up to maximumBaudRate.
BOOLEAN RecordingSerial::m_IsBaudRateSettableCallback(ULONG rate)
{
    Record("IsBaudRateSettable", {rate});
    return settable(rate);
}

// The sizes are written only on success. After a scripted FALSE, *tx and *rx keep whatever the
// caller had put there.
BOOLEAN RecordingSerial::m_GetFifoSizesCallback(PULONG tx, PULONG rx)
{
    BOOLEAN result = Record("GetFifoSizes", {});
    if (result) {
        *tx = txFifoSize;
        *rx = rxFifoSize;
    }
    return result;
}

// On a scripted FALSE, *max is not written.
BOOLEAN RecordingSerial::m_GetMaximumBaudRateCallback(PULONG max)
{
    BOOLEAN result = Record("GetMaximumBaudRate", {});
    if (result) *max = maximumBaudRate;
    return result;
}

// ---- the bus side's callbacks ----

BOOLEAN RecordingSerial::OnWorker(const std::function<BOOLEAN()>& fn)
{
    // The result leaves the lambda through the captured reference. RunOn's wait makes it safe to
    // read once RunOn returns.
    BOOLEAN result = FALSE;
    RunOn(worker_, [&] { result = fn(); });
    return result;
}

// Hands over a new copy of the bytes from the worker thread at PASSIVE_LEVEL.
BOOLEAN RecordingSerial::Receive(const std::string& bytes)
{
    return OnWorker([&] { return m_CallDataReceived(CJnDataBuffer::sm_CreateCopy(bytes.data(), (ULONG)bytes.size())); });
}

BOOLEAN RecordingSerial::LineStatus(const Line& l)
{
    return OnWorker([&] {
        return m_CallLineStatus(l.overrun, l.parity, l.framing, l.brk, l.dataReady, l.thre, l.temt, l.fifoError);
    });
}

// l is copied into both lambdas because this call returns before the report runs. At virtual time
// `at`, the scheduler posts the report to the worker without waiting, and the callback's result is
// dropped. This lets a report land while the test is blocked elsewhere, for example in a flush's
// Wait.
void RecordingSerial::LineStatusAt(int64_t at, const Line& l)
{
    ScheduleAt(at, [this, l] {
        PostToServiceThread(worker_, [this, l] {
            m_CallLineStatus(l.overrun, l.parity, l.framing, l.brk, l.dataReady, l.thre, l.temt, l.fifoError);
        });
    });
}

BOOLEAN RecordingSerial::ModemStatus(const Modem& m)
{
    return OnWorker([&] { return m_CallModemStatus(m.cts, m.dsr, m.ri, m.riTrailingEdge, m.dcd); });
}

// atDispatch selects the completion thread, which runs at DISPATCH_LEVEL, so the port's handling
// of written bytes can be exercised from both paths.
BOOLEAN RecordingSerial::DataWritten(ULONG bytes, bool atDispatch)
{
    if (!atDispatch) return OnWorker([&] { return m_CallDataWritten(bytes); });
    BOOLEAN result = FALSE;
    RunOn(completion_, [&] { result = m_CallDataWritten(bytes); });
    return result;
}

BOOLEAN RecordingSerial::XoffSent(BOOLEAN sent)
{
    return OnWorker([&] { return m_CallXoffSent(sent); });
}

BOOLEAN RecordingSerial::ImmediateCharacterSent()
{
    return OnWorker([&] { return m_CallImmediateCharacterSent(); });
}

std::pair<BOOLEAN, ULONG> RecordingSerial::FreeSpace(ULONG bytesToDeliver, ULONG reserve)
{
    // free starts with all bits set, so a test can tell when the callback left it unwritten.
    BOOLEAN result = FALSE;
    ULONG free = 0xFFFFFFFF;
    RunOn(completion_, [&] { result = m_CallAvailableReceiveBufferSize(bytesToDeliver, reserve, &free); });
    return {result, free};
}

// ---- BusChild ----

BusChild::BusChild()
{
    // Both threads are started before the PDO exists, so a create request never builds a provider
    // with null threads.
    worker = StartServiceThread("bus worker", PASSIVE_LEVEL);
    completion = StartServiceThread("bus completion", DISPATCH_LEVEL);
    // Every IRP sent to the PDO goes to Handle.
    pdo = CreatePdo(u"\\Device\\KwUVcpTestChild", [this](PDEVICE_OBJECT, PIRP irp) { return Handle(irp); });
}

// The PDO goes first, so no create can lend a new provider while lent_ is being freed. The threads
// stop last, after the providers that post to them are gone.
BusChild::~BusChild()
{
    if (pdo) DeletePdo(pdo);
    for (RecordingSerial* s : lent_) delete s;
    StopServiceThread(worker);
    StopServiceThread(completion);
}

// The most recently lent provider. After a release it may be an older one, or null.
RecordingSerial* BusChild::Serial()
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    return lent_.empty() ? nullptr : lent_.back();
}

size_t BusChild::Lent()
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    return lent_.size();
}

std::vector<BusChild::Request> BusChild::Requests()
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    return requests_;
}

std::vector<BusChild::Passed> BusChild::PassedDown()
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    return passed_;
}

// Logs the code, the lengths, the first eight input bytes as two 32-bit fields, and the file
// object's name. Shorter input leaves layer and index at 0. The header is read before the answer
// is copied, because the answer overwrites the same system buffer. Information is the copied count
// on success and 0 otherwise; for example, a 3-byte answer to an 8-byte output gives 3.
NTSTATUS BusChild::HandlePassed(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Passed passed = {stack->Parameters.DeviceIoControl.IoControlCode, stack->Parameters.DeviceIoControl.InputBufferLength,
                     stack->Parameters.DeviceIoControl.OutputBufferLength, 0, 0, u""};
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    if (buffer && passed.inLength >= 8) {
        memcpy(&passed.layer, buffer, 4);
        memcpy(&passed.index, buffer + 4, 4);
    }
    // FileName.Length counts bytes, so it is halved for char16_t.
    if (stack->FileObject && stack->FileObject->FileName.Length)
        passed.fileName.assign(reinterpret_cast<const char16_t*>(stack->FileObject->FileName.Buffer),
                               stack->FileObject->FileName.Length / 2);
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    passed_.push_back(passed);
    size_t n = std::min<size_t>(passedAnswer.size(), passed.outLength);
    if (buffer && n) memcpy(buffer, passedAnswer.data(), n);
    irp->IoStatus.Information = NT_SUCCESS(passedStatus) ? n : 0;
    return passedStatus;
}

// Only device controls and internal device controls are answered. Any other major function gets
// nullopt. Create and release requests are logged before validation, so a test sees malformed ones
// too. Their fields are read only when the input holds the whole structure.
std::optional<NTSTATUS> BusChild::Handle(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) return HandlePassed(irp);
    if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) return std::nullopt;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    Request request = {code, in, out, 0, 0, nullptr};
    irp->IoStatus.Information = 0;
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    if (code == IOCTL_CREATE_KWISERIAL) {
        if (buffer && in >= sizeof(CreateKwISerialRequestStruct)) {
            auto* create = static_cast<CreateKwISerialRequestStruct*>(buffer);
            request.version = create->ulInterfaceVersion;
            request.portNumber = create->ulPortNumber;
        }
        requests_.push_back(request);
        // The sizes must match exactly. A larger input is still logged with its port number, but
        // it is refused.
        if (in != sizeof(CreateKwISerialRequestStruct) || !buffer || out != sizeof(CreateKwISerialResponseStruct))
            return STATUS_INVALID_PARAMETER;
        // refuseCreate is applied after the size checks, so a malformed request still reports
        // STATUS_INVALID_PARAMETER.
        if (refuseCreate) return STATUS_UNSUCCESSFUL;
        ISerial* record = nullptr;
        // With nullRecord set, the reply is success with a null pISerial, and nothing is lent.
        if (!nullRecord) {
            auto* provider = new RecordingSerial(request.portNumber, worker, completion);
            if (!provider) return STATUS_INSUFFICIENT_RESOURCES;
            record = provider->Create(capabilities);
            if (!record) {
                delete provider;
                return STATUS_UNSUCCESSFUL;
            }
            // The provider stays lent until its port number is released or the BusChild is
            // destroyed.
            lent_.push_back(provider);
        }
        static_cast<CreateKwISerialResponseStruct*>(buffer)->pISerial = record;
        irp->IoStatus.Information = sizeof(CreateKwISerialResponseStruct);
        return STATUS_SUCCESS;
    }
    // Deletes every provider with the request's port number, not only the one whose record
    // pISerial names. A release that matches nothing still succeeds.
    if (code == IOCTL_RELEASE_KWISERIAL) {
        if (buffer && in >= sizeof(ReleaseKwISerialRequestStruct)) {
            auto* release = static_cast<ReleaseKwISerialRequestStruct*>(buffer);
            request.portNumber = release->ulPortNumber;
            request.record = release->pISerial;
        }
        requests_.push_back(request);
        if (in != sizeof(ReleaseKwISerialRequestStruct) || !buffer) return STATUS_INVALID_PARAMETER;
        // The predicate deletes as it goes. The erase right after keeps lent_ from holding freed
        // pointers.
        auto gone = std::remove_if(lent_.begin(), lent_.end(), [&](RecordingSerial* s) {
            if (s->PortNumber() != request.portNumber) return false;
            delete s;
            return true;
        });
        lent_.erase(gone, lent_.end());
        return STATUS_SUCCESS;
    }
    // Any other internal control code is refused.
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace kwsim::test
