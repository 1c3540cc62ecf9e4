// The framework's functional device under the simulated Plug and Play and power managers:
// KwJnFdoTest is loaded from its service key for a root-enumerated device and driven as
// Windows drives it. Applications use the device by its link.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <regex>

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

// The instance path most tests add. Its "0000" is also the last part of the Enum paths below
// (params, kParameters), so those paths only fit this instance.
constexpr char16_t kDevice[] = u"ROOT\\KWJNFDO\\0000";
// The driver's service key. SetUp stores the probe's address here, and the first test reads the
// driver's DeviceCount counter from it.
constexpr char16_t kService[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KwJnFdoTest";
using Events = std::vector<std::string>;

// One event the driver reported through the probe, together with the IRQL it reported it at. The
// power tests require PASSIVE_LEVEL there.
struct Recorded {
    std::string event;
    ULONG irql;
};

// Every test gets freshly registered test drivers and a zeroed probe whose address sits in the
// service key. TearDown removes all devices first and then checks each unload's allocation balance
// in the debug output.
class FunctionalDeviceTest : public SimTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first. Then the test drivers are reset and registered again, so no
        // behaviour set by an earlier test carries over.
        SimTest::SetUp();
        TestDrivers::Reset();
        TestDrivers::RegisterAll();
        // Value-initialising zeroes every flag and callback. Tests set only the fields they need,
        // such as failCreate or refuseSpeed.
        probe = KwJnFdoTestProbe{};
        // testSide comes back as the callbacks' first argument. That is how the two lambdas below,
        // which capture nothing, reach this fixture.
        probe.testSide = this;
        // Events may arrive from a worker as well as from the test thread, so the append is done
        // under mu. Readers copy under the same lock.
        probe.record = [](void* self, const char* event, ULONG irql) {
            auto* t = static_cast<FunctionalDeviceTest*>(self);
            std::lock_guard<std::mutex> lk(t->mu);
            t->recorded.push_back({event, irql});
        };
        // Each chunk the driver puts on the wire is appended in arrival order. For example, writes
        // of "ab" then "cd" give Wire() == "abcd".
        probe.written = [](void* self, const UCHAR* data, ULONG length) {
            auto* t = static_cast<FunctionalDeviceTest*>(self);
            std::lock_guard<std::mutex> lk(t->mu);
            t->wire.append(reinterpret_cast<const char*>(data), length);
        };
        // The service has to be installed before its key can be opened below. Otherwise the Open
        // assertion fails and no Probe value is written.
        pnp::InstallService(u"KwJnFdoTest");
        RegKey key;
        ASSERT_EQ(GetRegistry().Open(nullptr, kService, &key), STATUS_SUCCESS);
        // The pointer travels as an 8-byte REG_QWORD named Probe under the service key. It stays
        // valid because the probe is a member of this fixture, and TearDown removes every device
        // before the fixture goes away.
        uint64_t address = reinterpret_cast<uint64_t>(&probe);
        GetRegistry().SetValue(key, u"Probe", REG_QWORD, &address, sizeof address);
    }
    void TearDown() override
    {
        // Removing everything unloads the driver, which prints the "unload with … loaded with …"
        // lines checked next. The regex must run after this call.
        pnp::RemoveAll();
        // Every unload gave back what the devices took from the driver's pool.
        std::string output = DebugOutput();
        // Each match compares the two counts as text. "unload with 12 recorded allocations, loaded
        // with 12" passes, while 13 against 12 fails with the message below. No match at all means
        // nothing is checked.
        std::regex unload("unload with (\\d+) recorded allocations, loaded with (\\d+)");
        for (auto it = std::sregex_iterator(output.begin(), output.end(), unload); it != std::sregex_iterator(); ++it)
            EXPECT_EQ((*it)[1].str(), (*it)[2].str()) << "the driver's pool kept blocks of its devices";
        // The base teardown runs last, after the debug output has been read.
        SimTest::TearDown();
    }

    // The text in deviceParameters is written into the instance's Device Parameters key. extra
    // comes after the defaults, so a line there can override one of them, as the policy-0 cases do
    // with DeviceIndexingPolicyType. It can also add keys, such as the Child subkeys in
    // EachIndexHasItsOwnSetAndSize.
    static pnp::DeviceSetup Setup(const std::u16string& instance = kDevice, const std::string& extra = "")
    {
        pnp::DeviceSetup s;
        s.instancePath = instance;
        // The hardware id and the service bind the instance to KwJnFdoTest. The instance path
        // alone decides which Enum key the device uses.
        s.hardwareIds = {u"ROOT\\KWJNFDO"};
        s.service = u"KwJnFdoTest";
        // TypeOfDevice 0x1b shows up as the device object's DeviceType in the first test.
        // DeviceName and SymbolicLinkName are the bases that later devices get a numeric suffix on
        // (KwJnFdo1, KwJnFdoLink1).
        s.deviceParameters = "\"TypeOfDevice\"=dword:0000001b\n"
                             "\"DeviceName\"=\"KwJnFdo\"\n"
                             "\"DeviceIndexingPolicyType\"=dword:00000001\n"
                             "\"SymbolicLinkName\"=\"KwJnFdoLink\"\n"
                             "\"DeviceIsExclusive\"=dword:00000000\n" +
                             extra;
        return s;
    }
    // Returns the PDO, or null when the root enumerator could not make one. The allocation-failure
    // test depends on that null. A non-null result does not mean AddDevice succeeded.
    PDEVICE_OBJECT Add(const std::u16string& instance = kDevice, const std::string& extra = "")
    {
        return pnp::AddRootDevice(Setup(instance, extra));
    }
    // Only the event strings are kept, so tests can compare whole sequences with Events literals
    // and ignore the IRQLs.
    Events Calls()
    {
        std::lock_guard<std::mutex> lk(mu);
        Events out;
        for (auto& r : recorded) out.push_back(r.event);
        return out;
    }
    // Returns a copy taken under the lock, so the driver may go on recording while the test
    // inspects it.
    std::vector<Recorded> Records()
    {
        std::lock_guard<std::mutex> lk(mu);
        return recorded;
    }
    // Tests call this just before the step they check, so events from adding and opening
    // (DriverEntry, Create, …) don't appear in the expected sequence.
    void Forget()
    {
        std::lock_guard<std::mutex> lk(mu);
        recorded.clear();
    }
    std::string Wire()
    {
        std::lock_guard<std::mutex> lk(mu);
        return wire;
    }
    // Needs an open handle to the port. On failure the status is reported and a zeroed state is
    // returned, so the caller's comparison (pnpState 1, D0, …) fails as well.
    static KwJnFdoTestState State(AppFile& app)
    {
        KwJnFdoTestState state{};
        AppResult r = app.Ioctl(IOCTL_KWJNFDOTEST_STATE, nullptr, 0, &state, sizeof state);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        return state;
    }
    // If the key is missing, the value is missing, or the data is not exactly 4 bytes, this
    // returns 0xDEADBEEF. That makes any comparison with the small counts and speeds the tests
    // expect fail.
    static ULONG DwordAt(const std::u16string& path, const std::u16string& name)
    {
        RegKey key;
        RegValue v;
        if (!NT_SUCCESS(GetRegistry().Open(nullptr, path, &key)) || !NT_SUCCESS(GetRegistry().QueryValue(key, name, &v)) ||
            v.data.size() != 4)
            return 0xDEADBEEF;
        // The bytes are copied with memcpy rather than read through a cast pointer, because the
        // registry data buffer carries no alignment for a ULONG.
        ULONG x;
        memcpy(&x, v.data.data(), 4);
        return x;
    }

    // mu guards both recorded and wire. The probe callbacks fill them from whichever thread the
    // driver calls on.
    std::mutex mu;
    std::vector<Recorded> recorded;
    std::string wire;
    KwJnFdoTestProbe probe;
};

TEST_F(FunctionalDeviceTest, AddDeviceNamesTheDeviceByItsIndexAndLinksIt)
{
    ASSERT_NE(Add(), nullptr);
    EXPECT_EQ(pnp::StateOf(kDevice), pnp::State::Started);
    // The exact callback order for one add-and-start: load, driver creation, AddDevice, then
    // Start.
    EXPECT_EQ(Calls(), (Events{"DriverEntry", "SpecificDriverCreation", "AddDevice", "Start"}));
    // The first device of the driver: index 0, no suffix; the counter and the device's
    // index are kept in the registry.
    EXPECT_EQ(SymbolicLinkTarget(u"\\??\\KwJnFdoLink"), u"\\Device\\KwJnFdo");
    const std::u16string params =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ROOT\\KWJNFDO\\0000\\Device Parameters";
    // After the first device, both DeviceNameIndex in the instance key and DeviceCount in the
    // service key read 1.
    EXPECT_EQ(DwordAt(params, u"DeviceNameIndex"), 1u);
    EXPECT_EQ(DwordAt(kService, u"DeviceCount"), 1u);
    // The stack holds two objects. The one at index 1 carries the device name, so the function
    // device sits above the PDO.
    auto stack = pnp::StackOf(kDevice);
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_EQ(DeviceName(stack[1]), u"\\Device\\KwJnFdo");
    // AddDevice has to clear DO_DEVICE_INITIALIZING before the device can receive requests.
    // DO_BUFFERED_IO must already be set.
    EXPECT_TRUE(stack[1]->Flags & DO_BUFFERED_IO);
    EXPECT_FALSE(stack[1]->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(stack[1]->DeviceType, 0x1bu);

    // The second gets suffix "1"; the counter moves on.
    ASSERT_NE(Add(u"ROOT\\KWJNFDO\\0001"), nullptr);
    // The second device takes the counter's next value: both its name and its link get the suffix
    // "1", and DeviceCount becomes 2.
    EXPECT_EQ(SymbolicLinkTarget(u"\\??\\KwJnFdoLink1"), u"\\Device\\KwJnFdo1");
    EXPECT_EQ(DwordAt(kService, u"DeviceCount"), 2u);

    // A device that has its index keeps it, whatever the counter says.
    ASSERT_TRUE(pnp::Disable(kDevice).ok);
    EXPECT_EQ(SymbolicLinkTarget(u"\\??\\KwJnFdoLink"), u"") << "the link goes with its device";
    ASSERT_TRUE(pnp::Enable(kDevice).ok);
    EXPECT_EQ(SymbolicLinkTarget(u"\\??\\KwJnFdoLink"), u"\\Device\\KwJnFdo");
    EXPECT_EQ(DwordAt(kService, u"DeviceCount"), 2u);
}

TEST_F(FunctionalDeviceTest, NamingPolicyWithoutWayToNameFailsAddDevice)
{
    struct Case {
        const char* name;
        std::string extra;
        bool deviceCreation;
        bool started;
        std::u16string link;
    };
    // Policy 0 names nothing by itself. Without the probe's DeviceCreation callback, AddDevice
    // fails with kProblemFailedAdd and no link is made. With the callback, the driver names the
    // device and starts it. An IoType of 5 fails AddDevice too.
    std::vector<Case> cases = {
        {"policy 0 without m_DeviceCreation", "\"DeviceIndexingPolicyType\"=dword:00000000\n", false, false, u""},
        {"policy 0 with m_DeviceCreation", "\"DeviceIndexingPolicyType\"=dword:00000000\n", true, true,
         u"\\Device\\KwJnFdo"},
        {"IoType out of its rule", "\"IoType\"=dword:00000005\n", false, false, u""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is set before Add, because the driver consults the probe when it handles
        // AddDevice.
        probe.useDeviceCreation = c.deviceCreation;
        Forget();
        // Add stays non-null even when AddDevice fails: the root enumerator made the PDO, and only
        // the function driver failed.
        ASSERT_NE(Add(kDevice, c.extra), nullptr);
        EXPECT_EQ(pnp::StateOf(kDevice) == pnp::State::Started, c.started);
        if (!c.started) {
            EXPECT_EQ(pnp::ProblemOf(kDevice), pnp::kProblemFailedAdd);
        }
        EXPECT_EQ(SymbolicLinkTarget(u"\\??\\KwJnFdoLink"), c.link);
        if (c.deviceCreation) {
            Events calls = Calls();
            EXPECT_NE(std::find(calls.begin(), calls.end(), "DeviceCreation named"), calls.end());
        }
        // Uninstalling between cases means the next case goes through DriverEntry and AddDevice
        // again with its own parameters.
        ASSERT_TRUE(pnp::Uninstall(kDevice).ok);
    }
}

TEST_F(FunctionalDeviceTest, OneHandleAtATime)
{
    ASSERT_NE(Add(), nullptr);
    AppFile first, second, third;
    ASSERT_EQ(first.Open(u"\\??\\KwJnFdoLink"), STATUS_SUCCESS);
    // The driver holds an open lock, so a second open of the port is refused while the first
    // handle lives. This refusal never reaches the driver's Create callback (see the count below).
    EXPECT_EQ(second.Open(u"\\??\\KwJnFdoLink"), STATUS_ACCESS_DENIED);
    // The configuration interface's handle is not an open of the port.
    AppFile config;
    // A name below the link that starts with the KWGENDRV_ reference opens the configuration
    // interface. That handle may not read or write, and it takes no part in the port's one-handle
    // rule.
    ASSERT_EQ(config.Open(u"\\??\\KwJnFdoLink\\KWGENDRV_{4D36E978}\\0000"), STATUS_SUCCESS);
    char byte;
    EXPECT_EQ(config.Read(&byte, 1).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(config.Write("x", 1).status, STATUS_ACCESS_DENIED);
    config.Close();
    ASSERT_EQ(first.Close(), STATUS_SUCCESS);
    EXPECT_EQ(second.Open(u"\\??\\KwJnFdoLink"), STATUS_SUCCESS) << "free again after the close";

    // A refused create releases the open lock.
    second.Close();
    // With failCreate set, the driver's create callback refuses, and the open returns
    // STATUS_UNSUCCESSFUL. The next open succeeds only if the lock taken for the refused create
    // was released.
    probe.failCreate = 1;
    EXPECT_EQ(third.Open(u"\\??\\KwJnFdoLink"), STATUS_UNSUCCESSFUL);
    probe.failCreate = 0;
    EXPECT_EQ(third.Open(u"\\??\\KwJnFdoLink"), STATUS_SUCCESS);
    // Create count: first (204), second after the close (214), third refused (219), third accepted
    // (221), which makes 4. Close count: first (213) and second (217), which makes 2. Third is
    // still open here.
    Events calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Create"), 4);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Close"), 2) << "the interface handle and the refused one never reach it";
}

TEST_F(FunctionalDeviceTest, RebalanceStopsAndRestartsTheDevice)
{
    ASSERT_NE(Add(), nullptr);
    AppFile app;
    Forget();
    // A rebalance reports the steps 0, 1 and 3, and the stop/cancel pair reports 0 and 2.
    // rebalanceRefuses is a bit mask over the same numbers: bit 0 refuses the query, bit 2 the
    // cancel, bit 3 the restart.
    ASSERT_TRUE(pnp::Rebalance(kDevice).ok);
    EXPECT_EQ(Calls(), (Events{"Rebalance 0", "Rebalance 1", "Rebalance 3"})) << "never the first start's callback";
    ASSERT_EQ(app.Open(u"\\??\\KwJnFdoLink"), STATUS_SUCCESS);
    // pnpState 1 is the value a started device reports. The same value is checked after a cancel
    // and after a restart without the callback.
    EXPECT_EQ(State(app).pnpState, 1u);
    app.Close();

    // The stop/cancel pair.
    Forget();
    ASSERT_TRUE(pnp::QueryStopCancelled(kDevice).ok);
    EXPECT_EQ(Calls(), (Events{"Rebalance 0", "Rebalance 2"}));

    // A refused query ends there: completed once, not passed on, and the stop is cancelled.
    probe.rebalanceRefuses = 1 << 0;
    Forget();
    // Clearing the log makes MinorsSentTo list only this rebalance's minor codes.
    pnp::ClearLog();
    pnp::Result r = pnp::Rebalance(kDevice);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Calls(), (Events{"Rebalance 0", "Rebalance 2"}));
    // Since the query was refused, no STOP_DEVICE follows. Only the query and its cancel reach the
    // device.
    EXPECT_EQ(pnp::MinorsSentTo(kDevice), (Events{"QUERY_STOP_DEVICE", "CANCEL_STOP_DEVICE"}));

    // A cancel the driver cannot follow fails, after the lower drivers had theirs.
    probe.rebalanceRefuses = 1 << 2;
    pnp::ClearLog();
    // QueryStopCancelled still reports ok. The refusal shows only in the log, as
    // STATUS_UNSUCCESSFUL on the final CANCEL_STOP_DEVICE.
    EXPECT_TRUE(pnp::QueryStopCancelled(kDevice).ok);
    auto log = pnp::Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().minor, IRP_MN_CANCEL_STOP_DEVICE);
    EXPECT_EQ(log.back().status, STATUS_UNSUCCESSFUL);
    probe.rebalanceRefuses = 1 << 3;
    // With bit 3 set, the restart after the stop is refused, and the device is left with
    // kProblemFailedStart.
    r = pnp::Rebalance(kDevice);
    EXPECT_FALSE(r.ok) << "a refused restart fails the start";
    EXPECT_EQ(pnp::ProblemOf(kDevice), pnp::kProblemFailedStart);
}

TEST_F(FunctionalDeviceTest, RestartWithoutRebalanceCallbackStartsTheDeviceAgain)
{
    // The flag must be set before Add, so the device is created without a rebalance callback. The
    // restart then has to bring the device back by itself.
    probe.noRebalanceCallback = 1;
    ASSERT_NE(Add(), nullptr);
    ASSERT_TRUE(pnp::Rebalance(kDevice).ok);
    AppFile app;
    ASSERT_EQ(app.Open(u"\\??\\KwJnFdoLink"), STATUS_SUCCESS);
    // Left "stopped", the device would refuse every request with STATUS_DEVICE_REMOVED.
    EXPECT_EQ(State(app).pnpState, 1u);
}

TEST_F(FunctionalDeviceTest, QueryRemoveVetoedByAnOpenHandleIsCancelled)
{
    ASSERT_NE(Add(), nullptr);
    AppFile app;
    ASSERT_EQ(app.Open(u"\\??\\KwJnFdoLink"), STATUS_SUCCESS);
    pnp::ClearLog();
    pnp::Result r = pnp::Disable(kDevice);
    // The open handle vetoes the query-remove. The manager follows it with CANCEL_REMOVE_DEVICE,
    // and only those two minor codes reach the device.
    EXPECT_EQ(r.veto, pnp::Veto::OutstandingOpen);
    EXPECT_EQ(pnp::MinorsSentTo(kDevice), (Events{"QUERY_REMOVE_DEVICE", "CANCEL_REMOVE_DEVICE"}));
    EXPECT_EQ(State(app).pnpState, 1u) << "started again after the cancel";
    app.Close();

    Forget();
    // Once the handle is closed, the disable goes through. The device's context is deleted after
    // Remove, and because this was the driver's last device, Unload follows. The named device
    // object is gone too.
    ASSERT_TRUE(pnp::Disable(kDevice).ok);
    EXPECT_EQ(Calls(), (Events{"Remove", "ContextDeleted", "Unload"}));
    EXPECT_EQ(FindDevice(u"\\Device\\KwJnFdo"), nullptr);
}

TEST_F(FunctionalDeviceTest, CapabilitiesDeviceStateAndUsageNotifications)
{
    // The upper filter reports a flag of its own before the device adds its pairs.
    pnp::DeviceSetup s = Setup();
    s.upperFilters = {u"KwPnpUpper"};
    {
        // behaviour is guarded by TestDrivers::mu. It is set before the device is added so the
        // upper filter reports PNP_DEVICE_NOT_DISABLEABLE during the start.
        std::lock_guard<std::mutex> lk(TestDrivers::mu);
        TestDrivers::behaviour["Upper"].deviceState = PNP_DEVICE_NOT_DISABLEABLE;
    }
    ASSERT_NE(pnp::AddRootDevice(s), nullptr);
    // DisplayInUi 1: its pair says "displayed", which clears only its own flag.
    EXPECT_EQ(pnp::DeviceStateFlagsOf(kDevice), (ULONG)PNP_DEVICE_NOT_DISABLEABLE);

    AppFile app;
    ASSERT_EQ(app.Open(u"\\??\\KwJnFdoLink"), STATUS_SUCCESS);
    // The S3 entry of the power mapping reads D3, taken from the capabilities gathered at start.
    EXPECT_EQ(State(app).powerMappingS3, (ULONG)PowerDeviceD3) << "the power mapping comes from the capabilities";
    app.Close();

    PDEVICE_OBJECT pdo = pnp::PdoOf(kDevice);
    DEVICE_CAPABILITIES caps{};
    // This capabilities request, with Size 60 and Version 1, is refused with STATUS_UNSUCCESSFUL.
    // DeviceState stays at its zero value, PowerDeviceUnspecified, so no driver below filled it.
    caps.Size = 60;
    caps.Version = 1;
    EXPECT_EQ(SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES,
                      [&caps](PIO_STACK_LOCATION st) { st->Parameters.DeviceCapabilities.Capabilities = &caps; })
                  .status,
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceUnspecified) << "never passed down";

    struct Usage {
        DEVICE_USAGE_NOTIFICATION_TYPE type;
        BOOLEAN inPath;
        NTSTATUS expected;
    };
    // Per-case results: paging outside the path succeeds, hibernation in the path is refused, dump
    // file succeeds, and the undefined type is refused.
    for (const Usage& u : std::vector<Usage>{{DeviceUsageTypePaging, FALSE, STATUS_SUCCESS},
                                             {DeviceUsageTypeHibernation, TRUE, STATUS_UNSUCCESSFUL},
                                             {DeviceUsageTypeDumpFile, FALSE, STATUS_SUCCESS},
                                             {DeviceUsageTypeUndefined, FALSE, STATUS_UNSUCCESSFUL}}) {
        EXPECT_EQ(SendPnp(pdo, IRP_MN_DEVICE_USAGE_NOTIFICATION,
                          [&u](PIO_STACK_LOCATION st) {
                              st->Parameters.UsageNotification.Type = u.type;
                              st->Parameters.UsageNotification.InPath = u.inPath;
                          })
                      .status,
                  u.expected)
            << u.type;
    }
}

TEST_F(FunctionalDeviceTest, DisplayInUiZeroHidesTheDevice)
{
    ASSERT_NE(Add(kDevice, "\"DisplayInUi\"=dword:00000000\n"), nullptr);
    // With DisplayInUi 0, the device's pair sets PNP_DEVICE_DONT_DISPLAY_IN_UI, and that is the
    // only flag reported.
    EXPECT_EQ(pnp::DeviceStateFlagsOf(kDevice), (ULONG)PNP_DEVICE_DONT_DISPLAY_IN_UI);
}

TEST_F(FunctionalDeviceTest, SurpriseRemovalUnderAnOpenHandleEndsItsRequests)
{
    ASSERT_NE(Add(), nullptr);
    auto app = std::make_unique<AppFile>();
    ASSERT_EQ(app->Open(u"\\??\\KwJnFdoLink"), STATUS_SUCCESS);
    // The bus's room of 64 bytes lets the write reach the wire. The read stays pending because no
    // data has arrived.
    probe.dataWritten(probe.device, 64);  // the bus's room for bytes after the open
    char in[8];
    AppRequest read = app->ReadAsync(in, sizeof in);
    AppRequest write = app->WriteAsync("abcdef", 6);
    // The write reaches the wire from the queue's worker: the machine at rest, not only
    // Plug and Play, has sent it.
    pnp::Settle();
    Settle();
    EXPECT_FALSE(read.Done());
    // The write is on the wire but still pending, because no byte has been reported written
    // through dataWritten yet.
    EXPECT_FALSE(write.Done()) << "no byte reported written yet";
    EXPECT_EQ(Wire(), "abcdef");

    Forget();
    // The surprise removal cancels both pending requests. The device stays SurpriseRemoved, with
    // its link, until the last handle closes. A new read on the old handle fails with
    // STATUS_DELETE_PENDING.
    pnp::SurpriseRemove(kDevice);
    EXPECT_EQ(read.Wait().status, STATUS_CANCELLED);
    AppResult w = write.Wait();
    EXPECT_EQ(w.status, STATUS_CANCELLED);
    EXPECT_EQ(pnp::StateOf(kDevice), pnp::State::SurpriseRemoved) << "removal waits for the handle";
    EXPECT_EQ(SymbolicLinkTarget(u"\\??\\KwJnFdoLink"), u"\\Device\\KwJnFdo");
    EXPECT_EQ(app->Read(in, sizeof in).status, STATUS_DELETE_PENDING) << "the driver refuses requests once its device is gone";

    app->Close();
    // Closing the handle lets the removal finish: the state is None and the link is gone. Remove
    // is seen exactly once, and Unload is the last event.
    pnp::Settle();
    EXPECT_EQ(pnp::StateOf(kDevice), pnp::State::None);
    EXPECT_EQ(SymbolicLinkTarget(u"\\??\\KwJnFdoLink"), u"") << "the link goes";
    Events calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Remove"), 1) << "once, at the surprise removal";
    EXPECT_EQ(calls.back(), "Unload");
}

TEST_F(FunctionalDeviceTest, SleepAndWakeWithTheDeviceOpen)
{
    ASSERT_NE(Add(), nullptr);
    AppFile app;
    ASSERT_EQ(app.Open(u"\\??\\KwJnFdoLink"), STATUS_SUCCESS);
    probe.dataWritten(probe.device, 64);  // the bus's room for bytes after the open
    char in[4];
    AppRequest read = app.ReadAsync(in, sizeof in);
    AppRequest write = app.WriteAsync("wxyz", 4);
    pnp::Settle();
    Settle();  // the write has reached the wire from the queue's worker
    // Clearing here leaves only the two power callbacks, so the exact count of 2 below holds.
    Forget();

    ASSERT_TRUE(power::Sleep(PowerSystemSleeping3).ok);
    PDEVICE_OBJECT pdo = pnp::PdoOf(kDevice);
    EXPECT_EQ(power::DeviceState(pdo), PowerDeviceD3);
    // At S3 the PDO is in D3, and both queued requests stay pending until the wake.
    EXPECT_FALSE(read.Done()) << "the queues hold their requests while the PC sleeps";
    EXPECT_FALSE(write.Done());

    ASSERT_TRUE(power::Wake().ok);
    EXPECT_EQ(power::DeviceState(pdo), PowerDeviceD0);
    auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].event, "PowerDown");
    EXPECT_EQ(records[1].event, "PowerUp");
    // Both power callbacks must run at PASSIVE_LEVEL, whatever level the power request came back
    // at.
    for (auto& r : records) EXPECT_EQ(r.irql, (ULONG)PASSIVE_LEVEL) << r.event;
    EXPECT_EQ(State(app).devicePowerState, (ULONG)PowerDeviceD0);

    // They go on as before.
    probe.dataArrived(probe.device, reinterpret_cast<const UCHAR*>("1234"), 4);
    EXPECT_EQ(read.Wait().information, 4u);
    EXPECT_EQ(std::string(in, 4), "1234");
    EXPECT_EQ(Wire(), "wxyz");
    probe.dataWritten(probe.device, 4);
    EXPECT_EQ(write.Wait().information, 4u);
    app.Close();
}

TEST_F(FunctionalDeviceTest, PowerUpFinishesAtPassiveLevelWhenTheLowerDriverCompletesAtDispatchLevel)
{
    ASSERT_NE(Add(), nullptr);
    PDEVICE_OBJECT pdo = pnp::PdoOf(kDevice);
    // S1 puts the device in a low state, so the D0 request below is a real power-up.
    ASSERT_TRUE(power::Sleep(PowerSystemSleeping1).ok);
    Forget();
    // The request comes back at DISPATCH_LEVEL: the bus completes it from a DPC-level path.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    KIRQL old;
    // Requesting at DISPATCH_LEVEL makes the request complete back at that level. The driver must
    // still run PowerUp at PASSIVE_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The completion routine's context is &done, and the routine only signals it. The test then
    // waits on that event.
    PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d0,
                      [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID e, PIO_STATUS_BLOCK) {
                          KeSetEvent(static_cast<PKEVENT>(e), IO_NO_INCREMENT, FALSE);
                      },
                      &done, nullptr);
    // The IRQL goes back to its old value before waiting. Waiting with no timeout at
    // DISPATCH_LEVEL is not allowed.
    KeLowerIrql(old);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "PowerUp");
    EXPECT_EQ(records[0].irql, (ULONG)PASSIVE_LEVEL);
    // Waking returns the machine to S0, so TearDown removes the device from a working state.
    ASSERT_TRUE(power::Wake().ok);
}

TEST_F(FunctionalDeviceTest, DeferredWritesCompleteAtOnceAndReachTheWriteWorker)
{
    // With deferredWrites set before Add, a write completes at once with all 5 bytes. The bytes
    // reach the wire only after Settle lets the write worker run, and exactly one DeferredWrite
    // event is recorded.
    probe.deferredWrites = 1;
    ASSERT_NE(Add(), nullptr);
    AppFile app;
    ASSERT_EQ(app.Open(u"\\??\\KwJnFdoLink"), STATUS_SUCCESS);
    AppResult r = app.Write("hello", 5);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 5u);
    pnp::Settle();
    Settle();
    EXPECT_EQ(Wire(), "hello");
    Events calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DeferredWrite"), 1);
}

TEST_F(FunctionalDeviceTest, EveryAllocationFailureOfAddDeviceAndStartFailsCleanly)
{
    // Without and with a user-mode interface (its set, the reference string, the interface
    // and the first start's keys).
    for (bool withInterface : {false, true}) {
        SCOPED_TRACE(withInterface ? "with the user-mode interface" : "without");
        // The probe flag has to be set before each measurement, because the interface's set,
        // reference string and keys add allocations to the count.
        probe.userModeInterface = withInterface;
        // How many allocations a whole add-and-start takes.
        uint64_t before = PoolAllocationCount();
        ASSERT_NE(Add(), nullptr);
        // The count is measured on a clean add-and-start and then used as the range of injection
        // points. Each n from 1 to needed fails exactly the nth pool allocation of an Add.
        uint64_t needed = PoolAllocationCount() - before;
        ASSERT_TRUE(pnp::Uninstall(kDevice).ok);
        ASSERT_GT(needed, 10u);
        int failed = 0;
        for (uint64_t n = 1; n <= needed; n++) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            PoolFailNth(n);
            PDEVICE_OBJECT pdo = Add();
            // Faults are cleared right after Add, so the checks and the Uninstall run without
            // injected failures.
            PoolClearFaults();
            // There are three outcomes per n: no PDO at all; a device that did not start, with a
            // problem code, only the PDO left and no name or interface; or a start that survived
            // the failed allocation. TearDown's balance check covers leaks.
            if (!pdo) {
                // The root enumerator could not make the PDO: no device, nothing to undo.
                EXPECT_EQ(pnp::StateOf(kDevice), pnp::State::None);
                failed++;
                continue;
            }
            if (pnp::StateOf(kDevice) != pnp::State::Started) {
                failed++;
                EXPECT_NE(pnp::ProblemOf(kDevice), 0u);
                EXPECT_EQ(pnp::StackOf(kDevice).size(), 1u) << "nothing of the stack stays";
                EXPECT_EQ(FindDevice(u"\\Device\\KwJnFdo"), nullptr);
                EXPECT_TRUE(pnp::Interfaces(KWJNFDOTEST_INTERFACE_GUID).empty()) << "no interface left enabled";
            }
            ASSERT_TRUE(pnp::Uninstall(kDevice).ok);
        }
        // At least one injection has to have made the add or start fail. Otherwise the loop tested
        // nothing.
        EXPECT_GT(failed, 0);
        // And then it works.
        ASSERT_NE(Add(), nullptr);
        EXPECT_EQ(pnp::StateOf(kDevice), pnp::State::Started);
        EXPECT_EQ(pnp::Interfaces(KWJNFDOTEST_INTERFACE_GUID).size(), withInterface ? 1u : 0u);
        ASSERT_TRUE(pnp::Uninstall(kDevice).ok);
    }
}

TEST_F(FunctionalDeviceTest, TheReadClientDeliversWhatWasReadNeverMoreThanThat)
{
    // The device runs on a bus's child whose driver serves announced data.
    TestDrivers::busChildren = 1;
    // Each child the bus reports is installed as this driver with ReadClientType 1. The installer
    // is reset after the bus is added, so later enumerations install nothing.
    pnp::SetInstaller([](const std::u16string& path, const std::vector<std::u16string>&) {
        pnp::DeviceSetup child = Setup(path, "\"ReadClientType\"=dword:00000001\n");
        pnp::InstallDevice(child);
        return true;
    });
    probe.startReadClient = 1;
    pnp::DeviceSetup bus;
    bus.instancePath = u"ROOT\\KWPNPBUS\\0000";
    bus.hardwareIds = {u"ROOT\\KWPNPBUS"};
    bus.service = u"KwPnpBus";
    ASSERT_NE(pnp::AddRootDevice(bus), nullptr);
    pnp::SetInstaller({});
    const std::u16string child = u"KWPNPBUS\\CHILD\\1";
    ASSERT_EQ(pnp::StateOf(child), pnp::State::Started);
    // At start, the read client sent exactly "create" and then "register" to the server below.
    EXPECT_EQ(TestDrivers::serverRequests, (Events{"create", "register"}));

    // Keeps only the events whose first 10 characters are "ReadClient".
    auto delivered = [this] {
        Events out;
        for (auto& e : Calls())
            if (e.compare(0, 10, "ReadClient") == 0) out.push_back(e);
        return out;
    };
    struct Case {
        const char* name;
        ULONG announced;
        std::string data;
        Events expected;
    };
    // Each announcement is the four tag bytes followed by the payload. The event shows the tag and
    // the count of payload bytes delivered. 8 announced with "abcd" gives 4. 10 announced but only
    // the tag plus "ab" given gives 2. Fewer bytes than a tag, announced or given, gives no event.
    const std::string tagged = std::string("\x04\x03\x02\x01", 4);
    std::vector<Case> cases = {
        {"whole", 8, tagged + "abcd", {"ReadClient 01020304 4"}},
        {"announced below the tag: nothing to read", 2, "xy", {}},
        {"the server gives less than it announced", 10, tagged + "ab", {"ReadClient 01020304 2"}},
        {"the server gives less than a tag", 10, "xyz", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Forget();
        TestDrivers::Announce(c.announced, c.data);
        Settle();
        EXPECT_EQ(delivered(), c.expected);
    }
    ASSERT_TRUE(pnp::Uninstall(u"ROOT\\KWPNPBUS\\0000").ok);
    // Uninstalling the bus removes the child, and the client's last request to the server is
    // "close".
    EXPECT_EQ(TestDrivers::serverRequests.back(), "close") << "the client closes the device below at the removal";
}

// ---- the user-mode interface, from an application ----

// A device with a parameter set ("Speed", "Mode", "Label") and the user-mode callback; an
// application finds its interface by class and opens it with the Win32 calls.
class UserModeInterfaceTest : public FunctionalDeviceTest {
protected:
    // The same Device Parameters key as the first test. Kept reads the "UIn" subkeys below it.
    static constexpr char16_t kParameters[] =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ROOT\\KWJNFDO\\0000\\Device Parameters";
    // A set compares as a whole through the defaulted ==, so speed, mode and label must all match.
    struct Set {
        ULONG speed = 0, mode = 0;
        std::string label;
        bool operator==(const Set&) const = default;
    };
    // The block: Speed, Mode, then the label's count, its bytes and a zero.
    static std::vector<uint8_t> Block(const Set& s)
    {
        ULONG length = ULONG(s.label.size());
        std::vector<uint8_t> out(12 + length + 1, 0);
        memcpy(out.data(), &s.speed, 4);
        memcpy(out.data() + 4, &s.mode, 4);
        memcpy(out.data() + 8, &length, 4);
        if (length) memcpy(out.data() + 12, s.label.data(), length);
        return out;
    }
    static bool Parse(const std::vector<uint8_t>& b, Set* s)
    {
        // 13 bytes is the smallest possible block: the 12-byte header plus the terminator of an
        // empty label.
        if (b.size() < 13) return false;
        ULONG length;
        memcpy(&s->speed, b.data(), 4);
        memcpy(&s->mode, b.data() + 4, 4);
        memcpy(&length, b.data() + 8, 4);
        // The block must be exactly 13 plus the declared length and end in a zero. A count running
        // past the data, or a trailing extra byte, is refused.
        if (b.size() != 13 + length || b.back() != 0) return false;
        s->label.assign(reinterpret_cast<const char*>(b.data() + 12), length);
        return true;
    }
    void SetUp() override
    {
        FunctionalDeviceTest::SetUp();
        // This has to come after the base SetUp, which zeroes the probe, and before any Add,
        // because the interface is made while the device is added.
        probe.userModeInterface = 1;
    }
    // The application's name of the device's interface.
    static std::string Path()
    {
        std::vector<std::u16string> names = pnp::Interfaces(KWJNFDOTEST_INTERFACE_GUID);
        if (names.size() != 1) return "";
        return std::string(names[0].begin(), names[0].end());
    }
    static HANDLE OpenInterface()
    {
        return CreateFileA(Path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    }
    struct Reply {
        BOOL ok;
        DWORD error;
        std::vector<uint8_t> output;
    };
    // The input is an 8-byte header (layer, then index) followed by the payload. On failure the
    // output is emptied, and the error is taken right after the call; SetLastError(0) clears any
    // earlier value first.
    static Reply Request(HANDLE h, ULONG code, ULONG layer, ULONG index, const std::vector<uint8_t>& payload,
                         DWORD outLength)
    {
        std::vector<uint8_t> in(8);
        memcpy(in.data(), &layer, 4);
        memcpy(in.data() + 4, &index, 4);
        in.insert(in.end(), payload.begin(), payload.end());
        Reply r;
        r.output.resize(outLength);
        DWORD returned = 0;
        SetLastError(0);
        r.ok = DeviceIoControl(h, code, in.data(), DWORD(in.size()), outLength ? r.output.data() : NULL, outLength,
                               &returned, NULL);
        r.error = r.ok ? 0 : GetLastError();
        r.output.resize(r.ok ? returned : 0);
        return r;
    }
    // Returns 0 on any failure or on a reply that is not 4 bytes. A Get that follows then asks for
    // a zero-sized buffer.
    static ULONG Size(HANDLE h, ULONG index = 1, ULONG code = IOCTL_KWGENDRV_GET_SIZE)
    {
        Reply r = Request(h, code, 0, index, {}, 4);
        if (!r.ok || r.output.size() != 4) return 0;
        ULONG size;
        memcpy(&size, r.output.data(), 4);
        return size;
    }
    // The size code has to match the read code: the values' size for GET_VALUES, the defaults'
    // size for GET_DEFAULTS. The buffer must be exactly that size, because one byte more or less
    // is refused.
    static bool Get(HANDLE h, Set* s, ULONG index = 1, ULONG code = IOCTL_KWGENDRV_GET_VALUES)
    {
        ULONG size = Size(h, index, code == IOCTL_KWGENDRV_GET_VALUES ? IOCTL_KWGENDRV_GET_SIZE
                                                                       : IOCTL_KWGENDRV_GET_DEFAULTS_SIZE);
        Reply r = Request(h, code, 0, index, {}, size);
        return r.ok && Parse(r.output, s);
    }
    // The values kept in the registry below `key` ("UI1" or "UI1\Default").
    static Set Kept(const std::u16string& key)
    {
        Set s;
        RegKey k;
        RegValue v;
        std::u16string path = std::u16string(kParameters) + u"\\" + key;
        s.speed = DwordAt(path, u"Speed");
        s.mode = DwordAt(path, u"Mode");
        if (NT_SUCCESS(GetRegistry().Open(nullptr, path, &k)) && NT_SUCCESS(GetRegistry().QueryValue(k, u"Label", &v)))
            for (size_t i = 0; i + 1 < v.data.size(); i += 2)
                if (v.data[i]) s.label.push_back(char(v.data[i]));
        return s;
    }
    // Reads what the driver's user-mode callback last put in force, as it reported through the
    // probe.
    Set Applied() const { return {probe.appliedSpeed, probe.appliedMode, probe.appliedLabel}; }
};

TEST_F(UserModeInterfaceTest, TheFirstStartWritesTheDefaultsThenAppliesAndKeepsTheSet)
{
    struct Case {
        bool driverKeepsItsOwn;  // the defaults callback asks for write-back
        ULONG speed;             // then in "Default", in "UI1" and applied
    } cases[] = {{false, KWJNFDOTEST_DEFAULT_SPEED}, {true, KWJNFDOTEST_DEVICE_SPEED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driverKeepsItsOwn);
        Forget();
        probe.defaultsWriteBack = c.driverKeepsItsOwn;
        ASSERT_NE(Add(), nullptr);
        ASSERT_NE(pnp::PdoOf(kDevice), nullptr);
        Events calls = Calls();
        // Mode 1 once (no "Default" yet), then mode 0; the second start finds the defaults.
        EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), (Events{"UserMode 1 1", "UserMode 1 0"}));
        EXPECT_EQ(Kept(u"UI1\\Default"), (Set{c.speed, 0, "plain"}));
        EXPECT_EQ(Kept(u"UI1"), (Set{c.speed, 0, "plain"}));
        EXPECT_EQ(Applied(), (Set{c.speed, 0, "plain"}));
        // The interface's name: the driver key without its backslashes, upper-cased, after
        // "KWGENDRV_".
        RegKey instance;
        RegValue driver;
        ASSERT_EQ(GetRegistry().Open(nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ROOT\\KWJNFDO\\0000",
                                     &instance), STATUS_SUCCESS);
        ASSERT_EQ(GetRegistry().QueryValue(instance, u"Driver", &driver), STATUS_SUCCESS);
        // The driver key's UTF-16 low bytes are upper-cased with the backslashes dropped. The
        // interface path has to end in that reference and start with "\\?\".
        std::string reference = "KWGENDRV_";
        for (size_t i = 0; i + 1 < driver.data.size(); i += 2)
            if (driver.data[i] && driver.data[i] != '\\') reference.push_back(char(toupper(driver.data[i])));
        std::string path = Path();
        ASSERT_GE(path.size(), reference.size());
        EXPECT_EQ(path.substr(path.size() - reference.size()), reference);
        EXPECT_EQ(path.compare(0, 4, "\\\\?\\"), 0);

        // Every open applies the kept set again (mode 0 only now).
        Forget();
        AppFile port;
        // Opening the PDO directly, not through the link, still applies the kept set: Create is
        // followed by one mode-0 UserMode call.
        ASSERT_EQ(port.Open(pnp::PdoOf(kDevice), u""), STATUS_SUCCESS);
        EXPECT_EQ(Calls(), (Events{"Create", "UserMode 1 0"}));
        port.Close();
        ASSERT_TRUE(pnp::Uninstall(kDevice).ok);
        // Uninstalling the device disables its interface, so none is left.
        EXPECT_TRUE(pnp::Interfaces(KWJNFDOTEST_INTERFACE_GUID).empty()) << "disabled with the device";
    }
}

TEST_F(UserModeInterfaceTest, TheReferenceStringKeepsNoBackslashOfTheDriverKey)
{
    ASSERT_NE(Add(), nullptr);
    ASSERT_TRUE(pnp::Disable(kDevice).ok);
    RegKey instance;
    ASSERT_EQ(GetRegistry().Open(nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ROOT\\KWJNFDO\\0000",
                                 &instance), STATUS_SUCCESS);
    const std::u16string driver = u"{4d36e97d-e325-11ce-bfc1-08002be10318}\\Sub\\0007";
    // The Driver value is changed while the device is disabled, so the next start builds the
    // reference from it. The value's size includes the terminator: (length + 1) × 2 bytes.
    ASSERT_EQ(GetRegistry().SetValue(instance, u"Driver", REG_SZ, driver.c_str(), (driver.size() + 1) * 2),
              STATUS_SUCCESS);
    ASSERT_TRUE(pnp::Enable(kDevice).ok);
    const std::string path = Path();
    // Upper-cased and without backslashes, "{4d36…}\Sub\0007" becomes "{4D36…}SUB0007". That is a
    // single name, which the open below relies on.
    const std::string reference = "\\KWGENDRV_{4D36E97D-E325-11CE-BFC1-08002BE10318}SUB0007";
    ASSERT_GE(path.size(), reference.size());
    EXPECT_EQ(path.substr(path.size() - reference.size()), reference);
    HANDLE h = OpenInterface();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "the whole reference string is one name below the device";
    // 18 = 12-byte header + 5 for "plain" + 1 terminator: the defaults set.
    EXPECT_EQ(Size(h), 18u);
    CloseHandle(h);
}

TEST_F(UserModeInterfaceTest, AnInterfaceHandleIsNoOpenOfTheDevice)
{
    ASSERT_NE(Add(), nullptr);
    AppFile port;
    ASSERT_EQ(port.Open(u"\\??\\KwJnFdoLink"), STATUS_SUCCESS);
    Forget();
    HANDLE config = OpenInterface();
    // The port is exclusive, yet the interface opens alongside it. Neither its open nor its close
    // produce a Create or Close event.
    ASSERT_NE(config, INVALID_HANDLE_VALUE) << "opens while the port is held open";
    char byte;
    DWORD done = 0;
    EXPECT_FALSE(ReadFile(config, &byte, 1, &done, NULL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(WriteFile(config, "x", 1, &done, NULL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Size(config), 4u + 4u + 4u + 5u + 1u);
    CloseHandle(config);
    EXPECT_EQ(Calls(), Events{}) << "neither its open nor its close reach the driver";
    port.Close();
}

TEST_F(UserModeInterfaceTest, ValuesAreReadWrittenAndRestoredAndTakeEffectAtOnce)
{
    ASSERT_NE(Add(), nullptr);
    HANDLE h = OpenInterface();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Set s;
    ASSERT_TRUE(Get(h, &s));
    EXPECT_EQ(s, (Set{KWJNFDOTEST_DEFAULT_SPEED, 0, "plain"}));

    const Set fast{300, 2, "a longer label"};
    Forget();
    // A set takes effect at once: one mode-0 UserMode call, the applied and kept sets updated, and
    // the size grown to 27 for the 14-byte label.
    Reply r = Request(h, IOCTL_KWGENDRV_SET_VALUES, 0, kJnDefaultIndex, Block(fast), 0);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(Calls(), (Events{"UserMode 1 0"}));
    EXPECT_EQ(Applied(), fast) << "in force at once";
    EXPECT_EQ(Kept(u"UI1"), fast);
    EXPECT_EQ(Size(h), 12u + 14u + 1u);
    ASSERT_TRUE(Get(h, &s));
    EXPECT_EQ(s, fast);
    // Reading the defaults returns the Default subkey's set, with its own size of 18. The current
    // values are left as they were.
    ASSERT_TRUE(Get(h, &s, 1, IOCTL_KWGENDRV_GET_DEFAULTS));
    EXPECT_EQ(s, (Set{KWJNFDOTEST_DEFAULT_SPEED, 0, "plain"}));
    EXPECT_EQ(Size(h, 1, IOCTL_KWGENDRV_GET_DEFAULTS_SIZE), 18u);
    EXPECT_EQ(Size(h), 27u) << "reading the defaults leaves the values in place";

    // A device that rediscovers something asks for its values to be kept.
    probe.applyWriteBack = 1;
    ASSERT_TRUE(Request(h, IOCTL_KWGENDRV_RESTORE_DEFAULTS, 0, 1, {}, 0).ok);
    EXPECT_EQ(Applied(), (Set{KWJNFDOTEST_DEFAULT_SPEED, 0x100, "plain"}));
    EXPECT_EQ(Kept(u"UI1"), (Set{KWJNFDOTEST_DEFAULT_SPEED, 0x100, "plain"}));
    EXPECT_EQ(Kept(u"UI1\\Default"), (Set{KWJNFDOTEST_DEFAULT_SPEED, 0, "plain"}));
    CloseHandle(h);
}

TEST_F(UserModeInterfaceTest, ARefusedSetIsNeitherKeptNorLeftInForce)
{
    ASSERT_NE(Add(), nullptr);
    HANDLE h = OpenInterface();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const Set good{300, 1, "good"};
    ASSERT_TRUE(Request(h, IOCTL_KWGENDRV_SET_VALUES, 0, 1, Block(good), 0).ok);
    // refuseSpeed makes the driver's callback refuse that speed. The failure comes back as
    // ERROR_GEN_FAILURE.
    probe.refuseSpeed = 900;
    Forget();
    Reply r = Request(h, IOCTL_KWGENDRV_SET_VALUES, 0, 1, Block({900, 3, "refused"}), 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, DWORD(ERROR_GEN_FAILURE));
    // After the refusal, the kept set is applied again. That is why two UserMode calls appear, and
    // why both Applied and Kept still equal good.
    EXPECT_EQ(Calls(), (Events{"UserMode 1 0", "UserMode 1 0"})) << "refused, then the kept set again";
    EXPECT_EQ(Kept(u"UI1"), good);
    EXPECT_EQ(Applied(), good);
    Set s;
    ASSERT_TRUE(Get(h, &s));
    EXPECT_EQ(s, good);
    // The device still opens: the kept set is one it takes.
    AppFile port;
    EXPECT_EQ(port.Open(u"\\??\\KwJnFdoLink"), STATUS_SUCCESS);
    port.Close();
    CloseHandle(h);
}

TEST_F(UserModeInterfaceTest, AnOpenWhoseTriggerUpdateFailsLeavesTheDriverClosedAndTheNextOpenWorks)
{
    ASSERT_NE(Add(), nullptr);
    HANDLE h = OpenInterface();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Request(h, IOCTL_KWGENDRV_SET_VALUES, 0, 1, Block({300, 1, "kept"}), 0).ok);
    // The kept set is one the driver no longer takes: the open's trigger update fails after
    // the driver's create callback connected.
    probe.refuseSpeed = 300;
    Forget();
    AppFile port;
    EXPECT_EQ(port.Open(pnp::PdoOf(kDevice), u""), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Calls(), (Events{"Create", "UserMode 1 0", "Close"})) << "the driver closes what it opened";
    probe.refuseSpeed = 0;
    Forget();
    // The failed open released the device, so once the speed is allowed again the next open
    // succeeds and applies the set.
    ASSERT_EQ(port.Open(pnp::PdoOf(kDevice), u""), STATUS_SUCCESS) << "the failed open left the device free";
    EXPECT_EQ(Calls(), (Events{"Create", "UserMode 1 0"}));
    port.Close();
    CloseHandle(h);
}

TEST_F(UserModeInterfaceTest, MalformedRequestsAreRefusedAndChangeNothing)
{
    ASSERT_NE(Add(), nullptr);
    HANDLE h = OpenInterface();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const Set kept{300, 1, "kept"};
    ASSERT_TRUE(Request(h, IOCTL_KWGENDRV_SET_VALUES, 0, 1, Block(kept), 0).ok);
    const std::vector<uint8_t> good = Block({400, 2, "new"});
    // good is 16 bytes for "new". truncated loses the terminator (15 bytes), and overLong adds one
    // byte (17).
    std::vector<uint8_t> truncated(good.begin(), good.end() - 1), overLong = good, badText = good;
    overLong.push_back(0);
    // Setting the count to 9 means 13 + 9 = 22 bytes are expected in a block of 16.
    badText[8] = 9;  // the text's count runs past the block
    // The kept set {300, 1, "kept"} gives 12 + 4 + 1 = 17, so "one byte more" asks for 18 and "one
    // byte less" for 16.
    const ULONG size = Size(h);
    struct Case {
        const char* what;
        ULONG code, layer, index;
        std::vector<uint8_t> payload;
        DWORD outLength;
        DWORD error;
        bool shortHeader = false;
    } cases[] = {
        {"a header of 7 bytes", IOCTL_KWGENDRV_GET_SIZE, 0, 1, {}, 4, ERROR_INVALID_PARAMETER, true},
        {"layer 2", IOCTL_KWGENDRV_GET_SIZE, 2, 1, {}, 4, ERROR_INVALID_PARAMETER},
        {"index 0", IOCTL_KWGENDRV_SET_VALUES, 0, 0, good, 0, ERROR_INVALID_PARAMETER},
        {"an index past the device's", IOCTL_KWGENDRV_SET_VALUES, 0, 2, good, 0, ERROR_GEN_FAILURE},
        {"a code outside the six", KWGENDRV_IOCTL(0x806), 0, 1, {}, 4, ERROR_INVALID_PARAMETER},
        {"a size into 3 bytes", IOCTL_KWGENDRV_GET_SIZE, 0, 1, {}, 3, ERROR_INVALID_PARAMETER},
        {"values into one byte more", IOCTL_KWGENDRV_GET_VALUES, 0, 1, {}, size + 1, ERROR_INVALID_PARAMETER},
        {"values into one byte less", IOCTL_KWGENDRV_GET_VALUES, 0, 1, {}, size - 1, ERROR_INVALID_PARAMETER},
        {"defaults into one byte more", IOCTL_KWGENDRV_GET_DEFAULTS, 0, 1, {}, 19, ERROR_INVALID_PARAMETER},
        {"a truncated block", IOCTL_KWGENDRV_SET_VALUES, 0, 1, truncated, 0, ERROR_INVALID_PARAMETER},
        {"a block with a byte left over", IOCTL_KWGENDRV_SET_VALUES, 0, 1, overLong, 0, ERROR_INVALID_PARAMETER},
        {"a text running past the block", IOCTL_KWGENDRV_SET_VALUES, 0, 1, badText, 0, ERROR_INVALID_PARAMETER},
        {"a speed its rule refuses", IOCTL_KWGENDRV_SET_VALUES, 0, 1, Block({0, 2, "new"}), 0, ERROR_INVALID_PARAMETER},
        {"layer 1 with nothing below that answers", IOCTL_KWGENDRV_GET_SIZE, 1, kJnDefaultIndex, {}, 4,
         ERROR_GEN_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Forget();
        Reply r;
        // The short header sends only 7 input bytes, below the 8 that layer and index need, so it
        // bypasses Request.
        if (c.shortHeader) {
            std::vector<uint8_t> in(7);
            std::vector<uint8_t> out(c.outLength);
            DWORD returned;
            r.ok = DeviceIoControl(h, c.code, in.data(), 7, out.data(), c.outLength, &returned, NULL);
            r.error = r.ok ? 0 : GetLastError();
        } else {
            r = Request(h, c.code, c.layer, c.index, c.payload, c.outLength);
        }
        // Each malformed request is refused before the driver is asked: no events, and the kept
        // and applied sets unchanged. The Get proves the values still read back whole.
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(Calls(), Events{}) << "the driver was not asked";
        EXPECT_EQ(Kept(u"UI1"), kept);
        EXPECT_EQ(Applied(), kept);
        Set s;
        ASSERT_TRUE(Get(h, &s));
        EXPECT_EQ(s, kept);
    }
    CloseHandle(h);
}

TEST_F(UserModeInterfaceTest, EachIndexHasItsOwnSetAndSize)
{
    // Two indexes, one per child the device would have (none is created at its start).
    std::string children = "\"NumberChildDevices\"=dword:00000002\n";
    // NumberChildDevices 2 plus one Child key per index gives indexes 1 and 2.
    // DoNotCreateAtStartup keeps both children from being created at start.
    for (int n : {1, 2})
        children += "[\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ROOT\\KWJNFDO\\0000\\Device Parameters\\Child" +
                    std::to_string(n) + "]\n\"DoNotCreateAtStartup\"=dword:00000001\n";
    ASSERT_NE(Add(kDevice, children), nullptr);
    HANDLE h = OpenInterface();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const Set second{500, 5, "the second port's much longer label"};
    ASSERT_TRUE(Request(h, IOCTL_KWGENDRV_SET_VALUES, 0, 2, Block(second), 0).ok);
    EXPECT_EQ(Kept(u"UI2"), second);
    // Index 2 gets its own UI2 key and its own Default, filled with the driver's defaults.
    EXPECT_EQ(Kept(u"UI2\\Default"), (Set{KWJNFDOTEST_DEFAULT_SPEED, 0, "plain"}));
    // The first index's size does not fit the second's values, nor the reverse.
    const ULONG first = Size(h, 1), size2 = Size(h, 2);
    EXPECT_EQ(first, 18u);
    // 12 + 35 label bytes + 1 = 48, against index 1's 18.
    EXPECT_EQ(size2, 12u + ULONG(second.label.size()) + 1u);
    EXPECT_EQ(Request(h, IOCTL_KWGENDRV_GET_VALUES, 0, 2, {}, first).error, DWORD(ERROR_INVALID_PARAMETER));
    Size(h, 2);
    // Index 1's values asked for into index 2's 48 bytes are refused in the same way.
    EXPECT_EQ(Request(h, IOCTL_KWGENDRV_GET_VALUES, 0, 1, {}, size2).error, DWORD(ERROR_INVALID_PARAMETER));
    Set s;
    ASSERT_TRUE(Get(h, &s, 2));
    EXPECT_EQ(s, second);
    ASSERT_TRUE(Get(h, &s, 1));
    EXPECT_EQ(s, (Set{KWJNFDOTEST_DEFAULT_SPEED, 0, "plain"}));
    CloseHandle(h);
}

TEST_F(UserModeInterfaceTest, TwoHandlesInterleavingSeeWholeSets)
{
    ASSERT_NE(Add(), nullptr);
    const Set sets[2] = {{111, 1, "one"}, {2222, 2, "the other one"}};
    std::atomic<int> bad{0};
    // Each thread sets its own set 20 times and reads back after each set. A read may see the
    // other thread's set. Sizes differ (16 for "one", 26 for "the other one"), so a size taken
    // before the other thread's set can make the read refused.
    auto worker = [&](int which) {
        HANDLE h = OpenInterface();
        if (h == INVALID_HANDLE_VALUE) {
            bad++;
            return;
        }
        for (int round = 0; round < 20; round++) {
            if (!Request(h, IOCTL_KWGENDRV_SET_VALUES, 0, 1, Block(sets[which]), 0).ok) bad++;
            // A whole set, one of the two, whatever the other handle did in between; or, when
            // the other handle changed the size between this one's two requests, a refusal.
            ULONG size = Size(h);
            Reply r = Request(h, IOCTL_KWGENDRV_GET_VALUES, 0, 1, {}, size);
            Set s;
            // A success must parse to one of the two whole sets. A failure is accepted only with
            // ERROR_INVALID_PARAMETER. Anything else counts as bad.
            if (r.ok ? !Parse(r.output, &s) || !(s == sets[0] || s == sets[1]) : r.error != ERROR_INVALID_PARAMETER)
                bad++;
        }
        CloseHandle(h);
    };
    ThreadRef a = StartThread("first", [&] { worker(0); });
    ThreadRef b = StartThread("second", [&] { worker(1); });
    Join(a);
    Join(b);
    EXPECT_EQ(bad.load(), 0);
    // After both threads finish, the kept set is one of the two, and the driver has that same set
    // in force.
    const Set kept = Kept(u"UI1");
    EXPECT_TRUE(kept == sets[0] || kept == sets[1]);
    EXPECT_EQ(Applied(), kept) << "the set in force is the one kept";
}

}  // namespace
}  // namespace kwsim::test
