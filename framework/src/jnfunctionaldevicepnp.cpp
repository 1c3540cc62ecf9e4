// CJnFunctionalDevice: the Plug and Play state machine and the power policy.
#include "jndebugmanager.h"
#include "jnfunctionaldevice.h"
#include "jnirp.h"
#include "jnphysicaldevice.h"

namespace {

const char* PowerMinorText(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_WAIT_WAKE: return "IRP_MN_WAIT_WAKE";
    case IRP_MN_POWER_SEQUENCE: return "IRP_MN_POWER_SEQUENCE";
    case IRP_MN_SET_POWER: return "IRP_MN_SET_POWER";
    case IRP_MN_QUERY_POWER: return "IRP_MN_QUERY_POWER";
    default: return "IRP_MN_?????";
    }
}

// True when the system reports WDM version 6.0 or later; the power paths use it to choose plain
// IoCallDriver over the PoStartNextPowerIrp and PoCallDriver pair that older systems need.
bool Vista() { return IoIsWdmVersionAvailable(6, 0) != FALSE; }

}  // namespace

// The IRP is forwarded with this driver's stack location reused and no completion routine, so this
// driver sees nothing after the call; the result is the lower driver's status, and the IRP must
// not be touched afterwards.
NTSTATUS CJnFunctionalDevice::m_PassDown(PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(m_pLowerDeviceObject, irp);
}

// Writes STATUS_SUCCESS into the IRP before forwarding, so lower drivers receive it as already
// handled here instead of whatever status it carried.
NTSTATUS CJnFunctionalDevice::m_SucceedAndPassDown(PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    return m_PassDown(irp);
}

// Each PnP minor code is routed here, and m_ulPnpState records the transitions: query remove sets
// kRemovePending and cancel remove resets kStarted; query stop sets kStopPending, stop sets
// kStopped, and start or cancel stop resets kStarted; surprise removal sets kSurpriseRemoved, and
// remove sets kRemoved.
NTSTATUS CJnFunctionalDevice::m_Dispatch_Pnp(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    JnTrace(kPnpChannel, "CJnFunctionalDevice::m_Dispatch_Pnp - Minor Function : %s\n",
            CJnDebugManager::sm_PnpMinorName(stack->MinorFunction));
    // Set by m_CallRebalance to say whether a rebalance callback actually ran; with no callback,
    // its result is not treated as a refusal.
    bool called;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return m_StartDevice(irp);

    case IRP_MN_QUERY_REMOVE_DEVICE:
        // A query remove always succeeds here; the pending state is undone by
        // IRP_MN_CANCEL_REMOVE_DEVICE, which sets kStarted again.
        m_ulPnpState = kRemovePending;
        return m_SucceedAndPassDown(irp);

    case IRP_MN_REMOVE_DEVICE: {
        // Surprise removal has already called the remove callback and set kSurpriseRemoved, so
        // this test keeps the callback from running twice.
        if (m_ulPnpState != kSurpriseRemoved && m_CallbackTable.m_PnpRemoveDeviceCallback)
            m_CallContext(m_CallbackTable.m_PnpRemoveDeviceCallback);
        // The read client exists only if m_FirstStart created it, when the read client type is 1.
        if (m_pReadClient) {
            delete m_pReadClient;
            m_pReadClient = nullptr;
        }
        // The state becomes kRemoved before the children are deleted and m_Remove runs.
        m_ulPnpState = kRemoved;
        m_DeleteAllChildDevices();
        JnTrace(kPnpChannel, "IRP_MN_REMOVE_DEVICE m_DeleteAllChildDevices SUCCESS");
        m_Remove();
        JnTrace(kPnpChannel, "IRP_MN_REMOVE_DEVICE m_Remove SUCCESS");
        // The request goes down before m_DisableAndWait; the power handlers complete with
        // STATUS_DELETE_PENDING whenever m_DeviceLock.m_Acquire fails.
        NTSTATUS status = m_SucceedAndPassDown(irp);
        m_DeviceLock.m_DisableAndWait();
        return status;
    }

    case IRP_MN_CANCEL_REMOVE_DEVICE:
        m_ulPnpState = kStarted;
        return m_SucceedAndPassDown(irp);

    case IRP_MN_STOP_DEVICE:
        JnTrace(kPnpChannel, "IRP_MN_STOP_DEVICE IN");
        // Stop succeeds and is passed down whatever the rebalance callback returns; its result
        // only decides the trace.
        m_ulPnpState = kStopped;
        m_CallRebalance(kStop, &called);
        if (called) JnTrace(kPnpChannel, "IRP_MN_STOP_DEVICE OUT");
        return m_SucceedAndPassDown(irp);

    case IRP_MN_QUERY_STOP_DEVICE: {
        JnTrace(kPnpChannel, "IRP_MN_QUERY_STOP_DEVICE IN");
        m_ulPnpState = kStopPending;
        // Only a callback that ran and returned false refuses the query; with no callback the
        // query succeeds.
        bool ok = m_CallRebalance(kQueryStop, &called);
        if (called && !ok) {
            // The refusal ends the request here: it is not passed down as well.
            JnTrace(kPnpChannel, "IRP_MN_QUERY_STOP_DEVICE ERROR");
            return JnCompleteIrp(irp, STATUS_UNSUCCESSFUL);
        }
        if (called) JnTrace(kPnpChannel, "IRP_MN_QUERY_STOP_DEVICE OUT SUCCESS");
        return m_SucceedAndPassDown(irp);
    }

    case IRP_MN_CANCEL_STOP_DEVICE: {
        JnTrace(kPnpChannel, "IRP_MN_CANCEL_STOP_DEVICE IN");
        m_ulPnpState = kStarted;
        // With no rebalance callback the request just goes down; otherwise the lower drivers
        // finish the cancel first, and the callback then runs with the IRP back in this driver's
        // hands.
        if (!m_CallbackTable.m_RebalanceDeviceCallback) return m_SucceedAndPassDown(irp);
        NTSTATUS status = JnForwardIrpSynchronously(irp, m_pLowerDeviceObject);
        // After a synchronous forward this driver owns the IRP again, so every path below
        // completes it instead of passing it down.
        if (!NT_SUCCESS(status)) return JnCompleteIrp(irp, status);
        if (m_CallRebalance(kCancelStop, &called)) {
            JnTrace(kPnpChannel, "IRP_MN_CANCEL_STOP_DEVICE OUT SUCCESS");
            return JnCompleteIrp(irp, STATUS_SUCCESS);
        }
        JnTrace(kPnpChannel, "IRP_MN_CANCEL_STOP_DEVICE ERROR");
        return JnCompleteIrp(irp, STATUS_UNSUCCESSFUL);
    }

    // Only bus relations are answered here; removal relations are traced, then also hit the
    // generic trace, and like every other relation type go down unchanged.
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
            JnTrace(kPnpChannel, "IRP_MN_QUERY_DEVICE_RELATIONS BusRelations");
            return m_HandleBusRelations(irp);
        }
        if (stack->Parameters.QueryDeviceRelations.Type == RemovalRelations)
            JnTrace(kPnpChannel, "IRP_MN_QUERY_DEVICE_RELATIONS RemovalRelations");
        JnTrace(kPnpChannel, "IRP_MN_QUERY_DEVICE_RELATIONS ... Other ... Relations");
        return m_PassDown(irp);

    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        // A capabilities block that is missing, or whose Version is not 1 or Size is not 64, is
        // refused without reaching the lower drivers.
        if (!caps || caps->Version != 1 || caps->Size != 64) return JnCompleteIrp(irp, STATUS_UNSUCCESSFUL);
        // The stack location is copied, not skipped, so the completion routine can read the
        // capabilities once the lower drivers have filled them in.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, sm_QueryCapabilitiesCompletionRoutine, this, TRUE, FALSE, FALSE);
        return IoCallDriver(m_pLowerDeviceObject, irp);
    }

    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS: {
        // The incoming list pointer is kept before forwarding, in case the lower drivers return
        // nothing in Information.
        PIO_RESOURCE_REQUIREMENTS_LIST carried = stack->Parameters.FilterResourceRequirements.IoResourceRequirementList;
        NTSTATUS status = JnForwardIrpSynchronously(irp, m_pLowerDeviceObject);
        // STATUS_NOT_SUPPORTED from below means no lower driver filtered the list; it is treated
        // like success. Example: status NOT_SUPPORTED with Information 0 completes with
        // STATUS_SUCCESS and the original list.
        if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED) return JnCompleteIrp(irp, status);
        ULONG_PTR list = irp->IoStatus.Information ? irp->IoStatus.Information : (ULONG_PTR)carried;
        return JnCompleteIrp(irp, STATUS_SUCCESS, list);
    }

    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        // m_Apply updates the state flags in Information; only when it reports a change is the
        // status forced to success. Either way, the request goes down.
        if (m_PnpDeviceState.m_Apply(&irp->IoStatus.Information)) irp->IoStatus.Status = STATUS_SUCCESS;
        return m_PassDown(irp);

    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        switch (stack->Parameters.UsageNotification.Type) {
        case DeviceUsageTypePaging:
        case DeviceUsageTypeHibernation:
        case DeviceUsageTypeDumpFile:
            // For paging, hibernation and dump files, joining the path (InPath TRUE) is refused
            // and leaving it is accepted; every other usage type is refused. None of these reach
            // the lower drivers.
            return JnCompleteIrp(irp, stack->Parameters.UsageNotification.InPath ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
        default:
            return JnCompleteIrp(irp, STATUS_UNSUCCESSFUL);
        }

    case IRP_MN_SURPRISE_REMOVAL:
        // The remove callback runs here, and the kSurpriseRemoved state set next keeps
        // IRP_MN_REMOVE_DEVICE from calling it again.
        if (m_CallbackTable.m_PnpRemoveDeviceCallback) m_CallContext(m_CallbackTable.m_PnpRemoveDeviceCallback);
        m_ulPnpState = kSurpriseRemoved;
        return m_SucceedAndPassDown(irp);

    default:
        return m_PassDown(irp);
    }
}

// Runs only on success (the other two flags given to IoSetCompletionRoutine are FALSE); it
// propagates the pending flag and lets completion continue upward by returning STATUS_SUCCESS.
NTSTATUS CJnFunctionalDevice::sm_QueryCapabilitiesCompletionRoutine(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    JnTextTrace("sm_QueryCapabilitiesCompletionRoutine");
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    CJnFunctionalDevice* self = static_cast<CJnFunctionalDevice*>(context);
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    // For each system state from PowerSystemWorking through PowerSystemShutdown, the device state
    // the lower drivers reported is copied into m_PowerMapping, indexed by the system state;
    // sm_SystemPowerCompletionRoutine later reads this table. The entry for PowerSystemUnspecified
    // is not written here.
    for (int s = PowerSystemWorking; s <= PowerSystemShutdown; s++) self->m_PowerMapping[s] = caps->DeviceState[s];
    return STATUS_SUCCESS;
}

// Start runs bottom-up: the lower drivers finish first, then the resource lists are rebuilt from
// this start's raw and translated resources, then either the restart after a stop or the first
// start runs.
NTSTATUS CJnFunctionalDevice::m_StartDevice(PIRP irp)
{
    NTSTATUS status = JnForwardIrpSynchronously(irp, m_pLowerDeviceObject);
    if (!NT_SUCCESS(status)) return JnCompleteIrp(irp, status);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    m_BuildResourceLists(stack->Parameters.StartDevice.AllocatedResources,
                         stack->Parameters.StartDevice.AllocatedResourcesTranslated);
    // The kStopped state comes only from IRP_MN_STOP_DEVICE, so this path is a restart: children
    // and the read client are not created again, and only the rebalance callback runs.
    if (m_ulPnpState == kStopped) {
        bool called;
        bool ok = m_CallRebalance(kRestart, &called);
        if (called && !ok) {
            JnTrace(kPnpChannel, "IRP_MN_START_DEVICE Rebalancing ERROR");
            return JnCompleteIrp(irp, STATUS_UNSUCCESSFUL);
        }
        if (called)
            JnTrace(kPnpChannel, "IRP_MN_START_DEVICE Rebalancing OUT SUCCESS");
        else
            JnTrace(kPnpChannel, "IRP_MN_START_DEVICE m_RebalanceDeviceCallback=NULL OUT SUCCESS");
        // Started again whether or not the specific driver had something to do: a device
        // left "stopped" would refuse every later request.
        m_ulPnpState = kStarted;
        return JnCompleteIrp(irp, STATUS_SUCCESS);
    }
    status = m_FirstStart();
    // Any failure status from m_FirstStart is reported as STATUS_UNSUCCESSFUL, and the state stays
    // as it was.
    if (!NT_SUCCESS(status)) return JnCompleteIrp(irp, STATUS_UNSUCCESSFUL);
    m_ulPnpState = kStarted;
    JnTrace(kPnpChannel, "IRP_MN_START_DEVICE OUT SUCCESS");
    return JnCompleteIrp(irp, STATUS_SUCCESS);
}

// The first start runs in this order: it opens the hardware key and creates the children, creates
// the read client if configured, reports D0, then calls the start callback and the user-mode
// interface update. The first failure ends it.
NTSTATUS CJnFunctionalDevice::m_FirstStart()
{
    HANDLE hardwareKey = m_OpenDeviceRegistryKey();
    // A null handle means the key could not be opened.
    if (!hardwareKey) {
        DbgPrint("StartDevice6 - NT STATUS: 0x%X\n", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    // The children described below the hardware key come first: a start that cannot make
    // them fails.
    bool children = m_CreateAllChildDevices(hardwareKey);
    // The key is closed before the result is checked, so it is released on both paths.
    ZwClose(hardwareKey);
    if (!children) {
        JnTrace(kPnpChannel, "IRP_MN_START_DEVICE m_CreateAllChildDevices ERROR");
        return STATUS_UNSUCCESSFUL;
    }
    // The test on m_pReadClient keeps a second start from allocating again; IRP_MN_REMOVE_DEVICE
    // deletes the client.
    if (m_pValues->m_ulReadClientType == 1 && !m_pReadClient) {
        m_pReadClient = new CJnReadClient(m_pPhysicalDeviceObject);
        if (!m_pReadClient) return STATUS_UNSUCCESSFUL;
    }
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    // The power manager is told the device is in D0, and the same state is cached;
    // m_Dispatch_Power compares later device requests against this cached state.
    PoSetPowerState(m_pDeviceObject, DevicePowerState, d0);
    m_DevicePowerState = PowerDeviceD0;
    if (m_CallbackTable.m_PnpStartDeviceCallback) {
        if (!NT_SUCCESS(m_CallContext(m_CallbackTable.m_PnpStartDeviceCallback))) {
            JnTrace(kPnpChannel, "m_PnpStartDeviceCallback ERROR");
            return STATUS_UNSUCCESSFUL;
        }
        // The user-mode interface update runs only when both the start callback and the interface
        // callback are set; without a start callback, neither runs.
        if (m_CallbackTable.m_UserModeInterfaceCallback && !m_UserModeInterface.m_TriggerUpdate()) {
            JnTrace(kPnpChannel, "m_PnpStartDeviceCallback TriggerUpdate ERROR");
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

void CJnFunctionalDevice::m_EmptyResourceLists()
{
    // All five lists are cleared before every rebuild, so a restart with new resources keeps
    // nothing from the previous start.
    m_Ports.m_Clear();
    m_Memory.m_Clear();
    m_Interrupts.m_Clear();
    m_MessageInterrupts.m_Clear();
    m_Dma.m_Clear();
}

// Only the first full descriptor of each list is used, and raw and translated entries are paired
// by index. Ports and memory keep the raw start, the length and the translated start; interrupts
// and DMA keep the translated descriptor.
void CJnFunctionalDevice::m_BuildResourceLists(PCM_RESOURCE_LIST raw, PCM_RESOURCE_LIST translated)
{
    m_EmptyResourceLists();
    // With either list null or empty, all five lists stay empty and the start goes on.
    if (!raw || !translated || !raw->Count || !translated->Count) return;
    PCM_PARTIAL_RESOURCE_LIST rawList = &raw->List[0].PartialResourceList;
    PCM_PARTIAL_RESOURCE_LIST translatedList = &translated->List[0].PartialResourceList;
    // The shorter list sets the count. Example: 5 raw and 4 translated descriptors give 4 pairs.
    ULONG count = rawList->Count < translatedList->Count ? rawList->Count : translatedList->Count;
    for (ULONG i = 0; i < count; i++) {
        const CM_PARTIAL_RESOURCE_DESCRIPTOR& r = rawList->PartialDescriptors[i];
        const CM_PARTIAL_RESOURCE_DESCRIPTOR& t = translatedList->PartialDescriptors[i];
        switch (r.Type) {
        case CmResourceTypePort:
            // Only descriptors whose raw Flags match the listed values are kept; any other value
            // is skipped without error.
            if (r.Flags == 0x31 || r.Flags == 0x131) m_Ports.m_Add({r.u.Port.Start, r.u.Port.Length, t.u.Port.Start});
            break;
        case CmResourceTypeMemory:
            if (r.Flags == 0 || r.Flags == 0x80) m_Memory.m_Add({r.u.Memory.Start, r.u.Memory.Length, t.u.Memory.Start});
            break;
        case CmResourceTypeInterrupt:
            if (r.Flags == 0) m_Interrupts.m_Add(t);
            // Raw Flags 0 puts the translated descriptor in the interrupt list and 2 in the
            // message interrupt list; any other value is skipped.
            if (r.Flags == 2) m_MessageInterrupts.m_Add(t);
            break;
        case CmResourceTypeDma:
            if (r.Flags == 8) m_Dma.m_Add(t);
            break;
        default:
            break;
        }
    }
}

void CJnFunctionalDevice::m_Remove()
{
    // m_Remove runs after the children are deleted: it calls the driver's removed hook,
    // unregisters, drops the redirect, stops the write worker, ends queued requests and frees the
    // WMI object.
    JnTrace(kLifeChannel, "CJnFunctionalDevice::m_Remove IN");
    JnDeviceRemoved removed = m_pDriver->m_GetDeviceRemoved();
    // The hook is optional; a null one is skipped.
    if (removed) removed(this);
    m_Unregister();
    m_pDriver->m_SetRedirect(this, nullptr);
    // A port on a framework child leaves the child's registration table empty; a
    // paired-source device leaves it to the device that pairs with it.
    if ((m_pValues->m_ulDeviceIndexingPolicyType & 0xFF) == 2 && !m_bPairedSource)
        CJnPhysicalDevice::sm_ClearRegistrationTableOf(m_pPhysicalDeviceObject);
    if (m_pWriteWorker) {
        // The worker is stopped before it is deleted.
        m_pWriteWorker->m_Stop();
        delete m_pWriteWorker;
        m_pWriteWorker = nullptr;
    }
    // Requests still queued (the specific driver let them be) end here, before the
    // queues go with the object.
    m_ReadQueue.m_CancelAllIrps();
    m_WriteQueue.m_CancelAllIrps();
    m_ControlQueue.m_CancelWait();
    delete m_pWmi;
    // Cleared so the member does not keep pointing at the freed object.
    m_pWmi = nullptr;
    JnTrace(kLifeChannel, "CJnFunctionalDevice::m_Remove OUT");
}

// ---- power ----

NTSTATUS CJnFunctionalDevice::m_PassOnPower(PIRP irp)
{
    // On WDM 6.0 and later the request is simply skipped down; older systems need
    // PoStartNextPowerIrp before forwarding and PoCallDriver to send it.
    if (Vista()) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(m_pLowerDeviceObject, irp);
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(m_pLowerDeviceObject, irp);
}

// Set-power requests split by type. System requests go to m_HandleSystemPowerStateChange. Device
// requests compare the requested state with the cached m_DevicePowerState, where a larger D number
// means less power: cached D0 with D3 requested goes down, and D3 cached with D0 requested goes
// up. Equal states take the power-up path.
NTSTATUS CJnFunctionalDevice::m_Dispatch_Power(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    JnTrace(kPowerChannel, "CJnFunctionalDevice::m_Dispatch_Power - Minor Function : %s\n",
            PowerMinorText(stack->MinorFunction));
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        if (Vista()) DbgPrint("m_Dispatch_Power=> IRP_MN_WAIT_WAKE => Windows Vista and later OS\n");
        return m_PassOnPower(irp);
    case IRP_MN_POWER_SEQUENCE:
        if (Vista()) DbgPrint("m_Dispatch_Power=> IRP_MN_POWER_SEQUENCE => Windows Vista and later OS\n");
        return m_PassOnPower(irp);
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == SystemPowerState) return m_HandleSystemPowerStateChange(irp);
        if (stack->Parameters.Power.Type == DevicePowerState) {
            if (stack->Parameters.Power.State.DeviceState > m_DevicePowerState) return m_HandleDevicePoweringDown(irp);
            return m_HandleDevicePoweringUp(irp);
        }
        // A set-power type that is neither system nor device is refused, after PoStartNextPowerIrp
        // so the next power request can start.
        PoStartNextPowerIrp(irp);
        return JnCompleteIrp(irp, STATUS_UNSUCCESSFUL);
    case IRP_MN_QUERY_POWER:
        if (stack->Parameters.Power.Type == SystemPowerState) {
            // A system query takes m_DeviceLock for the time it is passed down; if the lock cannot
            // be taken, the query ends with STATUS_DELETE_PENDING.
            if (!m_DeviceLock.m_Acquire()) {
                PoStartNextPowerIrp(irp);
                return JnCompleteIrp(irp, STATUS_DELETE_PENDING);
            }
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS status = PoCallDriver(m_pLowerDeviceObject, irp);
            m_DeviceLock.m_Release();
            return status;
        }
        if (stack->Parameters.Power.Type == DevicePowerState) {
            // A device query goes down without the lock.
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(m_pLowerDeviceObject, irp);
        }
        PoStartNextPowerIrp(irp);
        return JnCompleteIrp(irp, STATUS_UNSUCCESSFUL);
    default:
        if (Vista()) DbgPrint("m_Dispatch_Power=> default => Windows Vista and later OS\n");
        return m_PassOnPower(irp);
    }
}

// The device lock is held from here until sm_SystemPowerCompletionRoutine releases it. The routine
// is set for success, error and cancel.
NTSTATUS CJnFunctionalDevice::m_HandleSystemPowerStateChange(PIRP irp)
{
    if (!m_DeviceLock.m_Acquire()) {
        PoStartNextPowerIrp(irp);
        return JnCompleteIrp(irp, STATUS_DELETE_PENDING);
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, sm_SystemPowerCompletionRoutine, this, TRUE, TRUE, TRUE);
    // The IRP is marked pending and STATUS_PENDING is returned whatever the lower call returns,
    // because the completion routine keeps the IRP and completes it later.
    IoMarkIrpPending(irp);
    if (Vista()) {
        DbgPrint("m_HandleSystemPowerStateChange => Windows Vista and later OS\n");
        IoCallDriver(m_pLowerDeviceObject, irp);
    } else {
        PoCallDriver(m_pLowerDeviceObject, irp);
    }
    return STATUS_PENDING;
}

// The system request is held with STATUS_MORE_PROCESSING_REQUIRED while a device request, derived
// through m_PowerMapping, is issued with the system IRP as its context. sm_DevicePowerIrpDone then
// completes the system IRP with the device request's status.
NTSTATUS CJnFunctionalDevice::sm_SystemPowerCompletionRoutine(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    CJnFunctionalDevice* self = static_cast<CJnFunctionalDevice*>(context);
    SYSTEM_POWER_STATE system = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState;
    POWER_STATE device;
    // A system state outside the table maps to D3. Example: if m_PowerMapping holds D3 for
    // PowerSystemSleeping3, a sleep request asks for D3.
    device.DeviceState = system < PowerSystemMaximum ? self->m_PowerMapping[system] : PowerDeviceD3;
    // Whatever the lower drivers said of the system request, the device request follows
    // the system's state; the system request completes when the device request has.
    NTSTATUS status = PoRequestPowerIrp(self->m_pPhysicalDeviceObject, IRP_MN_SET_POWER, device, sm_DevicePowerIrpDone,
                                        irp, nullptr);
    self->m_DeviceLock.m_Release();
    // If the device request was not issued as pending, the system IRP is completed here with
    // failure, since no callback will complete it.
    if (status != STATUS_PENDING) {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Completes the held system IRP with the status the device request finished with.
void CJnFunctionalDevice::sm_DevicePowerIrpDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status)
{
    PIRP system = static_cast<PIRP>(context);
    PoStartNextPowerIrp(system);
    system->IoStatus.Status = status->Status;
    IoCompleteRequest(system, IO_NO_INCREMENT);
}

NTSTATUS CJnFunctionalDevice::m_HandleDevicePoweringDown(PIRP irp)
{
    JnTrace(kPowerChannel, "CJnFunctionalDevice::m_HandleDevicePoweringDown IN");
    if (!m_DeviceLock.m_Acquire()) {
        // On the failure path PoStartNextPowerIrp is called only before WDM 6.0.
        if (!Vista()) PoStartNextPowerIrp(irp);
        return JnCompleteIrp(irp, STATUS_DELETE_PENDING);
    }
    JnTrace(kPowerChannel, "CJnFunctionalDevice::m_HandleDevicePoweringDown - m_PowerDownResetDeviceFunction");
    // The reset callback runs before the new state is reported and before the lower drivers see
    // the request, so the device is still powered while it runs.
    m_CallPower(m_CallbackTable.m_PowerDownResetDeviceFunction);
    POWER_STATE state = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State;
    PoSetPowerState(m_pPhysicalDeviceObject, DevicePowerState, state);
    m_DevicePowerState = state.DeviceState;
    IoCopyCurrentIrpStackLocationToNext(irp);
    // Marked pending because STATUS_PENDING is returned whatever the lower call returns; no
    // completion routine is set for power-down.
    IoMarkIrpPending(irp);
    PoStartNextPowerIrp(irp);
    if (Vista())
        IoCallDriver(m_pLowerDeviceObject, irp);
    else
        PoCallDriver(m_pLowerDeviceObject, irp);
    // The lock is released once the request has been forwarded.
    m_DeviceLock.m_Release();
    JnTrace(kPowerChannel, "CJnFunctionalDevice::m_HandleDevicePoweringDown OUT STATUS_PENDING");
    return STATUS_PENDING;
}

// Power-up runs bottom-up: the lower drivers handle the request first, and the rest happens in
// sm_PowerUpCompletionRoutine and sm_PowerUpWorker, which releases the lock this method takes.
NTSTATUS CJnFunctionalDevice::m_HandleDevicePoweringUp(PIRP irp)
{
    JnTrace(kPowerChannel, "CJnFunctionalDevice::m_HandleDevicePoweringUp IN");
    if (!m_DeviceLock.m_Acquire()) {
        if (!Vista()) PoStartNextPowerIrp(irp);
        return JnCompleteIrp(irp, STATUS_DELETE_PENDING);
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, sm_PowerUpCompletionRoutine, this, TRUE, TRUE, TRUE);
    IoMarkIrpPending(irp);
    if (Vista())
        IoCallDriver(m_pLowerDeviceObject, irp);
    else
        PoCallDriver(m_pLowerDeviceObject, irp);
    JnTrace(kPowerChannel, "CJnFunctionalDevice::m_HandleDevicePoweringUp OUT STATUS_PENDING");
    return STATUS_PENDING;
}

NTSTATUS CJnFunctionalDevice::sm_PowerUpCompletionRoutine(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    JnTrace(kPowerChannel, "CJnFunctionalDevice::sm_PowerUpCompletionRoutine IN");
    // The lower drivers may complete at DISPATCH_LEVEL, and the specific driver's
    // initialisation sends blocking requests: the rest of the power-up runs at
    // PASSIVE_LEVEL in the device's work item, which completes the request.
    CJnFunctionalDevice* self = static_cast<CJnFunctionalDevice*>(context);
    // The IRP is handed to the worker through the m_pPowerUpIrp field;
    // STATUS_MORE_PROCESSING_REQUIRED stops completion so the worker can finish it.
    self->m_pPowerUpIrp = irp;
    IoQueueWorkItem(self->m_pPowerUpWorkItem, sm_PowerUpWorker, DelayedWorkQueue, self);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void CJnFunctionalDevice::sm_PowerUpWorker(PDEVICE_OBJECT, PVOID context)
{
    CJnFunctionalDevice* self = static_cast<CJnFunctionalDevice*>(context);
    PIRP irp = self->m_pPowerUpIrp;
    // The field is cleared as soon as the worker takes the IRP.
    self->m_pPowerUpIrp = nullptr;
    JnTrace(kPowerChannel, "CJnFunctionalDevice::sm_PowerUpCompletionRoutine - m_PowerUpInitDeviceFunction");
    // The init callback runs at PASSIVE_LEVEL. After it, the new state is reported and cached, the
    // next power request is allowed, and the lock is released before the IRP completes.
    self->m_CallPower(self->m_CallbackTable.m_PowerUpInitDeviceFunction);
    POWER_STATE state = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State;
    PoSetPowerState(self->m_pPhysicalDeviceObject, DevicePowerState, state);
    self->m_DevicePowerState = state.DeviceState;
    PoStartNextPowerIrp(irp);
    self->m_DeviceLock.m_Release();
    JnTrace(kPowerChannel, "CJnFunctionalDevice::sm_PowerUpCompletionRoutine OUT SUCCESS");
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// ---- the bus driver's own power requests ----

namespace {

// Only wakes the waiter; the request's final status is ignored.
void SignalPowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

}  // namespace

// Issues a device set-power request and blocks without a timeout until it finishes, so the caller
// must be able to wait. The result is true when the request was issued and completed, not whether
// the state change succeeded, because SignalPowerDone ignores the status.
bool CJnFunctionalDevice::m_GotoPowerState(DEVICE_POWER_STATE state)
{
    JnTrace(kPowerChannel, "CJnFunctionalDevice::m_GotoPowerState IN");
    KEVENT done;
    // A notification event on the stack is enough, since this method waits for it before
    // returning.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    POWER_STATE power;
    power.DeviceState = state;
    NTSTATUS status = PoRequestPowerIrp(m_pPhysicalDeviceObject, IRP_MN_SET_POWER, power, SignalPowerDone, &done, nullptr);
    // With any status other than pending no callback will signal the event, so the method returns
    // without waiting.
    if (status != STATUS_PENDING) {
        JnTrace(kPowerChannel, "CJnFunctionalDevice::m_GotoPowerState OUT ERROR");
        return false;
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    JnTrace(kPowerChannel, "CJnFunctionalDevice::m_GotoPowerState OUT SUCCESS");
    return true;
}
