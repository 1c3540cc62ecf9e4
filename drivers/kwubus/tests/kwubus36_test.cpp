// KwUBus36 in the simulated PC: the package's INF installed, adapters plugged. The
// Plug and Play manager loads the driver by its service name on each USB function; the
// bus device accepts it by hardware ID and reports the channel's child from the
// installation's "Child" subkey. Unplugging takes it all down again, and the driver
// unloads with its last device.
#include <gtest/gtest.h>

#include <regex>

#include "simchip/chip.h"
#include "simkernel/io.h"
#include "simkernel/pnp.h"
#include "simkernel/registry.h"
#include "simmachine/machine.h"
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

}  // namespace
}  // namespace kwsim::test
