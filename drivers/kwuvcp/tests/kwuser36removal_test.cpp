// The COM port's life around an application's handle: the close that lets the line drain,
// an adapter pulled while the application waits, reads and writes, and a start that
// cannot name the port.
#include <gtest/gtest.h>

#include "kwplat/serial.h"
#include "portmachine.h"
#include "simkernel/app.h"
#include "simkernel/syncpoint.h"
#include "simwire/cables.h"

namespace kwsim::test {
namespace {

std::vector<uint8_t> Bytes(size_t n)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; i++) out[i] = uint8_t(i * 7 + 1);
    return out;
}

class KwUSer36Removal : public PortMachineTest {
protected:
    static void Delay(int64_t time)
    {
        LARGE_INTEGER t = Relative(time);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }
    // A one-channel adapter plugged, its port started.
    void PlugStarted()
    {
        dev = Plug(1);
        ASSERT_NE(dev, nullptr);
        child = ChildOf(dev, 0);
        ASSERT_EQ(pnp::StateOf(child), pnp::State::Started) << "problem " << pnp::ProblemOf(child);
    }
    void PlugAndOpen(ULONG rate)
    {
        ASSERT_NO_FATAL_FAILURE(PlugStarted());
        ASSERT_EQ(port.Open(u"\\??\\" + PortNameOf(child)), STATUS_SUCCESS);
        SERIAL_BAUD_RATE baud = {rate};
        ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud, nullptr, 0).status, STATUS_SUCCESS);
        SERIAL_LINE_CONTROL line = {STOP_BIT_1, NO_PARITY, 8};
        ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line, nullptr, 0).status, STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (port.IsOpen()) port.Close();
        cable.reset();
        PortMachineTest::TearDown();
    }
    // A character's time on the line at the rate the chip really runs.
    int64_t CharTime() { return int64_t(10 * double(kSec) / chip->Channel(0).GetState().rate); }

    PluggedDevice* dev = nullptr;
    std::u16string child;
    AppFile port;
    std::shared_ptr<kwsim::wire::Connection> cable;
};

TEST_F(KwUSer36Removal, CloseWaitsUntilTheLastByteHasLeftTheLine)
{
    // Windows' close does not throw away what was written: the handle closes once the
    // transmitter is empty. 300 baud (33 ms a character) and 115,200 baud.
    for (ULONG rate : {300u, 115200u}) {
        SCOPED_TRACE(rate);
        PlugAndOpen(rate);
        cable = kwsim::wire::LoopBack::Plug(chip->Channel(0));
        const size_t n = rate == 300 ? 60 : 3000;
        std::vector<uint8_t> data = Bytes(n);
        AppResult w = port.Write(data.data(), ULONG(n));
        ASSERT_EQ(w.status, STATUS_SUCCESS);
        uint64_t sentAtWrite = chip->Channel(0).GetCounters().sent;
        ASSERT_LT(sentAtWrite, n) << "the write ended before the line sent everything";
        int64_t start = Now();
        EXPECT_EQ(port.Close(), STATUS_SUCCESS);
        int64_t took = Now() - start;
        EXPECT_EQ(chip->Channel(0).GetCounters().sent, n) << "bytes lost at close";
        // Not much longer than what was left: the wait ends within a few characters (the
        // transmitter's state arrives with the chip's next status packet).
        int64_t left = int64_t(n - sentAtWrite) * CharTime();
        EXPECT_GE(took, left - 2 * CharTime());
        EXPECT_LE(took, left + 64 * CharTime() + 40 * kMs) << "took " << took / kMs << " ms";
        cable.reset();
        pc->Unplug(dev);
    }
}

TEST_F(KwUSer36Removal, UnpluggingEndsEveryPendingRequestOfTheApplication)
{
    for (bool event2InMask : {true, false}) {
        SCOPED_TRACE(event2InMask ? "EV_EVENT2 in the mask" : "EV_EVENT2 not in the mask");
        PlugAndOpen(300);
        // A wait, a read that waits for data and a write the 300-baud line needs seconds for.
        ULONG mask = SERIAL_EV_RXCHAR | (event2InMask ? SERIAL_EV_EVENT2 : 0);
        ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0).status, STATUS_SUCCESS);
        ULONG events = 0xFFFF;
        AppRequest wait = port.IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events);
        uint8_t in[16];
        AppRequest read = port.ReadAsync(in, sizeof in);
        std::vector<uint8_t> data = Bytes(1000);
        AppRequest write = port.WriteAsync(data.data(), ULONG(data.size()));
        LARGE_INTEGER t = Relative(50 * kMs);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        ASSERT_FALSE(wait.Done());
        ASSERT_FALSE(read.Done());

        std::u16string device = DeviceName(PortDeviceOf(child));
        std::u16string name = PortNameOf(child);
        int64_t start = Now();
        dev->Unplug();  // pulled: Plug and Play learns it from the host
        pnp::Settle();
        // The surprise removal does not wait for the 1000 bytes the line no longer has.
        EXPECT_LT(Now() - start, kSec);
        ASSERT_TRUE(wait.Done());
        if (event2InMask) {
            EXPECT_EQ(wait.Result().status, STATUS_SUCCESS);
            EXPECT_EQ(wait.Result().information, sizeof events);
            EXPECT_EQ(events, ULONG(SERIAL_EV_EVENT2));
        } else {
            EXPECT_EQ(wait.Result().status, STATUS_CANCELLED);
        }
        ASSERT_TRUE(read.Done());
        EXPECT_EQ(read.Result().status, STATUS_CANCELLED);
        ASSERT_TRUE(write.Done());
        EXPECT_NE(write.Result().status, STATUS_PENDING);
        EXPECT_FALSE(NT_SUCCESS(write.Result().status)) << "a write the line never sent reported success";
        // The name is gone while the handle is still open; requests on it fail.
        EXPECT_EQ(SerialCommValue(device), u"");
        AppFile other;
        EXPECT_NE(other.Open(u"\\??\\" + name), STATUS_SUCCESS);
        EXPECT_FALSE(NT_SUCCESS(port.Ioctl(IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &mask, sizeof mask).status));
        // The handle closes, and the device goes with it.
        EXPECT_EQ(port.Close(), STATUS_SUCCESS);
        pnp::Settle();
        EXPECT_EQ(pnp::StateOf(child), pnp::State::None);
        EXPECT_TRUE(pnp::Interfaces(kComPortInterface).empty());
    }
}

// The port is surprise-removed while an application's open is connecting it. The removal
// closes the read and write queues and comes to wait for the port object; the open, let go
// only now, opens the queues as every connect does and succeeds. The removal then closes
// them again: nobody is left to serve a read or to run its timeouts, so a read on the
// handle fails at once instead of waiting for ever. Two sync points fix that order.
TEST_F(KwUSer36Removal, AnOpenConnectingAsTheAdapterGoesLeavesNoRequestWaiting)
{
    ASSERT_NO_FATAL_FAILURE(PlugStarted());
    // The application's open, not the enumerator's probe, is to be the one inside the port.
    Machine::WaitForPortProbes();
    const std::u16string name = PortNameOf(child);
    NTSTATUS opened = STATUS_PENDING;
    {
        SyncPoint connecting("KwUSer36Connecting");
        SyncPoint removing("KwUSer36Removing");
        ThreadRef app = StartThread("application", [&] { opened = port.Open(u"\\??\\" + name); });
        connecting.WaitUntilReached();
        // The port's node goes (as when its bus reports it missing) while the chip still
        // answers: the open's own requests succeed, and the open with them.
        ThreadRef removal = StartThread("removal", [&] { pnp::SurpriseRemove(child); });
        removing.WaitUntilReached();
        connecting.Release();
        Join(app);
        removing.Release();
        Join(removal);
    }
    pnp::Settle();
    ASSERT_EQ(opened, STATUS_SUCCESS);
    uint8_t byte = 0;
    AppRequest read = port.ReadAsync(&byte, 1);
    Delay(10 * kMs);
    ASSERT_TRUE(read.Done()) << "a read after the removal waits";
    EXPECT_EQ(read.Result().status, STATUS_DEVICE_REMOVED);
    AppRequest write = port.WriteAsync(&byte, 1);
    Delay(10 * kMs);
    ASSERT_TRUE(write.Done()) << "a write after the removal waits";
    EXPECT_FALSE(NT_SUCCESS(write.Result().status));
    EXPECT_EQ(port.Close(), STATUS_SUCCESS);
    pnp::Settle();
    EXPECT_EQ(pnp::StateOf(child), pnp::State::None) << "the device goes with the last handle";
}

// "PortName" gone from the device's key while the port runs (a tool or a user cleaning the
// registry): at the removal the port cannot read the name its link carries, and removes the
// link by the name its start made it under: no DOS name is left leading nowhere.
TEST_F(KwUSer36Removal, TheLinkGoesWithThePortAlsoWhenPortNameCannotBeRead)
{
    ASSERT_NO_FATAL_FAILURE(PlugStarted());
    const std::u16string name = PortNameOf(child);
    ASSERT_FALSE(name.empty());
    ASSERT_NE(SymbolicLinkTarget(u"\\??\\" + name), u"");
    RegKey key;
    ASSERT_EQ(GetRegistry().Open(nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + child +
                                              u"\\Device Parameters", &key), STATUS_SUCCESS);
    ASSERT_EQ(GetRegistry().DeleteValue(key, u"PortName"), STATUS_SUCCESS);
    pc->Unplug(dev);
    pnp::Settle();
    EXPECT_EQ(pnp::StateOf(child), pnp::State::None);
    EXPECT_EQ(SymbolicLinkTarget(u"\\??\\" + name), u"") << "the DOS name went with the port";
}

// A port driver's install that writes no "PortName": the port cannot start.
constexpr char kNamelessInf[] = R"INF(
[Version]
Signature = "$WINDOWS NT$"
Class     = KwTestNoName
ClassGuid = {5C3A3F5E-6E2B-4C36-9D4A-2F6B8E1C0A11}
Provider  = %P%

[Manufacturer]
%P% = P, NTamd64

[P.NTamd64]
%D% = Port, KwUBus\KwPort

[Port.NT]

[Port.NT.HW]
AddReg = Port.Device

[Port.Device]
HKR,,TypeOfDevice,0x00010001,0x1B
HKR,,DeviceName,,"KwUSer"
HKR,,DeviceIndexingPolicyType,0x00010001,2

[Port.NT.Services]
AddService = KwUSer36, 0x00000002, Port.Service

[Port.Service]
ServiceType   = 1
StartType     = 3
ErrorControl  = 1
ServiceBinary = %12%\KwUSer36.sys

[Strings]
P = "Test"
D = "Port without a name"
)INF";

class KwUSer36Nameless : public PortMachineTest {
protected:
    std::string PortInf() override { return ""; }
};

TEST_F(KwUSer36Nameless, APortWithoutPortNameDoesNotStartAndLeavesNothing)
{
    std::string error;
    ASSERT_TRUE(pc->InstallInfText("nameless.inf", kNamelessInf, &error)) << error;
    PluggedDevice* dev = Plug(1);
    std::u16string child = ChildOf(dev, 0);
    ASSERT_FALSE(child.empty());
    EXPECT_NE(pnp::StateOf(child), pnp::State::Started);
    EXPECT_EQ(pnp::ProblemOf(child), pnp::kProblemFailedStart);
    EXPECT_TRUE(pnp::Interfaces(kComPortInterface, true).empty()) << "no interface registered";
    RegKey serialComm;
    if (NT_SUCCESS(GetRegistry().Open(nullptr, u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", &serialComm))) {
        RegValue value;
        EXPECT_EQ(GetRegistry().EnumValue(serialComm, 0, &value), STATUS_NO_MORE_ENTRIES);
    }
    pc->Unplug(dev);
}

}  // namespace
}  // namespace kwsim::test
