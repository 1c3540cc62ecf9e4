// The framework's child devices: KwJnFdoTest's device (a framework functional device) is
// installed with "Child" subkeys below its hardware key and so becomes a bus; the
// simulated Plug and Play manager enumerates, identifies and starts its children (a
// sound function driver of the test program, KwPnpFunc, loads on each) and removes them
// with it. Requests are also sent straight to a child's stack, as Plug and Play and the
// layers above send them.
#include <cstring>
#include <mutex>
#include <regex>

#include "jnphysicaldevice.h"
#include "jnusermodeinterface.h"
#include "kwjnfdotest.h"
#include "kwplat/user.h"
#include "pnp_testdrivers.h"
#include "simkernel/app.h"
#include "simkernel/io.h"
#include "simkernel/pnp.h"
#include "simkernel/power.h"
#include "simkernel/registry.h"
#include "simtest.h"

namespace kwsim::test {
namespace {

// The instance path of the root bus that most tests add. Child paths and registry keys are built
// from it.
constexpr char16_t kParent[] = u"ROOT\\KWJNFDO\\0000";
// The driver's service key. SetUp stores the probe's address in it.
constexpr char16_t kService[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KwJnFdoTest";
// The prefix of the device instance keys. Child subkeys, naming indexes and the UI sets are all
// read or written under it.
constexpr char kEnum[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";

// Narrows each UTF-16 code unit to a char. This is enough for the ASCII paths and IDs here, which
// are used in messages and regular expressions.
std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// A child subkey: the required values, then `extra` lines.
std::string Child(const std::string& parent, int number, const std::string& name, const std::string& instance,
                  const std::string& extra = "")
{
    return "[" + std::string(kEnum) + parent + "\\Device Parameters\\Child" + std::to_string(number) + "]\n" +
           "\"ContextID\"=dword:0000000" + std::to_string(number) + "\n" +
           "\"TypeOfDevice\"=dword:0000001b\n"
           "\"DeviceName\"=\"" + name + "\"\n"
           "\"DeviceTextDescription\"=\"Test port " + std::to_string(number) + "\"\n"
           "\"BusQueryDeviceID\"=\"KWJN\\\\PORT\"\n"
           "\"BusQueryHardwareIDs\"=\"KWJN\\\\PORT\"\n"
           "\"BusQueryInstanceID\"=\"" + instance + "\"\n"
           "\"BusTypeGuid\"=\"{7E301E27-87BD-4646-B9F8-7C4A6786D278}\"\n"
           "\"LegacyBusType\"=dword:0000000f\n" + extra;
}

class PhysicalDeviceTest : public SimTest {
protected:
    // The probe is zeroed and pointed at this fixture before any device starts. Its written
    // callback appends the bytes the driver hands over to `wire`, under `mu`, because driver
    // threads call it.
    void SetUp() override
    {
        SimTest::SetUp();
        TestDrivers::Reset();
        TestDrivers::RegisterAll();
        probe = KwJnFdoTestProbe{};
        probe.testSide = this;
        probe.written = [](void* self, const UCHAR* data, ULONG length) {
            auto* t = static_cast<PhysicalDeviceTest*>(self);
            std::lock_guard<std::mutex> lk(t->mu);
            t->wire.append(reinterpret_cast<const char*>(data), length);
        };
        pnp::InstallService(u"KwJnFdoTest");
        RegKey key;
        ASSERT_EQ(GetRegistry().Open(nullptr, kService, &key), STATUS_SUCCESS);
        // The probe's address is stored as a 64-bit value named Probe in the service key, so the
        // driver side can reach this fixture's probe.
        uint64_t address = reinterpret_cast<uint64_t>(&probe);
        GetRegistry().SetValue(key, u"Probe", REG_QWORD, &address, sizeof address);
        // The children's function driver: installed for every device the bus reports.
        pnp::SetInstaller([](const std::u16string& path, const std::vector<std::u16string>& ids) {
            // A starts-with test on the instance path. Any other device gets no driver installed,
            // and false is returned for it.
            if (path.rfind(u"KWJN\\", 0) != 0) return false;
            pnp::DeviceSetup s;
            s.instancePath = path;
            s.hardwareIds = ids;
            s.service = u"KwPnpFunc";
            pnp::InstallDevice(s);
            return true;
        });
    }
    void TearDown() override
    {
        // Removes every device before the debug output is read, so each unload has already written
        // its line.
        pnp::RemoveAll();
        pnp::SetInstaller({});
        // Every unload gave back what the devices took from the driver's pool: buffers
        // handed to Plug and Play were never in its record (the free-all at unload would
        // have freed them a second time, which the verifier reports).
        std::string output = DebugOutput();
        // Captures the two counts from each unload line. The check below needs them to be equal.
        std::regex unload("unload with (\\d+) recorded allocations, loaded with (\\d+)");
        int unloads = 0;
        for (auto it = std::sregex_iterator(output.begin(), output.end(), unload); it != std::sregex_iterator(); ++it, unloads++)
            EXPECT_EQ((*it)[1].str(), (*it)[2].str()) << "the driver's pool kept blocks of its devices";
        SimTest::TearDown();
    }

    // The parent's installation: a bus of `count` children described by `children`.
    static pnp::DeviceSetup Parent(const std::u16string& instance, ULONG count, const std::string& children,
                                   ULONG policy = 0x101)
    {
        // The fixed text plus two eight-digit hex numbers fits within 256 bytes.
        char values[256];
        snprintf(values, sizeof values,
                 "\"TypeOfDevice\"=dword:0000002a\n\"DeviceName\"=\"KwJnFdo\"\n\"DeviceIndexingPolicyType\"=dword:%08x\n"
                 "\"DeviceIsExclusive\"=dword:00000000\n\"NumberChildDevices\"=dword:%08x\n",
                 policy, count);
        pnp::DeviceSetup s;
        s.instancePath = instance;
        s.hardwareIds = {u"ROOT\\KWJNFDO"};
        s.service = u"KwJnFdoTest";
        // The char array plus a std::string gives one std::string. The parent's own values come
        // first, then the child sections.
        s.deviceParameters = values + children;
        return s;
    }
    // Two children (ContextID 1 and 3) and, between them, one not created at start.
    static std::string TwoChildren(const std::string& parent = "ROOT\\KWJNFDO\\0000", const std::string& extra1 = "",
                                   const std::string& extra3 = "")
    {
        // Child2's section holds only DoNotCreateAtStartup. With a count of 3, the bus reports
        // ContextIDs 1 and 3 at start.
        return Child(parent, 1, "KwJnPortA", "0001", extra1) + "[" + kEnum + parent +
               "\\Device Parameters\\Child2]\n\"DoNotCreateAtStartup\"=dword:00000001\n" +
               Child(parent, 3, "KwJnPortC", "0003", extra3);
    }

    // Returns the PDO of each child that Plug and Play lists for `parent`, in the listed order.
    static std::vector<PDEVICE_OBJECT> ChildPdos(const std::u16string& parent = kParent)
    {
        std::vector<PDEVICE_OBJECT> out;
        for (auto& c : pnp::ChildrenOf(parent)) out.push_back(pnp::PdoOf(c));
        return out;
    }
    static std::u16string Name(PDEVICE_OBJECT d) { return DeviceName(d); }

    // A string answer (freed as Plug and Play frees it); "<status>" when there is none.
    static std::u16string Text(IrpResult r, bool multi, NTSTATUS* status = nullptr)
    {
        if (status) *status = r.status;
        if (!NT_SUCCESS(r.status) || !r.information) return u"<none>";
        auto* p = reinterpret_cast<PWCHAR>(r.information);
        std::u16string s;
        // A single string stops at its first NUL. A multi-string goes on until two NULs in a row,
        // and each inner NUL is shown as '|'. For example, "A\0B\0\0" gives "A|B".
        for (size_t i = 0; p[i] || (multi && p[i + 1]); i++) s += p[i] ? char16_t(p[i]) : u'|';
        // The buffer is freed with ExFreePool, the way Plug and Play frees it. A second free is
        // reported, as a later test shows.
        ExFreePool(p);
        return s;
    }

public:
    // Filled from the driver's threads through the probe.
    KwJnFdoTestProbe probe{};
    // Guards `wire` and `events`, which are written from the driver's threads.
    std::mutex mu;
    std::string wire;
    std::vector<std::string> events;
};

TEST_F(PhysicalDeviceTest, TheBusReportsItsChildrenWhichAreIdentifiedStartedAndRemovedWithIt)
{
    // Only child 1 gets SurpriseRemovalOK, Address 0x11, UINumber 5 and a Sleeping3 state of 3.
    // Child 3 is left at the defaults, and the capabilities below compare the two.
    ASSERT_NE(pnp::AddRootDevice(Parent(kParent, 3, TwoChildren("ROOT\\KWJNFDO\\0000", "\"SurpriseRemovalOK\"=dword:00000001\n"
                                                                                      "\"Address\"=dword:00000011\n"
                                                                                      "\"UINumber\"=dword:00000005\n"
                                                                                      "\"DeviceState_PowerSystemSleeping3\"=dword:00000003\n"))),
              nullptr);
    ASSERT_EQ(pnp::StateOf(kParent), pnp::State::Started);
    std::vector<std::u16string> children = pnp::ChildrenOf(kParent);
    ASSERT_EQ(children.size(), 2u) << "Child2 is not created at start; Child3 still is";
    // Not unique by themselves: Plug and Play puts the parent's prefix before the IDs.
    std::regex path("KWJN\\\\PORT\\\\[0-9]&[0-9A-F]{8}&0&000([13])");
    std::smatch m;
    std::string first = N(children[0]), second = N(children[1]);
    ASSERT_TRUE(std::regex_match(first, m, path)) << first;
    EXPECT_EQ(m[1].str(), "1");
    ASSERT_TRUE(std::regex_match(second, m, path)) << second;
    EXPECT_EQ(m[1].str(), "3");
    for (auto& c : children) {
        EXPECT_EQ(pnp::StateOf(c), pnp::State::Started) << N(c);
        EXPECT_EQ(pnp::HardwareIdsOf(c), std::vector<std::u16string>{u"KWJN\\PORT"});
        // The child's PDO sits below the KwPnpFunc device that the installer put on it.
        EXPECT_EQ(pnp::StackOf(c).size(), 2u) << "the child and its function driver";
    }
    EXPECT_EQ(Name(pnp::PdoOf(children[0])), u"\\Device\\KwJnPortA");
    EXPECT_EQ(Name(pnp::PdoOf(children[1])), u"\\Device\\KwJnPortC");
    // The PDO's flags show the buffered I/O type.
    EXPECT_TRUE(pnp::PdoOf(children[0])->Flags & DO_BUFFERED_IO) << "IoType";
    DEVICE_CAPABILITIES caps = pnp::CapabilitiesOf(children[0]);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
    EXPECT_EQ(caps.Removable, 0u);
    EXPECT_EQ(caps.UniqueID, 0u);
    EXPECT_EQ(caps.Address, 0x11u);
    EXPECT_EQ(caps.UINumber, 5u);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    // The subkey's value 3 arrives as a DEVICE_POWER_STATE, which is D2, written here as
    // PowerDeviceD3 - 1.
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3 - 1);
    // Hibernate has no value in the subkey, so it stays at D3. Working is D0.
    EXPECT_EQ(caps.DeviceState[PowerSystemHibernate], PowerDeviceD3);
    DEVICE_CAPABILITIES other = pnp::CapabilitiesOf(children[1]);
    EXPECT_EQ(other.SurpriseRemovalOK, 0u);
    // Without an Address value, the child reports all ones.
    EXPECT_EQ(other.Address, 0xFFFFFFFFu);
    // The minor codes the child receives, in order, from its resources through start to its bus
    // relations.
    EXPECT_EQ(pnp::MinorsSentTo(children[0]),
              (std::vector<std::string>{"QUERY_RESOURCE_REQUIREMENTS", "FILTER_RESOURCE_REQUIREMENTS", "START_DEVICE",
                                        "QUERY_CAPABILITIES", "QUERY_PNP_DEVICE_STATE", "QUERY_DEVICE_RELATIONS(BusRelations)"}));

    // Removing the parent removes the children first; their objects go with the parent's
    // list, the leak report and the pool's count at unload show nothing is left.
    pnp::ClearLog();
    // The log was cleared just before, so it holds only the requests of this removal.
    ASSERT_TRUE(pnp::Uninstall(kParent).ok);
    std::vector<std::string> order;
    for (auto& r : pnp::Log())
        if (r.minor == IRP_MN_REMOVE_DEVICE) order.push_back(N(r.instancePath));
    EXPECT_EQ(order, (std::vector<std::string>{first, second, N(kParent)}));
    // After the removal the children are gone from the tree, not merely stopped.
    for (auto& c : children) EXPECT_EQ(pnp::StateOf(c), pnp::State::None);
}

TEST_F(PhysicalDeviceTest, AChildAnswersItsIdentificationFromItsSubkey)
{
    // Child 1 opts in to compatible IDs and location text. Child 3 opts out of hardware and
    // instance IDs, so the cases below can test both ways.
    ASSERT_NE(pnp::AddRootDevice(Parent(kParent, 3, TwoChildren("ROOT\\KWJNFDO\\0000",
                                                                "\"HandleBusQueryCompatibleIDs\"=dword:00000001\n"
                                                                "\"BusQueryCompatibleIDs\"=\"KWJN\\\\ANYPORT\"\n"
                                                                "\"HandleDeviceTextLocationInformation\"=dword:00000001\n"
                                                                "\"DeviceTextLocationInformation\"=\"Port A\"\n",
                                                                "\"HandleBusQueryHardwareIDs\"=dword:00000000\n"
                                                                "\"HandleBusQueryInstanceID\"=dword:00000000\n"))),
              nullptr);
    std::vector<PDEVICE_OBJECT> pdos = ChildPdos();
    ASSERT_EQ(pdos.size(), 2u);
    // Each of these returns a setup function that fills in the stack location for one kind of
    // query.
    auto id = [](BUS_QUERY_ID_TYPE t) { return [t](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = t; }; };
    auto text = [](DEVICE_TEXT_TYPE t) {
        return [t](PIO_STACK_LOCATION s) {
            s->Parameters.QueryDeviceText.DeviceTextType = t;
            s->Parameters.QueryDeviceText.LocaleId = 0x409;
        };
    };
    struct Case {
        const char* what;
        // Selects which of the two PDOs from ChildPdos receives the request.
        int child;  // 0: ContextID 1, 1: ContextID 3
        UCHAR minor;
        std::function<void(PIO_STACK_LOCATION)> setup;
        bool multi;
        NTSTATUS status;
        std::u16string answer;
    } cases[] = {
        {"device ID", 0, IRP_MN_QUERY_ID, id(BusQueryDeviceID), false, STATUS_SUCCESS, u"KWJN\\PORT"},
        {"hardware IDs", 0, IRP_MN_QUERY_ID, id(BusQueryHardwareIDs), true, STATUS_SUCCESS, u"KWJN\\PORT"},
        {"compatible IDs", 0, IRP_MN_QUERY_ID, id(BusQueryCompatibleIDs), true, STATUS_SUCCESS, u"KWJN\\ANYPORT"},
        {"instance ID", 0, IRP_MN_QUERY_ID, id(BusQueryInstanceID), true, STATUS_SUCCESS, u"0001"},
        {"description", 0, IRP_MN_QUERY_DEVICE_TEXT, text(DeviceTextDescription), false, STATUS_SUCCESS, u"Test port 1"},
        {"location", 0, IRP_MN_QUERY_DEVICE_TEXT, text(DeviceTextLocationInformation), false, STATUS_SUCCESS, u"Port A"},
        // Not handled: the request keeps what it came with, so the system's default applies.
        {"hardware IDs left", 1, IRP_MN_QUERY_ID, id(BusQueryHardwareIDs), true, STATUS_NOT_SUPPORTED, u"<none>"},
        {"compatible IDs left", 1, IRP_MN_QUERY_ID, id(BusQueryCompatibleIDs), true, STATUS_NOT_SUPPORTED, u"<none>"},
        {"instance ID left", 1, IRP_MN_QUERY_ID, id(BusQueryInstanceID), true, STATUS_NOT_SUPPORTED, u"<none>"},
        {"location left", 1, IRP_MN_QUERY_DEVICE_TEXT, text(DeviceTextLocationInformation), false, STATUS_NOT_SUPPORTED, u"<none>"},
        {"other ID type left", 1, IRP_MN_QUERY_ID, id(BusQueryDeviceSerialNumber), false, STATUS_NOT_SUPPORTED, u"<none>"},
        {"read config", 1, IRP_MN_READ_CONFIG, {}, false, STATUS_NOT_SUPPORTED, u"<none>"},
        {"resources left", 1, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, {}, false, STATUS_NOT_SUPPORTED, u"<none>"},
        {"unknown minor left", 1, 0x40, {}, false, STATUS_NOT_SUPPORTED, u"<none>"},
    };
    for (const Case& c : cases) {
        NTSTATUS status;
        // Text frees each answer, so no buffer outlives its case.
        std::u16string answer = Text(SendPnp(pdos[size_t(c.child)], c.minor, c.setup), c.multi, &status);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(N(answer), N(c.answer)) << c.what;
    }

    // Bus information and the target relation, as the system takes them.
    IrpResult bus = SendPnp(pdos[0], IRP_MN_QUERY_BUS_INFORMATION);
    ASSERT_EQ(bus.status, STATUS_SUCCESS);
    auto* info = reinterpret_cast<PPNP_BUS_INFORMATION>(bus.information);
    GUID expected;
    UNICODE_STRING g;
    RtlInitUnicodeString(&g, reinterpret_cast<PCWSTR>(u"{7E301E27-87BD-4646-B9F8-7C4A6786D278}"));
    ASSERT_EQ(RtlGUIDFromString(&g, &expected), STATUS_SUCCESS);
    // The GUID matches the BusTypeGuid string written in Child.
    EXPECT_EQ(memcmp(&info->BusTypeGuid, &expected, sizeof expected), 0);
    // LegacyBusType was written as dword 0xf, which is 15.
    EXPECT_EQ(info->LegacyBusType, INTERFACE_TYPE(15));
    EXPECT_EQ(info->BusNumber, 1u);
    // The answer belongs to the caller, which frees it.
    ExFreePool(info);
    IrpResult target = SendPnp(pdos[1], IRP_MN_QUERY_DEVICE_RELATIONS,
                               [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; });
    ASSERT_EQ(target.status, STATUS_SUCCESS);
    auto* rel = reinterpret_cast<PDEVICE_RELATIONS>(target.information);
    ASSERT_EQ(rel->Count, 1u);
    EXPECT_EQ(rel->Objects[0], pdos[1]);
    // The one object in the relation carries a reference that the receiver drops. The list is
    // freed after that.
    ObfDereferenceObject(rel->Objects[0]);
    ExFreePool(rel);
    // Capabilities of the wrong size are refused.
    DEVICE_CAPABILITIES caps{};
    caps.Version = 1;
    caps.Size = 60;
    EXPECT_EQ(SendPnp(pdos[0], IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; }).status,
              STATUS_UNSUCCESSFUL);
}

TEST_F(PhysicalDeviceTest, AnIdBufferIsTheSystemsAndItsDoubleFreeIsCaught)
{
    ASSERT_NE(pnp::AddRootDevice(Parent(kParent, 3, TwoChildren())), nullptr);
    std::vector<PDEVICE_OBJECT> pdos = ChildPdos();
    ASSERT_EQ(pdos.size(), 2u);
    IrpResult r = SendPnp(pdos[0], IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = BusQueryDeviceID; });
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // The first free is the caller's rightful one.
    ExFreePool(reinterpret_cast<PVOID>(r.information));
    // Expects exactly one verifier report that names ExFreePool, raised by the second free.
    ExpectReport(ReportKind::Verifier, "ExFreePool");
    ExFreePool(reinterpret_cast<PVOID>(r.information));
    EXPECT_EQ(ExpectedReportsSeen(), 1);
}

TEST_F(PhysicalDeviceTest, ReportedStateClearsOnlyTheChildsOwnFlag)
{
    ASSERT_NE(pnp::AddRootDevice(Parent(kParent, 3, TwoChildren())), nullptr);
    std::vector<PDEVICE_OBJECT> pdos = ChildPdos();
    ASSERT_EQ(pdos.size(), 2u);
    // Reaches the framework object through the PDO's extension. The cast relies on the PDO's
    // object being a CJnPhysicalDevice.
    auto* child = static_cast<CJnPhysicalDevice*>(JnDeviceExtension::sm_From(pdos[0])->pDevice);
    ASSERT_NE(child, nullptr);
    struct Case {
        const char* what;
        std::vector<std::pair<ULONG, bool>> pending;
        ULONG before;
        NTSTATUS status;
        ULONG after;
    } cases[] = {
        {"nothing pending: left as it came", {}, PNP_DEVICE_DONT_DISPLAY_IN_UI, STATUS_NOT_SUPPORTED, PNP_DEVICE_DONT_DISPLAY_IN_UI},
        {"a true value adds its flag", {{PNP_DEVICE_NOT_DISABLEABLE, true}}, PNP_DEVICE_DONT_DISPLAY_IN_UI, STATUS_SUCCESS,
         PNP_DEVICE_DONT_DISPLAY_IN_UI | PNP_DEVICE_NOT_DISABLEABLE},
        {"a false value clears its own flag only", {{PNP_DEVICE_NOT_DISABLEABLE, false}},
         PNP_DEVICE_DONT_DISPLAY_IN_UI | PNP_DEVICE_NOT_DISABLEABLE | PNP_DEVICE_DISABLED, STATUS_SUCCESS,
         PNP_DEVICE_DONT_DISPLAY_IN_UI | PNP_DEVICE_DISABLED},
        {"two pairs", {{PNP_DEVICE_FAILED, true}, {PNP_DEVICE_DISABLED, false}}, PNP_DEVICE_DISABLED, STATUS_SUCCESS,
         PNP_DEVICE_FAILED},
        {"a pair is used once", {}, PNP_DEVICE_DISABLED, STATUS_NOT_SUPPORTED, PNP_DEVICE_DISABLED},
    };
    for (const Case& c : cases) {
        // Queues the case's flag pairs on the child right before its request. The last case shows
        // that a pair queued earlier is not applied again.
        for (auto& [flag, value] : c.pending) child->m_SetPnpDeviceState(flag, value);
        // Sets the IRP up as unhandled, with STATUS_NOT_SUPPORTED and the flags `before`. With
        // nothing pending, the child leaves both as they are. In the "two pairs" case, DISABLED
        // becomes FAILED.
        IrpResult r = SendIrp(pdos[0], IRP_MJ_PNP, IRP_MN_QUERY_PNP_DEVICE_STATE, [&](PIRP irp, PIO_STACK_LOCATION) {
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            irp->IoStatus.Information = c.before;
        });
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.information, ULONG_PTR(c.after)) << c.what;
    }
}

TEST_F(PhysicalDeviceTest, AChildRemovedWhileListedKeepsItsObjectAndStartsAgain)
{
    ASSERT_NE(pnp::AddRootDevice(Parent(kParent, 3, TwoChildren())), nullptr);
    std::vector<std::u16string> children = pnp::ChildrenOf(kParent);
    ASSERT_EQ(children.size(), 2u);
    PDEVICE_OBJECT pdo = pnp::PdoOf(children[0]);
    KwJnFdoTestState state{};
    // The child's device control is the parent's (its state), while the child runs.
    IrpResult r = SendIoctl(pdo, IOCTL_KWJNFDOTEST_STATE, nullptr, 0, &state, sizeof state);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // Sent to the child while it runs, the control reaches the parent and returns its state.
    EXPECT_EQ(state.pnpState, 1u);

    // Disabling removes the child's stack, but the bus still lists the child, so the PDO and its
    // framework object remain.
    ASSERT_TRUE(pnp::Disable(children[0]).ok);
    EXPECT_EQ(pnp::StateOf(children[0]), pnp::State::Removed);
    CJnDevice* object = JnDeviceExtension::sm_From(pdo)->pDevice;
    ASSERT_NE(object, nullptr) << "still on the bus: the framework object stays";
    EXPECT_FALSE(object->m_IsReportedMissing());
    // A removed child refuses device controls.
    EXPECT_EQ(SendIoctl(pdo, IOCTL_KWJNFDOTEST_STATE, nullptr, 0, &state, sizeof state).status, STATUS_DEVICE_REMOVED)
        << "not started";
    NTSTATUS status;
    // Plug and Play queries are still answered while the child is removed.
    EXPECT_EQ(N(Text(SendPnp(pdo, IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = BusQueryDeviceID; }), false, &status)),
              "KWJN\\PORT") << "it still answers";
    // Enabling starts the same PDO again, and the device control works again.
    ASSERT_TRUE(pnp::Enable(children[0]).ok);
    EXPECT_EQ(pnp::StateOf(children[0]), pnp::State::Started);
    EXPECT_EQ(SendIoctl(pdo, IOCTL_KWJNFDOTEST_STATE, nullptr, 0, &state, sizeof state).status, STATUS_SUCCESS);
}

TEST_F(PhysicalDeviceTest, SurpriseRemovalOfTheBusTakesItsChildrenAlong)
{
    ASSERT_NE(pnp::AddRootDevice(Parent(kParent, 3, TwoChildren())), nullptr);
    std::vector<std::u16string> children = pnp::ChildrenOf(kParent);
    ASSERT_EQ(children.size(), 2u);
    pnp::ClearLog();
    pnp::SurpriseRemove(kParent);
    // Lets queued work finish before the log is read.
    pnp::Settle();
    std::vector<std::string> order;
    for (auto& r : pnp::Log()) order.push_back(N(r.instancePath) + " " + pnp::MinorName(r.minor));
    // All surprise removals come first, children before the parent; then the removes follow in the
    // same order.
    std::vector<std::string> expected = {N(children[0]) + " SURPRISE_REMOVAL", N(children[1]) + " SURPRISE_REMOVAL",
                                         N(kParent) + " SURPRISE_REMOVAL",     N(children[0]) + " REMOVE_DEVICE",
                                         N(children[1]) + " REMOVE_DEVICE",    N(kParent) + " REMOVE_DEVICE"};
    EXPECT_EQ(order, expected);
}

TEST_F(PhysicalDeviceTest, AChildSleepsAndWakesWithThePcAndAnswersEveryPowerRequest)
{
    ASSERT_NE(pnp::AddRootDevice(Parent(kParent, 3, TwoChildren())), nullptr);
    std::vector<std::u16string> children = pnp::ChildrenOf(kParent);
    ASSERT_EQ(children.size(), 2u);
    PDEVICE_OBJECT pdo = pnp::PdoOf(children[0]);
    EXPECT_EQ(power::DeviceState(pdo), PowerDeviceD0) << "started in D0";
    // The children's function driver asks for D3 whatever the sleep; the child keeps the
    // state it is set to and comes back to D0 at wake.
    for (SYSTEM_POWER_STATE sleep : {PowerSystemSleeping1, PowerSystemSleeping3}) {
        ASSERT_TRUE(power::Sleep(sleep).ok);
        // Both children are in D3 during sleep, whichever sleep state the PC enters.
        for (auto& c : children) EXPECT_EQ(power::DeviceState(pnp::PdoOf(c)), PowerDeviceD3) << N(c);
        ASSERT_TRUE(power::Wake().ok);
        for (auto& c : children) EXPECT_EQ(power::DeviceState(pnp::PdoOf(c)), PowerDeviceD0) << N(c);
    }
    // Every power IRP that child 1 received during the cycles succeeded.
    for (const power::IrpRecord& r : power::Log())
        if (r.instancePath == children[0]) EXPECT_EQ(r.status, STATUS_SUCCESS) << int(r.minor) << " " << r.state;

    // Builds a power IRP. A system state passed here is written through the DeviceState member of
    // the POWER_STATE union, which shares storage with SystemState.
    auto send = [&](UCHAR minor, POWER_STATE_TYPE type, ULONG state) {
        return SendIrp(pdo, IRP_MJ_POWER, minor, [&](PIRP, PIO_STACK_LOCATION s) {
            s->Parameters.Power.Type = type;
            s->Parameters.Power.State.DeviceState = DEVICE_POWER_STATE(state);
        });
    };
    struct Direct {
        const char* what;
        UCHAR minor;
        POWER_STATE_TYPE type;
        ULONG state;
        NTSTATUS status;
    } direct[] = {
        {"wait wake", IRP_MN_WAIT_WAKE, SystemPowerState, PowerSystemWorking, STATUS_NOT_SUPPORTED},
        {"power sequence", IRP_MN_POWER_SEQUENCE, SystemPowerState, 0, STATUS_NOT_IMPLEMENTED},
        {"query device", IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD3, STATUS_SUCCESS},
        {"query system", IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3, STATUS_SUCCESS},
        {"set system", IRP_MN_SET_POWER, SystemPowerState, PowerSystemWorking, STATUS_SUCCESS},
        {"set device D2", IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD2, STATUS_SUCCESS},
    };
    for (const Direct& d : direct) EXPECT_EQ(send(d.minor, d.type, d.state).status, d.status) << d.what;
    // Only the device set-power changes the recorded state. The system set-power and the queries
    // leave it alone.
    EXPECT_EQ(power::DeviceState(pdo), PowerDeviceD2) << "a device set-power is recorded";
}

TEST_F(PhysicalDeviceTest, ChildNamesTakeTheBusIndexWhenItsPolicySaysSo)
{
    struct Case {
        ULONG policy;
        const char16_t* second;  // the second bus's first child, "" when that bus cannot start
    } cases[] = {{0x101, u"\\Device\\KwJnPortA1"}, {0x001, u""}};
    for (const Case& c : cases) {
        // Failure messages carry the case's policy.
        SCOPED_TRACE(c.policy);
        const std::u16string a = u"ROOT\\KWJNFDO\\0000", b = u"ROOT\\KWJNFDO\\0001";
        ASSERT_NE(pnp::AddRootDevice(Parent(a, 3, TwoChildren(N(a)), c.policy)), nullptr);
        // The result is not asserted, because under policy 0x001 this bus fails to start.
        pnp::AddRootDevice(Parent(b, 3, TwoChildren(N(b)), c.policy));
        ASSERT_EQ(ChildPdos(a).size(), 2u);
        EXPECT_EQ(Name(ChildPdos(a)[0]), u"\\Device\\KwJnPortA");
        if (*c.second) {
            ASSERT_EQ(ChildPdos(b).size(), 2u);
            EXPECT_EQ(Name(ChildPdos(b)[0]), c.second);
        } else {
            // The same names twice: the second bus's children cannot be made, its start
            // fails and takes back what it made.
            EXPECT_EQ(pnp::ProblemOf(b), pnp::kProblemFailedStart);
            EXPECT_EQ(ChildPdos(b).size(), 0u);
        }
        // Removes both buses so the next case starts from an empty tree.
        pnp::RemoveAll();
        RegKey key;
        // The next case counts from index 0 again.
        ASSERT_EQ(GetRegistry().Open(nullptr, kService, &key), STATUS_SUCCESS);
        GetRegistry().DeleteValue(key, u"DeviceCount");
        // Each instance's Device Parameters key may hold a DeviceNameIndex. An instance whose key
        // does not open is skipped.
        for (auto& p : {a, b}) {
            RegKey params;
            if (NT_SUCCESS(GetRegistry().Open(nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + p +
                                                           u"\\Device Parameters", &params)))
                GetRegistry().DeleteValue(params, u"DeviceNameIndex");
        }
    }
}

TEST_F(PhysicalDeviceTest, AFunctionalDeviceOnAChildIsNamedByTheChildsIndex)
{
    // The framework's functional device loads on each bus's only child and takes its
    // name's index from the child (policy 2); the second bus's child has index 1.
    pnp::SetInstaller([](const std::u16string& path, const std::vector<std::u16string>& ids) {
        pnp::DeviceSetup s;
        s.instancePath = path;
        s.hardwareIds = ids;
        s.service = u"KwJnFdoTest";
        s.deviceParameters = "\"TypeOfDevice\"=dword:0000001b\n\"DeviceName\"=\"KwJnOnPort\"\n"
                             "\"DeviceIndexingPolicyType\"=dword:00000002\n\"SymbolicLinkName\"=\"KwJnOnPortLink\"\n";
        pnp::InstallDevice(s);
        return true;
    });
    const std::u16string a = u"ROOT\\KWJNFDO\\0000", b = u"ROOT\\KWJNFDO\\0001";
    // Both buses name their child KwJnPortA. The default policy 0x101 gives the second bus's child
    // the suffix 1.
    ASSERT_NE(pnp::AddRootDevice(Parent(a, 1, Child(N(a), 1, "KwJnPortA", "0001"))), nullptr);
    ASSERT_NE(pnp::AddRootDevice(Parent(b, 1, Child(N(b), 1, "KwJnPortA", "0001"))), nullptr);
    struct Case {
        std::u16string bus;
        const char16_t* child;
        const char16_t* onChild;
    } cases[] = {{a, u"\\Device\\KwJnPortA", u"\\Device\\KwJnOnPort"}, {b, u"\\Device\\KwJnPortA1", u"\\Device\\KwJnOnPort1"}};
    for (const Case& c : cases) {
        std::vector<std::u16string> children = pnp::ChildrenOf(c.bus);
        ASSERT_EQ(children.size(), 1u) << N(c.bus);
        EXPECT_EQ(pnp::StateOf(children[0]), pnp::State::Started) << pnp::ProblemOf(children[0]);
        std::vector<PDEVICE_OBJECT> stack = pnp::StackOf(children[0]);
        ASSERT_EQ(stack.size(), 2u);
        EXPECT_EQ(Name(stack[0]), c.child);
        EXPECT_EQ(Name(stack[1]), c.onChild);
    }
    // On a device that is no framework child there is no index to take: the add fails.
    pnp::DeviceSetup root = Parent(u"ROOT\\KWJNFDO\\0002", 0, "");
    root.deviceParameters = "\"TypeOfDevice\"=dword:0000001b\n\"DeviceName\"=\"KwJnTop\"\n"
                            "\"DeviceIndexingPolicyType\"=dword:00000002\n";
    // Not asserted, because the add fails, as checked next.
    pnp::AddRootDevice(root);
    EXPECT_EQ(pnp::ProblemOf(u"ROOT\\KWJNFDO\\0002"), pnp::kProblemFailedAdd);
}

TEST_F(PhysicalDeviceTest, ADeviceOnAChildPairsWithTheSourceItsChildNames)
{
    // The paired source: a device of the driver whose hardware ID holds "__OB", by its link.
    pnp::DeviceSetup source = Parent(u"ROOT\\KWJNSRC\\0000", 0, "");
    // Replaces the hardware IDs with one that holds "__OB".
    source.hardwareIds = {u"ROOT\\KWJN__OB"};
    source.deviceParameters = "\"TypeOfDevice\"=dword:0000001b\n\"DeviceName\"=\"KwJnSource\"\n"
                              "\"DeviceIndexingPolicyType\"=dword:00000001\n\"SymbolicLinkName\"=\"KwJnSourceLink\"\n"
                              "\"DeviceIsExclusive\"=dword:00000000\n";
    ASSERT_NE(pnp::AddRootDevice(source), nullptr);
    // A bus whose child is named after the source's link, and the driver's device on the
    // child with "__YB" in the child's hardware ID.
    const char16_t* probeName = u"KwJnSourceLink";
    // Copies the link name into the probe one character at a time. The probe was zeroed in SetUp,
    // so the copy ends in a zero.
    for (int i = 0; probeName[i]; i++) probe.childIdentifier[i] = probeName[i];
    // This installer has no prefix check: every device the bus reports gets KwJnFdoTest.
    pnp::SetInstaller([](const std::u16string& path, const std::vector<std::u16string>& ids) {
        pnp::DeviceSetup s;
        s.instancePath = path;
        s.hardwareIds = ids;
        s.service = u"KwJnFdoTest";
        s.deviceParameters = "\"TypeOfDevice\"=dword:0000001b\n\"DeviceName\"=\"KwJnOnPort\"\n"
                             "\"DeviceIndexingPolicyType\"=dword:00000001\n\"DeviceIsExclusive\"=dword:00000000\n";
        pnp::InstallDevice(s);
        return true;
    });
    const std::u16string bus = kParent;
    // The child's hardware ID holds "__YB".
    ASSERT_NE(pnp::AddRootDevice(Parent(bus, 1, Child(N(bus), 1, "KwJnPortA", "0001", "\"BusQueryHardwareIDs\"=\"KWJN\\\\PORT__YB\"\n"))),
              nullptr);
    std::vector<std::u16string> children = pnp::ChildrenOf(bus);
    ASSERT_EQ(children.size(), 1u);
    ASSERT_EQ(pnp::StateOf(children[0]), pnp::State::Started);

    // A request to the source is the paired device's: its index (2: source 0, bus 1).
    auto indexBehindSource = [] {
        AppFile app;
        // Opens the source through its symbolic link, as an application would.
        EXPECT_EQ(app.Open(u"\\??\\KwJnSourceLink"), STATUS_SUCCESS);
        KwJnFdoTestState state{};
        EXPECT_EQ(app.Ioctl(IOCTL_KWJNFDOTEST_STATE, nullptr, 0, &state, sizeof state).status, STATUS_SUCCESS);
        app.Close();
        return state.deviceIndex;
    };
    EXPECT_EQ(indexBehindSource(), 2u);
    // Without the paired device the source answers for itself again.
    ASSERT_TRUE(pnp::Disable(children[0]).ok);
    EXPECT_EQ(indexBehindSource(), 0u);
}

TEST_F(PhysicalDeviceTest, TheBusServesTheReadClientOfTheDeviceOnItsChild)
{
    // Above the child, the driver's device reads from it (ReadClientType 1): it registers
    // with internal request 0x8000E000 and reads each announced item; the bus's specific
    // driver posts the items to the child.
    probe.startReadClient = 1;
    // Keeps only the events that start with "ReadClient", under `mu`, because driver threads
    // report them.
    probe.record = [](void* self, const char* event, ULONG) {
        auto* t = static_cast<PhysicalDeviceTest*>(self);
        std::lock_guard<std::mutex> lk(t->mu);
        if (strncmp(event, "ReadClient", 10) == 0) t->events.push_back(event);
    };
    pnp::SetInstaller([](const std::u16string& path, const std::vector<std::u16string>& ids) {
        pnp::DeviceSetup s;
        s.instancePath = path;
        s.hardwareIds = ids;
        s.service = u"KwJnFdoTest";
        s.deviceParameters = "\"TypeOfDevice\"=dword:0000001b\n\"DeviceName\"=\"KwJnOnPort\"\n"
                             "\"DeviceIndexingPolicyType\"=dword:00000002\n\"ReadClientType\"=dword:00000001\n";
        pnp::InstallDevice(s);
        return true;
    });
    ASSERT_NE(pnp::AddRootDevice(Parent(kParent, 1, Child(N(kParent), 1, "KwJnPortA", "0001", "\"ReadServerType\"=dword:00000001\n"))),
              nullptr);
    std::vector<std::u16string> children = pnp::ChildrenOf(kParent);
    ASSERT_EQ(children.size(), 1u);
    ASSERT_EQ(pnp::StateOf(children[0]), pnp::State::Started);
    // The top of the parent's stack, which receives the test's post request.
    PDEVICE_OBJECT bus = pnp::StackOf(kParent).back();
    // The input is a KwJnFdoTestPost header of ContextID and tag, followed by the item's bytes.
    // The string is first sized to the header, the header is copied in, and then the data is
    // appended.
    auto post = [&](ULONG contextId, ULONG tag, const std::string& data) {
        std::string in(sizeof(KwJnFdoTestPost), '\0');
        KwJnFdoTestPost header{contextId, tag};
        memcpy(in.data(), &header, sizeof header);
        in += data;
        return SendIoctl(bus, IOCTL_KWJNFDOTEST_POST_TO_CHILD, in.data(), ULONG(in.size()), nullptr, 0).status;
    };
    struct Case {
        const char* what;
        std::vector<std::pair<ULONG, std::string>> items;  // tag, data
        std::vector<std::string> delivered;
    } cases[] = {
        {"one item", {{0x01020304, "abcd"}}, {"ReadClient 01020304 4"}},
        {"three in a row, in order", {{1, "x"}, {2, "yy"}, {3, std::string(300, 'z')}},
         {"ReadClient 00000001 1", "ReadClient 00000002 2", "ReadClient 00000003 300"}},
        {"an empty item", {{7, ""}}, {"ReadClient 00000007 0"}},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lk(mu);
            events.clear();
        }
        for (auto& [tag, data] : c.items) EXPECT_EQ(post(1, tag, data), STATUS_SUCCESS) << c.what;
        // Lets every posted item reach the client before the events are read.
        Settle();
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_EQ(events, c.delivered) << c.what;
    }
    // The bus has no child with ContextID 2, so the post fails.
    EXPECT_EQ(post(2, 9, "nobody"), STATUS_UNSUCCESSFUL) << "no child of that ContextID";
}

TEST_F(PhysicalDeviceTest, ALayerOneRequestOnTheDeviceOnAChildIsTheBusDevicesForTheChildsContext)
{
    // The bus and the driver's device on its child (ContextID 3) both have the parameter
    // set "Speed", "Mode", "Label"; the bus keeps one set per context ("UI1".."UI3").
    probe.userModeInterface = 1;
    pnp::SetInstaller([](const std::u16string& path, const std::vector<std::u16string>& ids) {
        pnp::DeviceSetup s;
        s.instancePath = path;
        s.hardwareIds = ids;
        s.service = u"KwJnFdoTest";
        s.deviceParameters = "\"TypeOfDevice\"=dword:0000001b\n\"DeviceName\"=\"KwJnOnPort\"\n"
                             "\"DeviceIndexingPolicyType\"=dword:00000002\n";
        pnp::InstallDevice(s);
        return true;
    });
    std::string notAtStart;
    // ContextIDs 1 and 2 are not created at start, so the only child is ContextID 3.
    for (int n : {1, 2})
        notAtStart += "[" + std::string(kEnum) + N(kParent) + "\\Device Parameters\\Child" + std::to_string(n) +
                      "]\n\"DoNotCreateAtStartup\"=dword:00000001\n";
    ASSERT_NE(pnp::AddRootDevice(Parent(kParent, 3, notAtStart + Child(N(kParent), 3, "KwJnPortC", "0003"))), nullptr);
    std::vector<std::u16string> children = pnp::ChildrenOf(kParent);
    ASSERT_EQ(children.size(), 1u);
    ASSERT_EQ(pnp::StateOf(children[0]), pnp::State::Started) << pnp::ProblemOf(children[0]);

    // The application opens the interface of the device on the child.
    std::string path;
    // Interface paths write '#' in place of '\', so the device on the child shows as KWJN#PORT.
    for (const std::u16string& name : pnp::Interfaces(KWJNFDOTEST_INTERFACE_GUID))
        if (N(name).find("KWJN#PORT") != std::string::npos) path = N(name);
    ASSERT_FALSE(path.empty());
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The input is layer, then index, four bytes each, then the payload. `out` receives only the
    // bytes returned, and is left empty when the call fails.
    auto request = [&](ULONG code, ULONG layer, ULONG index, const std::vector<uint8_t>& payload, DWORD outLength,
                       std::vector<uint8_t>* out) {
        std::vector<uint8_t> in(8);
        memcpy(in.data(), &layer, 4);
        memcpy(in.data() + 4, &index, 4);
        in.insert(in.end(), payload.begin(), payload.end());
        std::vector<uint8_t> output(outLength);
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(h, code, in.data(), DWORD(in.size()), outLength ? output.data() : NULL, outLength,
                                  &returned, NULL);
        if (out) out->assign(output.begin(), output.begin() + (ok ? returned : 0));
        return ok;
    };
    // A set of Speed, Mode and the label "bus".
    auto block = [](ULONG speed) {
        std::vector<uint8_t> b(12 + 4, 0);
        ULONG mode = 2, length = 3;
        memcpy(b.data(), &speed, 4);
        memcpy(b.data() + 4, &mode, 4);
        memcpy(b.data() + 8, &length, 4);
        memcpy(b.data() + 12, "bus", 3);
        return b;
    };
    // Asks for the set's size, then reads that many bytes, whose first four are Speed. Any failure
    // returns 0xDEADBEEF, a value no case expects.
    auto speedOf = [&](ULONG layer, ULONG index) {
        std::vector<uint8_t> out;
        ULONG size = 0;
        if (!request(IOCTL_KWGENDRV_GET_SIZE, layer, index, {}, 4, &out) || out.size() != 4) return 0xDEADBEEFu;
        memcpy(&size, out.data(), 4);
        if (!request(IOCTL_KWGENDRV_GET_VALUES, layer, index, {}, size, &out) || out.size() != size || size < 4)
            return 0xDEADBEEFu;
        ULONG speed;
        memcpy(&speed, out.data(), 4);
        return speed;
    };
    // Reads the Speed value kept under an instance key, or 0xDEADBEEF when the key or value is
    // missing or not four bytes long.
    auto keptSpeed = [](const std::string& key) {
        RegKey k;
        RegValue v;
        std::string path = std::string(kEnum) + key;
        if (!NT_SUCCESS(GetRegistry().Open(nullptr, std::u16string(path.begin(), path.end()), &k)) ||
            !NT_SUCCESS(GetRegistry().QueryValue(k, u"Speed", &v)) || v.data.size() != 4)
            return 0xDEADBEEFu;
        ULONG speed;
        memcpy(&speed, v.data.data(), 4);
        return speed;
    };
    // The bus keeps one key per context, UI1 to UI3. The device on the child keeps its own set
    // under UI1.
    const std::string busKey = N(kParent) + "\\Device Parameters\\UI";
    const std::string ownKey = N(children[0]) + "\\Device Parameters\\UI1";

    // The device's own index below is its child's ContextID.
    ASSERT_TRUE(request(IOCTL_KWGENDRV_SET_VALUES, 1, 0xFFFFFFFF, block(777), 0, nullptr));
    EXPECT_EQ(keptSpeed(busKey + "3"), 777u) << "the bus's set of context 3";
    EXPECT_EQ(keptSpeed(busKey + "1"), KWJNFDOTEST_DEFAULT_SPEED);
    EXPECT_EQ(keptSpeed(ownKey), KWJNFDOTEST_DEFAULT_SPEED) << "the device's own set is not the bus's";
    struct Case {
        ULONG layer, index, speed;
    } cases[] = {
        {1, 0xFFFFFFFF, 777},                      // the bus's set of this device's context
        {1, 3, 777},
        {1, 1, KWJNFDOTEST_DEFAULT_SPEED},         // another context of the bus, named
        {0, 0xFFFFFFFF, KWJNFDOTEST_DEFAULT_SPEED}, // the device's own
    };
    for (const Case& c : cases)
        EXPECT_EQ(speedOf(c.layer, c.index), c.speed) << "layer " << c.layer << " index " << std::hex << c.index;
    // An index the bus does not have fails there.
    EXPECT_FALSE(request(IOCTL_KWGENDRV_SET_VALUES, 1, 4, block(5), 0, nullptr));
    CloseHandle(h);
}

TEST_F(PhysicalDeviceTest, WritesAndInternalRequestsThroughAChild)
{
    probe.deferredWrites = 1;
    // Child 1 takes writes of type 2. Child 3 takes writes of type 1 and serves reads of type 1.
    ASSERT_NE(pnp::AddRootDevice(Parent(kParent, 3,
                                        TwoChildren("ROOT\\KWJNFDO\\0000", "\"IncomingWriteType\"=dword:00000002\n",
                                                    "\"IncomingWriteType\"=dword:00000001\n\"ReadServerType\"=dword:00000001\n"))),
              nullptr);
    std::vector<PDEVICE_OBJECT> pdos = ChildPdos();
    ASSERT_EQ(pdos.size(), 2u);
    // `data` is taken by value, so its buffer lives through the whole SendIrp call.
    auto write = [](PDEVICE_OBJECT d, std::string data) {
        return SendIrp(d, IRP_MJ_WRITE, 0, [&](PIRP irp, PIO_STACK_LOCATION s) {
            irp->AssociatedIrp.SystemBuffer = data.data();
            s->Parameters.Write.Length = ULONG(data.size());
        });
    };
    struct Case {
        const char* what;
        int child;
        std::string data;
        NTSTATUS status;
        ULONG_PTR information;
        std::string handed;  // what reached the specific driver's deferred write
    } cases[] = {
        {"tagged write", 0, "TAG45678payload", STATUS_SUCCESS, 15, "payload"},
        {"tag alone", 0, "TAG45678", STATUS_SUCCESS, 8, ""},
        {"shorter than a tag", 0, "TAG4567", STATUS_INVALID_PARAMETER, 0, ""},
        {"empty", 0, "", STATUS_INVALID_PARAMETER, 0, ""},
        {"whole write", 1, "all of it", STATUS_SUCCESS, 9, "all of it"},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lk(mu);
            // Starts each case with an empty `wire`, so it holds only what that write handed on.
            wire.clear();
        }
        IrpResult r = write(pdos[size_t(c.child)], c.data);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.information, c.information) << c.what;
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_EQ(wire, c.handed) << c.what;
    }

    // Internal requests: the framework's own two by their sizes, the rest to the parent.
    UCHAR in[16] = {}, out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(SendIoctl(pdos[0], CJnPhysicalDevice::kRegisterReadClient, in, 8, nullptr, 0, true).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SendIoctl(pdos[0], CJnPhysicalDevice::kGetDirectCallEntry, nullptr, 0, out, 4, true).status, STATUS_INVALID_PARAMETER);
    IrpResult entry = SendIoctl(pdos[0], CJnPhysicalDevice::kGetDirectCallEntry, nullptr, 0, out, 8, true);
    EXPECT_EQ(entry.status, STATUS_SUCCESS);
    EXPECT_EQ(entry.information, 8u);
    EXPECT_EQ(memcmp(out, "\0\0\0\0\0\0\0\0", 8), 0) << "no entry set";
    // A code the framework does not handle itself. The child's answer must match what the parent's
    // stack gives when asked directly.
    ULONG other = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x955, METHOD_BUFFERED, FILE_ANY_ACCESS);
    PDEVICE_OBJECT parentTop = pnp::StackOf(kParent).back();
    EXPECT_EQ(SendIoctl(pdos[0], other, nullptr, 0, nullptr, 0, true).status,
              SendIoctl(parentTop, other, nullptr, 0, nullptr, 0, true).status)
        << "the parent answers it";
    // A read from a child whose reads are served without a client registered fails.
    char buffer[8];
    IrpResult read = SendIrp(pdos[1], IRP_MJ_READ, 0, [&](PIRP irp, PIO_STACK_LOCATION s) {
        irp->AssociatedIrp.SystemBuffer = buffer;
        s->Parameters.Read.Length = sizeof buffer;
    });
    EXPECT_EQ(read.status, STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace kwsim::test
