// The simulated PC with the package's bus-driver INF installed: plugging one-, two- and
// four-channel adapters builds the device tree Windows would build, each function
// installed from package/KwUBus36.inf with the values the bus device reads, and
// unplugging takes every stack down, children first.
#include "simmachine/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "simchip/chip.h"
#include "simkernel/io.h"
#include "simkernel/pnp.h"
#include "simkernel/registry.h"
#include "simtest.h"

namespace kwsim::machine {
namespace {

using kwsim::usb::PluggedDevice;

// ---- a stand-in for the bus driver's service: attaches, passes everything down ----

std::mutex gSeenMu;
std::vector<PDEVICE_OBJECT> gAdded;  // PDOs the driver was given, in order

// Forwards an IRP unchanged to the device this FDO is attached to. The device extension holds
// exactly one pointer, the lower device written in StandInAdd. Skipping the stack location lets
// the lower driver see the same parameters.
NTSTATUS StandInPassDown(PDEVICE_OBJECT fdo, PIRP irp)
{
    PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

NTSTATUS StandInPower(PDEVICE_OBJECT fdo, PIRP irp)
{
    PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension);
    // Windows power rules require a power IRP to get PoStartNextPowerIrp before it leaves the
    // driver and to be forwarded with PoCallDriver rather than IoCallDriver.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower, irp);
}

NTSTATUS StandInPnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // These minors are marked successful before they go down, so the lower driver sees them as
    // handled by this layer. Every other minor is forwarded with its status untouched.
    switch (minor) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    // Removal forwards first, while `lower` is still attached, then detaches and deletes the FDO.
    // `lower` was read from the extension before the delete, so nothing reads the freed extension.
    // The returned status is the lower driver's.
    case IRP_MN_REMOVE_DEVICE: {
        irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = StandInPassDown(fdo, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(fdo);
        return status;
    }
    }
    return StandInPassDown(fdo, irp);
}

NTSTATUS StandInAdd(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo;
    // The extension is sized for one PDEVICE_OBJECT, the lower device in the stack.
    NTSTATUS status = IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension) = IoAttachDeviceToDeviceStack(fdo, pdo);
    // The PnP manager sends IRPs to the new FDO only after DO_DEVICE_INITIALIZING is cleared.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    std::lock_guard<std::mutex> lk(gSeenMu);
    // Every PDO handed to AddDevice is recorded, so a test can count the functions this driver was
    // given.
    gAdded.push_back(pdo);
    return STATUS_SUCCESS;
}

void StandInUnload(PDRIVER_OBJECT) {}

NTSTATUS StandInEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // The loop uses `<=` because IRP_MJ_MAXIMUM_FUNCTION is the last valid index. Every major code
    // defaults to pass-down before PnP and power are overridden.
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) driver->MajorFunction[i] = StandInPassDown;
    driver->MajorFunction[IRP_MJ_PNP] = StandInPnp;
    driver->MajorFunction[IRP_MJ_POWER] = StandInPower;
    // AddDevice builds the two-object stacks that the test checks for each function.
    driver->DriverExtension->AddDevice = StandInAdd;
    driver->DriverUnload = StandInUnload;
    return STATUS_SUCCESS;
}

// ---- what the chip's descriptors say of each channel's function ----

struct Function {
    // The interface number and its bulk IN and OUT endpoint addresses. An address stays 0 if the
    // interface has no such bulk endpoint.
    uint8_t interfaceNumber, in, out;
};

std::vector<Function> Functions(kwsim::usb::Device& device)
{
    std::vector<uint8_t> c = device.ConfigurationDescriptor(0);
    std::vector<Function> out;
    // Walks the configuration descriptor by each descriptor's own length byte. A zero length ends
    // the walk instead of looping forever on the same offset.
    for (size_t i = 0; i + 1 < c.size() && c[i]; i += c[i]) {
        // Type 4 is an interface descriptor, so a new Function starts with its interface number.
        if (c[i + 1] == 4) out.push_back({c[i + 2], 0, 0});
        // Type 5 is an endpoint descriptor. Only bulk ones (attribute bits equal to 2) are kept,
        // and each goes to the latest interface, with the direction taken from bit 7 of the
        // address. For example, interface 1 followed by endpoints 0x83 and 0x04 yields {1, 0x83,
        // 0x04}. Endpoints that come before any interface are ignored.
        if (c[i + 1] == 5 && !out.empty() && (c[i + 3] & 3) == 2) (c[i + 2] & 0x80 ? out.back().in : out.back().out) = c[i + 2];
    }
    return out;
}

class MachineTest : public kwsim::test::SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        {
            std::lock_guard<std::mutex> lk(gSeenMu);
            gAdded.clear();
        }
        // The driver is registered under the service name the INF installs, and before the machine
        // exists, so installed functions can bind to it.
        pnp::RegisterDriver(u"KwUBus36", StandInEntry);
        pc = std::make_unique<Machine>();
        std::string error;
        // If the INF fails to install, this ASSERT stops the test before its body runs, with the
        // installer's error text.
        ASSERT_TRUE(pc->InstallInf(PackageFile("KwUBus36.inf"), &error)) << error;
    }
    void TearDown() override
    {
        // The machine goes first, while the simulated kernel from SimTest is still up, so its
        // teardown can still unplug and remove devices.
        pc.reset();
        SimTest::TearDown();
    }

    // Returns nullopt for a missing key or value, a non-DWORD type, or a size other than 4. This
    // lets tests assert that a value is absent.
    static std::optional<ULONG> Dword(const std::u16string& path, const char16_t* name)
    {
        RegKey key;
        RegValue v;
        if (!NT_SUCCESS(GetRegistry().Open(nullptr, path, &key)) || !NT_SUCCESS(GetRegistry().QueryValue(key, name, &v)) ||
            v.type != REG_DWORD || v.data.size() != 4)
            return std::nullopt;
        ULONG x;
        memcpy(&x, v.data.data(), 4);
        return x;
    }
    static std::u16string Text(const std::u16string& path, const char16_t* name)
    {
        RegKey key;
        RegValue v;
        if (!NT_SUCCESS(GetRegistry().Open(nullptr, path, &key)) || !NT_SUCCESS(GetRegistry().QueryValue(key, name, &v)))
            return u"<none>";
        std::u16string s(v.data.size() / 2, 0);
        memcpy(s.data(), v.data.data(), s.size() * 2);
        while (!s.empty() && s.back() == 0) s.pop_back();
        return s;
    }
    static std::u16string Instance(const std::u16string& path)
    {
        // Instance paths are relative to the Enum key; this turns them into full registry paths.
        return u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + path;
    }

    std::unique_ptr<Machine> pc;
};

// Narrows each code unit to char by truncation. It is used only to make failure messages readable.
std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST_F(MachineTest, EachChannelsFunctionIsInstalledFromThePackageAndComesAndGoes)
{
    struct Case {
        int channels;
        // This is compared with the install sections of Installations() in the order they are
        // found, so the expected order is channel A first.
        const char* models;  // install sections of the functions, channel A first
        std::vector<const char16_t*> descriptions;
    } cases[] = {
        {1, "KwUBus1.NT", {u"Kwellin USB Serial Adapter"}},
        {2, "KwUBus2A.NT KwUBus2B.NT",
         {u"Kwellin USB Dual Serial Adapter, Channel A", u"Kwellin USB Dual Serial Adapter, Channel B"}},
        {4, "KwUBus4A.NT KwUBus4B.NT KwUBus4C.NT KwUBus4D.NT",
         {u"Kwellin USB Quad Serial Adapter, Channel A", u"Kwellin USB Quad Serial Adapter, Channel B",
          u"Kwellin USB Quad Serial Adapter, Channel C", u"Kwellin USB Quad Serial Adapter, Channel D"}},
    };
    const std::u16string services = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels");
        auto chip = kwsim::chip::Chip::Create({.channels = c.channels});
        std::vector<uint8_t> dd = chip->DeviceDescriptor();
        std::vector<Function> functions = Functions(*chip);
        // Guards the per-channel indexing into `functions` further down.
        ASSERT_EQ(functions.size(), size_t(c.channels));
        pnp::ClearLog();
        PluggedDevice* dev = pc->Plug(chip);
        ASSERT_NE(dev, nullptr);

        std::u16string device = pc->InstancePathOf(dev);
        ASSERT_FALSE(device.empty());
        EXPECT_EQ(pnp::StateOf(device), pnp::State::Started);
        std::vector<std::u16string> paths;
        // A single-channel chip has no composite parent: the plugged device itself is the
        // function, and it has no children.
        if (c.channels == 1) {
            paths = {device};
            EXPECT_EQ(pnp::ChildrenOf(device), std::vector<std::u16string>{});
        } else {
            // With several channels, the plugged device runs the composite service and each
            // interface is a child. The children must come in channel order, because index k below
            // relies on it.
            EXPECT_EQ(Text(Instance(device), u"Service"), Machine::kCompositeService) << "the composite parent";
            paths = pc->InterfacePathsOf(dev);
            EXPECT_EQ(pnp::ChildrenOf(device), paths) << "each interface is a device below the composite parent";
        }
        ASSERT_EQ(paths.size(), size_t(c.channels));

        std::vector<std::string> sections;
        for (auto& inst : pc->Installations())
            if (std::find(paths.begin(), paths.end(), inst.instancePath) != paths.end()) {
                EXPECT_EQ(inst.inf, "KwUBus36.inf");
                EXPECT_EQ(inst.error, "");
                sections.push_back(inst.installSection);
            }
        std::string joined;
        for (auto& s : sections) joined += (joined.empty() ? "" : " ") + s;
        EXPECT_EQ(joined, c.models);

        for (int k = 0; k < c.channels; k++) {
            SCOPED_TRACE("channel " + std::to_string(k + 1));
            const std::u16string& path = paths[size_t(k)];
            EXPECT_EQ(pnp::StateOf(path), pnp::State::Started);
            // Exactly two objects means nothing else is attached between the PDO and the bus
            // driver's FDO.
            EXPECT_EQ(pnp::StackOf(path).size(), 2u) << "the PDO and the bus driver's device";
            EXPECT_EQ(Text(Instance(path), u"Service"), u"KwUBus36");
            EXPECT_EQ(Text(Instance(path), u"ClassGUID"), u"{50906CB8-BA12-11D1-BF5D-0000F805F530}");
            EXPECT_EQ(Text(Instance(path), u"Class"), u"MultiPortSerial");
            EXPECT_EQ(Text(Instance(path), u"Mfg"), u"Kwellin");
            EXPECT_EQ(Text(Instance(path), u"DeviceDesc"), c.descriptions[size_t(k)]);

            // The hardware key, as the bus device reads it through its PDO.
            std::u16string hw = DeviceParametersKeyPath(pnp::PdoOf(path));
            EXPECT_EQ(hw, Instance(path) + u"\\Device Parameters");
            EXPECT_EQ(Dword(hw, u"TypeOfDevice"), 0x2Au);
            EXPECT_EQ(Text(hw, u"DeviceName"), u"KwUBus");
            EXPECT_EQ(Dword(hw, u"DeviceIndexingPolicyType"), 0x101u);
            // Each function is told the adapter's total channel count, e.g. 4 on every function of
            // a four-channel adapter.
            EXPECT_EQ(Dword(hw, u"NumberChildDevices"), ULONG(c.channels));
            // The USB description matches the chip's descriptors.
            const Function& f = functions[size_t(k)];
            // Offsets 4, 5 and 6 of the device descriptor are bDeviceClass, bDeviceSubClass and
            // bDeviceProtocol.
            EXPECT_EQ(Dword(hw + u"\\USB", u"DeviceClass"), ULONG(dd[4]));
            EXPECT_EQ(Dword(hw + u"\\USB", u"DeviceSubClass"), ULONG(dd[5]));
            EXPECT_EQ(Dword(hw + u"\\USB", u"DeviceProtocol"), ULONG(dd[6]));
            EXPECT_EQ(Dword(hw + u"\\USB", u"SelectedConfiguration"), 0u);
            EXPECT_EQ(Dword(hw + u"\\USB\\EndPoint1", u"EndPointHandle"), 1u);
            EXPECT_EQ(Dword(hw + u"\\USB\\EndPoint1", u"EndPointAddress"), ULONG(f.in));
            EXPECT_EQ(Dword(hw + u"\\USB\\EndPoint1", u"InterfaceNumber"), ULONG(f.interfaceNumber));
            EXPECT_EQ(Dword(hw + u"\\USB\\EndPoint2", u"EndPointHandle"), 2u);
            EXPECT_EQ(Dword(hw + u"\\USB\\EndPoint2", u"EndPointAddress"), ULONG(f.out));
            EXPECT_EQ(Dword(hw + u"\\USB\\EndPoint2", u"InterfaceNumber"), ULONG(f.interfaceNumber));
            for (const char16_t* v : {u"AlternateSetting", u"CallbackNeeded"})
                for (const char16_t* ep : {u"\\USB\\EndPoint1", u"\\USB\\EndPoint2"}) EXPECT_EQ(Dword(hw + ep, v), 0u);
            EXPECT_EQ(Dword(hw + u"\\USB\\EndPoint1", u"EndPointType"), 2u);
            EXPECT_EQ(Dword(hw + u"\\USB\\EndPoint3", u"EndPointHandle"), std::nullopt) << "two endpoints only";
            // One child described, the other channels' subkeys only say "not at start".
            for (int j = 1; j <= c.channels; j++) {
                // Child subkeys are numbered from 1 with a single digit, Child1 to Child4 here.
                // Channel k (0-based) owns Child(k+1); every other child key only carries
                // DoNotCreateAtStartup.
                std::u16string child = hw + u"\\Child" + std::u16string(1, char16_t(u'0' + j));
                if (j == k + 1) {
                    EXPECT_EQ(Dword(child, u"ContextID"), ULONG(j));
                    EXPECT_EQ(Dword(child, u"DoNotCreateAtStartup"), std::nullopt);
                    EXPECT_EQ(Dword(child, u"TypeOfDevice"), 0x1Bu);
                    EXPECT_EQ(Text(child, u"DeviceName"), u"KwUBusPort");
                    EXPECT_EQ(Text(child, u"BusQueryDeviceID"), u"KwUBus\\KwPort");
                    EXPECT_EQ(Text(child, u"DeviceTextDescription"), u"Kwellin USB Serial Port");
                    EXPECT_EQ(Text(child, u"DeviceTextLocationInformation"),
                              u"Channel " + std::u16string(1, char16_t(u'A' + k)));
                    EXPECT_EQ(Text(child, u"BusTypeGuid"), u"{7E301E27-87BD-4646-B9F8-7C4A6786D278}");
                    EXPECT_EQ(Dword(child, u"LegacyBusType"), 15u);
                } else {
                    EXPECT_EQ(Dword(child, u"DoNotCreateAtStartup"), 1u);
                    EXPECT_EQ(Dword(child, u"ContextID"), std::nullopt);
                }
            }
            // The subkey one past the last channel, e.g. Child5 for four channels, must not
            // describe a child.
            EXPECT_EQ(Dword(hw + u"\\Child" + std::u16string(1, char16_t(u'1' + c.channels)), u"ContextID"), std::nullopt);
        }
        EXPECT_EQ(Text(services + u"KwUBus36", u"ImagePath"), u"\\SystemRoot\\System32\\drivers\\KwUBus36.sys");
        EXPECT_EQ(Dword(services + u"KwUBus36", u"Type"), 1u);
        EXPECT_EQ(Dword(services + u"KwUBus36", u"Start"), 3u);
        EXPECT_EQ(Dword(services + u"KwUBus36", u"ErrorControl"), 1u);

        // Unplugged: surprise removal, then removal, each to the interfaces before the
        // composite parent.
        pnp::ClearLog();
        pc->Unplug(dev);
        std::vector<std::u16string> all = paths;
        // With more than one channel, the composite parent is also removed and must see the same
        // two IRPs.
        if (c.channels > 1) all.push_back(device);
        std::map<std::u16string, std::vector<std::string>> minors;
        std::vector<std::pair<std::u16string, UCHAR>> order;
        // `minors` groups the log by instance path, while `order` keeps the global sequence for
        // the before/after checks.
        for (const pnp::IrpRecord& r : pnp::Log()) {
            minors[r.instancePath].push_back(pnp::MinorName(r.minor));
            order.push_back({r.instancePath, r.minor});
        }
        for (auto& p : all)
            EXPECT_EQ(minors[p], (std::vector<std::string>{"SURPRISE_REMOVAL", "REMOVE_DEVICE"})) << N(p);
        // Returns the index of the first record for that path and minor, or order.size() when
        // there is none. A child whose IRP is missing can therefore never compare as earlier than
        // the parent.
        auto at = [&](const std::u16string& p, UCHAR minor) {
            for (size_t i = 0; i < order.size(); i++)
                if (order[i].first == p && order[i].second == minor) return i;
            return order.size();
        };
        if (c.channels > 1)
            for (auto& p : paths) {
                // The parent gets each IRP only after all of its interfaces have received it.
                EXPECT_LT(at(p, IRP_MN_SURPRISE_REMOVAL), at(device, IRP_MN_SURPRISE_REMOVAL)) << N(p);
                EXPECT_LT(at(p, IRP_MN_REMOVE_DEVICE), at(device, IRP_MN_REMOVE_DEVICE)) << N(p);
            }
        for (auto& p : all) EXPECT_EQ(pnp::StateOf(p), pnp::State::None) << N(p) << " left the tree";
    }
    std::lock_guard<std::mutex> lk(gSeenMu);
    // Seven is 1 + 2 + 4, the functions of the three cases; the composite parents never reach this
    // driver. gAdded is cleared only in SetUp, so it counts across all cases.
    EXPECT_EQ(gAdded.size(), 7u) << "the bus driver was given every function, and only those";
}

TEST_F(MachineTest, AProductThePackageDoesNotKnowGetsNoDriver)
{
    // A product ID that no model in the INF matches.
    auto chip = kwsim::chip::Chip::Create({.channels = 2, .productId = 0x7309});
    PluggedDevice* dev = pc->Plug(chip);
    ASSERT_NE(dev, nullptr);
    std::u16string device = pc->InstancePathOf(dev);
    EXPECT_EQ(pnp::StateOf(device), pnp::State::Started) << "the composite parent still runs";
    for (auto& p : pc->InterfacePathsOf(dev)) {
        // The interfaces exist but stay Initialized with a failed-install problem and no Service
        // value, so AddDevice never runs for them.
        EXPECT_EQ(pnp::StateOf(p), pnp::State::Initialized) << N(p);
        EXPECT_EQ(pnp::ProblemOf(p), pnp::kProblemFailedInstall) << N(p);
        EXPECT_EQ(Text(Instance(p), u"Service"), u"<none>");
    }
    {
        std::lock_guard<std::mutex> lk(gSeenMu);
        EXPECT_TRUE(gAdded.empty());
    }
    pc->Unplug(dev);
    // Unplugging still takes the parent out of the tree even though its children never started.
    EXPECT_EQ(pnp::StateOf(device), pnp::State::None);
}

TEST_F(MachineTest, TwoAdaptersAreTwoSubtreesAndOneGoesAlone)
{
    // The distinct serial numbers give the two adapters distinct instance paths.
    auto a = kwsim::chip::Chip::Create({.channels = 2, .serialNumber = u"KW000001"});
    auto b = kwsim::chip::Chip::Create({.channels = 2, .serialNumber = u"KW000002"});
    PluggedDevice* da = pc->Plug(a);
    PluggedDevice* db = pc->Plug(b);
    std::vector<std::u16string> pa = pc->InterfacePathsOf(da), pb = pc->InterfacePathsOf(db);
    ASSERT_EQ(pa.size(), 2u);
    ASSERT_EQ(pb.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_NE(pa[i], pb[i]) << "the same interface of two adapters is two devices";
        EXPECT_EQ(pnp::StateOf(pa[i]), pnp::State::Started);
        EXPECT_EQ(pnp::StateOf(pb[i]), pnp::State::Started);
    }
    // Unplugging one adapter removes only its own subtree.
    pc->Unplug(da);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(pnp::StateOf(pa[i]), pnp::State::None);
        EXPECT_EQ(pnp::StateOf(pb[i]), pnp::State::Started) << "the other adapter stays";
    }
}

}  // namespace
}  // namespace kwsim::machine
