// KwUSer36 in the simulated PC: the package installed, an adapter plugged; the Plug and
// Play manager loads the port driver on each channel's child. An application opens the
// port by its COM name as any Windows program does.
#include <gtest/gtest.h>

#include "kwplat/user.h"
#include "portmachine.h"
#include "simkernel/pnp.h"
#include "simkernel/registry.h"

namespace kwsim::test {
namespace {

std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

class KwUSer36Start : public PortMachineTest {};

TEST_F(KwUSer36Start, APluggedChannelIsAComPortUntilItIsUnplugged)
{
    PluggedDevice* dev = Plug(1);
    ASSERT_NE(dev, nullptr);
    std::u16string child = ChildOf(dev, 0);
    ASSERT_EQ(pnp::StateOf(child), pnp::State::Started) << "problem " << pnp::ProblemOf(child);
    std::u16string name = PortNameOf(child);
    ASSERT_FALSE(name.empty());

    // The DOS name leads to the port's device, the top of the child's stack.
    // The bus child, the port driver's device, the serial enumerator above it.
    std::vector<PDEVICE_OBJECT> stack = pnp::StackOf(child);
    ASSERT_EQ(stack.size(), 3u);
    std::u16string device = DeviceName(stack[1]);
    EXPECT_EQ(N(device).rfind("\\Device\\KwUSer", 0), 0u) << N(device);
    char target[256] = {};
    ASSERT_NE(QueryDosDeviceA(N(name).c_str(), target, sizeof target), 0u);
    EXPECT_EQ(std::string(target), N(device));
    // SERIALCOMM names it for the applications that list the ports.
    EXPECT_EQ(SerialCommValue(device), name);
    // The COM-port interface of the child is enabled.
    std::vector<std::u16string> interfaces = pnp::Interfaces(kComPortInterface);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(pnp::InterfaceDevice(interfaces[0]), child);

    // An application opens it by name.
    HANDLE h = CreateFileA(("\\\\.\\" + N(name)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    EXPECT_TRUE(GetCommState(h, &dcb)) << GetLastError();
    EXPECT_TRUE(CloseHandle(h));

    pc->Unplug(dev);
    EXPECT_EQ(QueryDosDeviceA(N(name).c_str(), target, sizeof target), 0u);
    EXPECT_EQ(SerialCommValue(device), u"");
    EXPECT_TRUE(pnp::Interfaces(kComPortInterface).empty());
}

TEST_F(KwUSer36Start, EveryChannelIsAComPortAndKeepsItsNameAcrossAReplug)
{
    PluggedDevice* dev = Plug(4);
    ASSERT_NE(dev, nullptr);
    const std::u16string expected[] = {u"COM3", u"COM4", u"COM5", u"COM6"};
    std::vector<std::u16string> devices;
    for (int k = 0; k < 4; k++) {
        std::u16string child = ChildOf(dev, k);
        ASSERT_EQ(pnp::StateOf(child), pnp::State::Started) << k;
        EXPECT_EQ(PortNameOf(child), expected[k]);
        devices.push_back(DeviceName(PortDeviceOf(child)));
        EXPECT_EQ(SerialCommValue(devices.back()), expected[k]);
    }
    EXPECT_EQ(pnp::Interfaces(kComPortInterface).size(), 4u);
    // Unplugged while an application has COM4 open: the names go at once, the handle
    // closes later without error.
    HANDLE h = CreateFileA("\\\\.\\COM4", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    pc->Unplug(dev);
    char target[256];
    for (const std::u16string& name : expected) EXPECT_EQ(QueryDosDeviceA(N(name).c_str(), target, sizeof target), 0u);
    for (const std::u16string& device : devices) EXPECT_EQ(SerialCommValue(device), u"");
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    EXPECT_FALSE(GetCommState(h, &dcb)) << "the port is gone";
    EXPECT_TRUE(CloseHandle(h));
    pnp::Settle();
    EXPECT_TRUE(pnp::Interfaces(kComPortInterface).empty());

    // The same adapter again: the same names, in channel order.
    PluggedDevice* again = pc->Plug(chip);
    ASSERT_NE(again, nullptr);
    for (int k = 0; k < 4; k++) {
        std::u16string child = ChildOf(again, k);
        ASSERT_EQ(pnp::StateOf(child), pnp::State::Started) << k;
        EXPECT_EQ(PortNameOf(child), expected[k]);
    }
    h = CreateFileA("\\\\.\\COM6", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    pc->Unplug(again);
}

}  // namespace
}  // namespace kwsim::test
