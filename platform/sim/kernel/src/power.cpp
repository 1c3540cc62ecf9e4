// The power manager: system sleep and wake over the device tree, PoRequestPowerIrp,
// PoCallDriver, PoStartNextPowerIrp and PoSetPowerState, and the watchdog over power
// requests drivers hold (see simkernel/power.h).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pnp_internal.h"
#include "simkernel/power.h"

namespace kwsim::detail {

namespace {

// A power request the power manager made and waits for. It lives on the heap: when the
// watchdog gives up on it, its completion may still come later.
struct Outstanding {
    // The IRP the power manager allocated; SystemIrpDone, RequestedIrpDone or the sender frees it,
    // and only one of them does.
    PIRP irp = nullptr;
    std::u16string instancePath;
    // Position of this request's record in P.log; ClearLog keeps the log while any request is
    // outstanding so this index stays valid.
    size_t logIndex = 0;
    // Time of sending, read from Now(); WaitWithWatchdog compares it against power::kWatchdog.
    int64_t sentAt = 0;
    // Notification event set by the completion routine; SendSystemIrp waits on it through
    // WaitWithWatchdog.
    KEVENT done;
    std::vector<PDEVICE_OBJECT> mustStartNext;  // drivers that call PoStartNextPowerIrp (before Vista)
    // PoRequestPowerIrp's caller.
    PREQUEST_POWER_COMPLETE completion = nullptr;
    PVOID context = nullptr;
    PDEVICE_OBJECT device = nullptr;  // the device the request was made for
    // Top of the stack, referenced by IoGetAttachedDeviceReference; RequestedIrpDone or the
    // failure path in PoRequestPowerIrp drops the reference.
    PDEVICE_OBJECT top = nullptr;     // referenced while the request is out
    UCHAR minor = 0;
    POWER_STATE state{};
    // Set under P.mu once Finish has recorded the completion, or when a queued request could not
    // be sent.
    bool finished = false;
    bool abandoned = false;  // the watchdog gave up waiting: the completion frees the IRP
};

// All power state, guarded by mu; several paths take K.mu while holding mu, never the other way
// round here.
struct PowerState {
    std::mutex mu;
    SYSTEM_POWER_STATE system = PowerSystemWorking;
    // Last device state each device object reported through PoSetPowerState.
    std::unordered_map<PDEVICE_OBJECT, DEVICE_POWER_STATE> device;
    // Per IRP, the device objects whose stack location was current when PoStartNextPowerIrp was
    // called; Finish checks it and then erases the entry.
    std::unordered_map<PIRP, std::set<PDEVICE_OBJECT>> started;  // PoStartNextPowerIrp calls
    // Requests not yet completed; plain pointers into finished, which owns every Outstanding from
    // its creation, not only completed ones.
    std::vector<Outstanding*> outstanding;
    std::vector<std::unique_ptr<Outstanding>> finished;  // kept until reset (late completions)
    std::vector<power::IrpRecord> log;
};
PowerState P;

// Gives "?" when the device or its driver object is null, for instance when no holder could be
// found.
std::string DriverOf(PDEVICE_OBJECT d)
{
    return d && d->DriverObject ? Narrow(FromUnicode(&d->DriverObject->DriverName)) : "?";
}

const char* PowerMinorName(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_WAIT_WAKE: return "IRP_MN_WAIT_WAKE";
    case IRP_MN_POWER_SEQUENCE: return "IRP_MN_POWER_SEQUENCE";
    case IRP_MN_SET_POWER: return "IRP_MN_SET_POWER";
    case IRP_MN_QUERY_POWER: return "IRP_MN_QUERY_POWER";
    default: return "IRP_MN_?";
    }
}

// States print one lower than their enum value, since both enums put Working/D0 at 1:
// PowerSystemSleeping3 (4) prints "system state S3", PowerDeviceD2 (3) prints "device state D2".
std::string Describe(const Outstanding& o, const power::IrpRecord& r)
{
    char buf[128];
    snprintf(buf, sizeof buf, "%s (%s%lu) IRP %p", PowerMinorName(r.minor),
             r.type == SystemPowerState ? "system state S" : "device state D", (unsigned long)(r.state - 1), (void*)o.irp);
    return std::string(buf) + " of " + Narrow(o.instancePath);
}

// Drivers of the stack that owe a PoStartNextPowerIrp: every one above the PDO, and the
// PDO when its bus driver is ours.
std::vector<PDEVICE_OBJECT> StackDrivers(PDEVICE_OBJECT pdo)
{
    std::vector<PDEVICE_OBJECT> out;
    if (IsRootPdo(pdo)) out.push_back(pdo);
    std::lock_guard<std::mutex> lk(K.mu);
    for (PDEVICE_OBJECT d = pdo->AttachedDevice; d; d = d->AttachedDevice) out.push_back(d);
    return out;
}

// Called from both completion routines: stores the final status and the IRQL of completion in the
// request's log record, then takes the request out of outstanding.
void Finish(Outstanding* o, PIRP irp)
{
    std::vector<std::string> missing;
    {
        std::lock_guard<std::mutex> lk(P.mu);
        if (o->logIndex < P.log.size()) {
            P.log[o->logIndex].status = irp->IoStatus.Status;
            P.log[o->logIndex].completionIrql = KeGetCurrentIrql();
        }
        // The PoStartNextPowerIrp rule is only checked when WDM 6.0 is not available; every driver
        // in mustStartNext absent from started[irp] gets one report.
        if (!IoIsWdmVersionAvailable(6, 0)) {
            auto& started = P.started[irp];
            for (PDEVICE_OBJECT d : o->mustStartNext)
                if (!started.count(d))
                    missing.push_back(DriverOf(d) + " did not call PoStartNextPowerIrp for " +
                                      Describe(*o, P.log[o->logIndex]) +
                                      ": before Windows Vista the next power request of the device would never come");
        }
        // Also drops the entry that operator[] above may have just created.
        P.started.erase(irp);
        P.outstanding.erase(std::remove(P.outstanding.begin(), P.outstanding.end(), o), P.outstanding.end());
        o->finished = true;
    }
    // Reports are made after P.mu is released.
    for (auto& m : missing) Verify(m);
}

// Completion routine for SendSystemIrp; returning STATUS_MORE_PROCESSING_REQUIRED stops completion
// here so the IRP stays with the power manager.
NTSTATUS SystemIrpDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* o = static_cast<Outstanding*>(context);
    Finish(o, irp);
    // Finish set finished under P.mu before abandoned is read under the same lock, so either the
    // sender saw finished and frees the IRP itself, or it had already set abandoned and the IRP is
    // freed here.
    bool abandoned;
    {
        std::lock_guard<std::mutex> lk(P.mu);
        abandoned = o->abandoned;
    }
    if (abandoned)
        IoFreeIrp(irp);
    else
        KeSetEvent(&o->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Completion routine for PoRequestPowerIrp: the status is copied first because the IRP is freed
// before returning, and the caller's function receives the copy.
NTSTATUS RequestedIrpDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* o = static_cast<Outstanding*>(context);
    IO_STATUS_BLOCK status = irp->IoStatus;
    Finish(o, irp);
    if (o->completion) o->completion(o->device, o->minor, o->state, o->context, &status);
    IoFreeIrp(irp);
    // Drops the reference PoRequestPowerIrp took on the top of the stack.
    ObfDereferenceObject(o->top);
    KeSetEvent(&o->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Creates the request, appends its log record and lists it as outstanding, all under one hold of
// P.mu so logIndex matches the record's position.
Outstanding* NewOutstanding(PIRP irp, const std::u16string& instancePath, const power::IrpRecord& record)
{
    std::lock_guard<std::mutex> lk(P.mu);
    P.finished.push_back(std::make_unique<Outstanding>());
    Outstanding* o = P.finished.back().get();
    o->irp = irp;
    o->instancePath = instancePath;
    o->sentAt = Now();
    KeInitializeEvent(&o->done, NotificationEvent, FALSE);
    o->logIndex = P.log.size();
    P.log.push_back(record);
    P.outstanding.push_back(o);
    // Clears any started entry left under the same IRP address, so older PoStartNextPowerIrp calls
    // do not count for this request.
    P.started.erase(irp);
    return o;
}

// Waits for a request with the watchdog; false after reporting every request held too long.
bool WaitWithWatchdog(Outstanding* o)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -power::kWatchdog;
    if (KeWaitForSingleObject(&o->done, Executive, KernelMode, FALSE, &timeout) != STATUS_TIMEOUT) return true;
    // On timeout every outstanding request older than kWatchdog is reported, not only the one
    // waited for.
    std::vector<std::string> held;
    {
        std::lock_guard<std::mutex> lk(P.mu);
        for (Outstanding* x : P.outstanding) {
            if (Now() - x->sentAt < power::kWatchdog) continue;
            std::lock_guard<std::mutex> klk(K.mu);
            PDEVICE_OBJECT holder = nullptr;
            auto it = IO.irps.find(x->irp);
            // The holder is the device of the current stack location, read only while the IRP is
            // still live and its location still inside the stack; otherwise it prints as "?".
            if (it != IO.irps.end() && x->irp->CurrentLocation <= x->irp->StackCount)
                holder = IoGetCurrentIrpStackLocation(x->irp)->DeviceObject;
            held.push_back(Describe(*x, P.log[x->logIndex]) + " is held by " + DriverOf(holder) +
                           " without completion for " + std::to_string(power::kWatchdog / kSec) + " s");
        }
    }
    for (auto& h : held) Verify("power request " + h + " (DRIVER_POWER_STATE_FAILURE)");
    return false;
}

// One system power request to a device's stack, waited for.
NTSTATUS SendSystemIrp(PDEVICE_OBJECT pdo, const std::u16string& instancePath, UCHAR minor, SYSTEM_POWER_STATE state,
                       POWER_ACTION action)
{
    // The top of the stack is referenced for the whole wait and released at the end whichever way
    // the request ends.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObfDereferenceObject(top);
        // Power IRPs start as STATUS_NOT_SUPPORTED so a stack where no driver sets a status
        // reports that rather than success.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    next->Parameters.Power.Type = SystemPowerState;
    next->Parameters.Power.State.SystemState = state;
    next->Parameters.Power.ShutdownType = action;
    power::IrpRecord record{instancePath, minor, SystemPowerState, (ULONG)state, STATUS_PENDING, false, 0};
    Outstanding* o = NewOutstanding(irp, instancePath, record);
    o->minor = minor;
    o->mustStartNext = StackDrivers(pdo);
    // The routine goes on the top driver's location, so it runs after every driver in the stack
    // has completed the IRP.
    IoSetCompletionRoutine(irp, SystemIrpDone, o, TRUE, TRUE, TRUE);
    PoCallDriver(top, irp);
    // Stays STATUS_IO_TIMEOUT only when the watchdog gave up and the completion had not come by
    // the time P.mu was taken.
    NTSTATUS status = STATUS_IO_TIMEOUT;
    bool completed = WaitWithWatchdog(o);
    if (!completed) {
        // The IRP stays with the driver that holds it; its completion frees it.
        std::lock_guard<std::mutex> lk(P.mu);
        // The completion may have arrived between the timeout and taking P.mu; then the IRP is
        // freed here as usual.
        completed = o->finished;
        o->abandoned = !completed;
    }
    if (completed) {
        status = irp->IoStatus.Status;
        IoFreeIrp(irp);
    }
    ObfDereferenceObject(top);
    return status;
}

struct Device {
    PDEVICE_OBJECT pdo;
    std::u16string instancePath;
};

// Started devices of the tree, parents before their children.
std::vector<Device> StartedDevices()
{
    std::vector<Device> out;
    std::lock_guard<std::mutex> lk(PNP.mu);
    if (!PNP.root) return out;
    std::function<void(DeviceNode*)> walk = [&](DeviceNode* n) {
        for (DeviceNode* c : n->children) {
            if (c->state == pnp::State::Started) out.push_back({c->pdo, c->instancePath});
            walk(c);
        }
    };
    walk(PNP.root.get());
    return out;
}

// Work item routine: the argument pair is freed before sending, and the work item after
// PoCallDriver returns.
void SendLater(PDEVICE_OBJECT, PVOID context)
{
    auto* args = static_cast<std::pair<Outstanding*, PIO_WORKITEM>*>(context);
    Outstanding* o = args->first;
    PIO_WORKITEM item = args->second;
    delete args;
    PoCallDriver(o->top, o->irp);
    IoFreeWorkItem(item);
}

}  // namespace

// Afterwards DeviceState gives PowerDeviceUnspecified for that device until it reports a state
// again.
void ForgetPowerStateOf(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> lk(P.mu);
    P.device.erase(device);
}

// Clearing finished frees every Outstanding, so outstanding is cleared at the same time to leave
// no pointer to them.
void ResetPower()
{
    std::lock_guard<std::mutex> lk(P.mu);
    P.system = PowerSystemWorking;
    P.device.clear();
    P.started.clear();
    P.outstanding.clear();
    P.finished.clear();
    P.log.clear();
}

}  // namespace kwsim::detail

namespace kwsim::power {
using namespace detail;

namespace {

// Tells every device, in the order given, the system's new state; a set-power cannot be
// refused, but a device that fails it is named in the result (the first one).
void SetSystemPower(const std::vector<Device>& devices, SYSTEM_POWER_STATE state, POWER_ACTION action, Result& result)
{
    result.ok = true;
    for (auto& d : devices) {
        NTSTATUS st = SendSystemIrp(d.pdo, d.instancePath, IRP_MN_SET_POWER, state, action);
        if (!NT_SUCCESS(st) && result.ok) {
            result.ok = false;
            result.vetoedBy = d.instancePath;
            result.status = st;
        }
    }
}

}  // namespace

Result Sleep(SYSTEM_POWER_STATE state)
{
    Result result;
    // Accepts S1 to S4 only: PowerSystemWorking and PowerSystemShutdown are refused with
    // STATUS_INVALID_PARAMETER.
    if (state < PowerSystemSleeping1 || state > PowerSystemHibernate) {
        result.status = STATUS_INVALID_PARAMETER;
        return result;
    }
    POWER_ACTION action = state == PowerSystemHibernate ? PowerActionHibernate : PowerActionSleep;
    // All system requests go out from the PnP thread, one at a time, each waited for.
    RunOnPnpThread([&] {
        {
            std::lock_guard<std::mutex> lk(P.mu);
            if (P.system != PowerSystemWorking) {
                result.status = STATUS_INVALID_DEVICE_STATE;
                return;
            }
        }
        std::vector<Device> devices = StartedDevices();
        std::reverse(devices.begin(), devices.end());  // children first
        std::vector<Device> asked;
        for (auto& d : devices) {
            NTSTATUS st = SendSystemIrp(d.pdo, d.instancePath, IRP_MN_QUERY_POWER, state, action);
            // The vetoing device is itself in asked, so it too is told S0, first of all, since the
            // list is walked backwards.
            asked.push_back(d);
            if (!NT_SUCCESS(st)) {
                result.vetoedBy = d.instancePath;
                result.status = st;
                // The devices asked stay in S0: they are told so.
                for (auto it = asked.rbegin(); it != asked.rend(); ++it)
                    SendSystemIrp(it->pdo, it->instancePath, IRP_MN_SET_POWER, PowerSystemWorking, action);
                return;
            }
        }
        // The system state is set to the new state even when some devices failed the set-power.
        SetSystemPower(devices, state, action, result);
        std::lock_guard<std::mutex> lk(P.mu);
        P.system = state;
    });
    return result;
}

// Parents are told first here, the reverse of Sleep's children-first order; the action is derived
// from the state being left.
Result Wake()
{
    Result result;
    RunOnPnpThread([&] {
        POWER_ACTION action;
        {
            std::lock_guard<std::mutex> lk(P.mu);
            if (P.system == PowerSystemWorking) {
                result.status = STATUS_INVALID_DEVICE_STATE;
                return;
            }
            action = P.system == PowerSystemHibernate ? PowerActionHibernate : PowerActionSleep;
        }
        SetSystemPower(StartedDevices(), PowerSystemWorking, action, result);
        std::lock_guard<std::mutex> lk(P.mu);
        P.system = PowerSystemWorking;
    });
    return result;
}

SYSTEM_POWER_STATE SystemState()
{
    std::lock_guard<std::mutex> lk(P.mu);
    return P.system;
}

// A device that never called PoSetPowerState, or was forgotten, reads as PowerDeviceUnspecified.
DEVICE_POWER_STATE DeviceState(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> lk(P.mu);
    auto it = P.device.find(device);
    return it == P.device.end() ? PowerDeviceUnspecified : it->second;
}

std::vector<IrpRecord> Log()
{
    std::lock_guard<std::mutex> lk(P.mu);
    return P.log;
}

// Clearing while requests are out would invalidate their logIndex, so nothing is cleared then.
void ClearLog()
{
    std::lock_guard<std::mutex> lk(P.mu);
    // Requests still out keep their records until they come back.
    if (P.outstanding.empty()) P.log.clear();
}

}  // namespace kwsim::power

using namespace kwsim;
using namespace kwsim::detail;

extern "C" {

// Checks the location the callee will see; a request that is not a power request is reported but
// still sent.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    if (next->MajorFunction != IRP_MJ_POWER) Verify("PoCallDriver with an IRP that is no power request");
    return IoCallDriver(DeviceObject, Irp);
}

// Records the device of the calling driver's own location against the IRP; Finish checks these
// records when the IRP completes.
void PoStartNextPowerIrp(PIRP Irp)
{
    {
        std::lock_guard<std::mutex> lk(K.mu);
        if (!IO.irps.count(Irp)) {
            Verify("PoStartNextPowerIrp on an IRP that is not live");
            return;
        }
    }
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
    if (s->MajorFunction != IRP_MJ_POWER) {
        Verify("PoStartNextPowerIrp with an IRP that is no power request");
        return;
    }
    std::lock_guard<std::mutex> lk(P.mu);
    P.started[Irp].insert(s->DeviceObject);
}

// Returns STATUS_PENDING on every path that sends the request; the result reaches the caller only
// through CompletionFunction.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp)
{
    // Being above DISPATCH_LEVEL is reported but does not stop the request.
    if (Current()->irql > DISPATCH_LEVEL) Verify("PoRequestPowerIrp called above DISPATCH_LEVEL");
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER_2;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    // One location more than the stack needs: the power manager's own, where the caller's
    // completion function waits.
    PIRP irp = IoAllocateIrp((CCHAR)(top->StackSize + 1), FALSE);
    if (!irp) {
        ObfDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Moves to the extra location and fills it, so the device the request was made for is recorded
    // there before the next location is set up for the top driver.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
    own->MajorFunction = IRP_MJ_POWER;
    own->MinorFunction = MinorFunction;
    own->DeviceObject = DeviceObject;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
        next->Parameters.Power.ShutdownType = PowerActionNone;
    }
    std::u16string instancePath;
    {
        std::lock_guard<std::mutex> lk(PNP.mu);
        if (DeviceNode* n = NodeOfPdo(DeviceObject)) instancePath = n->instancePath;
    }
    power::IrpRecord record{instancePath, MinorFunction, DevicePowerState, (ULONG)PowerState.DeviceState,
                            STATUS_PENDING, true, 0};
    Outstanding* o = NewOutstanding(irp, instancePath, record);
    o->completion = CompletionFunction;
    o->context = Context;
    o->device = DeviceObject;
    o->top = top;
    o->minor = MinorFunction;
    o->state = PowerState;
    o->mustStartNext = StackDrivers(DeviceObject);
    IoSetCompletionRoutine(irp, RequestedIrpDone, o, TRUE, TRUE, TRUE);
    // Written before sending, since the completion, which frees the IRP, may run before this
    // function returns.
    if (Irp) *Irp = irp;
    // Sent at once at PASSIVE_LEVEL or to a non-pageable top driver; a pageable one above
    // PASSIVE_LEVEL is reached through DelayedWorkQueue.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL || !(top->Flags & DO_POWER_PAGABLE)) {
        PoCallDriver(top, irp);
    } else {
        // A pageable driver is called at PASSIVE_LEVEL: from a system worker.
        PIO_WORKITEM item = IoAllocateWorkItem(top);
        if (!item) {
            // Never sent: the request fails and its completion function is not called.
            {
                // Finish is not run for a request never sent, so the outstanding entry, log status
                // and finished flag are updated here.
                std::lock_guard<std::mutex> lk(P.mu);
                P.outstanding.erase(std::remove(P.outstanding.begin(), P.outstanding.end(), o), P.outstanding.end());
                P.log[o->logIndex].status = STATUS_INSUFFICIENT_RESOURCES;
                o->finished = true;
            }
            if (Irp) *Irp = nullptr;
            IoFreeIrp(irp);
            ObfDereferenceObject(top);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        IoQueueWorkItem(item, SendLater, DelayedWorkQueue, new std::pair<Outstanding*, PIO_WORKITEM>(o, item));
    }
    return STATUS_PENDING;
}

// Only device states are stored; for a system state the current system state is returned and
// nothing changes.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    POWER_STATE old{};
    std::lock_guard<std::mutex> lk(P.mu);
    if (Type == DevicePowerState) {
        auto it = P.device.find(DeviceObject);
        old.DeviceState = it == P.device.end() ? PowerDeviceUnspecified : it->second;
        P.device[DeviceObject] = State.DeviceState;
    } else {
        old.SystemState = P.system;
    }
    return old;
}

}  // extern "C"
