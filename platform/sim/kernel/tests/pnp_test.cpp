// The Plug and Play manager: stacks built from the registry, the requests in Windows'
// order, vetoes and their cancels, bus relations, surprise removal under an open handle,
// device interfaces, the device and driver keys, and the verifier's Plug and Play rules.
#include <algorithm>

#include "pnp_testdrivers.h"
#include "simkernel/app.h"
#include "simkernel/registry.h"
#include "simtest.h"

namespace kwsim::test {
namespace {

using pnp::State;

// Instance path of the root-enumerated test device. The Enum key, the interface names and the bus
// children's parent all derive from this path.
constexpr char16_t kRoot[] = u"ROOT\\KWPNPTEST\\0000";
// Interface class handed to KwPnpFunc through Behaviour.interfaceClass. Its lower-case text
// reappears inside the symbolic link and registry names of the interface test.
const GUID kInterface = {0x1f3e5d2c, 0x7a4b, 0x4c8d, {0x9e, 0x0f, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};

// Every test starts with empty driver state and freshly registered drivers. It ends by removing
// every device, so nothing one test installs is still in the tree for the next.
class PnpTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        // Reset runs before RegisterAll and clears the previous test's events and behaviours. It
        // also sets functionDevices back to zero, so the first function device is again
        // KwPnpFunc0.
        TestDrivers::Reset();
        TestDrivers::RegisterAll();
    }
    void TearDown() override
    {
        // Devices are removed before the base teardown, so their drivers still see their
        // REMOVE_DEVICE requests.
        pnp::RemoveAll();
        SimTest::TearDown();
    }

    // The default service loads KwPnpFunc. Failure cases pass an empty name (no driver) or an
    // unregistered one instead.
    static pnp::DeviceSetup Setup(std::u16string service = u"KwPnpFunc")
    {
        pnp::DeviceSetup s;
        s.instancePath = kRoot;
        s.hardwareIds = {u"ROOT\\KWPNPTEST"};
        s.service = std::move(service);
        s.friendlyName = u"Pnp test device";
        return s;
    }
    // Keeps the events that start with prefix, with the prefix cut off and in logged order. For
    // example, "Func:" turns "Func:AddDevice" into "AddDevice" and drops "Upper:AddDevice".
    static std::vector<std::string> Only(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (auto& e : TestDrivers::Events())
            if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e.substr(prefix.size()));
        return out;
    }
    // Changes a role's behaviour under the drivers' mutex, because drivers read it through B() on
    // other threads. operator[] creates a default Behaviour when the role has none yet.
    static void Set(const char* role, const std::function<void(Behaviour&)>& change)
    {
        std::lock_guard<std::mutex> lk(TestDrivers::mu);
        change(TestDrivers::behaviour[role]);
    }
    static std::u16string DriverOf(PDEVICE_OBJECT d)
    {
        // DriverName.Length counts bytes, so halving it gives the char16_t count; the buffer is
        // not read up to a terminator.
        return std::u16string(reinterpret_cast<const char16_t*>(d->DriverObject->DriverName.Buffer),
                              d->DriverObject->DriverName.Length / 2);
    }
};

using Minors = std::vector<std::string>;

TEST_F(PnpTest, RootDeviceIsIdentifiedLoadedAndStartedInWindowsOrder)
{
    PDEVICE_OBJECT pdo = pnp::AddRootDevice(Setup());
    ASSERT_NE(pdo, nullptr);
    EXPECT_EQ(pnp::StateOf(kRoot), State::Started);
    EXPECT_EQ(pnp::ProblemOf(kRoot), 0u);

    // Identification goes to the PDO alone before any driver is added.
    std::vector<UCHAR> first;
    // pdoOnly marks requests sent while only the PDO exists: the four ID queries, capabilities and
    // the two device texts.
    for (auto& r : pnp::Log())
        if (r.pdoOnly) first.push_back(r.minor);
    EXPECT_EQ(first, (std::vector<UCHAR>{IRP_MN_QUERY_ID, IRP_MN_QUERY_ID, IRP_MN_QUERY_ID, IRP_MN_QUERY_ID,
                                         IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_DEVICE_TEXT, IRP_MN_QUERY_DEVICE_TEXT}));
    // Once the stack exists, the resource queries come before the start, and the post-start
    // queries come after it. Relations requests are listed with their type.
    EXPECT_EQ(pnp::MinorsSentTo(kRoot),
              (Minors{"QUERY_RESOURCE_REQUIREMENTS", "FILTER_RESOURCE_REQUIREMENTS", "START_DEVICE", "QUERY_CAPABILITIES",
                      "QUERY_PNP_DEVICE_STATE", "QUERY_DEVICE_RELATIONS(BusRelations)"}));
    // The function driver sees the same post-stack sequence after its DriverEntry and AddDevice.
    // The pdoOnly requests never reach it.
    EXPECT_EQ(Only("Func:"), (Minors{"DriverEntry", "AddDevice", "QUERY_RESOURCE_REQUIREMENTS",
                                     "FILTER_RESOURCE_REQUIREMENTS", "START_DEVICE", "QUERY_CAPABILITIES",
                                     "QUERY_PNP_DEVICE_STATE", "QUERY_DEVICE_RELATIONS"}));
    // StackOf lists the stack bottom-up, so index 0 is the PDO owned by the manager.
    auto stack = pnp::StackOf(kRoot);
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_EQ(DriverOf(stack[0]), u"\\Driver\\PnpManager");
    EXPECT_EQ(DriverOf(stack[1]), u"\\Driver\\KwPnpFunc");
    EXPECT_EQ(pnp::InstancePathOf(pdo), kRoot);
    EXPECT_EQ(pnp::CapabilitiesOf(kRoot).DeviceState[PowerSystemSleeping3], PowerDeviceD3);

    // The log is cleared so that only the uninstall's requests are compared.
    pnp::ClearLog();
    ASSERT_TRUE(pnp::Uninstall(kRoot).ok);
    EXPECT_EQ(pnp::MinorsSentTo(kRoot), (Minors{"QUERY_REMOVE_DEVICE", "REMOVE_DEVICE"}));
    EXPECT_EQ(pnp::StateOf(kRoot), State::None);
    // KwPnpFunc owned a single device, so removing it unloads the driver and Unload is its last
    // event.
    EXPECT_EQ(Only("Func:").back(), "Unload") << "the driver's last device went";
    RegKey gone;
    // Uninstalling also deletes the instance's Enum key.
    EXPECT_EQ(GetRegistry().Open(nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ROOT\\KWPNPTEST\\0000",
                                 &gone),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PnpTest, InstalledKeysAndPropertiesReachTheDriver)
{
    PDEVICE_OBJECT pdo = pnp::AddRootDevice(Setup());
    ASSERT_NE(pdo, nullptr);
    // 128 WCHARs is 256 bytes, the buffer size passed to IoGetDeviceProperty below.
    std::vector<WCHAR> text(128);
    ULONG length = 0;
    struct Case {
        DEVICE_REGISTRY_PROPERTY property;
        std::u16string value;
    };
    for (const Case& c : std::vector<Case>{{DevicePropertyDriverKeyName, u"{4D36E97D-E325-11CE-BFC1-08002BE10318}\\0000"},
                                           {DevicePropertyClassGuid, u"{4D36E97D-E325-11CE-BFC1-08002BE10318}"},
                                           {DevicePropertyClassName, u"System"},
                                           {DevicePropertyFriendlyName, u"Pnp test device"},
                                           {DevicePropertyManufacturer, u"Tarvo test"},
                                           {DevicePropertyHardwareID, u"ROOT\\KWPNPTEST"}}) {
        ASSERT_EQ(IoGetDeviceProperty(pdo, c.property, 256, text.data(), &length), STATUS_SUCCESS) << c.property;
        // Reads up to the first terminator, so for the multi-string hardware ID only the first ID
        // is compared.
        std::u16string got(reinterpret_cast<const char16_t*>(text.data()));
        EXPECT_EQ(got, c.value) << c.property;
    }

    HANDLE key = nullptr;
    // The driver key lies under the class key with the instance's index; the device key is "Device
    // Parameters" under the Enum instance.
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    RegKey opened;
    ASSERT_EQ(KeyFromHandle(key, &opened), STATUS_SUCCESS);
    EXPECT_EQ(GetRegistry().PathOf(opened),
              u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E97D-E325-11CE-BFC1-08002BE10318}\\0000");
    // Each handle is closed before key is reused for the next open.
    ZwClose(key);
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
    ASSERT_EQ(KeyFromHandle(key, &opened), STATUS_SUCCESS);
    EXPECT_EQ(GetRegistry().PathOf(opened),
              u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ROOT\\KWPNPTEST\\0000\\Device Parameters");
    ZwClose(key);

    // A second device of the class gets the next driver key.
    pnp::DeviceSetup second = Setup();
    second.instancePath = u"ROOT\\KWPNPTEST\\0001";
    // Same class, next instance: the driver key index goes from 0000 to 0001.
    EXPECT_EQ(pnp::InstallDevice(second), u"{4D36E97D-E325-11CE-BFC1-08002BE10318}\\0001");
}

TEST_F(PnpTest, FiltersStackLowerFunctionUpperThenClassFilters)
{
    pnp::DeviceSetup s = Setup();
    s.lowerFilters = {u"KwPnpLower"};
    s.upperFilters = {u"KwPnpUpper"};
    // A class of this test's own, so the class filters come only from the key created below.
    s.classGuid = u"{11111111-2222-3333-4444-555555555555}";
    RegKey classKey;
    GetRegistry().CreatePath(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\" + s.classGuid, &classKey);
    // A REG_MULTI_SZ ends each string with a null and the list with one more. "KwPnpClass" is 10
    // characters plus 2 nulls, which is 12 char16_t or 24 bytes.
    std::u16string multi = std::u16string(u"KwPnpClass") + u'\0' + u'\0';
    GetRegistry().SetValue(classKey, u"UpperFilters", REG_MULTI_SZ, multi.data(), multi.size() * 2);
    ASSERT_NE(pnp::AddRootDevice(s), nullptr);

    std::vector<std::u16string> drivers;
    for (PDEVICE_OBJECT d : pnp::StackOf(kRoot)) drivers.push_back(DriverOf(d));
    // Bottom to top: PDO, lower filter, function driver, the device's upper filter, then the
    // class's upper filter.
    EXPECT_EQ(drivers, (std::vector<std::u16string>{u"\\Driver\\PnpManager", u"\\Driver\\KwPnpLower", u"\\Driver\\KwPnpFunc",
                                                     u"\\Driver\\KwPnpUpper", u"\\Driver\\KwPnpClass"}));
    // Every request passes the whole stack from the top.
    std::vector<std::string> starts;
    // Each driver logs before it forwards, so the START_DEVICE events show the order from the top
    // of the stack down.
    for (auto& e : TestDrivers::Events())
        if (e.find(":START_DEVICE") != std::string::npos) starts.push_back(e);
    EXPECT_EQ(starts, (Minors{"Class:START_DEVICE", "Upper:START_DEVICE", "Func:START_DEVICE", "Lower:START_DEVICE"}));
}

TEST_F(PnpTest, RebalanceStopsAndRestartsAndARefusedQueryIsCancelled)
{
    ASSERT_NE(pnp::AddRootDevice(Setup()), nullptr);
    pnp::ClearLog();
    // A rebalance stops the device and runs the resource queries and the start again.
    ASSERT_TRUE(pnp::Rebalance(kRoot).ok);
    EXPECT_EQ(pnp::MinorsSentTo(kRoot), (Minors{"QUERY_STOP_DEVICE", "STOP_DEVICE", "QUERY_RESOURCE_REQUIREMENTS",
                                                "FILTER_RESOURCE_REQUIREMENTS", "START_DEVICE"}));
    EXPECT_EQ(pnp::StateOf(kRoot), State::Started);

    pnp::ClearLog();
    // Only queries the stop and then cancels it, although the drivers agreed.
    pnp::Result cancelled = pnp::QueryStopCancelled(kRoot);
    EXPECT_TRUE(cancelled.ok);
    EXPECT_EQ(pnp::MinorsSentTo(kRoot), (Minors{"QUERY_STOP_DEVICE", "CANCEL_STOP_DEVICE"}));

    // Func completes QUERY_STOP with a failure without passing it down. The manager names the
    // vetoing instance and status, sends the cancel and leaves the device started.
    Set("Func", [](Behaviour& b) { b.queryStop = STATUS_UNSUCCESSFUL; });
    pnp::ClearLog();
    pnp::Result refused = pnp::Rebalance(kRoot);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.veto, pnp::Veto::Driver);
    EXPECT_EQ(refused.vetoedBy, kRoot);
    EXPECT_EQ(refused.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pnp::MinorsSentTo(kRoot), (Minors{"QUERY_STOP_DEVICE", "CANCEL_STOP_DEVICE"}));
    EXPECT_EQ(pnp::StateOf(kRoot), State::Started);
}

TEST_F(PnpTest, DisableAndEnableAndTheVetoesOfAQueryRemove)
{
    pnp::DeviceSetup s = Setup();
    s.upperFilters = {u"KwPnpUpper"};
    ASSERT_NE(pnp::AddRootDevice(s), nullptr);

    // A driver refuses: every driver that was asked hears the cancel.
    Set("Func", [](Behaviour& b) { b.queryRemove = STATUS_UNSUCCESSFUL; });
    // Cleared so that only the disable's events remain. The upper filter passes the query to Func,
    // and the cancel then goes top-first to both.
    TestDrivers::events.clear();
    pnp::Result vetoed = pnp::Disable(kRoot);
    EXPECT_FALSE(vetoed.ok);
    EXPECT_EQ(vetoed.veto, pnp::Veto::Driver);
    EXPECT_EQ(TestDrivers::Events(), (Minors{"Upper:QUERY_REMOVE_DEVICE", "Func:QUERY_REMOVE_DEVICE",
                                              "Upper:CANCEL_REMOVE_DEVICE", "Func:CANCEL_REMOVE_DEVICE"}));
    EXPECT_EQ(pnp::StateOf(kRoot), State::Started);
    // Restored so that the later disables are not vetoed by the driver.
    Set("Func", [](Behaviour& b) { b.queryRemove = STATUS_SUCCESS; });

    // A handle is open: the drivers agreed, the open handle vetoes.
    {
        AppFile app;
        // The handle stays open until app is destroyed at the end of this block.
        ASSERT_EQ(app.Open(u"\\??\\KwPnpFunc0"), STATUS_SUCCESS);
        pnp::ClearLog();
        // The drivers accept the query; only the open handle vetoes, and a cancel follows.
        pnp::Result open = pnp::QueryRemoveCancelled(kRoot);
        EXPECT_EQ(open.veto, pnp::Veto::OutstandingOpen);
        EXPECT_EQ(pnp::MinorsSentTo(kRoot), (Minors{"QUERY_REMOVE_DEVICE", "CANCEL_REMOVE_DEVICE"}));
        EXPECT_EQ(pnp::Disable(kRoot).veto, pnp::Veto::OutstandingOpen);
    }

    pnp::ClearLog();
    // The handle closed with the block, so nothing vetoes now.
    ASSERT_TRUE(pnp::Disable(kRoot).ok);
    EXPECT_EQ(pnp::MinorsSentTo(kRoot), (Minors{"QUERY_REMOVE_DEVICE", "REMOVE_DEVICE"}));
    EXPECT_EQ(pnp::StateOf(kRoot), State::Removed);
    EXPECT_EQ(pnp::ProblemOf(kRoot), pnp::kProblemDisabled);
    // The PDO stays, with the disabled problem code.
    EXPECT_EQ(pnp::StackOf(kRoot).size(), 1u) << "the PDO stays, the stack went";
    // The link went with StopFunction during REMOVE_DEVICE.
    EXPECT_EQ(FindDevice(u"\\??\\KwPnpFunc0"), nullptr);

    TestDrivers::events.clear();
    // Enable loads the driver again and calls AddDevice again. functionDevices is not reset within
    // a test, so the new device is KwPnpFunc1.
    ASSERT_TRUE(pnp::Enable(kRoot).ok);
    EXPECT_EQ(pnp::StateOf(kRoot), State::Started);
    Minors func = Only("Func:");
    EXPECT_EQ(func.front(), "DriverEntry") << "the driver was unloaded with its last device and loads again";
    EXPECT_NE(FindDevice(u"\\??\\KwPnpFunc1"), nullptr);
}

TEST_F(PnpTest, BusChildrenComeAndGoWithTheBusRelations)
{
    // The installer hook sees each child's instance path and hardware IDs. It installs KwPnpFunc
    // only when the first ID is KWPNPBUS\CHILD and returns false for anything else.
    pnp::SetInstaller([](const std::u16string& path, const std::vector<std::u16string>& ids) {
        if (ids.empty() || ids[0] != u"KWPNPBUS\\CHILD") return false;
        pnp::DeviceSetup child;
        child.instancePath = path;
        child.hardwareIds = ids;
        child.service = u"KwPnpFunc";
        pnp::InstallDevice(child);
        return true;
    });
    // Starting KwPnpBus creates busChildren (2 after Reset) child PDOs. Their instance IDs "1" and
    // "2" follow the device ID.
    ASSERT_NE(pnp::AddRootDevice(Setup(u"KwPnpBus")), nullptr);
    // An empty installer, so later relation changes install nothing.
    pnp::SetInstaller({});
    EXPECT_EQ(pnp::ChildrenOf(kRoot), (std::vector<std::u16string>{u"KWPNPBUS\\CHILD\\1", u"KWPNPBUS\\CHILD\\2"}));
    EXPECT_EQ(pnp::StateOf(u"KWPNPBUS\\CHILD\\1"), State::Started);
    EXPECT_EQ(pnp::StateOf(u"KWPNPBUS\\CHILD\\2"), State::Started);

    // The bus loses child 1: it is surprise-removed, then removed, and its PDO goes.
    PDEVICE_OBJECT child1 = pnp::PdoOf(u"KWPNPBUS\\CHILD\\1");
    pnp::ClearLog();
    // Unplug drops child 1 from the reported list and invalidates the bus relations. Settle lets
    // the manager act on that.
    TestDrivers::Unplug(1, pnp::PdoOf(kRoot));
    pnp::Settle();
    // Child 1 is no longer reported, so its REMOVE_DEVICE deletes its PDO.
    EXPECT_EQ(pnp::MinorsSentTo(u"KWPNPBUS\\CHILD\\1"), (Minors{"SURPRISE_REMOVAL", "REMOVE_DEVICE"}));
    EXPECT_EQ(pnp::StateOf(u"KWPNPBUS\\CHILD\\1"), State::None);
    EXPECT_EQ(pnp::ChildrenOf(kRoot), (std::vector<std::u16string>{u"KWPNPBUS\\CHILD\\2"}));
    (void)child1;

    // Uninstalling the bus removes its child first.
    pnp::ClearLog();
    // Queries go child first, then parent, and removals go in the same order. No removal starts
    // before every query succeeded.
    ASSERT_TRUE(pnp::Uninstall(kRoot).ok);
    std::vector<std::pair<std::u16string, std::string>> order;
    for (auto& r : pnp::Log())
        if (!r.pdoOnly) order.push_back({r.instancePath, pnp::MinorName(r.minor)});
    EXPECT_EQ(order, (std::vector<std::pair<std::u16string, std::string>>{
                         {u"KWPNPBUS\\CHILD\\2", "QUERY_REMOVE_DEVICE"},
                         {kRoot, "QUERY_REMOVE_DEVICE"},
                         {u"KWPNPBUS\\CHILD\\2", "REMOVE_DEVICE"},
                         {kRoot, "REMOVE_DEVICE"}}));
    EXPECT_TRUE(pnp::Devices().empty());
}

TEST_F(PnpTest, SurpriseRemovalWaitsForTheLastHandleBeforeTheRemoval)
{
    // The interface is registered at start, so its withdrawal on surprise removal can be checked.
    Set("Func", [](Behaviour& b) { b.interfaceClass = &kInterface; });
    ASSERT_NE(pnp::AddRootDevice(Setup()), nullptr);
    auto app = std::make_unique<AppFile>();
    ASSERT_EQ(app->Open(u"\\??\\KwPnpFunc0"), STATUS_SUCCESS);
    pnp::ClearLog();
    // The device is pulled while the application still holds a handle.
    pnp::SurpriseRemove(kRoot);
    EXPECT_EQ(pnp::MinorsSentTo(kRoot), (Minors{"SURPRISE_REMOVAL"}));
    EXPECT_EQ(pnp::StateOf(kRoot), State::SurpriseRemoved);
    // Func's SURPRISE_REMOVAL handling deletes the link and disables the interface at once.
    EXPECT_EQ(FindDevice(u"\\??\\KwPnpFunc0"), nullptr) << "the driver took its link away at once";
    EXPECT_TRUE(pnp::Interfaces(kInterface).empty());

    // Closing the last handle lets the manager send the pending REMOVE_DEVICE; Settle waits for
    // it.
    app->Close();
    pnp::Settle();
    EXPECT_EQ(pnp::MinorsSentTo(kRoot), (Minors{"SURPRISE_REMOVAL", "REMOVE_DEVICE"}));
    EXPECT_EQ(pnp::StateOf(kRoot), State::None);
    EXPECT_EQ(Only("Func:").back(), "Unload");
}

TEST_F(PnpTest, FailuresLeaveTheDeviceWithItsProblem)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::u16string service;
        ULONG problem;
        Minors minors;
    };
    // For each case: the driver change, the service, the expected problem code and the requests
    // the PDO sees. A refused start is followed by REMOVE_DEVICE to take the stack down. The other
    // three never build a stack, so no requests reach it.
    std::vector<Case> cases = {
        {"start refused", [] { Set("Func", [](Behaviour& b) { b.start = STATUS_DEVICE_NOT_READY; }); }, u"KwPnpFunc",
         pnp::kProblemFailedStart,
         {"QUERY_RESOURCE_REQUIREMENTS", "FILTER_RESOURCE_REQUIREMENTS", "START_DEVICE", "REMOVE_DEVICE"}},
        {"AddDevice refused", [] { Set("Func", [](Behaviour& b) { b.addDevice = STATUS_INSUFFICIENT_RESOURCES; }); },
         u"KwPnpFunc", pnp::kProblemFailedAdd, {}},
        {"no driver installed", [] {}, u"", pnp::kProblemFailedInstall, {}},
        {"service missing", [] {}, u"KwPnpNowhere", pnp::kProblemDriverFailedLoad, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset clears only the previous case's behaviour and events; the driver registrations
        // stay.
        TestDrivers::Reset();
        c.arrange();
        pnp::ClearLog();
        ASSERT_NE(pnp::AddRootDevice(Setup(c.service)), nullptr);
        EXPECT_EQ(pnp::ProblemOf(kRoot), c.problem);
        EXPECT_NE(pnp::StateOf(kRoot), State::Started);
        EXPECT_EQ(pnp::MinorsSentTo(kRoot), c.minors);
        EXPECT_EQ(pnp::StackOf(kRoot).size(), 1u);
        // Unload is expected only where a driver was loaded. An empty service names no driver, and
        // KwPnpNowhere has no registration.
        if (!c.service.empty() && c.service != u"KwPnpNowhere") {
            EXPECT_EQ(Only("Func:").back(), "Unload");
        }
        // Uninstalled so the next case can add kRoot again.
        ASSERT_TRUE(pnp::Uninstall(kRoot).ok);
    }
}

TEST_F(PnpTest, DeviceStateChangesReachThePlugAndPlayManager)
{
    ASSERT_NE(pnp::AddRootDevice(Setup()), nullptr);
    PDEVICE_OBJECT pdo = pnp::PdoOf(kRoot);

    // New resource needs: the device is stopped and started again.
    Set("Func", [](Behaviour& b) { b.deviceState = PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED; });
    pnp::ClearLog();
    // The invalidation makes the manager send QUERY_PNP_DEVICE_STATE. Func ORs
    // Behaviour.deviceState into the answer.
    IoInvalidateDeviceState(pdo);
    pnp::Settle();
    EXPECT_EQ(pnp::MinorsSentTo(kRoot), (Minors{"QUERY_PNP_DEVICE_STATE", "QUERY_STOP_DEVICE", "STOP_DEVICE",
                                                "QUERY_RESOURCE_REQUIREMENTS", "FILTER_RESOURCE_REQUIREMENTS", "START_DEVICE"}));
    EXPECT_EQ(pnp::StateOf(kRoot), State::Started);

    // A device that cannot be disabled refuses Device Manager's disable.
    Set("Func", [](Behaviour& b) { b.deviceState = PNP_DEVICE_NOT_DISABLEABLE; });
    // Reporting PNP_DEVICE_NOT_DISABLEABLE makes the later Disable fail with a NonDisableable veto
    // instead of a driver veto.
    IoInvalidateDeviceState(pdo);
    pnp::Settle();
    EXPECT_EQ(pnp::Disable(kRoot).veto, pnp::Veto::NonDisableable);

    // A failed device leaves like a pulled one but stays in the tree with its problem.
    Set("Func", [](Behaviour& b) { b.deviceState = PNP_DEVICE_FAILED; });
    pnp::ClearLog();
    IoInvalidateDeviceState(pdo);
    pnp::Settle();
    // A failed device gets SURPRISE_REMOVAL and REMOVE_DEVICE but keeps its PDO, with the
    // post-start failure problem code.
    EXPECT_EQ(pnp::MinorsSentTo(kRoot), (Minors{"QUERY_PNP_DEVICE_STATE", "SURPRISE_REMOVAL", "REMOVE_DEVICE"}));
    EXPECT_EQ(pnp::StateOf(kRoot), State::Removed);
    EXPECT_EQ(pnp::ProblemOf(kRoot), pnp::kProblemFailedPostStart);
}

TEST_F(PnpTest, DeviceInterfacesAreLinkedListedAndOpenedWithTheirReference)
{
    Set("Func", [](Behaviour& b) { b.interfaceClass = &kInterface; });
    ASSERT_NE(pnp::AddRootDevice(Setup()), nullptr);
    // The user-mode name: "\\?\", the instance path with '\' replaced by '#', then '#' and the
    // lower-case class GUID, then '\' and the reference string. ROOT\KWPNPTEST\0000 becomes
    // ROOT#KWPNPTEST#0000.
    const std::u16string user = u"\\\\?\\ROOT#KWPNPTEST#0000#{1f3e5d2c-7a4b-4c8d-9e0f-112233445566}\\ref";
    EXPECT_EQ(pnp::Interfaces(kInterface), (std::vector<std::u16string>{user}));
    EXPECT_EQ(pnp::InterfaceDevice(user), kRoot);
    // The kernel link without the reference resolves to the PDO's device name.
    EXPECT_EQ(SymbolicLinkTarget(u"\\??\\ROOT#KWPNPTEST#0000#{1f3e5d2c-7a4b-4c8d-9e0f-112233445566}"),
              DeviceName(pnp::PdoOf(kRoot)));
    // The interface key under DeviceClasses uses the same name with its "\\?\" prefix written as
    // "##?#".
    const std::u16string key =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\{1f3e5d2c-7a4b-4c8d-9e0f-112233445566}"
        u"\\##?#ROOT#KWPNPTEST#0000#{1f3e5d2c-7a4b-4c8d-9e0f-112233445566}";
    RegKey control;
    // Each reference string has a "#ref\Control" subkey whose Linked value shows whether the
    // interface is enabled.
    ASSERT_EQ(GetRegistry().Open(nullptr, key + u"\\#ref\\Control", &control), STATUS_SUCCESS);
    RegValue linked;
    ASSERT_EQ(GetRegistry().QueryValue(control, u"Linked", &linked), STATUS_SUCCESS);
    EXPECT_EQ(linked.data[0], 1);

    // An application opens it by name: the device's stack gets the reference as file name.
    {
        AppFile app;
        // The reference string reaches Func's create request as the file name "\ref", logged as
        // "Func:MJ0 \ref".
        ASSERT_EQ(app.Open(pnp::KernelLinkName(user)), STATUS_SUCCESS);
        EXPECT_EQ(Only("Func:MJ0 "), (Minors{"\\ref"}));
    }

    // The disable's REMOVE_DEVICE runs StopFunction, which disables the interface.
    ASSERT_TRUE(pnp::Disable(kRoot).ok);
    EXPECT_TRUE(pnp::Interfaces(kInterface).empty());
    // The second argument also lists registered interfaces that are not enabled.
    EXPECT_EQ(pnp::Interfaces(kInterface, true), (std::vector<std::u16string>{user})) << "registered, not enabled";
    ASSERT_EQ(GetRegistry().QueryValue(control, u"Linked", &linked), STATUS_SUCCESS);
    EXPECT_EQ(linked.data[0], 0);
    EXPECT_EQ(SymbolicLinkTarget(u"\\??\\ROOT#KWPNPTEST#0000#{1f3e5d2c-7a4b-4c8d-9e0f-112233445566}"), u"");

    // A name nobody registered, or a second enable, are told apart.
    UNICODE_STRING unknown;
    RtlInitUnicodeString(&unknown, reinterpret_cast<PCWSTR>(u"\\??\\ROOT#NONE#0000#{1f3e5d2c-7a4b-4c8d-9e0f-112233445566}"));
    // Enabling a name that was never registered fails with STATUS_OBJECT_NAME_NOT_FOUND.
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PnpTest, VerifierCatchesPlugAndPlayMisuse)
{
    struct Case {
        const char* name;
        std::function<void(Behaviour&)> misuse;
        const char* report;
        bool removeFails;
    };
    std::vector<Case> cases = {
        {"start completed without the PDO", [](Behaviour& b) { b.startWithoutPassingDown = true; },
         "IRP_MN_START_DEVICE for ROOT\\KWPNPTEST\\0000 was completed without being passed down to the PDO"},
        {"device object kept at removal", [](Behaviour& b) { b.keepDeviceAtRemove = true; },
         "the removal of ROOT\\KWPNPTEST\\0000 left device object"},
        {"link kept at removal", [](Behaviour& b) { b.keepLinkAtRemove = true; },
         "left symbolic link \\??\\KwPnpFunc0 -> \\Device\\KwPnpFunc0 of \\Driver\\KwPnpFunc behind"},
        {"device left initialising", [](Behaviour& b) { b.keepInitializing = true; },
         "left its device object initialising"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDrivers::Reset();
        // Set runs after Reset, so each case has only its own misuse in effect.
        Set("Func", c.misuse);
        // Announced before the device is added, because some reports come during add or start and
        // others at the uninstall.
        ExpectReport(ReportKind::Verifier, c.report);
        ASSERT_NE(pnp::AddRootDevice(Setup()), nullptr);
        ASSERT_TRUE(pnp::Uninstall(kRoot).ok);
        // What a misbehaving driver left is cleaned up here, so the test ends clean.
        Behaviour b = TestDrivers::B("Func");
        if (b.keepLinkAtRemove) {
            UNICODE_STRING link;
            RtlInitUnicodeString(&link, reinterpret_cast<PCWSTR>(u"\\??\\KwPnpFunc0"));
            IoDeleteSymbolicLink(&link);
        }
        if (b.keepDeviceAtRemove) {
            PDEVICE_OBJECT left = FindDevice(u"\\Device\\KwPnpFunc0");
            ASSERT_NE(left, nullptr);
            IoDeleteDevice(left);
        }
    }
    // One report for each of the four cases.
    EXPECT_EQ(ExpectedReportsSeen(), 4);
}

TEST_F(PnpTest, ARequestCompletedTwiceIsCaught)
{
    Set("Func", [](Behaviour& b) { b.completeTwice = true; });
    ASSERT_NE(pnp::AddRootDevice(Setup()), nullptr);
    // Func completes this request twice; the verifier reports the second completion.
    ExpectReport(ReportKind::Verifier, "(IRP_MJ_PNP, minor 0x15) completed twice");
    // The first completion brought it back to its sender already.
    EXPECT_EQ(SendPnp(pnp::PdoOf(kRoot), IRP_MN_QUERY_BUS_INFORMATION).status, STATUS_NOT_SUPPORTED);
}

}  // namespace
}  // namespace kwsim::test
