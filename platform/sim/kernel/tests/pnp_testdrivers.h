// Drivers of the tests of the Plug and Play and power managers, registered in the test
// program (pnp::RegisterDriver) and loaded by the Plug and Play manager from their
// service keys:
//   KwPnpFunc   a function driver that behaves like a sound WDM function driver (its
//               power policy owner included) unless a test tells it otherwise
//   KwPnpLower, KwPnpUpper, KwPnpClass   filters that pass everything down
//   KwPnpBus    a bus driver: its device reports child PDOs in its bus relations
// Every request a driver sees is logged as "<driver>:<request>", power ones with the
// IRQL they came at.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "simkernel/io.h"
#include "simkernel/pnp.h"
#include "simkernel/power.h"

namespace kwsim::test {

// Read through B() at each request, so a change made by a test applies to the next request that
// driver sees. The defaults make every driver succeed and behave normally.
struct Behaviour {
    NTSTATUS addDevice = STATUS_SUCCESS;
    NTSTATUS start = STATUS_SUCCESS;
    NTSTATUS queryStop = STATUS_SUCCESS;
    NTSTATUS queryRemove = STATUS_SUCCESS;
    // Returned for IRP_MN_QUERY_POWER when it is a failure.
    NTSTATUS queryPower = STATUS_SUCCESS;
    ULONG deviceState = 0;            // PNP_DEVICE_* reported in QUERY_PNP_DEVICE_STATE
    // START_DEVICE is completed at once and never reaches the drivers below.
    bool startWithoutPassingDown = false;
    bool keepDeviceAtRemove = false;  // detaches but never deletes its device object
    // The link survives both SURPRISE_REMOVAL and REMOVE_DEVICE.
    bool keepLinkAtRemove = false;
    bool keepInitializing = false;    // leaves DO_DEVICE_INITIALIZING after AddDevice
    // Such requests wait in held until ReleaseHeld forwards them.
    bool holdSetPower = false;        // keeps system IRP_MN_SET_POWER requests
    // Power skips its PoStartNextPowerIrp call.
    bool skipStartNextPowerIrp = false;
    bool completeTwice = false;       // completes IRP_MN_QUERY_BUS_INFORMATION a second time
    const GUID* interfaceClass = nullptr;  // registered and enabled at start (reference "ref")
};

// All state is static and shared by every device of every role, guarded by mu. Reset returns it to
// the start of a test without touching the registrations.
struct TestDrivers {
    static inline std::mutex mu;
    static inline std::vector<std::string> events;
    static inline std::map<std::string, Behaviour> behaviour;  // by driver ("Func", "Upper", ...)
    static inline std::vector<PIRP> held;                     // power requests held by holdSetPower
    // How many child PDOs StartBus creates.
    static inline int busChildren = 2;
    static inline std::vector<PDEVICE_OBJECT> reportedChildren;  // the bus's current children
    // Every child PDO created and not yet deleted; reportedChildren is the subset the bus still
    // reports.
    static inline std::vector<PDEVICE_OBJECT> allChildren;
    // Counts named function devices. It is never decremented, so a device added again gets the
    // next number.
    static inline int functionDevices = 0;
    // The children's read server (a framework read client's protocol): the registered
    // event and length field, and what the next read returns.
    static inline PKEVENT serverEvent = nullptr;
    // Points into the client's memory; Announce writes through it.
    static inline volatile ULONG* serverLength = nullptr;
    static inline std::string serverData;
    static inline std::vector<std::string> serverRequests;

    // Device extension shared by function devices, filters and child PDOs. It is zeroed after
    // creation, so a null Buffer means no link or interface yet.
    struct Ext {
        const char* role;
        PDEVICE_OBJECT self;
        PDEVICE_OBJECT lower;
        PDEVICE_OBJECT pdo;
        UNICODE_STRING link;
        // link.Buffer points into linkText, so the link's text lives as long as the device object.
        WCHAR linkText[64];
        UNICODE_STRING interfaceName;
        WCHAR nameText[32];
        bool isChildPdo;
        // 1-based; also the child's instance ID.
        ULONG childIndex;
    };

    static void Reset()
    {
        std::lock_guard<std::mutex> lk(mu);
        events.clear();
        behaviour.clear();
        held.clear();
        busChildren = 2;
        reportedChildren.clear();
        allChildren.clear();
        functionDevices = 0;
        serverEvent = nullptr;
        serverLength = nullptr;
        serverData.clear();
        serverRequests.clear();
    }
    static void Log(const std::string& e)
    {
        std::lock_guard<std::mutex> lk(mu);
        events.push_back(e);
    }
    static std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lk(mu);
        return events;
    }
    // Returns a copy, so a driver works with a stable snapshot. An unknown role gets a default
    // Behaviour inserted.
    static Behaviour B(const char* role)
    {
        std::lock_guard<std::mutex> lk(mu);
        return behaviour[role];
    }

    static void RegisterAll()
    {
        // Each service's entry passes its role, which Entry logs and AddDevice reads back through
        // RoleOf.
        pnp::RegisterDriver(u"KwPnpFunc", [](PDRIVER_OBJECT d, PUNICODE_STRING) { return Entry(d, "Func"); });
        pnp::RegisterDriver(u"KwPnpLower", [](PDRIVER_OBJECT d, PUNICODE_STRING) { return Entry(d, "Lower"); });
        pnp::RegisterDriver(u"KwPnpUpper", [](PDRIVER_OBJECT d, PUNICODE_STRING) { return Entry(d, "Upper"); });
        pnp::RegisterDriver(u"KwPnpClass", [](PDRIVER_OBJECT d, PUNICODE_STRING) { return Entry(d, "Class"); });
        pnp::RegisterDriver(u"KwPnpBus", [](PDRIVER_OBJECT d, PUNICODE_STRING) { return Entry(d, "Bus"); });
    }

    // ---- driver entry, add device ----

    static const char* RoleOf(PDRIVER_OBJECT d)
    {
        // Any driver name not matched below is taken as the bus.
        std::u16string name(reinterpret_cast<const char16_t*>(d->DriverName.Buffer), d->DriverName.Length / 2);
        if (name == u"\\Driver\\KwPnpFunc") return "Func";
        if (name == u"\\Driver\\KwPnpLower") return "Lower";
        if (name == u"\\Driver\\KwPnpUpper") return "Upper";
        if (name == u"\\Driver\\KwPnpClass") return "Class";
        return "Bus";
    }

    static NTSTATUS Entry(PDRIVER_OBJECT d, const char* role)
    {
        Log(std::string(role) + ":DriverEntry");
        d->DriverExtension->AddDevice = AddDevice;
        d->DriverUnload = [](PDRIVER_OBJECT d) { Log(std::string(RoleOf(d)) + ":Unload"); };
        // One Dispatch serves every major function; it decides by role and request.
        for (auto& f : d->MajorFunction) f = Dispatch;
        return STATUS_SUCCESS;
    }

    static NTSTATUS AddDevice(PDRIVER_OBJECT d, PDEVICE_OBJECT pdo)
    {
        const char* role = RoleOf(d);
        Log(std::string(role) + ":AddDevice");
        Behaviour b = B(role);
        // A refused AddDevice returns before any device object exists, so the stack is never
        // built.
        if (!NT_SUCCESS(b.addDevice)) return b.addDevice;
        PDEVICE_OBJECT fdo;
        bool named = std::string(role) == "Func";
        // Function devices are named "\Device\KwPnpFunc<n>" (n from 0) and get the link "\??\KwPnpFunc<n>".
        std::u16string text = u"\\Device\\KwPnpFunc";
        {
            std::lock_guard<std::mutex> lk(mu);
            // Counted under mu: the first function device gets 0, the next 1.
            if (named) text += char16_t(u'0' + functionDevices++);
        }
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(text.c_str()));
        NTSTATUS st = IoCreateDevice(d, sizeof(Ext), named ? &name : nullptr, FILE_DEVICE_UNKNOWN,
                                     named ? 0 : FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &fdo);
        if (!NT_SUCCESS(st)) return st;
        Ext* x = static_cast<Ext*>(fdo->DeviceExtension);
        // Zeroed so the link, interface name and child fields start empty.
        memset(x, 0, sizeof *x);
        x->role = role;
        x->self = fdo;
        x->pdo = pdo;
        // Copied with its terminator; StartFunction derives the link name from it.
        memcpy(x->nameText, text.c_str(), (text.size() + 1) * 2);
        // The attach returns the device that was on top of the stack, which becomes this device's
        // lower target.
        x->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
        // DO_POWER_PAGABLE is copied from the PDO so this device pages its power handling like the
        // stack below.
        fdo->Flags |= DO_BUFFERED_IO | (pdo->Flags & DO_POWER_PAGABLE);
        // Leaving DO_DEVICE_INITIALIZING set is the misuse keepInitializing provokes.
        if (!b.keepInitializing) fdo->Flags &= ~DO_DEVICE_INITIALIZING;
        return STATUS_SUCCESS;
    }

    // ---- dispatch ----

    static NTSTATUS Complete(PIRP irp, NTSTATUS st, ULONG_PTR info = 0)
    {
        irp->IoStatus.Status = st;
        irp->IoStatus.Information = info;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return st;
    }
    static NTSTATUS PassDown(Ext* x, PIRP irp)
    {
        // The lower driver gets this stack location unchanged, with no completion routine of this
        // driver.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(x->lower, irp);
    }
    static NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID e)
    {
        KeSetEvent(static_cast<PKEVENT>(e), IO_NO_INCREMENT, FALSE);
        // Halts completion here, so ForwardAndWait's caller owns the IRP again and completes it
        // itself.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    static NTSTATUS ForwardAndWait(Ext* x, PIRP irp)
    {
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, FALSE);
        // Copied rather than skipped, because the completion routine needs a next location to sit
        // in.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, Signal, &e, TRUE, TRUE, TRUE);
        // The wait happens only on STATUS_PENDING. Otherwise the lower drivers finished
        // synchronously and Signal already ran.
        if (IoCallDriver(x->lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
        // The IRP is not yet complete; the caller must complete it.
        return irp->IoStatus.Status;
    }

    static NTSTATUS Dispatch(PDEVICE_OBJECT d, PIRP irp)
    {
        Ext* x = static_cast<Ext*>(d->DeviceExtension);
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        // Child PDOs created by the bus are handled before any role check.
        if (x && x->isChildPdo) return ChildPdo(d, x, irp);
        std::string role = x->role;
        // Power requests go to Power for every role, filters included.
        if (s->MajorFunction == IRP_MJ_POWER) return Power(x, irp);
        // Filters pass down every request that is not Plug and Play.
        if (s->MajorFunction != IRP_MJ_PNP && role != "Func" && role != "Bus") return PassDown(x, irp);  // a filter
        if (s->MajorFunction != IRP_MJ_PNP) {
            // Logged as "<role>:MJ<major>", plus the file name if there is one, then completed
            // with success. The WCHAR name is narrowed character by character. A create with
            // "\ref" logs "Func:MJ0 \ref".
            Log(role + ":MJ" + std::to_string(s->MajorFunction) +
                (s->FileObject && s->FileObject->FileName.Length
                     ? " " + std::string(s->FileObject->FileName.Buffer,
                                         s->FileObject->FileName.Buffer + s->FileObject->FileName.Length / 2)
                     : ""));
            return Complete(irp, STATUS_SUCCESS);
        }
        std::string minor = pnp::MinorName(s->MinorFunction);
        Log(role + ":" + minor);
        Behaviour b = B(role.c_str());
        switch (s->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            if (b.startWithoutPassingDown) return Complete(irp, STATUS_SUCCESS);
            // The start is forwarded and waited for first, so the lower drivers start before this
            // one. A failing b.start then replaces a successful result.
            NTSTATUS st = ForwardAndWait(x, irp);
            if (NT_SUCCESS(st)) st = b.start;
            if (NT_SUCCESS(st) && role == "Func") StartFunction(x, b);
            if (NT_SUCCESS(st) && role == "Bus") StartBus(x);
            // Completed with whatever Information the lower drivers returned.
            return Complete(irp, st, irp->IoStatus.Information);
        }
        case IRP_MN_QUERY_STOP_DEVICE:
            // A refusal is completed here, so drivers below never see the query.
            if (!NT_SUCCESS(b.queryStop)) return Complete(irp, b.queryStop);
            // Success is set before passing down to show the query was handled on the way.
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(x, irp);
        case IRP_MN_QUERY_REMOVE_DEVICE:
            if (!NT_SUCCESS(b.queryRemove)) return Complete(irp, b.queryRemove);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(x, irp);
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(x, irp);
        case IRP_MN_SURPRISE_REMOVAL:
            // The link and interface go at once, even while a handle is still open.
            StopFunction(x, b);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(x, irp);
        case IRP_MN_REMOVE_DEVICE: {
            // Runs again after a surprise removal but finds nothing left to undo, since it checks
            // each Buffer.
            StopFunction(x, b);
            if (role == "Bus") RemoveBus();
            irp->IoStatus.Status = STATUS_SUCCESS;
            // The lower device is saved first, because it is needed after the removal has gone
            // down and for the detach.
            PDEVICE_OBJECT lower = x->lower;
            IoSkipCurrentIrpStackLocation(irp);
            // The removal goes down the stack before this device detaches and deletes itself.
            NTSTATUS st = IoCallDriver(lower, irp);
            IoDetachDevice(lower);
            // keepDeviceAtRemove leaves a detached device behind for the verifier to report.
            if (!b.keepDeviceAtRemove) IoDeleteDevice(d);
            return st;
        }
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
            // ORs the bits into what the lower drivers may already have reported; zero leaves the
            // request untouched.
            if (b.deviceState) {
                irp->IoStatus.Information |= b.deviceState;
                irp->IoStatus.Status = STATUS_SUCCESS;
            }
            return PassDown(x, irp);
        case IRP_MN_QUERY_BUS_INFORMATION:
            if (b.completeTwice) {
                // Completes the same request twice for the verifier test.
                Complete(irp, STATUS_NOT_SUPPORTED);
                return Complete(irp, STATUS_NOT_SUPPORTED);
            }
            return PassDown(x, irp);
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            // Only the bus answers bus relations; it fills the list and still forwards the
            // request.
            if (role == "Bus" && s->Parameters.QueryDeviceRelations.Type == BusRelations) return BusRelationsOf(x, irp);
            return PassDown(x, irp);
        default:
            return PassDown(x, irp);
        }
    }

    static void StartFunction(Ext* x, const Behaviour& b)
    {
        // The link is made once, so a restart after a rebalance keeps it.
        if (!x->link.Buffer) {
            std::u16string text = u"\\??\\" + std::u16string(reinterpret_cast<const char16_t*>(x->nameText) + 8);
            memcpy(x->linkText, text.c_str(), (text.size() + 1) * 2);
            RtlInitUnicodeString(&x->link, x->linkText);
            UNICODE_STRING target;
            RtlInitUnicodeString(&target, x->nameText);
            IoCreateSymbolicLink(&x->link, &target);
        }
        // Registered once on the PDO with reference "ref", then enabled.
        if (b.interfaceClass && !x->interfaceName.Buffer) {
            UNICODE_STRING ref;
            RtlInitUnicodeString(&ref, reinterpret_cast<PCWSTR>(u"ref"));
            if (NT_SUCCESS(IoRegisterDeviceInterface(x->pdo, b.interfaceClass, &ref, &x->interfaceName)))
                IoSetDeviceInterfaceState(&x->interfaceName, TRUE);
        }
    }
    static void StopFunction(Ext* x, const Behaviour& b)
    {
        // Disables the interface, then frees its name.
        if (x->interfaceName.Buffer) {
            IoSetDeviceInterfaceState(&x->interfaceName, FALSE);
            RtlFreeUnicodeString(&x->interfaceName);
        }
        // The link's Buffer is cleared once deleted, so a later start creates it again.
        if (x->link.Buffer && !b.keepLinkAtRemove) {
            IoDeleteSymbolicLink(&x->link);
            x->link.Buffer = nullptr;
        }
    }

    // ---- power: the function driver is the power policy owner ----

    static NTSTATUS Power(Ext* x, PIRP irp)
    {
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        std::string role = x->role;
        Behaviour b = B(role.c_str());
        // Distinguishes a system power request from a device one.
        bool system = s->Parameters.Power.Type == SystemPowerState;
        char text[96];
        // One is subtracted because the power enums start with an unspecified value, so
        // PowerSystemWorking logs as S0 and PowerDeviceD3 as D3. SystemState is read for device
        // requests too.
        snprintf(text, sizeof text, "%s:%s %c%d irql %d", role.c_str(),
                 s->MinorFunction == IRP_MN_SET_POWER ? "SET_POWER" : s->MinorFunction == IRP_MN_QUERY_POWER ? "QUERY_POWER" : "POWER",
                 system ? 'S' : 'D', (int)s->Parameters.Power.State.SystemState - 1, (int)KeGetCurrentIrql());
        Log(text);
        // Every power request releases the next one at once, unless the test suppresses it.
        if (!b.skipStartNextPowerIrp) PoStartNextPowerIrp(irp);
        // A refused query power is completed here without going down.
        if (s->MinorFunction == IRP_MN_QUERY_POWER && !NT_SUCCESS(b.queryPower)) return Complete(irp, b.queryPower);
        // Any role with holdSetPower parks the system request as pending in held.
        if (s->MinorFunction == IRP_MN_SET_POWER && system && b.holdSetPower) {
            IoMarkIrpPending(irp);
            std::lock_guard<std::mutex> lk(mu);
            held.push_back(irp);
            return STATUS_PENDING;
        }
        // Func forwards the system request with SystemDone as its completion routine, which asks
        // for the matching device request.
        if (role == "Func" && s->MinorFunction == IRP_MN_SET_POWER && system) {
            // The system request waits for the device request it asks for.
            IoMarkIrpPending(irp);
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, SystemDone, x, TRUE, TRUE, TRUE);
            PoCallDriver(x->lower, irp);
            return STATUS_PENDING;
        }
        if (role == "Func" && s->MinorFunction == IRP_MN_SET_POWER && !system)
            PoSetPowerState(x->self, DevicePowerState, s->Parameters.Power.State);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(x->lower, irp);
    }
    static NTSTATUS SystemDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        Ext* x = static_cast<Ext*>(context);
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        POWER_STATE d;
        // PowerSystemWorking maps to D0; every sleep or off state maps to D3.
        d.DeviceState = s->Parameters.Power.State.SystemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
        // The device request goes to the PDO with the system IRP as context, so DeviceDone can
        // finish it.
        NTSTATUS st = PoRequestPowerIrp(x->pdo, IRP_MN_SET_POWER, d, DeviceDone, irp, nullptr);
        // If the request did not pend, the system IRP is completed at once with that status.
        if (st != STATUS_PENDING) {
            PoStartNextPowerIrp(irp);
            irp->IoStatus.Status = st;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        // Keeps the system IRP alive until DeviceDone completes it.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    static void DeviceDone(PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK status)
    {
        PIRP system = static_cast<PIRP>(context);
        char text[64];
        snprintf(text, sizeof text, "Func:device request D%d done irql %d", (int)state.DeviceState - 1, (int)KeGetCurrentIrql());
        Log(text);
        // The system request completes with the device request's status.
        PoStartNextPowerIrp(system);
        system->IoStatus.Status = status->Status;
        IoCompleteRequest(system, IO_NO_INCREMENT);
    }
    static void ReleaseHeld()
    {
        std::vector<PIRP> irps;
        {
            std::lock_guard<std::mutex> lk(mu);
            // Swapped out under the lock and forwarded after releasing it, since forwarding can
            // re-enter Power, which takes mu.
            irps.swap(held);
        }
        for (PIRP irp : irps) {
            // The extension comes from the device recorded in the held request's current stack
            // location.
            Ext* x = static_cast<Ext*>(IoGetCurrentIrpStackLocation(irp)->DeviceObject->DeviceExtension);
            IoSkipCurrentIrpStackLocation(irp);
            PoCallDriver(x->lower, irp);
        }
    }

    // The server end of a read client: open, register (event and length field), read, close.
    static NTSTATUS ReadServer(PIRP irp)
    {
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        // The lock is held for the whole request, Complete included.
        std::lock_guard<std::mutex> lk(mu);
        switch (s->MajorFunction) {
        case IRP_MJ_CREATE: serverRequests.push_back("create"); return Complete(irp, STATUS_SUCCESS);
        case IRP_MJ_CLOSE: serverRequests.push_back("close"); return Complete(irp, STATUS_SUCCESS);
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
            // Only this control code is accepted, and only with room for two pointers: the event
            // first, then the length field.
            if (s->Parameters.DeviceIoControl.IoControlCode != 0x8000E000 ||
                s->Parameters.DeviceIoControl.InputBufferLength < 2 * sizeof(PVOID))
                return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
            PVOID* in = static_cast<PVOID*>(irp->AssociatedIrp.SystemBuffer);
            serverEvent = static_cast<PKEVENT>(in[0]);
            serverLength = static_cast<volatile ULONG*>(in[1]);
            serverRequests.push_back("register");
            return Complete(irp, STATUS_SUCCESS);
        }
        case IRP_MJ_READ: {
            // Copies at most the requested length. With serverData "hello" and Length 3, 3 bytes
            // are copied, Information is 3 and "read 3" is logged.
            ULONG n = (ULONG)std::min<size_t>(serverData.size(), s->Parameters.Read.Length);
            memcpy(irp->AssociatedIrp.SystemBuffer, serverData.data(), n);
            serverRequests.push_back("read " + std::to_string(s->Parameters.Read.Length));
            return Complete(irp, STATUS_SUCCESS, n);
        }
        default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
    }
    // The server announces `announced` bytes and will answer the read with `data`.
    static void Announce(ULONG announced, const std::string& data)
    {
        PKEVENT event;
        {
            std::lock_guard<std::mutex> lk(mu);
            // Needs a prior register request, which set serverLength and serverEvent. The event is
            // signalled only after the lock is released.
            serverData = data;
            *serverLength = announced;
            event = serverEvent;
        }
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }

    // ---- the bus and its children ----

    static PWCHAR PoolText(const std::u16string& s, bool multi)
    {
        // Counts characters including terminators, with a second null for a multi-string.
        // "KWPNPBUS\CHILD" is 14 characters, so 16 WCHARs as hardware IDs.
        size_t n = s.size() + (multi ? 2 : 1);
        auto* out = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, n * 2, KW_TAG("TBus")));
        memcpy(out, s.data(), s.size() * 2);
        out[s.size()] = 0;
        if (multi) out[s.size() + 1] = 0;
        return out;
    }
    static void StartBus(Ext* x)
    {
        int n;
        {
            std::lock_guard<std::mutex> lk(mu);
            n = busChildren;
            // Only the first start creates children; a restart keeps the existing ones.
            if (!allChildren.empty()) return;
        }
        for (int i = 0; i < n; i++) {
            PDEVICE_OBJECT child;
            // A child whose creation fails is skipped.
            if (!NT_SUCCESS(IoCreateDevice(x->self->DriverObject, sizeof(Ext), nullptr, FILE_DEVICE_UNKNOWN,
                                           FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &child)))
                continue;
            Ext* cx = static_cast<Ext*>(child->DeviceExtension);
            memset(cx, 0, sizeof *cx);
            cx->role = "Child";
            cx->self = child;
            cx->isChildPdo = true;
            // i=0 gives index 1, which becomes instance ID "1".
            cx->childIndex = (ULONG)i + 1;
            child->Flags |= DO_POWER_PAGABLE | DO_BUFFERED_IO;
            child->Flags &= ~DO_DEVICE_INITIALIZING;
            std::lock_guard<std::mutex> lk(mu);
            allChildren.push_back(child);
            reportedChildren.push_back(child);
        }
    }
    static NTSTATUS BusRelationsOf(Ext* x, PIRP irp)
    {
        std::vector<PDEVICE_OBJECT> children;
        {
            std::lock_guard<std::mutex> lk(mu);
            children = reportedChildren;
        }
        // DEVICE_RELATIONS already includes one Objects slot, so one slot of this size stays
        // unused.
        size_t size = sizeof(DEVICE_RELATIONS) + children.size() * sizeof(PDEVICE_OBJECT);
        auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, KW_TAG("TBus")));
        rel->Count = (ULONG)children.size();
        for (size_t i = 0; i < children.size(); i++) {
            rel->Objects[i] = children[i];
            // Each reported child gets a reference for the manager.
            ObfReferenceObject(children[i]);
        }
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(rel);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // Passed down with the list already in Information.
        return PassDown(x, irp);
    }
    // The bus no longer sees child `index` (1-based) and tells Plug and Play.
    static void Unplug(ULONG index, PDEVICE_OBJECT busPdo)
    {
        {
            std::lock_guard<std::mutex> lk(mu);
            // Removes only the first child with that index.
            for (auto it = reportedChildren.begin(); it != reportedChildren.end(); ++it)
                if (static_cast<Ext*>((*it)->DeviceExtension)->childIndex == index) {
                    reportedChildren.erase(it);
                    break;
                }
        }
        IoInvalidateDeviceRelations(busPdo, BusRelations);
    }
    static bool Reported(PDEVICE_OBJECT child)
    {
        std::lock_guard<std::mutex> lk(mu);
        return std::find(reportedChildren.begin(), reportedChildren.end(), child) != reportedChildren.end();
    }
    static void RemoveBus()
    {
        std::vector<PDEVICE_OBJECT> children;
        {
            std::lock_guard<std::mutex> lk(mu);
            children.swap(allChildren);
            reportedChildren.clear();
        }
        // Deletes every child created, including those still reported.
        for (PDEVICE_OBJECT c : children) IoDeleteDevice(c);
    }
    static NTSTATUS ChildPdo(PDEVICE_OBJECT d, Ext* x, PIRP irp)
    {
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        // A child is the bottom of its stack, so it completes power requests itself.
        if (s->MajorFunction == IRP_MJ_POWER) {
            PoStartNextPowerIrp(irp);
            return Complete(irp, STATUS_SUCCESS);
        }
        // Every other non-Plug-and-Play request goes to the read server.
        if (s->MajorFunction != IRP_MJ_PNP) return ReadServer(irp);
        Log("Child" + std::to_string(x->childIndex) + ":" + pnp::MinorName(s->MinorFunction));
        switch (s->MinorFunction) {
        case IRP_MN_QUERY_ID:
            switch (s->Parameters.QueryId.IdType) {
            // All children share device and hardware IDs; the instance ID from childIndex tells
            // them apart, as in KWPNPBUS\CHILD\1.
            case BusQueryDeviceID: return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)PoolText(u"KWPNPBUS\\CHILD", false));
            case BusQueryHardwareIDs: return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)PoolText(u"KWPNPBUS\\CHILD", true));
            case BusQueryInstanceID: {
                std::string n = std::to_string(x->childIndex);
                return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)PoolText(std::u16string(n.begin(), n.end()), false));
            }
            // Other ID types complete with the status and information already in the request.
            default: return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
            }
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = s->Parameters.DeviceCapabilities.Capabilities;
            caps->SurpriseRemovalOK = 1;
            // Its instance IDs are unique in the PC (one such bus per test): no parent prefix.
            caps->UniqueID = 1;
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            // Sleeping1 through the last system state all map to D3.
            for (int i = PowerSystemSleeping1; i < PowerSystemMaximum; i++) caps->DeviceState[i] = PowerDeviceD3;
            return Complete(irp, STATUS_SUCCESS);
        }
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            // The child has no hardware to start or stop, so these simply succeed.
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_REMOVE_DEVICE:
            // A child the bus no longer reports goes now; one still there stays until the
            // bus itself goes.
            if (!Reported(d)) {
                {
                    std::lock_guard<std::mutex> lk(mu);
                    allChildren.erase(std::remove(allChildren.begin(), allChildren.end(), d), allChildren.end());
                }
                // Completed before the delete, since the IRP still refers to the device during
                // completion.
                Complete(irp, STATUS_SUCCESS);
                IoDeleteDevice(d);
                return STATUS_SUCCESS;
            }
            return Complete(irp, STATUS_SUCCESS);
        default:
            // Unhandled minors keep whatever status and information the request already carries.
            return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
    }
};

}  // namespace kwsim::test
