// The simulated WMI service: provider registration and a consumer that sends requests
// to the providers the way the WMI service does.
#include <cstdio>
#include <cstring>

#include "wmi_internal.h"

namespace kwsim::detail {

// Provider list, enabled trace GUIDs and messages, all guarded by WMI.mu.
WmiState WMI;

// GUIDs are compared byte by byte.
bool SameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

namespace {

// A WNODE buffer, 8-byte aligned as the WMI service allocates them.
struct WnodeBuffer {
    std::vector<uint64_t> words;
    // Rounds the size up to whole 8-byte words, adds one spare word, and zero-fills. A size of 20
    // gives 4 words, that is 32 bytes.
    explicit WnodeBuffer(ULONG size) : words((size + 7) / 8 + 1, 0) {}
    PUCHAR Bytes() { return reinterpret_cast<PUCHAR>(words.data()); }
    PWNODE_HEADER Header() { return reinterpret_cast<PWNODE_HEADER>(words.data()); }
};

// A callback provider is registered by a pointer to a block whose first field is its WMIENTRY
// callback, which is read from there.
WMIENTRY CallbackOf(PDEVICE_OBJECT block) { return *reinterpret_cast<WMIENTRY*>(block); }

struct Sent {
    NTSTATUS status;
    ULONG_PTR information;
};

// One request to a provider: an IRP to the top of its stack, or a call of its callback.
Sent Send(const WmiRegistration& r, UCHAR minor, PVOID dataPath, ULONG size, PVOID buffer)
{
    // Requests from a raised IRQL are reported but still sent.
    if (Current()->irql != PASSIVE_LEVEL) Verify("WMI requests are sent at PASSIVE_LEVEL");
    if (r.callback) {
        ULONG returned = 0;
        NTSTATUS st = CallbackOf(r.object)(minor, dataPath, size, buffer, r.object, &returned);
        return {st, returned};
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(r.object);
    // The status is preset to STATUS_NOT_SUPPORTED so that it stands unless a driver in the stack
    // writes its own. ProviderId is the registered object, not the top of the stack the IRP is
    // sent to.
    IrpResult res = SendIrp(top, IRP_MJ_SYSTEM_CONTROL, minor, [&](PIRP irp, PIO_STACK_LOCATION s) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        s->Parameters.WMI.ProviderId = (ULONG_PTR)r.object;
        s->Parameters.WMI.DataPath = dataPath;
        s->Parameters.WMI.BufferSize = size;
        s->Parameters.WMI.Buffer = buffer;
    });
    // Drops the reference that IoGetAttachedDeviceReference took.
    ObfDereferenceObject(top);
    return {res.status, res.information};
}

// Reads a counted string: a USHORT byte length followed by UTF-16 units. An offset of 0, or any
// length that runs past size, gives an empty string. An odd length drops its last byte: length 7
// gives 3 characters.
std::u16string Counted(PUCHAR base, ULONG size, ULONG offset)
{
    if (!offset || offset + sizeof(USHORT) > size) return u"";
    USHORT length;
    memcpy(&length, base + offset, sizeof length);
    if (offset + sizeof(USHORT) + length > size) return u"";
    std::u16string s(length / 2, u'\0');
    memcpy(s.data(), base + offset + sizeof(USHORT), length & ~1u);
    return s;
}

// Returns a copy, so callers use the registration after WMI.mu is released.
std::optional<WmiRegistration> Find(PDEVICE_OBJECT provider)
{
    std::lock_guard<std::mutex> lk(WMI.mu);
    for (auto& r : WMI.providers)
        if (r.object == provider) return r;
    return std::nullopt;
}

// Fills guids and the returned states in parallel, in the order of info.guids. A GUID listed twice
// by the provider appears twice.
std::vector<TraceEnableState> EnabledFor(const WmiRegInfo& info, std::vector<GUID>& guids)
{
    std::vector<TraceEnableState> states;
    std::lock_guard<std::mutex> lk(WMI.mu);
    for (auto& g : info.guids)
        for (auto& [guid, state] : WMI.enabled)
            if (SameGuid(g.guid, guid)) {
                guids.push_back(guid);
                states.push_back(state);
            }
    return states;
}

}  // namespace

// Starts with 256 bytes. If the provider answers STATUS_BUFFER_TOO_SMALL with exactly a ULONG of
// information, that ULONG is the size it needs and the request is retried once. A second too-small
// answer leaves the loop with that status and no GUIDs.
WmiRegInfo QueryRegInfo(const WmiRegistration& r, bool ex)
{
    WmiRegInfo info;
    ULONG size = 256;
    for (int attempt = 0; attempt < 2; attempt++) {
        WnodeBuffer buffer(size);
        Sent sent = Send(r, ex ? IRP_MN_REGINFO_EX : IRP_MN_REGINFO, nullptr, size, buffer.Bytes());
        info.status = sent.status;
        if (sent.status == STATUS_BUFFER_TOO_SMALL && sent.information == sizeof(ULONG)) {
            memcpy(&size, buffer.Bytes(), sizeof size);
            continue;
        }
        if (!NT_SUCCESS(sent.status)) return info;
        auto* reg = reinterpret_cast<PWMIREGINFOW>(buffer.Bytes());
        // Reading is bounded by the smaller of the size the provider claims and the buffer
        // actually sent.
        ULONG total = reg->BufferSize < size ? reg->BufferSize : size;
        for (ULONG i = 0; i < reg->GuidCount; i++) {
            // GUID entries that would run past that bound are dropped, along with every entry
            // after them.
            if (offsetof(WMIREGINFOW, WmiRegGuid) + (i + 1) * sizeof(WMIREGGUIDW) > total) break;
            const WMIREGGUIDW& g = reg->WmiRegGuid[i];
            info.guids.push_back({g.Guid, g.Flags, g.InstanceCount, g.Pdo});
        }
        info.registryPath = Counted(buffer.Bytes(), total, reg->RegistryPath);
        info.mofResourceName = Counted(buffer.Bytes(), total, reg->MofResourceName);
        return info;
    }
    return info;
}

// Sends a header-only WNODE carrying the trace session handle. The data path points to a local
// copy of the GUID. The provider's answer is ignored.
void SendTraceControl(const WmiRegistration& r, const GUID& guid, bool enable)
{
    WNODE_HEADER header{};
    header.BufferSize = sizeof header;
    header.Guid = guid;
    header.HistoricalContext = TraceSessionHandle();
    header.Flags = WNODE_FLAG_TRACED_GUID;
    GUID path = guid;
    Send(r, enable ? IRP_MN_ENABLE_EVENTS : IRP_MN_DISABLE_EVENTS, &path, sizeof header, &header);
}

void CollectWmiLeaks(std::vector<std::string>& out)
{
    std::lock_guard<std::mutex> lk(WMI.mu);
    for (auto& r : WMI.providers) {
        char buf[96];
        snprintf(buf, sizeof buf, "WMI provider %s%p is still registered", r.callback ? "block " : "device ",
                 (void*)r.object);
        out.push_back(buf);
    }
}

void ResetWmi()
{
    std::lock_guard<std::mutex> lk(WMI.mu);
    WMI.providers.clear();
    WMI.enabled.clear();
    WMI.messages.clear();
}

}  // namespace kwsim::detail

using namespace kwsim;
using namespace kwsim::detail;

extern "C" NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT object, ULONG action)
{
    if (Current()->irql != PASSIVE_LEVEL) Verify("IoWMIRegistrationControl above PASSIVE_LEVEL");
    // The callback flag is split from the action, so each action can be done for either kind of
    // provider.
    bool callback = (action & WMIREG_FLAG_CALLBACK) != 0;
    ULONG what = action & ~WMIREG_FLAG_CALLBACK;
    if (!object) return STATUS_INVALID_PARAMETER;
    // Find takes WMI.mu and releases it, so the check and the push_back below are two separate
    // locked steps.
    std::optional<WmiRegistration> known = Find(object);
    switch (what) {
    case WMIREG_ACTION_REGISTER: {
        if (known) return STATUS_OBJECT_NAME_COLLISION;
        WmiRegistration r{object, callback};
        {
            std::lock_guard<std::mutex> lk(WMI.mu);
            WMI.providers.push_back(r);
        }
        // A trace session already running enables a callback provider as it registers;
        // a device is asked only once its driver can answer (by the next TraceEnable).
        if (callback) {
            // A callback provider is asked for its GUIDs right away, and each GUID with an enabled
            // trace session is enabled.
            WmiRegInfo info = QueryRegInfo(r, false);
            std::vector<GUID> guids;
            EnabledFor(info, guids);
            for (auto& g : guids) SendTraceControl(r, g, true);
        }
        return STATUS_SUCCESS;
    }
    case WMIREG_ACTION_DEREGISTER: {
        if (!known) return STATUS_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lk(WMI.mu);
        // Removes every registration of this object.
        std::erase_if(WMI.providers, [&](const WmiRegistration& r) { return r.object == object; });
        return STATUS_SUCCESS;
    }
    // Re-registering or updating is accepted for a known provider without asking it again.
    case WMIREG_ACTION_REREGISTER:
    case WMIREG_ACTION_UPDATE_GUIDS:
        return known ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

namespace kwsim {

std::vector<PDEVICE_OBJECT> WmiProviders()
{
    std::lock_guard<std::mutex> lk(WMI.mu);
    std::vector<PDEVICE_OBJECT> out;
    for (auto& r : WMI.providers) out.push_back(r.object);
    return out;
}

bool WmiIsRegistered(PDEVICE_OBJECT provider) { return Find(provider).has_value(); }

// A provider that is not registered gives a default WmiRegInfo without being asked.
WmiRegInfo WmiQueryRegInfo(PDEVICE_OBJECT provider, bool ex)
{
    auto r = Find(provider);
    if (!r) return {};
    return QueryRegInfo(*r, ex);
}

namespace {

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
ULONG Align8(ULONG n) { return (n + 7) & ~7u; }

// What the data room of a request holds before the provider writes its answer.
const uint8_t kStaleByte = 0xA5;

// Sends a prepared WNODE and reads what came back.
WmiResult Exchange(PDEVICE_OBJECT provider, UCHAR minor, const GUID& guid, WnodeBuffer& buffer, ULONG size,
                   ULONG dataOffset)
{
    // A provider that is not registered gives a default result, with nothing sent.
    WmiResult result;
    auto r = Find(provider);
    if (!r) return result;
    PWNODE_HEADER header = buffer.Header();
    header->BufferSize = size;
    header->ProviderId = (ULONG)(ULONG_PTR)provider;
    header->Guid = guid;
    GUID path = guid;
    Sent sent = Send(*r, minor, &path, size, buffer.Bytes());
    result.irpStatus = sent.status;
    result.status = sent.status;
    result.information = sent.information;
    // A provider that succeeds but sets WNODE_FLAG_TOO_SMALL is turned into
    // STATUS_BUFFER_TOO_SMALL, while irpStatus keeps what the IRP returned. SizeNeeded 120 with
    // dataOffset 48 gives dataSizeNeeded 72.
    if (NT_SUCCESS(sent.status) && (header->Flags & WNODE_FLAG_TOO_SMALL)) {
        result.status = STATUS_BUFFER_TOO_SMALL;
        result.sizeNeeded = reinterpret_cast<PWNODE_TOO_SMALL>(header)->SizeNeeded;
        result.dataSizeNeeded = result.sizeNeeded > dataOffset ? result.sizeNeeded - dataOffset : 0;
    }
    return result;
}

}  // namespace

WmiResult WmiQueryAllData(PDEVICE_OBJECT provider, const GUID& guid, ULONG dataRoom, ULONG expectedInstances)
{
    // The data starts after the header and an offset/length entry for each expected instance,
    // aligned to 8.
    ULONG offset = Align8((ULONG)offsetof(WNODE_ALL_DATA, OffsetInstanceDataAndLength) +
                          expectedInstances * sizeof(OFFSETINSTANCEDATAANDLENGTH));
    ULONG size = offset + dataRoom;
    WnodeBuffer buffer(size);
    // WMI hands providers buffers it used before: what a provider leaves unwritten is not zero.
    memset(buffer.Bytes() + offset, kStaleByte, dataRoom);
    buffer.Header()->Flags = WNODE_FLAG_ALL_DATA;
    WmiResult result = Exchange(provider, IRP_MN_QUERY_ALL_DATA, guid, buffer, size, offset);
    // Anything other than exact STATUS_SUCCESS, warnings included, returns without instances.
    if (result.status != STATUS_SUCCESS) return result;
    auto* wnode = reinterpret_cast<PWNODE_ALL_DATA>(buffer.Bytes());
    // Reads at most expectedInstances entries, the number the request made room for. It stops at
    // the first entry whose data runs past the buffer.
    for (ULONG i = 0; i < wnode->InstanceCount && i < expectedInstances; i++) {
        const auto& e = wnode->OffsetInstanceDataAndLength[i];
        if (e.OffsetInstanceData + e.LengthInstanceData > size) break;
        PUCHAR p = buffer.Bytes() + e.OffsetInstanceData;
        result.instances.emplace_back(p, p + e.LengthInstanceData);
    }
    return result;
}

namespace {

// A WNODE of type W (static instance names, by index) with one data block at its
// aligned end: `data` is copied there, `room` bytes are available for the answer.
template <typename W>
struct DataWnode {
    ULONG offset = Align8((ULONG)offsetof(W, VariableData));
    // The room is at least the size of the input data, so the input always fits.
    ULONG room;
    WnodeBuffer buffer;
    W* wnode;
    DataWnode(ULONG flag, ULONG instanceIndex, const std::vector<uint8_t>& data, ULONG answerRoom)
        : room(answerRoom > data.size() ? answerRoom : (ULONG)data.size()),
          buffer(offset + room),
          wnode(reinterpret_cast<W*>(buffer.Bytes()))
    {
        wnode->WnodeHeader.Flags = flag | WNODE_FLAG_STATIC_INSTANCE_NAMES;
        wnode->InstanceIndex = instanceIndex;
        wnode->DataBlockOffset = offset;
        // The room is filled with the stale byte first and then overwritten with the input, so
        // only bytes past the input stay stale.
        memset(buffer.Bytes() + offset, kStaleByte, room);
        if (!data.empty()) memcpy(buffer.Bytes() + offset, data.data(), data.size());
    }
    WmiResult Send(PDEVICE_OBJECT provider, UCHAR minor, const GUID& guid)
    {
        return Exchange(provider, minor, guid, buffer, offset + room, offset);
    }
    // The data block the provider returned (its size in `returned`).
    void Keep(WmiResult& result, ULONG returned)
    {
        // Keeps the block only on exact success and when the size the provider returned fits
        // within the room.
        if (result.status == STATUS_SUCCESS && returned <= room)
            result.instances.emplace_back(buffer.Bytes() + offset, buffer.Bytes() + offset + returned);
    }
};

}  // namespace

WmiResult WmiQuerySingleInstance(PDEVICE_OBJECT provider, const GUID& guid, ULONG instanceIndex, ULONG dataRoom)
{
    DataWnode<WNODE_SINGLE_INSTANCE> w(WNODE_FLAG_SINGLE_INSTANCE, instanceIndex, {}, dataRoom);
    WmiResult result = w.Send(provider, IRP_MN_QUERY_SINGLE_INSTANCE, guid);
    // SizeDataBlock is read after the provider has written it.
    w.Keep(result, w.wnode->SizeDataBlock);
    return result;
}

WmiResult WmiSetSingleInstance(PDEVICE_OBJECT provider, const GUID& guid, ULONG instanceIndex,
                               const std::vector<uint8_t>& data)
{
    // With an answer room of 0, the room is exactly the size of the data being set.
    DataWnode<WNODE_SINGLE_INSTANCE> w(WNODE_FLAG_SINGLE_INSTANCE, instanceIndex, data, 0);
    w.wnode->SizeDataBlock = (ULONG)data.size();
    return w.Send(provider, IRP_MN_CHANGE_SINGLE_INSTANCE, guid);
}

WmiResult WmiSetSingleItem(PDEVICE_OBJECT provider, const GUID& guid, ULONG instanceIndex, ULONG itemId,
                           const std::vector<uint8_t>& data)
{
    DataWnode<WNODE_SINGLE_ITEM> w(WNODE_FLAG_SINGLE_ITEM, instanceIndex, data, 0);
    w.wnode->ItemId = itemId;
    w.wnode->SizeDataItem = (ULONG)data.size();
    return w.Send(provider, IRP_MN_CHANGE_SINGLE_ITEM, guid);
}

WmiResult WmiExecuteMethod(PDEVICE_OBJECT provider, const GUID& guid, ULONG instanceIndex, ULONG methodId,
                           const std::vector<uint8_t>& in, ULONG outRoom)
{
    DataWnode<WNODE_METHOD_ITEM> w(WNODE_FLAG_METHOD_ITEM, instanceIndex, in, outRoom);
    w.wnode->MethodId = methodId;
    // SizeDataBlock holds the input size on the way in. Keep reads it back as the size of the
    // output the provider wrote.
    w.wnode->SizeDataBlock = (ULONG)in.size();
    WmiResult result = w.Send(provider, IRP_MN_EXECUTE_METHOD, guid);
    w.Keep(result, w.wnode->SizeDataBlock);
    return result;
}

WmiResult WmiSendControl(PDEVICE_OBJECT provider, UCHAR minor, const GUID& guid)
{
    WnodeBuffer buffer(sizeof(WNODE_HEADER));
    buffer.Header()->HistoricalContext = TraceSessionHandle();
    // The data offset equals the header size, so dataSizeNeeded is whatever the provider needs
    // beyond the header.
    return Exchange(provider, minor, guid, buffer, sizeof(WNODE_HEADER), sizeof(WNODE_HEADER));
}

// Formats the GUID in braces as uppercase hex groups of 8-4-4-4-12 digits.
std::string GuidText(const GUID& g)
{
    char buf[40];
    snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

}  // namespace kwsim
