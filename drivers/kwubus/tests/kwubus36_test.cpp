// KwUBus36 in the simulated PC: the package's INF installed, adapters plugged. The
// Plug and Play manager loads the driver by its service name on each USB function; the
// bus device accepts it by hardware ID and reports the channel's child from the
// installation's "Child" subkey. Unplugging takes it all down again, and the driver
// unloads with its last device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "jnusermodeinterface.h"
#include "kwplat/user.h"
#include "kwusbsamwmi.h"
#include "simchip/chip.h"
#include "simkernel/io.h"
#include "simkernel/pnp.h"
#include "simkernel/registry.h"
#include "simkernel/wmi.h"
#include "simmachine/machine.h"
#include "passdriver.h"
#include "simtest.h"

namespace kwsim::test {
namespace {

using kwsim::machine::Machine;
using kwsim::usb::PluggedDevice;

std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

class KwUBus36Test : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        pc = std::make_unique<Machine>();
        std::string error;
        ASSERT_TRUE(pc->InstallInf(kwsim::machine::PackageFile("KwUBus36.inf"), &error)) << error;
    }
    void TearDown() override
    {
        pc.reset();
        // Every unload gave back the driver's pool: nothing the devices took stays.
        SimTest::TearDown();
    }
    std::unique_ptr<Machine> pc;
};

TEST_F(KwUBus36Test, EachFunctionIsABusWithTheChildOfItsChannel)
{
    for (int channels : {1, 2, 4}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        PluggedDevice* dev = pc->Plug(kwsim::chip::Chip::Create({.channels = channels}));
        ASSERT_NE(dev, nullptr);
        for (int k = 0; k < channels; k++) {
            std::u16string function = pc->FunctionPathOf(dev, uint8_t(k));
            ASSERT_EQ(pnp::StateOf(function), pnp::State::Started) << N(function) << " problem " << pnp::ProblemOf(function);
            std::vector<PDEVICE_OBJECT> stack = pnp::StackOf(function);
            ASSERT_EQ(stack.size(), 2u);
            EXPECT_EQ(N(DeviceName(stack[1])), k ? "\\Device\\KwUBus" + std::to_string(k) : std::string("\\Device\\KwUBus"))
                << "named by the service's count";
            // One child: the channel of this function, with the function's index.
            std::vector<std::u16string> children = pnp::ChildrenOf(function);
            ASSERT_EQ(children.size(), 1u);
            std::string child = N(children[0]);
            EXPECT_TRUE(std::regex_match(child, std::regex("KWUBUS\\\\KWPORT\\\\[0-9]&[0-9A-F]{8}&0&0000", std::regex::icase))) << child;
            EXPECT_EQ(pnp::HardwareIdsOf(children[0]), std::vector<std::u16string>{u"KwUBus\\KwPort"});
            PDEVICE_OBJECT pdo = pnp::PdoOf(children[0]);
            EXPECT_EQ(N(DeviceName(pdo)), k ? "\\Device\\KwUBusPort" + std::to_string(k) : std::string("\\Device\\KwUBusPort"));
            DEVICE_CAPABILITIES caps = pnp::CapabilitiesOf(children[0]);
            EXPECT_EQ(caps.Address, ULONG(k + 1)) << "the channel's number";
            EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
            IrpResult text = SendPnp(pdo, IRP_MN_QUERY_DEVICE_TEXT, [](PIO_STACK_LOCATION s) {
                s->Parameters.QueryDeviceText.DeviceTextType = DeviceTextLocationInformation;
            });
            ASSERT_EQ(text.status, STATUS_SUCCESS);
            std::u16string location(reinterpret_cast<const char16_t*>(text.information));
            ExFreePool(reinterpret_cast<PVOID>(text.information));
            EXPECT_EQ(N(location), std::string("Channel ") + char('A' + k));
            // No port driver is installed yet: the child waits without one.
            EXPECT_EQ(pnp::ProblemOf(children[0]), pnp::kProblemFailedInstall);
        }
        pc->Unplug(dev);
        for (int k = 0; k < channels; k++) EXPECT_EQ(pnp::StateOf(pc->FunctionPathOf(dev, uint8_t(k))), pnp::State::None);
        // The service's count starts again for the next adapter of the loop.
        RegKey service;
        ASSERT_EQ(GetRegistry().Open(nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KwUBus36", &service),
                  STATUS_SUCCESS);
        GetRegistry().DeleteValue(service, u"DeviceCount");
    }
}

// A test package for product IDs the driver must judge itself.
constexpr const char* kOtherProducts = R"([Version]
Signature = "$WINDOWS NT$"
Class = MultiPortSerial
ClassGuid = {50906CB8-BA12-11D1-BF5D-0000F805F530}
[Manufacturer]
Test = Models, NTamd64
[Models.NTamd64]
F product = Inst, USB\VID_1209&PID_F304&MI_00
0F product = Inst, USB\VID_1209&PID_0FA0&MI_00
[Inst.NT]
[Inst.NT.HW]
AddReg = Regs
[Inst.NT.Services]
AddService = KwUBus36, 2, Service
[Service]
ServiceType = 1
StartType = 3
ErrorControl = 1
ServiceBinary = %12%\KwUBus36.sys
[Regs]
HKR,,TypeOfDevice,0x00010001,0x2A
HKR,,DeviceName,,"KwUBusX"
HKR,,DeviceIndexingPolicyType,0x00010001,0x101
)";

TEST_F(KwUBus36Test, AProductIdBeginningWithFIsRefused)
{
    std::string error;
    ASSERT_TRUE(pc->InstallInfText("other.inf", kOtherProducts, &error)) << error;
    struct Case {
        uint16_t product;
        pnp::State state;
        ULONG problem;
    } cases[] = {{0xF304, pnp::State::Initialized, pnp::kProblemFailedAdd}, {0x0FA0, pnp::State::Started, 0}};
    for (const Case& c : cases) {
        PluggedDevice* dev = pc->Plug(kwsim::chip::Chip::Create({.channels = 2, .productId = c.product}));
        ASSERT_NE(dev, nullptr);
        std::u16string function = pc->FunctionPathOf(dev, 0);
        EXPECT_EQ(pnp::StateOf(function), c.state) << std::hex << c.product;
        EXPECT_EQ(pnp::ProblemOf(function), c.problem) << std::hex << c.product;
        pc->Unplug(dev);
    }
}

// A port package in the place of KwUSer36.inf: the same class and model, a service of
// the test's own (a driver that only passes requests down to the channel's device).
constexpr const char* kTestPorts = R"([Version]
Signature = "$WINDOWS NT$"
Class = Ports
ClassGuid = {4D36E978-E325-11CE-BFC1-08002BE10318}
[Manufacturer]
Test = Models, NTamd64
[Models.NTamd64]
%Desc% = Port, KwUBus\KwPort
[Port.NT]
[Port.NT.Services]
AddService = KwTestPort, 2, Service
[Service]
ServiceType = 1
StartType = 3
ErrorControl = 1
ServiceBinary = %12%\KwTestPort.sys
[Strings]
Desc = "Kwellin USB Serial Port"
)";

TEST_F(KwUBus36Test, TheChannelsDevicesAreComPortsInChannelOrderAndKeepTheirNames)
{
    pnp::RegisterDriver(u"KwTestPort", PassThroughDriverEntry);
    std::string error;
    ASSERT_TRUE(pc->InstallInfText("testports.inf", kTestPorts, &error)) << error;
    std::vector<std::u16string> ports;
    for (int plug = 0; plug < 2; plug++) {
        SCOPED_TRACE(plug ? "plugged again" : "plugged");
        PluggedDevice* dev = pc->Plug(kwsim::chip::Chip::Create({.channels = 4}));
        ASSERT_NE(dev, nullptr);
        std::vector<std::u16string> children;
        for (int k = 0; k < 4; k++) {
            std::vector<std::u16string> c = pnp::ChildrenOf(pc->FunctionPathOf(dev, uint8_t(k)));
            ASSERT_EQ(c.size(), 1u);
            children.push_back(c[0]);
            std::string com = "COM" + std::to_string(k + 3);
            EXPECT_EQ(pnp::CapabilitiesOf(c[0]).Address, ULONG(k + 1));
            EXPECT_EQ(N(Machine::PortNameOf(c[0])), com);
            RegKey key;
            RegValue friendly;
            ASSERT_EQ(GetRegistry().Open(nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + c[0], &key),
                      STATUS_SUCCESS);
            ASSERT_EQ(GetRegistry().QueryValue(key, u"FriendlyName", &friendly), STATUS_SUCCESS);
            EXPECT_EQ(N(std::u16string(reinterpret_cast<const char16_t*>(friendly.data.data()))),
                      "Kwellin USB Serial Port (" + com + ")");
            EXPECT_EQ(pnp::StateOf(c[0]), pnp::State::Started) << "problem " << pnp::ProblemOf(c[0]);
        }
        EXPECT_EQ(pc->PortsOf(dev), children);
        if (plug) {
            EXPECT_EQ(children, ports) << "the same devices";
        }
        ports = children;
        pc->Unplug(dev);
    }
}

// The bus parameter set as the property pages exchange it: 13 words and, seventh, the
// text InterfaceType (its length, its bytes, a zero).
struct BusSet {
    std::vector<ULONG> words;  // in block order without InterfaceType
    std::string interfaceType;
    bool operator==(const BusSet&) const = default;
};
std::ostream& operator<<(std::ostream& os, const BusSet& s)
{
    for (ULONG w : s.words) os << w << " ";
    return os << "\"" << s.interfaceType << "\"";
}
// The table's defaults.
const BusSet kDefaults = {{4096, 4096, 16, 256, 128, 1000000, 0, 1040, 6111, 0, 192, 0, 13}, "USB"};
const char16_t* const kNames[] = {u"USB_TxTransferSize", u"USB_RxTransferSize", u"USB_LatencyTimer", u"RxFifoSize",
                                  u"TxFifoSize", u"MaximumBaudRate", u"PolicyType", u"MaximumLatency",
                                  u"MaximumLatencySliderPos", u"MaximumLatencyFineTuning", u"LowCpuUsageFineTuning",
                                  u"PortType", u"SoftTxLimit"};

std::vector<uint8_t> Block(const BusSet& s)
{
    std::vector<uint8_t> out;
    auto word = [&](ULONG w) { out.insert(out.end(), reinterpret_cast<uint8_t*>(&w), reinterpret_cast<uint8_t*>(&w) + 4); };
    for (size_t i = 0; i < s.words.size(); i++) {
        if (i == 6) {
            word(ULONG(s.interfaceType.size()));
            out.insert(out.end(), s.interfaceType.begin(), s.interfaceType.end());
            out.push_back(0);
        }
        word(s.words[i]);
    }
    return out;
}
bool Parse(const std::vector<uint8_t>& b, BusSet* s)
{
    size_t at = 0;
    auto word = [&](ULONG* w) {
        if (at + 4 > b.size()) return false;
        memcpy(w, b.data() + at, 4);
        at += 4;
        return true;
    };
    s->words.clear();
    for (int i = 0; i < 13; i++) {
        if (i == 6) {
            ULONG length;
            if (!word(&length) || at + length + 1 > b.size() || b[at + length] != 0) return false;
            s->interfaceType.assign(reinterpret_cast<const char*>(b.data() + at), length);
            at += length + 1;
        }
        ULONG w;
        if (!word(&w)) return false;
        s->words.push_back(w);
    }
    return at == b.size();
}

class BusParameterTest : public KwUBus36Test {
protected:
    void SetUp() override
    {
        KwUBus36Test::SetUp();
        dev = pc->Plug(kwsim::chip::Chip::Create({.channels = 2}));
        ASSERT_NE(dev, nullptr);
    }
    // The application's handle on the interface of function `k` (channel k + 1).
    HANDLE Open(int k)
    {
        std::string marker = "MI_0" + std::to_string(k);
        for (const std::u16string& name : pnp::Interfaces(KWUBUS_USER_MODE_INTERFACE_GUID)) {
            std::string n = N(name);
            if (n.find(marker) != std::string::npos)
                return CreateFileA(n.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        }
        return INVALID_HANDLE_VALUE;
    }
    static bool Request(HANDLE h, ULONG code, ULONG index, const std::vector<uint8_t>& payload, DWORD outLength,
                        std::vector<uint8_t>* out = nullptr)
    {
        std::vector<uint8_t> in(8, 0);
        memcpy(in.data() + 4, &index, 4);
        in.insert(in.end(), payload.begin(), payload.end());
        std::vector<uint8_t> output(outLength);
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(h, code, in.data(), DWORD(in.size()), outLength ? output.data() : NULL, outLength,
                                  &returned, NULL);
        if (out) out->assign(output.begin(), output.begin() + (ok ? returned : 0));
        return ok;
    }
    static bool Get(HANDLE h, ULONG index, BusSet* s, bool defaults = false)
    {
        std::vector<uint8_t> out;
        if (!Request(h, defaults ? IOCTL_KWGENDRV_GET_DEFAULTS_SIZE : IOCTL_KWGENDRV_GET_SIZE, index, {}, 4, &out) ||
            out.size() != 4)
            return false;
        ULONG size;
        memcpy(&size, out.data(), 4);
        return Request(h, defaults ? IOCTL_KWGENDRV_GET_DEFAULTS : IOCTL_KWGENDRV_GET_VALUES, index, {}, size, &out) &&
               Parse(out, s);
    }
    // The values kept below the function's hardware key ("UI2", "UI1\Default").
    BusSet Kept(int k, const std::u16string& key)
    {
        std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + pc->FunctionPathOf(dev, uint8_t(k)) +
                              u"\\Device Parameters\\" + key;
        BusSet s;
        RegKey rk;
        if (!NT_SUCCESS(GetRegistry().Open(nullptr, path, &rk))) return s;
        for (const char16_t* name : kNames) {
            RegValue v;
            ULONG w = 0xDEADBEEF;
            if (NT_SUCCESS(GetRegistry().QueryValue(rk, name, &v)) && v.type == REG_DWORD && v.data.size() == 4)
                memcpy(&w, v.data.data(), 4);
            s.words.push_back(w);
        }
        RegValue t;
        if (NT_SUCCESS(GetRegistry().QueryValue(rk, u"InterfaceType", &t)))
            for (size_t i = 0; i + 1 < t.data.size(); i += 2)
                if (t.data[i]) s.interfaceType.push_back(char(t.data[i]));
        return s;
    }
    PDEVICE_OBJECT Bus(int k) { return pnp::StackOf(pc->FunctionPathOf(dev, uint8_t(k))).back(); }
    // WMI block 1 of function k: the eight policy words.
    std::vector<ULONG> Reported(int k)
    {
        WmiResult r = WmiQuerySingleInstance(Bus(k), KWUBUS_WMI_PARAMETERS_GUID, 0, KWUBUS_WMI_PARAMETERS_SIZE);
        std::vector<ULONG> out;
        if (r.status != STATUS_SUCCESS || r.instances.size() != 1 || r.instances[0].size() != KWUBUS_WMI_PARAMETERS_SIZE)
            return out;
        for (int i = 0; i < 8; i++) {
            ULONG w;
            memcpy(&w, r.instances[0].data() + 4 * i, 4);
            out.push_back(w);
        }
        return out;
    }
    // Block 1's words of a set: RxFifoSize, TxFifoSize, MaximumBaudRate, PolicyType,
    // MaximumLatency, MaximumLatencyFineTuning, MaximumLatencySliderPos, LowCpuUsageFineTuning.
    static std::vector<ULONG> PolicyOf(const BusSet& s)
    {
        const std::vector<ULONG>& w = s.words;
        return {w[3], w[4], w[5], w[6], w[7], w[9], w[8], w[10]};
    }
    PluggedDevice* dev = nullptr;
};

TEST_F(BusParameterTest, EachChannelsSetIsReadAndWrittenFromUserModeAndReachesItsBusDevice)
{
    HANDLE h0 = Open(0), h1 = Open(1);
    ASSERT_NE(h0, INVALID_HANDLE_VALUE);
    ASSERT_NE(h1, INVALID_HANDLE_VALUE);
    // The first start wrote the table's defaults for every channel of the function and
    // applied them; each function reports its own channel's set.
    for (int k : {0, 1}) {
        SCOPED_TRACE("function " + std::to_string(k));
        for (const std::u16string key : {u"UI1", u"UI1\\Default", u"UI2", u"UI2\\Default"}) EXPECT_EQ(Kept(k, key), kDefaults) << N(key);
        BusSet s;
        ASSERT_TRUE(Get(k ? h1 : h0, 2, &s, true));
        EXPECT_EQ(s, kDefaults);
        EXPECT_EQ(Reported(k), PolicyOf(kDefaults));
    }

    // Channel 2's set, changed through function 1 (the function of channel 2).
    BusSet changed = {{8192, 2048, 8, 512, 64, 921600, 1, 500, 4000, 32, 128, 3, 20}, "USB2"};
    ASSERT_TRUE(Request(h1, IOCTL_KWGENDRV_SET_VALUES, 2, Block(changed), 0));
    BusSet read;
    ASSERT_TRUE(Get(h1, 2, &read));
    EXPECT_EQ(read, changed);
    EXPECT_EQ(Kept(1, u"UI2"), changed);
    EXPECT_EQ(Kept(1, u"UI2\\Default"), kDefaults) << "the defaults stay";
    EXPECT_EQ(Reported(1), PolicyOf(changed)) << "applied to the bus device of channel 2";
    // Another index of the same function, and the other function, are not channel 2's.
    EXPECT_EQ(Kept(1, u"UI1"), kDefaults);
    EXPECT_EQ(Reported(0), PolicyOf(kDefaults));
    ASSERT_TRUE(Get(h1, 0xFFFFFFFF, &read));
    EXPECT_EQ(read, kDefaults) << "index 0xFFFFFFFF is index 1 at this layer";

    // Blocks that are not one whole set change nothing.
    std::vector<uint8_t> whole = Block({{1, 2, 3, 4, 5, 6, 1, 7, 8, 9, 10, 0, 11}, "X"});
    const std::vector<uint8_t> wrong[] = {
        std::vector<uint8_t>(whole.begin(), whole.end() - 1),  // one byte short
        [&] { auto b = whole; b.push_back(0); return b; }(),    // one byte over
        {},
    };
    for (const auto& b : wrong) EXPECT_FALSE(Request(h1, IOCTL_KWGENDRV_SET_VALUES, 2, b, 0)) << b.size();
    EXPECT_EQ(Kept(1, u"UI2"), changed);
    EXPECT_EQ(Reported(1), PolicyOf(changed));

    // Restoring the defaults applies them again.
    ASSERT_TRUE(Request(h1, IOCTL_KWGENDRV_RESTORE_DEFAULTS, 2, {}, 0));
    EXPECT_EQ(Kept(1, u"UI2"), kDefaults);
    EXPECT_EQ(Reported(1), PolicyOf(kDefaults));
    // The function has one index per channel of the adapter, no more.
    EXPECT_FALSE(Request(h1, IOCTL_KWGENDRV_SET_VALUES, 3, Block(changed), 0));

    // The adapter plugged in again finds the set it kept.
    ASSERT_TRUE(Request(h1, IOCTL_KWGENDRV_SET_VALUES, 2, Block(changed), 0));
    CloseHandle(h0);
    CloseHandle(h1);
    pc->Unplug(dev);
    dev = pc->Plug(kwsim::chip::Chip::Create({.channels = 2}));
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(Reported(1), PolicyOf(changed));
    EXPECT_EQ(Reported(0), PolicyOf(kDefaults));
}

TEST_F(BusParameterTest, TheFourWmiBlocksThroughWmi)
{
    PDEVICE_OBJECT bus = Bus(1);
    WmiRegInfo info = WmiQueryRegInfo(bus);
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    ASSERT_GE(info.guids.size(), 4u);
    const GUID* guids[] = {&KWUBUS_WMI_TIMING_GUID, &KWUBUS_WMI_PARAMETERS_GUID, &KWUBUS_WMI_SNAPSHOT_GUID,
                           &KWUBUS_WMI_DESCRIPTION_GUID};
    const ULONG sizes[] = {KWUBUS_WMI_TIMING_SIZE, KWUBUS_WMI_PARAMETERS_SIZE, KWUBUS_WMI_SNAPSHOT_SIZE,
                           KWUBUS_WMI_DESCRIPTION_SIZE};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(GuidText(*guids[i]));
        EXPECT_EQ(memcmp(&info.guids[i].guid, guids[i], sizeof(GUID)), 0);
        EXPECT_EQ(info.guids[i].instanceCount, 1u);
        // Every query gets the whole block written (the consumer's buffer held other bytes).
        WmiResult r = WmiQuerySingleInstance(bus, *guids[i], 0, sizes[i]);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_EQ(r.instances.size(), 1u);
        ASSERT_EQ(r.instances[0].size(), sizes[i]);
        WmiResult all = WmiQueryAllData(bus, *guids[i], sizes[i]);
        ASSERT_EQ(all.status, STATUS_SUCCESS);
        ASSERT_EQ(all.instances.size(), 1u);
        EXPECT_EQ(all.instances[0], r.instances[0]);
        // One byte too little room: the size needed; a second instance: none.
        EXPECT_EQ(WmiQuerySingleInstance(bus, *guids[i], 0, sizes[i] - 1).dataSizeNeeded, sizes[i]);
        EXPECT_EQ(WmiQuerySingleInstance(bus, *guids[i], 1, sizes[i]).status, STATUS_WMI_INSTANCE_NOT_FOUND);
        // The blocks report; nothing sets them.
        EXPECT_EQ(WmiSetSingleInstance(bus, *guids[i], 0, std::vector<uint8_t>(sizes[i], 1)).status, STATUS_WMI_READ_ONLY);
    }
    // No channel engine yet: the channel's counters and state are zeros.
    EXPECT_EQ(WmiQuerySingleInstance(bus, KWUBUS_WMI_TIMING_GUID, 0, KWUBUS_WMI_TIMING_SIZE).instances[0],
              std::vector<uint8_t>(KWUBUS_WMI_TIMING_SIZE, 0));
    EXPECT_EQ(WmiQuerySingleInstance(bus, KWUBUS_WMI_SNAPSHOT_GUID, 0, KWUBUS_WMI_SNAPSHOT_SIZE).instances[0],
              std::vector<uint8_t>(KWUBUS_WMI_SNAPSHOT_SIZE, 0));
    EXPECT_EQ(Reported(1), PolicyOf(kDefaults));
    // The description names the three blocks it describes and fills the rest with zeros.
    std::vector<uint8_t> mof = WmiQuerySingleInstance(bus, KWUBUS_WMI_DESCRIPTION_GUID, 0, KWUBUS_WMI_DESCRIPTION_SIZE).instances[0];
    std::string text(mof.begin(), std::find(mof.begin(), mof.end(), uint8_t(0)));
    for (const GUID* g : {&KWUBUS_WMI_TIMING_GUID, &KWUBUS_WMI_PARAMETERS_GUID, &KWUBUS_WMI_SNAPSHOT_GUID})
        EXPECT_NE(text.find(GuidText(*g)), std::string::npos) << GuidText(*g);
    EXPECT_TRUE(std::all_of(mof.begin() + text.size(), mof.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace kwsim::test
