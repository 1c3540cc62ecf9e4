// Fixture of the port driver's tests on the simulated PC: the package's bus driver and the
// port driver installed, adapters plugged through the machine, the COM names as the
// installation gave them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "simchip/chip.h"
#include "simkernel/app.h"
#include "simkernel/io.h"
#include "simkernel/pnp.h"
#include "simkernel/registry.h"
#include "simmachine/machine.h"
#include "simtest.h"

namespace kwsim::test {

using kwsim::machine::Machine;
using kwsim::usb::PluggedDevice;

// The COM-port device interface class. {86E0D1E0-8089-11D0-9CE4-08003E301F73}
const GUID kComPortInterface = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

class PortMachineTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        pc = std::make_unique<Machine>();
        std::string error;
        ASSERT_TRUE(pc->InstallInf(kwsim::machine::PackageFile("KwUBus36.inf"), &error)) << error;
        if (!PortInf().empty()) {
            ASSERT_TRUE(pc->InstallInf(kwsim::machine::PackageFile(PortInf()), &error)) << error;
        }
    }
    // The port driver's INF of the package; "" installs none.
    virtual std::string PortInf() { return "KwUSer36.inf"; }
    void TearDown() override
    {
        pc.reset();
        SimTest::TearDown();
    }

    PluggedDevice* Plug(int channels)
    {
        chip = kwsim::chip::Chip::Create({.channels = channels});
        return pc->Plug(chip);
    }
    // The child device of channel `k` (0 = A).
    std::u16string ChildOf(PluggedDevice* dev, int k)
    {
        std::vector<std::u16string> children = pnp::ChildrenOf(pc->FunctionPathOf(dev, uint8_t(k)));
        return children.empty() ? std::u16string() : children[0];
    }
    // The port driver's device on a channel's child: above the child, below any filter.
    static PDEVICE_OBJECT PortDeviceOf(const std::u16string& child)
    {
        std::vector<PDEVICE_OBJECT> stack = pnp::StackOf(child);
        return stack.size() >= 2 ? stack[1] : nullptr;
    }
    // "PortName" of a device's "Device Parameters"; "" when it has none.
    static std::u16string PortNameOf(const std::u16string& instancePath) { return Machine::PortNameOf(instancePath); }
    // The SERIALCOMM entry of a device ("\Device\..."); "" when there is none.
    static std::u16string SerialCommValue(const std::u16string& deviceName)
    {
        return StringValue(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", deviceName);
    }
    static std::u16string StringValue(const std::u16string& keyPath, const std::u16string& name)
    {
        RegKey key;
        RegValue value;
        if (!NT_SUCCESS(GetRegistry().Open(nullptr, keyPath, &key)) || !NT_SUCCESS(GetRegistry().QueryValue(key, name, &value)) ||
            (value.type != REG_SZ && value.type != REG_EXPAND_SZ))
            return u"";
        std::u16string text(reinterpret_cast<const char16_t*>(value.data.data()), value.data.size() / 2);
        while (!text.empty() && text.back() == 0) text.pop_back();
        return text;
    }

    std::unique_ptr<Machine> pc;
    std::shared_ptr<kwsim::chip::Chip> chip;
};

}  // namespace kwsim::test

namespace kwsim::test {

// An internal device control from a driver above the port (IoBuildDeviceIoControlRequest),
// sent to the top of `instancePath`'s stack and waited for.
inline AppResult SendInternal(const std::u16string& instancePath, ULONG code, const void* in, ULONG inLength, void* out,
                              ULONG outLength)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pnp::PdoOf(instancePath));
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    PIRP irp = IoBuildDeviceIoControlRequest(code, top, const_cast<void*>(in), inLength, out, outLength, TRUE, &done, &iosb);
    if (!irp) {
        ObDereferenceObject(top);
        return {STATUS_INSUFFICIENT_RESOURCES, 0};
    }
    if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(top);
    return {iosb.Status, iosb.Information};
}

}  // namespace kwsim::test
