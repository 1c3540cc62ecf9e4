/*
 * Sits as a filter device above a port's device object, and every request enters through one
 * dispatch routine. That routine passes everything except device controls straight down. For each
 * device control it records the code and the input bytes under the mutex. It then either completes
 * the request at once with a status the test armed through Fail, or forwards it with a completion
 * routine that writes the lower driver's final status back into the record. A removal request
 * detaches and deletes the filter, so the destructor then has nothing left to undo.
 */
#include "ioctlspy.h"

#include <utility>

#include "simkernel/io.h"

namespace kwsim::test {

namespace {

// The extension holds only the back pointer; the static routines use it to find the spy object of
// the device they are called for.
struct SpyExtension {
    IoctlSpy* spy;
};

}  // namespace

IoctlSpy::IoctlSpy(PDEVICE_OBJECT device)
{
    // The counter gives each spy a driver object with a name of its own, so several spies can
    // exist in one run.
    static int serial = 0;
    std::string number = std::to_string(++serial);
    PDRIVER_OBJECT driver = CreateDriverObject(u"\\Driver\\KwIoctlSpy" + std::u16string(number.begin(), number.end()));
    // Every major function, device control or not, enters through sm_Dispatch.
    for (auto& f : driver->MajorFunction) f = sm_Dispatch;
    // On failure the constructor returns without attaching, so lower_ stays null.
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(SpyExtension), nullptr, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &device_)))
        return;
    // The back pointer is set before the device is attached and before the initializing flag is
    // cleared, so no request can reach Dispatch without it.
    static_cast<SpyExtension*>(device_->DeviceExtension)->spy = this;
    device_->Flags |= DO_BUFFERED_IO;
    lower_ = IoAttachDeviceToDeviceStack(device_, device);
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
}

IoctlSpy::~IoctlSpy()
{
    // Both members are null after a removal request went through Dispatch, so the destructor then
    // does nothing.
    if (lower_) IoDetachDevice(lower_);
    if (device_) IoDeleteDevice(device_);
}

void IoctlSpy::Fail(ULONG code, NTSTATUS status, int nth)
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    // Only the failure is armed here; it is counted down in Dispatch as matching requests arrive.
    failures_.push_back({code, status, nth});
}

std::vector<IoctlSpy::Request> IoctlSpy::Requests()
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    // Returns a copy taken under the lock, so the caller can read it while requests are still
    // being recorded or completed.
    return requests_;
}

std::vector<ULONG> IoctlSpy::Codes()
{
    std::vector<ULONG> out;
    for (const Request& r : Requests()) out.push_back(r.code);
    return out;
}

void IoctlSpy::Clear()
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    // Only the records are dropped; armed failures stay armed.
    requests_.clear();
}

NTSTATUS IoctlSpy::sm_Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    return static_cast<SpyExtension*>(device->DeviceExtension)->spy->Dispatch(irp);
}

NTSTATUS IoctlSpy::sm_Completion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    // A request that the lower driver pended must be marked pending again at this level before the
    // completion goes on upward.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    IoctlSpy* spy = static_cast<SpyExtension*>(device->DeviceExtension)->spy;
    // The context is the record's index. The bound check covers records that Clear emptied while
    // the request was still in flight.
    const size_t index = reinterpret_cast<size_t>(context);
    std::lock_guard<kwsim::HostMutex> lk(spy->mu_);
    if (index < spy->requests_.size()) spy->requests_[index].status = irp->IoStatus.Status;
    // Returning STATUS_SUCCESS lets the completion continue to the levels above.
    return STATUS_SUCCESS;
}

NTSTATUS IoctlSpy::Dispatch(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        // The stack goes: as any filter, the spy passes the removal down, then leaves it.
        PDEVICE_OBJECT lower = std::exchange(lower_, nullptr), device = std::exchange(device_, nullptr);
        IoSkipCurrentIrpStackLocation(irp);
        const NTSTATUS status = IoCallDriver(lower, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
        IoSkipCurrentIrpStackLocation(irp);
        // Requests other than device controls are neither recorded nor failed.
        return IoCallDriver(lower_, irp);
    }
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
    // SystemBuffer can be null when the request carries no input; the record then gets an empty
    // input.
    const auto* in = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    NTSTATUS fail = STATUS_SUCCESS;
    size_t index;
    {
        std::lock_guard<kwsim::HostMutex> lk(mu_);
        index = requests_.size();
        // STATUS_PENDING stays in the record until sm_Completion writes the final status.
        requests_.push_back({code, in ? std::vector<uint8_t>(in, in + length) : std::vector<uint8_t>(), STATUS_PENDING});
        // Armed failures of this code are counted down in order until one reaches zero. That one
        // fails the request and is dropped, and failures after it are not counted for this
        // request. With nth 2, the first matching request passes and the second fails.
        for (auto it = failures_.begin(); it != failures_.end(); ++it)
            if (it->code == code && --it->countdown == 0) {
                fail = it->status;
                failures_.erase(it);
                break;
            }
        if (fail != STATUS_SUCCESS) requests_.back().status = fail;
    }
    if (fail != STATUS_SUCCESS) {
        irp->IoStatus.Status = fail;
        irp->IoStatus.Information = 0;
        // The request never reaches the driver below; it ends here with no bytes returned, and its
        // record already carries the failure status.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return fail;
    }
    // Copying rather than skipping the stack location keeps a location at this level for the
    // completion routine. The three TRUEs make it run on success, error and cancel alike.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, sm_Completion, reinterpret_cast<PVOID>(index), TRUE, TRUE, TRUE);
    return IoCallDriver(lower_, irp);
}

}  // namespace kwsim::test
