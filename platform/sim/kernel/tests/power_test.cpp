// The power manager: sleep and wake of the PC over the device tree, the device requests
// the policy owner asks for, a refused query, the watchdog over a held request, and the
// PoStartNextPowerIrp rule before Windows Vista.
#include "pnp_testdrivers.h"
#include "simtest.h"

namespace kwsim::test {
namespace {

// Instance path of the one root device that each test adds.
constexpr char16_t kRoot[] = u"ROOT\\KWPWRTEST\\0000";
using Events = std::vector<std::string>;

class PowerTest : public SimTest {
protected:
    // Driver state is reset and the drivers registered before any test adds a device.
    void SetUp() override
    {
        SimTest::SetUp();
        TestDrivers::Reset();
        TestDrivers::RegisterAll();
    }
    // Devices are removed before SimTest tears down the simulator.
    void TearDown() override
    {
        pnp::RemoveAll();
        SimTest::TearDown();
    }
    // Builds a root device served by KwPnpFunc, with the driver services in upper as upper filters
    // above it.
    static PDEVICE_OBJECT AddDevice(std::vector<std::u16string> upper = {})
    {
        pnp::DeviceSetup s;
        s.instancePath = kRoot;
        s.hardwareIds = {u"ROOT\\KWPWRTEST"};
        s.service = u"KwPnpFunc";
        s.upperFilters = std::move(upper);
        return pnp::AddRootDevice(s);
    }
    // Keeps only power requests and device-request completions, and drops the other PnP events.
    static Events PowerEvents()
    {
        Events out;
        for (auto& e : TestDrivers::Events())
            if (e.find("POWER") != std::string::npos || e.find("device request") != std::string::npos) out.push_back(e);
        return out;
    }
    // Behaviour is changed under TestDrivers::mu, which TestDrivers also exposes for its shared
    // state. operator[] creates the role's entry if it is missing.
    static void Set(const char* role, const std::function<void(Behaviour&)>& change)
    {
        std::lock_guard<std::mutex> lk(TestDrivers::mu);
        change(TestDrivers::behaviour[role]);
    }
};

TEST_F(PowerTest, SleepAndWakeSendSystemRequestsAndThePolicyOwnerAsksForDeviceRequests)
{
    ASSERT_NE(AddDevice(), nullptr);
    // Element 1 of the stack is used as the function device whose device power state is checked.
    PDEVICE_OBJECT fdo = pnp::StackOf(kRoot)[1];
    // Events from adding the device are cleared, so only those of the sleep remain.
    TestDrivers::events.clear();

    power::Result slept = power::Sleep(PowerSystemSleeping3);
    ASSERT_TRUE(slept.ok);
    EXPECT_EQ(power::SystemState(), PowerSystemSleeping3);
    // Query S3 and set S3 come first. Then the function driver, as policy owner, asks for D3,
    // which arrives as SET_POWER D3 followed by its completion callback.
    EXPECT_EQ(PowerEvents(), (Events{"Func:QUERY_POWER S3 irql 0", "Func:SET_POWER S3 irql 0", "Func:SET_POWER D3 irql 0",
                                     "Func:device request D3 done irql 0"}));
    EXPECT_EQ(power::DeviceState(fdo), PowerDeviceD3);

    auto log = power::Log();
    // Three requests are logged: the query, the system set, and the device set the driver asked
    // for, marked requested.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].minor, IRP_MN_QUERY_POWER);
    EXPECT_EQ(log[1].minor, IRP_MN_SET_POWER);
    EXPECT_FALSE(log[1].requested);
    EXPECT_EQ(log[1].state, (ULONG)PowerSystemSleeping3);
    EXPECT_TRUE(log[2].requested) << "the device request is the driver's own";
    EXPECT_EQ(log[2].state, (ULONG)PowerDeviceD3);
    for (auto& r : log) EXPECT_EQ(r.status, STATUS_SUCCESS);

    TestDrivers::events.clear();
    ASSERT_TRUE(power::Wake().ok);
    EXPECT_EQ(power::SystemState(), PowerSystemWorking);
    // Waking sends no query, only S0, and then the driver's own request for D0.
    EXPECT_EQ(PowerEvents(), (Events{"Func:SET_POWER S0 irql 0", "Func:SET_POWER D0 irql 0",
                                     "Func:device request D0 done irql 0"}));
    EXPECT_EQ(power::DeviceState(fdo), PowerDeviceD0);
}

TEST_F(PowerTest, ARefusedQueryKeepsThePcAwake)
{
    ASSERT_NE(AddDevice({u"KwPnpUpper"}), nullptr);
    // The upper filter refuses QUERY_POWER, and the veto names the device by its instance path.
    Set("Upper", [](Behaviour& b) { b.queryPower = STATUS_UNSUCCESSFUL; });
    TestDrivers::events.clear();
    power::Result r = power::Sleep(PowerSystemHibernate);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.vetoedBy, kRoot);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(power::SystemState(), PowerSystemWorking);
    // The device was asked, refused, and is told the PC stays in S0.
    EXPECT_EQ(PowerEvents(), (Events{"Upper:QUERY_POWER S4 irql 0", "Upper:SET_POWER S0 irql 0", "Func:SET_POWER S0 irql 0",
                                     "Upper:SET_POWER D0 irql 0", "Func:SET_POWER D0 irql 0",
                                     "Func:device request D0 done irql 0"}));
}

TEST_F(PowerTest, ARequestHeldPastTheWatchdogIsReportedWithItsHolder)
{
    ASSERT_NE(AddDevice({u"KwPnpUpper"}), nullptr);
    // The filter keeps SET_POWER pending, so the sleep can only end when the watchdog fires.
    Set("Upper", [](Behaviour& b) { b.holdSetPower = true; });
    ExpectReport(ReportKind::Verifier, "IRP_MN_SET_POWER (system state S3");
    int64_t start = Now();
    power::Result r = power::Sleep(PowerSystemSleeping3);
    EXPECT_FALSE(r.ok);
    // Time is simulated: the wait advances the clock by exactly kWatchdog.
    EXPECT_EQ(Now() - start, power::kWatchdog);
    EXPECT_EQ(ExpectedReportsSeen(), 1);
    // The driver lets it go at last: it completes, and nothing is left behind.
    Set("Upper", [](Behaviour& b) { b.holdSetPower = false; });
    // ReleaseHeld completes the held request so the stack is idle again before Wake.
    TestDrivers::ReleaseHeld();
    ASSERT_TRUE(power::Wake().ok);
}

TEST_F(PowerTest, TheWatchdogNamesTheDriverThatHoldsTheRequest)
{
    ASSERT_NE(AddDevice({u"KwPnpUpper"}), nullptr);
    Set("Upper", [](Behaviour& b) { b.holdSetPower = true; });
    ExpectReport(ReportKind::Verifier, "is held by \\Driver\\KwPnpUpper without completion for 300 s");
    // Only the report matters here; the Result is not checked.
    power::Sleep(PowerSystemSleeping1);
    Set("Upper", [](Behaviour& b) { b.holdSetPower = false; });
    TestDrivers::ReleaseHeld();
    power::Wake();
}

// Boots as version 5.1 build 2600, which comes before Windows Vista, where each driver must call
// PoStartNextPowerIrp.
class PowerBeforeVistaTest : public PowerTest {
protected:
    BootOptions Options() override
    {
        BootOptions o;
        o.osMajor = 5;
        o.osMinor = 1;
        o.osBuild = 2600;
        return o;
    }
};

TEST_F(PowerBeforeVistaTest, ADriverThatForgetsPoStartNextPowerIrpIsReported)
{
    ASSERT_NE(AddDevice({u"KwPnpUpper"}), nullptr);
    // Every driver calls it: nothing to report.
    ASSERT_TRUE(power::Sleep(PowerSystemSleeping3).ok);
    ASSERT_TRUE(power::Wake().ok);
    Set("Upper", [](Behaviour& b) { b.skipStartNextPowerIrp = true; });
    // A sleep to S3 sends the filter three requests, and each one must raise its own report.
    for (const char* request : {"IRP_MN_QUERY_POWER (system state S3)", "IRP_MN_SET_POWER (system state S3)",
                                "IRP_MN_SET_POWER (device state D3)"})
        ExpectReport(ReportKind::Verifier,
                     std::string("\\Driver\\KwPnpUpper did not call PoStartNextPowerIrp for ") + request);
    power::Sleep(PowerSystemSleeping3);
    // Restored so that the Wake raises no further reports.
    Set("Upper", [](Behaviour& b) { b.skipStartNextPowerIrp = false; });
    power::Wake();
}

TEST_F(PowerTest, ADeviceRequestAskedForAtDispatchLevelReachesAPageableStackAtPassiveLevel)
{
    ASSERT_NE(AddDevice(), nullptr);
    PDEVICE_OBJECT pdo = pnp::PdoOf(kRoot);
    TestDrivers::events.clear();
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    KIRQL old;
    // The request is made at DISPATCH_LEVEL. The event shows the set reaching the driver at irql
    // 0.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    POWER_STATE d;
    d.DeviceState = PowerDeviceD2;
    PIRP irp = nullptr;
    // The completion routine signals the KEVENT passed as its context.
    NTSTATUS st = PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d,
                                    [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID e, PIO_STATUS_BLOCK) {
                                        KeSetEvent(static_cast<PKEVENT>(e), IO_NO_INCREMENT, FALSE);
                                    },
                                    &done, &irp);
    // The IRQL is lowered first, since a wait with no timeout may not be made at DISPATCH_LEVEL.
    KeLowerIrql(old);
    EXPECT_EQ(st, STATUS_PENDING);
    EXPECT_NE(irp, nullptr);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(PowerEvents(), (Events{"Func:SET_POWER D2 irql 0"}));
    EXPECT_EQ(power::DeviceState(pnp::StackOf(kRoot)[1]), PowerDeviceD2);
    // POWER_SEQUENCE is refused, and the status names the minor function, the second parameter, as
    // the bad one.
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_POWER_SEQUENCE, d, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER_2);
}

}  // namespace
}  // namespace kwsim::test
