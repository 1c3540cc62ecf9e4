// KwJnFdoTest: a specific driver whose devices are the framework's functional devices
// (see kwjnfdotest.h). Every callback tells the probe it was called and at which IRQL;
// its removal callback ends the device's pending reads and writes, as a serial driver's
// does.
#include "kwjnfdotest.h"
#include "jndebugmanager.h"
#include "jnfunctionaldevice.h"
#include "jnregistry.h"
#include "jnusermodeinterface.h"

namespace {

// The probe's address, taken from the service key's "Probe" QWORD in DriverEntry. It stays null
// when there is none, and TestUnload clears it before the framework unloads, so any Record made
// after that point does nothing.
KwJnFdoTestProbe* g_pProbe;
// The memory pool's recorded allocation count just after the framework's entry succeeded.
// TestUnload prints it next to the count at unload so the two can be compared.
ULONG g_ulLoadedCount;

// Does nothing without a probe or its record function. Otherwise it reports the event with the
// IRQL of the caller.
void Record(const char* event)
{
    if (g_pProbe && g_pProbe->record) g_pProbe->record(g_pProbe->testSide, event, KeGetCurrentIrql());
}

// The specific-driver context. Creation makes it and Deletion deletes it. m_pDevice is set by
// AddDevice, and Create, Start, Remove and SimpleIoctl use it without a null check, so they rely
// on AddDevice having run first.
class CFdoTestContext : public CJnSpecificDriver {
public:
    CFdoTestContext() : m_pDevice(nullptr) {}
    ~CFdoTestContext() override { Record("ContextDeleted"); }
    CJnFunctionalDevice* m_pDevice;
};

// The static_cast holds only because Creation hands the framework CFdoTestContext objects and no
// other kind.
CFdoTestContext* Of(CJnSpecificDriver* context) { return static_cast<CFdoTestContext*>(context); }

// The device's parameter set.
class CFdoTestSet : public CJnRegistryInformationSet {
public:
    explicit CFdoTestSet(bool& ok) : m_ulSpeed(0), m_ulMode(0)
    {
        // The && chain stops at the first failure and leaves ok false. Values are added in the
        // set's block order: Speed, then Mode, then Label.
        ok = m_IsValid() && m_AddValue(KW_W("Speed"), &m_ulSpeed, KWJNFDOTEST_DEFAULT_SPEED, JnRule::Range(1, 100000)) &&
             m_AddValue(KW_W("Mode"), &m_ulMode, 0) && m_AddString(KW_W("Label"), &m_Label, "plain");
    }
    ULONG m_ulSpeed;
    ULONG m_ulMode;
    CJnString m_Label;
};

// Without a probe, or when the probe does not ask for a user-mode interface, the device gets no
// set and the call still succeeds. A set that fails to build is deleted and the call fails.
bool DeviceAdded(PVOID userModeInterface)
{
    if (!g_pProbe || !g_pProbe->userModeInterface) return true;
    bool ok = false;
    CFdoTestSet* set = new CFdoTestSet(ok);
    if (!set) return false;
    if (!ok) {
        delete set;
        return false;
    }
    static_cast<JnUserModeInterface*>(userModeInterface)->m_SetInformationSet(set, KWJNFDOTEST_INTERFACE_GUID);
    return true;
}

// The call is recorded before the probe is checked, so it shows in the log even when the call then
// fails. Mode kDefaults only puts KWJNFDOTEST_DEVICE_SPEED (250) into the set. Any other mode
// applies the set and copies it into the probe.
bool UserModeInterface(CJnSpecificDriver*, PVOID informationSet, ULONG index, ULONG mode, PUCHAR writeBack)
{
    CFdoTestSet* set = static_cast<CFdoTestSet*>(informationSet);
    char text[64];
    _snprintf(text, sizeof text - 1, "UserMode %lu %lu", index, mode);
    // _snprintf does not terminate a truncated string, so the last byte is set here.
    text[sizeof text - 1] = 0;
    Record(text);
    if (!g_pProbe) return false;
    if (mode == JnUserModeInterface::kDefaults) {
        set->m_ulSpeed = KWJNFDOTEST_DEVICE_SPEED;
        if (g_pProbe->defaultsWriteBack) *writeBack = 1;
        return true;
    }
    // A refused set leaves the probe's applied values untouched. For example, with refuseSpeed 500
    // a set whose Speed is 500 returns false. A refuseSpeed of 0 never refuses.
    if (g_pProbe->refuseSpeed && set->m_ulSpeed == (ULONG)g_pProbe->refuseSpeed) return false;
    if (g_pProbe->applyWriteBack) {
        // Write-back marks the mode, for example Mode 3 becomes 0x103, and appliedMode then
        // reports the marked value.
        set->m_ulMode |= 0x100;
        *writeBack = 1;
    }
    g_pProbe->appliedSpeed = set->m_ulSpeed;
    g_pProbe->appliedMode = set->m_ulMode;
    const char* label = set->m_Label.m_Ansi();
    ULONG i = 0;
    // Copies at most 31 characters so the terminator always fits. A null label gives an empty
    // string, and a 40-character label is cut to 31.
    for (; label && label[i] && i + 1 < sizeof g_pProbe->appliedLabel; i++) g_pProbe->appliedLabel[i] = label[i];
    g_pProbe->appliedLabel[i] = 0;
    return true;
}

bool AddDevice(CJnSpecificDriver* context, CJnDriver*, CJnDevice* device)
{
    Record("AddDevice");
    // Only one device per context is kept. The probe sees whichever device was added last.
    Of(context)->m_pDevice = static_cast<CJnFunctionalDevice*>(device);
    if (g_pProbe) g_pProbe->device = device;
    return true;
}

bool DeviceCreation(CJnSpecificDriver*, HANDLE, PCUNICODE_STRING deviceName, PCUNICODE_STRING)
{
    Record(deviceName ? "DeviceCreation named" : "DeviceCreation unnamed");
    return true;
}

bool Create(CJnSpecificDriver* context)
{
    Record("Create");
    // The refusal comes before the queues are opened, so a failed open leaves them as they were.
    if (g_pProbe && g_pProbe->failCreate) return false;
    // An open port takes reads and writes.
    CJnFunctionalDevice* device = Of(context)->m_pDevice;
    device->m_ReadQueue.m_SetState(TRUE, STATUS_SUCCESS);
    device->m_WriteQueue.m_SetState(TRUE, STATUS_SUCCESS);
    return true;
}
bool Close(CJnSpecificDriver*)
{
    Record("Close");
    return true;
}
bool Cleanup(CJnSpecificDriver*)
{
    Record("Cleanup");
    return true;
}
void ReadClientData(PVOID, ULONG tag, PUCHAR, ULONG length)
{
    char text[64];
    // Tag and length of what the client delivered.
    _snprintf(text, sizeof text - 1, "ReadClient %08lx %lu", tag, length);
    text[sizeof text - 1] = 0;
    Record(text);
}

bool Start(CJnSpecificDriver* context)
{
    Record("Start");
    if (g_pProbe && g_pProbe->startReadClient) {
        // Every device with a read client starts it (a bus below one has none).
        CJnReadClient* client = Of(context)->m_pDevice->m_GetReadClient();
        // A read client that fails to start fails the whole start. The child identifier and
        // failStart are then not reached.
        if (client && !NT_SUCCESS(client->m_Start(ReadClientData, context))) return false;
    }
    if (g_pProbe && g_pProbe->childIdentifier[0]) Of(context)->m_pDevice->m_SetChildIdentifier(1, g_pProbe->childIdentifier);
    return !(g_pProbe && g_pProbe->failStart);
}
bool Remove(CJnSpecificDriver* context)
{
    Record("Remove");
    // A serial driver ends its requests when its device goes.
    CJnFunctionalDevice* device = Of(context)->m_pDevice;
    // The queues are closed first and only then emptied, so a request that arrives during the
    // cancel is refused rather than left pending.
    device->m_ReadQueue.m_SetState(FALSE, STATUS_DELETE_PENDING);
    device->m_WriteQueue.m_SetState(FALSE, STATUS_DELETE_PENDING);
    device->m_ReadQueue.m_CancelAllIrps();
    device->m_WriteQueue.m_CancelAllIrps();
    return true;
}
bool Rebalance(CJnSpecificDriver*, ULONG operation)
{
    static const char* names[] = {"Rebalance 0", "Rebalance 1", "Rebalance 2", "Rebalance 3"};
    // Operations 0 to 3 get their own event name. For refusal, for example, rebalanceRefuses 0x4
    // refuses operation 2 only.
    Record(operation < 4 ? names[operation] : "Rebalance ?");
    return !(g_pProbe && (g_pProbe->rebalanceRefuses & (1 << operation)));
}
BOOLEAN Write(CJnSpecificDriver*, CJnDataBuffer* buffer)
{
    Record("Write");
    if (g_pProbe && g_pProbe->written) g_pProbe->written(g_pProbe->testSide, buffer->m_GetData(), buffer->m_GetLength());
    // The write callback owns the buffer. It deletes the buffer after reporting the bytes and
    // always takes the write.
    buffer->m_Delete();
    return TRUE;
}
void DeferredWrite(CJnSpecificDriver*, ULONGLONG, CJnDataBuffer* buffer)
{
    Record("DeferredWrite");
    if (g_pProbe && g_pProbe->written) g_pProbe->written(g_pProbe->testSide, buffer->m_GetData(), buffer->m_GetLength());
    buffer->m_Delete();
}
NTSTATUS SimpleIoctl(CJnSpecificDriver* context, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                     ULONG outputLength, PULONG_PTR information)
{
    if (code == IOCTL_KWJNFDOTEST_POST_TO_CHILD) {
        if (inputLength < sizeof(KwJnFdoTestPost)) return STATUS_INVALID_PARAMETER;
        const KwJnFdoTestPost* post = static_cast<const KwJnFdoTestPost*>(input);
        // The payload follows the header. For example, an inputLength of 12 with an 8-byte
        // KwJnFdoTestPost copies 4 bytes for the child.
        CJnDataBuffer* data = CJnDataBuffer::sm_CreateCopy(post + 1, inputLength - sizeof *post);
        if (!data) return STATUS_INSUFFICIENT_RESOURCES;
        return Of(context)->m_pDevice->m_PostToChild(post->contextId, post->tag, data) ? STATUS_SUCCESS
                                                                                       : STATUS_UNSUCCESSFUL;
    }
    if (code != IOCTL_KWJNFDOTEST_STATE) return STATUS_INVALID_DEVICE_REQUEST;
    if (outputLength < sizeof(KwJnFdoTestState)) return STATUS_BUFFER_TOO_SMALL;
    CJnFunctionalDevice* device = Of(context)->m_pDevice;
    // The four ULONGs follow KwJnFdoTestState's field order. The reply is always 16 bytes.
    KwJnFdoTestState state = {device->m_GetPnpState(), (ULONG)device->m_GetDevicePowerState(), device->m_GetDeviceIndex(),
                              (ULONG)device->m_GetPowerMapping(PowerSystemSleeping3)};
    RtlCopyMemory(output, &state, sizeof state);
    *information = sizeof state;
    return STATUS_SUCCESS;
}
void PowerDown(CJnSpecificDriver*) { Record("PowerDown"); }
void PowerUp(CJnSpecificDriver*) { Record("PowerUp"); }

bool Creation(JnAddDeviceFunction* slot0, JnDeviceCreationFunction*, CJnSpecificDriver** context)
{
    Record("SpecificDriverCreation");
    CFdoTestContext* created = new CFdoTestContext();
    if (!created) return false;
    // slot0 is used as the key to the device's callback table. The probe's table wishes are read
    // only here, so changing them later affects only devices created afterwards.
    JnFunctionalDeviceCallbacks* table = JnCallbackTableOf(slot0);
    table->m_AddDeviceFunction = AddDevice;
    table->m_DeviceCreation = g_pProbe && g_pProbe->useDeviceCreation ? DeviceCreation : nullptr;
    table->m_CreateCallback = Create;
    table->m_CloseCallback = Close;
    table->m_CleanupCallback = Cleanup;
    table->m_PnpStartDeviceCallback = Start;
    table->m_PnpRemoveDeviceCallback = Remove;
    table->m_RebalanceDeviceCallback = g_pProbe && g_pProbe->noRebalanceCallback ? nullptr : Rebalance;
    // Exactly one of the two write callbacks is set. The other keeps whatever the table already
    // held.
    if (g_pProbe && g_pProbe->deferredWrites)
        table->m_DeferredWriteCallback = DeferredWrite;
    else
        table->m_WriteCallback = Write;
    table->m_SimpleDeviceControlCallback = SimpleIoctl;
    table->m_PowerDownResetDeviceFunction = PowerDown;
    table->m_PowerUpInitDeviceFunction = PowerUp;
    if (g_pProbe && g_pProbe->userModeInterface) table->m_UserModeInterfaceCallback = UserModeInterface;
    *context = created;
    return true;
}

// Deleting the context runs its destructor, which records "ContextDeleted".
void Deletion(CJnSpecificDriver* context) { delete Of(context); }

void DataArrived(void* device, const UCHAR* data, ULONG length)
{
    // The bytes are copied, so the test may reuse its buffer at once. If the copy cannot be
    // allocated, the data is dropped without notice.
    CJnDataBuffer* buffer = CJnDataBuffer::sm_CreateCopy(data, length);
    if (buffer) static_cast<CJnFunctionalDevice*>(device)->m_DataForPendingReadArrived(buffer);
}

void DataWritten(void* device, ULONG length) { static_cast<CJnFunctionalDevice*>(device)->m_WriteQueue.m_DataWritten(length); }

void UnloadCallback() { JnReleaseFrameworkServices(); }

// The framework's own unload routine, saved once JnFrameworkDriverEntry has succeeded. TestUnload
// calls it last.
PDRIVER_UNLOAD g_FrameworkUnload;

void TestUnload(PDRIVER_OBJECT driverObject)
{
    CJnMemoryPool* pool = CJnMemoryPool::sm_Get();
    // m_RecordedCount is printed as 0 when the pool is already gone.
    DbgPrint("KwJnFdoTest: unload with %lu recorded allocations, loaded with %lu\n", pool ? pool->m_RecordedCount() : 0,
             g_ulLoadedCount);
    Record("Unload");
    // Clearing the probe here means callbacks made during the framework's unload, such as
    // "ContextDeleted", are no longer reported.
    g_pProbe = nullptr;
    g_FrameworkUnload(driverObject);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    ULONGLONG probe = 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, KW_W("Probe"));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, registryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    // A missing key or value, or one that is not an 8-byte REG_QWORD, leaves probe at 0. The
    // driver then runs without a probe.
    if (NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
        UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONGLONG)];
        ULONG length = 0;
        if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length))) {
            auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
            if (info->Type == REG_QWORD && info->DataLength == sizeof probe) RtlCopyMemory(&probe, info->Data, sizeof probe);
        }
        ZwClose(key);
    }
    g_pProbe = reinterpret_cast<KwJnFdoTestProbe*>(probe);
    if (g_pProbe) {
        // These hooks are installed before the framework starts, so the test can feed the device
        // as soon as one is added.
        g_pProbe->dataArrived = DataArrived;
        g_pProbe->dataWritten = DataWritten;
    }
    JnDriverEntryParameters parameters = {driverObject, registryPath, KW_W("KwJnFdoTest"), KW_W("KwJnFdoTest.sys"),
                                          Creation, Deletion, UnloadCallback, DeviceAdded, nullptr};
    NTSTATUS status = JnFrameworkDriverEntry(parameters);
    if (!NT_SUCCESS(status)) return status;
    // The unload routine is only chained after the framework's entry succeeds. On failure the
    // framework's own state is left as it is.
    g_FrameworkUnload = driverObject->DriverUnload;
    driverObject->DriverUnload = TestUnload;
    g_ulLoadedCount = CJnMemoryPool::sm_Get()->m_RecordedCount();
    Record("DriverEntry");
    return STATUS_SUCCESS;
}
