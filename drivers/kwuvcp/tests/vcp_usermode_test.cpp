// The port object taking its parameter set from the user-mode interface, as the port
// driver hosts it: the first start asks the port for its defaults (the port type from the
// device), a set the device refuses leaves the port on what it had, and the port keeps
// its own copy of the values, so the interface's requests never change a running port.
#include <algorithm>
#include <cstring>

#include "jnusermodeinterface.h"
#include "porttest.h"
#include "simkernel/registry.h"

namespace kwsim::test {
namespace {

using Calls = std::vector<std::string>;
constexpr char16_t kHardwareKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\KWTEST\\PORT\\Device Parameters";
constexpr ULONG kBlockSize = CVcpParameters::kItemCount * 4;

class UserModePortTest : public PortTest {
protected:
    void SetUp() override
    {
        PortTest::SetUp();
        ASSERT_EQ(GetRegistry().CreatePath(kHardwareKey), STATUS_SUCCESS);
        ASSERT_TRUE(host->EnableUserModeInterface(kHardwareKey));
    }
    void TearDown() override
    {
        if (config.IsOpen()) config.Close();
        PortTest::TearDown();
    }
    // The port object's start with its first trigger update, and a handle on its interface.
    void StartWithInterface()
    {
        ASSERT_TRUE(host->CreateVcp(1));
        ASSERT_EQ(config.Open(bus->pdo, u"\\KWGENDRV_TEST"), STATUS_SUCCESS);
    }
    static std::vector<uint8_t> Block(CVcpParameters p)
    {
        std::vector<uint8_t> b(kBlockSize);
        for (ULONG i = 0; i < CVcpParameters::kItemCount; i++) memcpy(b.data() + 4 * i, &p.m_Value(i), 4);
        return b;
    }
    AppResult Request(ULONG code, const std::vector<uint8_t>& payload = {}, ULONG outLength = 0,
                      std::vector<uint8_t>* output = nullptr)
    {
        std::vector<uint8_t> in = {0, 0, 0, 0, 1, 0, 0, 0};
        in.insert(in.end(), payload.begin(), payload.end());
        std::vector<uint8_t> out(outLength);
        AppResult r = config.Ioctl(code, in.data(), ULONG(in.size()), outLength ? out.data() : nullptr, outLength);
        if (output) *output = out;
        return r;
    }
    CVcpParameters Values(ULONG code = IOCTL_KWGENDRV_GET_VALUES)
    {
        std::vector<uint8_t> out;
        EXPECT_EQ(Request(code, {}, kBlockSize, &out).status, STATUS_SUCCESS);
        CVcpParameters p;
        for (ULONG i = 0; i < CVcpParameters::kItemCount; i++) memcpy(&p.m_Value(i), out.data() + 4 * i, 4);
        return p;
    }
    ULONG KeptValue(const std::u16string& key, const char16_t* name)
    {
        RegKey k;
        RegValue v;
        if (!NT_SUCCESS(GetRegistry().Open(nullptr, std::u16string(kHardwareKey) + u"\\" + key, &k)) ||
            !NT_SUCCESS(GetRegistry().QueryValue(k, name, &v)) || v.data.size() != 4)
            return 0xDEADBEEF;
        ULONG x;
        memcpy(&x, v.data.data(), 4);
        return x;
    }

    AppFile config;
};

TEST_F(UserModePortTest, TheFirstStartTakesThePortTypeFromTheDevice)
{
    struct Case {
        BOOLEAN is422485;
        ULONG portType, duplexMode;
    } cases[] = {{FALSE, 0, 0}, {TRUE, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.is422485));
        RegKey kept;
        if (NT_SUCCESS(GetRegistry().Open(nullptr, std::u16string(kHardwareKey) + u"\\UI1", &kept)))
            GetRegistry().DeleteTree(kept);
        bus->capabilities.is422485 = c.is422485;
        host->DeleteVcp();
        ASSERT_TRUE(host->CreateVcp(1));
        // Mode 1 (the port's defaults, with the device's type), then mode 0: the trigger
        // levels reach the device once for each.
        Calls calls = serial().Calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "TriggerLevels(10,75,85)"), 2);
        EXPECT_EQ(KeptValue(u"UI1\\Default", u"PortType"), c.portType);
        EXPECT_EQ(KeptValue(u"UI1\\Default", u"DuplexMode"), c.duplexMode);
        EXPECT_EQ(KeptValue(u"UI1", u"PortType"), c.portType);
        EXPECT_EQ(vcp().m_pParameters->m_ulPortType, c.portType);
        EXPECT_EQ(vcp().m_pParameters, &vcp().m_Parameters) << "the port runs on its own copy";
    }
}

TEST_F(UserModePortTest, TriggerLevelsTheDeviceRefusesLeaveThePortOnItsSet)
{
    ASSERT_NO_FATAL_FAILURE(StartWithInterface());
    CVcpParameters p = Values();
    p.m_ulTransmitTriggerLevel = 20;
    p.m_ulReceiveTriggerLevel = 50;
    serial().SetResult("TriggerLevels", FALSE);
    serial().ClearLog();
    EXPECT_EQ(Request(IOCTL_KWGENDRV_SET_VALUES, Block(p)).status, STATUS_UNSUCCESSFUL);
    // The port's own copy is back, and the framework applied the kept set again.
    EXPECT_EQ(vcp().m_pParameters->m_ulTransmitTriggerLevel, 10u);
    EXPECT_EQ(vcp().m_pParameters->m_ulReceiveTriggerLevel, 75u);
    Calls calls = serial().Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "TriggerLevels(10,75,85)");
    EXPECT_EQ(KeptValue(u"UI1", u"TransmitTriggerLevel"), 10u);

    serial().SetResult("TriggerLevels", TRUE);
    ASSERT_EQ(Request(IOCTL_KWGENDRV_SET_VALUES, Block(p)).status, STATUS_SUCCESS);
    EXPECT_EQ(serial().Calls().back(), "TriggerLevels(20,50,85)") << "in force at once";
    EXPECT_EQ(vcp().m_pParameters->m_ulReceiveTriggerLevel, 50u);
    EXPECT_EQ(KeptValue(u"UI1", u"ReceiveTriggerLevel"), 50u);
}

TEST_F(UserModePortTest, ReadingTheSetNeverChangesTheRunningPort)
{
    bus->capabilities.is422485 = TRUE;
    ASSERT_NO_FATAL_FAILURE(StartWithInterface());
    ASSERT_NO_FATAL_FAILURE(Open());
    // A duplex mode set by request lives in the port's copy only.
    ASSERT_EQ(vcp().m_SetDuplexMode(2, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Values().m_ulDuplexMode, 1u) << "the kept value";
    Values(IOCTL_KWGENDRV_GET_DEFAULTS);
    EXPECT_EQ(Request(IOCTL_KWGENDRV_GET_DEFAULTS, {}, kBlockSize + 1).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Request(IOCTL_KWGENDRV_SET_VALUES, std::vector<uint8_t>(kBlockSize - 1)).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(vcp().m_pParameters->m_ulDuplexMode, 2u);
    EXPECT_EQ(vcp().m_pParameters->m_ul422485CtsTrue, 1u);
    // Duplex mode 2 makes CTS read as on.
    serial().ModemStatus(RecordingSerial::Modem{});
    Settle();
    EXPECT_TRUE(Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS) & SERIAL_MSR_CTS);
}

TEST_F(UserModePortTest, LayerOneRequestsReachTheBusDeviceAsItsOwn)
{
    ASSERT_TRUE(host->CreateVcp(3));
    ASSERT_EQ(config.Open(bus->pdo, u"\\KWGENDRV_TEST"), STATUS_SUCCESS);
    serial().ClearLog();
    struct Case {
        const char* what;
        ULONG code, index;
        ULONG inExtra, outLength;
        NTSTATUS childStatus;
        NTSTATUS status;
        ULONG passedIndex;  // 0: the request does not reach the child
        ULONG length;       // in and out as the child sees them
    } cases[] = {
        {"the default index is the port's own below", IOCTL_KWGENDRV_GET_SIZE, 0xFFFFFFFF, 0, 4, STATUS_SUCCESS,
         STATUS_SUCCESS, 3, 8},
        {"an index of its own", IOCTL_KWGENDRV_GET_VALUES, 2, 0, 56, STATUS_SUCCESS, STATUS_SUCCESS, 2, 56},
        {"a block to set", IOCTL_KWGENDRV_SET_VALUES, 1, 56, 0, STATUS_SUCCESS, STATUS_SUCCESS, 1, 64},
        {"the bus device refuses", IOCTL_KWGENDRV_GET_SIZE, 1, 0, 4, STATUS_INVALID_PARAMETER, STATUS_UNSUCCESSFUL, 1, 8},
        {"a code outside the six", KWGENDRV_IOCTL(0x806), 1, 0, 4, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bus->passedStatus = c.childStatus;
        // The bus device answers a get with its block and a set with nothing (an answer
        // longer than the caller's output would be refused).
        bus->passedAnswer = c.code == IOCTL_KWGENDRV_SET_VALUES ? std::vector<uint8_t>{} : std::vector<uint8_t>{56, 0, 0, 0};
        size_t before = bus->PassedDown().size();
        std::vector<uint8_t> in = {1, 0, 0, 0};
        in.resize(8 + c.inExtra);
        memcpy(in.data() + 4, &c.index, 4);
        std::vector<uint8_t> out(c.outLength);
        AppResult r = config.Ioctl(c.code, in.data(), ULONG(in.size()), out.data(), c.outLength);
        EXPECT_EQ(r.status, c.status);
        std::vector<BusChild::Passed> passed = bus->PassedDown();
        if (!c.passedIndex) {
            EXPECT_EQ(passed.size(), before);
            continue;
        }
        ASSERT_EQ(passed.size(), before + 1);
        const BusChild::Passed& p = passed.back();
        EXPECT_EQ(p.code, c.code);
        EXPECT_EQ(p.layer, 0u);
        EXPECT_EQ(p.index, c.passedIndex);
        EXPECT_EQ(p.inLength, c.length);
        EXPECT_EQ(p.outLength, c.length);
        EXPECT_EQ(p.fileName, u"\\KWGENDRV_TEST") << "the interface handle's own file object";
        if (NT_SUCCESS(c.status) && c.outLength >= 4) {
            EXPECT_EQ(out[0], 56);
        }
    }
    EXPECT_EQ(serial().Calls(), Calls{}) << "the port itself was not asked";
}

}  // namespace
}  // namespace kwsim::test
