/*
 * Simulates a serial device in the simulated kernel: one driver sends every major function to
 * sm_Dispatch, which reaches the TestPort through a pointer stored in the device extension.
 * Dispatch records each request in log_, asks `answer` (except for cleanup and close), and then
 * either finishes the request at once through Finish or marks it pending in held_ with sm_Cancel
 * as its cancel routine. Complete and sm_Cancel can race for a held request; whichever clears the
 * cancel routine first finishes it. mu_ guards log_ and held_, and requests are always finished
 * outside it.
 */
#include "testport.h"

#include <algorithm>
#include <cstring>

#include "simkernel/io.h"

namespace kwsim::user::test {

namespace {

// With create false only the link name is used, so callers pass an empty target.
void Link(const std::u16string& link, const std::u16string& target, bool create)
{
    UNICODE_STRING l, t;
    RtlInitUnicodeString(&l, reinterpret_cast<PCWSTR>(link.c_str()));
    RtlInitUnicodeString(&t, reinterpret_cast<PCWSTR>(target.c_str()));
    if (create)
        IoCreateSymbolicLink(&l, &t);
    else
        IoDeleteSymbolicLink(&l);
}

}  // namespace

TestPort::TestPort(bool exclusive)
{
    PDRIVER_OBJECT driver = CreateDriverObject(u"\\Driver\\KwTestPort");
    // Every major function, creates and closes included, goes to the same dispatcher.
    for (auto& f : driver->MajorFunction) f = sm_Dispatch;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(u"\\Device\\KwTestPort"));
    // The extension holds only the back pointer. If creation fails, device_ stays null and no
    // links are made, so the destructor's IoDeleteDevice is skipped.
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(TestPort*), &name, FILE_DEVICE_SERIAL_PORT, 0, exclusive ? TRUE : FALSE,
                                   &device_)))
        return;
    *static_cast<TestPort**>(device_->DeviceExtension) = this;
    // Buffered I/O makes SystemBuffer carry the caller's data both ways, which Dispatch and Finish
    // rely on.
    device_->Flags |= DO_BUFFERED_IO;
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    Link(u"\\DosDevices\\COM7", u"\\Device\\KwTestPort", true);
    Link(u"\\??\\" + std::u16string(kInterfaceLink), u"\\Device\\KwTestPort", true);
}

TestPort::~TestPort()
{
    // The links are removed before the device they point to.
    Link(u"\\DosDevices\\COM7", u"", false);
    Link(u"\\??\\" + std::u16string(kInterfaceLink), u"", false);
    if (device_) IoDeleteDevice(device_);
}

std::vector<TestPort::Request> TestPort::Log()
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    // Returns a copy, so callers can read it while other threads keep logging.
    return log_;
}

std::vector<UCHAR> TestPort::Majors()
{
    std::vector<UCHAR> out;
    for (const Request& r : Log()) out.push_back(r.major);
    return out;
}

size_t TestPort::Held()
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    return held_.size();
}

void TestPort::Finish(PIRP irp, NTSTATUS status, const std::vector<uint8_t>& output)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Reads are limited by their length, and every other request by the device-control output
    // length.
    ULONG room = stack->MajorFunction == IRP_MJ_READ ? stack->Parameters.Read.Length
                                                      : stack->Parameters.DeviceIoControl.OutputBufferLength;
    // The output is cut to the room, e.g. room 2 with 4 bytes of output copies 2.
    size_t n = std::min<size_t>(room, output.size());
    if (n && irp->AssociatedIrp.SystemBuffer) memcpy(irp->AssociatedIrp.SystemBuffer, output.data(), n);
    irp->IoStatus.Status = status;
    // Error statuses report 0 bytes; successes and warnings report the bytes copied.
    irp->IoStatus.Information = NT_ERROR(status) ? 0 : n;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void TestPort::Complete(NTSTATUS status, std::vector<uint8_t> output)
{
    PIRP irp = nullptr;
    {
        std::lock_guard<kwsim::HostMutex> lk(mu_);
        if (held_.empty()) return;
        irp = held_.front();
        // Taken out under the lock, so a concurrent cancel no longer finds it in held_.
        held_.erase(held_.begin());
    }
    if (!IoSetCancelRoutine(irp, nullptr)) return;  // its cancel routine has it
    Finish(irp, status, output);
}

NTSTATUS TestPort::sm_Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    return (*static_cast<TestPort**>(device->DeviceExtension))->Dispatch(irp);
}

void TestPort::sm_Cancel(PDEVICE_OBJECT device, PIRP irp)
{
    // The cancel spin lock is released first, so Finish runs without it.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    TestPort* port = *static_cast<TestPort**>(device->DeviceExtension);
    {
        std::lock_guard<kwsim::HostMutex> lk(port->mu_);
        auto it = std::find(port->held_.begin(), port->held_.end(), irp);
        if (it != port->held_.end()) port->held_.erase(it);
    }
    Finish(irp, STATUS_CANCELLED, {});
}

NTSTATUS TestPort::Dispatch(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Request r{stack->MajorFunction, 0, {}, 0, u"", Now()};
    if (r.major == IRP_MJ_DEVICE_CONTROL) {
        r.code = stack->Parameters.DeviceIoControl.IoControlCode;
        r.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
        const auto* in = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        if (in) r.input.assign(in, in + stack->Parameters.DeviceIoControl.InputBufferLength);
    } else if (r.major == IRP_MJ_WRITE) {
        const auto* in = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        if (in) r.input.assign(in, in + stack->Parameters.Write.Length);
    } else if (r.major == IRP_MJ_READ) {
        r.outputLength = stack->Parameters.Read.Length;
    } else if (r.major == IRP_MJ_CREATE && stack->FileObject && stack->FileObject->FileName.Buffer) {
        r.fileName.assign(reinterpret_cast<const char16_t*>(stack->FileObject->FileName.Buffer),
                          stack->FileObject->FileName.Length / sizeof(WCHAR));
    }
    {
        std::lock_guard<kwsim::HostMutex> lk(mu_);
        log_.push_back(r);
    }
    // Cleanup and close always succeed with no output, whatever `answer` says.
    Answer a = answer && r.major != IRP_MJ_CLEANUP && r.major != IRP_MJ_CLOSE ? answer(r) : Answer{};
    if (!a.hold) {
        NTSTATUS status = a.status;
        Finish(irp, status, a.output);
        return status;
    }
    // Marked pending before it is published, since another thread may complete it as soon as it is
    // in held_.
    IoMarkIrpPending(irp);
    {
        std::lock_guard<kwsim::HostMutex> lk(mu_);
        held_.push_back(irp);
    }
    IoSetCancelRoutine(irp, sm_Cancel);
    // A cancel that came before the routine was set would never call it, so that case is finished
    // here, but only if clearing the routine shows sm_Cancel has not already taken it.
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr)) {
        {
            std::lock_guard<kwsim::HostMutex> lk(mu_);
            held_.erase(std::find(held_.begin(), held_.end(), irp));
        }
        Finish(irp, STATUS_CANCELLED, {});
    }
    return STATUS_PENDING;
}

}  // namespace kwsim::user::test
