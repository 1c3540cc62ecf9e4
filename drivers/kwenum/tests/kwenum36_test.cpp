// KwEnum36 on the package's COM ports in the simulated PC: devices on the line found (or
// not) when Plug and Play asks the port for its bus relations, the child device it
// reports, and what the port's own users see meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kwplat/serial.h"
#include "kwplat/user.h"
#include "simchip/chip.h"
#include "simkernel/app.h"
#include "simkernel/io.h"
#include "simkernel/pnp.h"
#include "simkernel/registry.h"
#include "simmachine/machine.h"
#include "passdriver.h"
#include "simtest.h"
#include "simwire/cables.h"
#include "simwire/serialdevice.h"

namespace kwsim::test {
namespace {

using kwsim::machine::Machine;
using kwsim::usb::PluggedDevice;
namespace wire = kwsim::wire;

// Narrows each UTF-16 unit to one char by truncation, which keeps ASCII instance paths readable in
// failure messages and lets prefix checks run on std::string.
std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// A driver for the test modem, so that its device starts.
constexpr char kModemInf[] = R"INF(
[Version]
Signature = "$WINDOWS NT$"
Class     = Modem
ClassGuid = {4D36E96D-E325-11CE-BFC1-08002BE10318}
Provider  = %P%

[Manufacturer]
%P% = P, NTamd64

[P.NTamd64]
%D% = Modem, SERENUM\KWL4001

[Modem.NT]

[Modem.NT.Services]
AddService = KwTestModem, 2, Service

[Service]
ServiceType   = 1
StartType     = 3
ErrorControl  = 1
ServiceBinary = %12%\KwTestModem.sys

[Strings]
P = "Test"
D = "Test modem driver"
)INF";

// Each test gets a fresh simulated machine with the package's two INFs and the test modem's INF
// installed, plus a one-channel chip; a device on the line is joined to channel 0 through a
// null-modem cable.
class KwEnum36Test : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        pc = std::make_unique<Machine>();
        std::string error;
        ASSERT_TRUE(pc->InstallInf(kwsim::machine::PackageFile("KwUBus36.inf"), &error)) << error;
        ASSERT_TRUE(pc->InstallInf(kwsim::machine::PackageFile("KwUSer36.inf"), &error)) << error;
        // The service name matches the INF's AddService line, so the modem child found on
        // SERENUM\KWL4001 has a driver and can reach Started.
        pnp::RegisterDriver(u"KwTestModem", PassThroughDriverEntry);
        ASSERT_TRUE(pc->InstallInfText("testmodem.inf", kModemInf, &error)) << error;
        chip = kwsim::chip::Chip::Create({.channels = 1});
    }
    void TearDown() override
    {
        // Tests that unplug themselves set dev to null, so the adapter is never unplugged twice;
        // the cables and devices are released only after the unplug, then the machine.
        if (dev) pc->Unplug(dev);
        cables.clear();
        devices.clear();
        pc.reset();
        SimTest::TearDown();
    }
    // A device on channel A's line (before the plug, or now).
    wire::Peer& Attach(const wire::SerialDeviceSpec& spec)
    {
        // Both vectors hold the device and its cable by shared_ptr, so they stay alive until
        // Detach or TearDown; the returned peer is used to count wakes.
        devices.push_back(wire::SerialDevice(spec));
        cables.push_back(wire::NullModem::Connect(chip->Channel(0), *devices.back()));
        return *devices.back();
    }
    void Detach()
    {
        // With the cables gone, channel 0 has nothing on it, so the next probe finds nothing.
        cables.clear();
        devices.clear();
    }
    // Plugs the adapter and lets the enumeration that its port's start begins finish.
    void PlugAndSettle()
    {
        dev = pc->Plug(chip);
        ASSERT_NE(dev, nullptr);
        // The port is the first child of the adapter's function device; its start begins the first
        // enumeration in a thread of its own.
        port = pnp::ChildrenOf(pc->FunctionPathOf(dev)).at(0);
        ASSERT_EQ(pnp::StateOf(port), pnp::State::Started);
        Settle();
    }
    // Virtual time for a whole enumeration (three attempts of two passes), then Plug and
    // Play's work.
    static void Settle()
    {
        // One attempt with no answer costs about 1280 ms of waits: 200 ms after the first DTR,
        // then 200 + 200 + 240 ms in pass 0 and 200 + 240 ms in pass 1. Three attempts come to
        // about 3.84 s, so 6 s covers them with room to spare.
        LARGE_INTEGER t = Relative(6 * kSec);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        // Lets Plug and Play act on the invalidation that the enumeration thread raises when the
        // child changed, and query again.
        pnp::Settle();
    }
    // Plug and Play asks the port for its bus relations again.
    void Reenumerate()
    {
        // The first settle lets Plug and Play send the query, which starts a probe thread. The
        // second waits out the probe and the follow-up query that takes its result. That follow-up
        // finds the changed flag set, so it starts no probe of its own.
        IoInvalidateDeviceRelations(pnp::PdoOf(port), BusRelations);
        pnp::Settle();
        Settle();
    }
    std::vector<std::u16string> Found() { return pnp::ChildrenOf(port); }

    std::unique_ptr<Machine> pc;
    std::shared_ptr<kwsim::chip::Chip> chip;
    PluggedDevice* dev = nullptr;
    std::u16string port;
    std::vector<std::shared_ptr<wire::Connection>> cables;
    std::vector<std::shared_ptr<wire::Peer>> devices;
};

// Returns an empty string when the key or value is missing. The byte count is halved for UTF-16,
// and trailing NULs are stripped because a stored string may carry its terminator.
std::u16string StringValue(const std::u16string& key, const std::u16string& name)
{
    RegKey k;
    RegValue v;
    if (!NT_SUCCESS(GetRegistry().Open(nullptr, key, &k)) || !NT_SUCCESS(GetRegistry().QueryValue(k, name, &v))) return u"";
    std::u16string s(reinterpret_cast<const char16_t*>(v.data.data()), v.data.size() / 2);
    while (!s.empty() && s.back() == 0) s.pop_back();
    return s;
}

TEST_F(KwEnum36Test, AModemWithItsIdentificationIsReported)
{
    Attach(wire::PnpModem());
    PlugAndSettle();
    std::vector<std::u16string> found = Found();
    ASSERT_EQ(found.size(), 1u);
    const std::u16string& modem = found[0];
    // rfind at position 0 is a prefix test: the instance path must begin with the device ID, with
    // the instance part after it.
    EXPECT_EQ(N(modem).rfind("SERENUM\\KWL4001\\", 0), 0u) << N(modem);
    EXPECT_EQ(pnp::HardwareIdsOf(modem), (std::vector<std::u16string>{u"SERENUM\\KWL4001", u"KWL4001"}));
    EXPECT_EQ(pnp::CompatibleIdsOf(modem), (std::vector<std::u16string>{u"*PNPC107", u"MODEM"}));
    // Its driver started it, and the start wrote what the identification told.
    ASSERT_EQ(pnp::StateOf(modem), pnp::State::Started) << pnp::ProblemOf(modem);
    const std::u16string hw = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + modem + u"\\Device Parameters";
    EXPECT_EQ(StringValue(hw, u"PnPRev"), u"1.00");
    EXPECT_EQ(StringValue(hw, u"Serial Number"), u"0012AB34");
    IrpResult text = SendPnp(pnp::PdoOf(modem), IRP_MN_QUERY_DEVICE_TEXT, [](PIO_STACK_LOCATION s) {
        s->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
    });
    ASSERT_EQ(text.status, STATUS_SUCCESS);
    EXPECT_EQ(N(reinterpret_cast<const char16_t*>(text.information)), "Kwellin Test Modem");
    // The description comes back in a pool buffer that the caller owns.
    ExFreePool(reinterpret_cast<PVOID>(text.information));
    // The port's settings came back after the probe: an application finds the port as
    // before (it did not see 1200 baud, 7 data bits).
    HANDLE h = CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    // 8 data bits and a rate other than 1200 show that Enumerate put back the saved line control
    // and rate after the probe.
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_NE(dcb.BaudRate, 1200u);
    CloseHandle(h);
}

TEST_F(KwEnum36Test, EachMouseKindIsReported)
{
    struct Case {
        const char* id;
        std::u16string hardwareId;
    } cases[] = {{"M", u"*PNP0F01"}, {"M3", u"*PNP0F08"}, {"MZ", u"*PNP0F01"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Attach(wire::SerialMouse(c.id));
        PlugAndSettle();
        std::vector<std::u16string> found = Found();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(pnp::HardwareIdsOf(found[0]), std::vector<std::u16string>{c.hardwareId});
        EXPECT_EQ(pnp::CompatibleIdsOf(found[0]), std::vector<std::u16string>{u"SERIAL_MOUSE"});
        // Each case ends with the adapter unplugged and the line empty, so the next case starts
        // from nothing.
        pc->Unplug(dev);
        dev = nullptr;
        Detach();
    }
}

TEST_F(KwEnum36Test, NothingOnAnEmptyLineOrALoopBackPlug)
{
    PlugAndSettle();
    EXPECT_TRUE(Found().empty());
    pc->Unplug(dev);
    dev = nullptr;
    // A loopback plug on channel 0, kept alive in cables until teardown; the probe must still
    // report no child.
    cables.push_back(wire::LoopBack::Plug(chip->Channel(0)));
    PlugAndSettle();
    EXPECT_TRUE(Found().empty());
}

TEST_F(KwEnum36Test, ADeviceThatAnswersOnlyTheSecondWakeAndOneWithABadChecksum)
{
    wire::SerialDeviceSpec late = wire::PnpModem();
    // The device stays silent on its first wake. Pass 0 times out after 240 ms of silence, and
    // pass 1 reads the answer, so Found succeeds without a second attempt.
    late.answerFrom = 2;
    wire::Peer& device = Attach(late);
    PlugAndSettle();
    ASSERT_EQ(Found().size(), 1u) << "found in the second pass";
    EXPECT_EQ(wire::SerialDeviceWakes(device), 2) << "one attempt of two passes";
    pc->Unplug(dev);
    dev = nullptr;
    Detach();

    // The checksum is taken off and not checked.
    wire::SerialDeviceSpec bad;
    bad.answer = wire::PnpIdentification(100, "KWL", "4001", "0012AB34", "MODEM", "PNPC107", "Kwellin Test Modem", true);
    Attach(bad);
    PlugAndSettle();
    EXPECT_EQ(Found().size(), 1u);
}

TEST_F(KwEnum36Test, SkipEnumerationsCountsQueriesDown)
{
    // Installed and known once; then the port's hardware key says how many queries to skip.
    PlugAndSettle();
    // The port's Device Parameters key, which the earlier plug created; the value is written
    // before each new plug.
    const std::u16string hw = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + port + u"\\Device Parameters";
    pc->Unplug(dev);
    dev = nullptr;
    Attach(wire::PnpModem());
    struct Case {
        ULONG skip;
        int queriesWithout;  // queries (the start's and re-enumerations) that find nothing
    } cases[] = {{0, 0}, {2, 2}, {0xFFFFFFFF, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skip);
        RegKey key;
        ASSERT_EQ(GetRegistry().Open(nullptr, hw, &key), STATUS_SUCCESS);
        ASSERT_EQ(GetRegistry().SetValue(key, u"SkipEnumerations", REG_DWORD, &c.skip, sizeof c.skip), STATUS_SUCCESS);
        PlugAndSettle();
        for (int q = 1; q < c.queriesWithout; q++) {
            EXPECT_TRUE(Found().empty()) << "query " << q;
            Reenumerate();
        }
        if (c.queriesWithout) {
            EXPECT_TRUE(Found().empty());
            Reenumerate();
        }
        EXPECT_EQ(Found().size(), c.skip == 0xFFFFFFFF ? 0u : 1u);
        pc->Unplug(dev);
        dev = nullptr;
    }
}

TEST_F(KwEnum36Test, TheSameDeviceKeepsItsChildAChangedOneReplacesItAGoneOneRemovesIt)
{
    Attach(wire::PnpModem());
    PlugAndSettle();
    ASSERT_EQ(Found().size(), 1u);
    // The PDO pointer identifies the child object itself, not only its IDs.
    PDEVICE_OBJECT first = pnp::PdoOf(Found()[0]);
    Reenumerate();
    ASSERT_EQ(Found().size(), 1u);
    // SameIdentity compares deviceId and hardwareIds byte for byte. On a match Enumerate returns
    // before DropChild, so no new device object is created.
    EXPECT_EQ(pnp::PdoOf(Found()[0]), first) << "the same device: the same child, no removal";

    Detach();
    wire::SerialDeviceSpec other;
    // A different product ID changes the hardware IDs, so SameIdentity fails: the old child is
    // dropped and a new one is created under KWL4002.
    other.answer = wire::PnpIdentification(100, "KWL", "4002", "", "MODEM", "", "Another");
    Attach(other);
    Reenumerate();
    ASSERT_EQ(Found().size(), 1u);
    EXPECT_EQ(pnp::HardwareIdsOf(Found()[0]).at(0), u"SERENUM\\KWL4002");

    Detach();
    // An empty line parses as nothing recognised, so DropChild runs and the next relations list
    // has no child.
    Reenumerate();
    EXPECT_TRUE(Found().empty());
}

TEST_F(KwEnum36Test, RemoveSelfTakesTheChildAway)
{
    Attach(wire::PnpModem());
    PlugAndSettle();
    ASSERT_EQ(Found().size(), 1u);
    const std::u16string path = Found()[0];
    PDEVICE_OBJECT child = pnp::PdoOf(path);
    // Cleared so that only the minor codes sent after the remove-self request are checked.
    pnp::ClearLog();
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    // The request goes to the top of the child's stack, so any driver above the PDO sees it first;
    // the reference taken here is dropped once the call completes.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(child);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_SERENUM_REMOVE_SELF, top, nullptr, 0, nullptr, 0, TRUE,
                                             &done, &iosb);
    ASSERT_NE(irp, nullptr);
    if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(top);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    pnp::Settle();
    // The child went (its driver saw it removed)...
    std::vector<std::string> minors = pnp::MinorsSentTo(path);
    EXPECT_NE(std::find(minors.begin(), minors.end(), "REMOVE_DEVICE"), minors.end());
    // ... and the modem, still on the line, is found again by the enumeration that the
    // query began: it arrives anew and starts.
    Settle();
    ASSERT_EQ(Found().size(), 1u);
    EXPECT_EQ(pnp::StateOf(Found()[0]), pnp::State::Started);
}

TEST_F(KwEnum36Test, GetPortNameFitsTheCallersBuffer)
{
    Attach(wire::PnpModem());
    PlugAndSettle();
    ASSERT_EQ(Found().size(), 1u);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pnp::PdoOf(Found()[0]));
    auto ask = [&](ULONG room, std::vector<uint8_t>* out) {
        // Four guard bytes of 0xA5 past the stated room show any write beyond it.
        out->assign(room + 4, 0xA5);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SERENUM_GET_PORT_NAME, top, nullptr, 0, room ? out->data() : nullptr,
                                                 room, FALSE, &done, &iosb);
        if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return iosb;
    };
    const std::u16string name = u"COM3";
    // "COM3" plus its terminator is (4 + 1) * 2 = 10 bytes. The short case asks with 8 and the
    // long case with 50; both successful cases must report 10.
    const ULONG size = ULONG((name.size() + 1) * 2);
    std::vector<uint8_t> out;
    IO_STATUS_BLOCK r = ask(size - 2, &out);
    EXPECT_EQ(r.Status, STATUS_BUFFER_TOO_SMALL) << "short";
    EXPECT_EQ(r.Information, 0u);
    EXPECT_EQ(out[0], 0xA5) << "nothing written into a buffer too short";
    r = ask(size, &out);
    EXPECT_EQ(r.Status, STATUS_SUCCESS) << "exact";
    EXPECT_EQ(r.Information, size);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data())), name);
    EXPECT_EQ(out[size], 0xA5) << "nothing beyond the answer";
    r = ask(size + 40, &out);
    EXPECT_EQ(r.Status, STATUS_SUCCESS) << "long";
    EXPECT_EQ(r.Information, size);
    ObDereferenceObject(top);
}

TEST_F(KwEnum36Test, AnOpenWaitsForARunningProbeAndThenWorks)
{
    Attach(wire::PnpModem());
    dev = pc->Plug(chip);
    ASSERT_NE(dev, nullptr);
    port = pnp::ChildrenOf(pc->FunctionPathOf(dev)).at(0);
    // The probe began with the port's start; 100 ms in, it waits between its line changes.
    LARGE_INTEGER t = Relative(100 * kMs);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    ASSERT_GT(wire::SerialDeviceWakes(*devices[0]), -1);
    const int64_t start = Now();
    HANDLE h = CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError() << " after " << (Now() - start) / kMs << " ms";
    // Enumerate's own comment says it is serialised with opens of the port. Starting 100 ms into
    // the probe, the open can only complete after the probe's remaining waits, hence at least 400
    // ms.
    EXPECT_GE(Now() - start, 400 * kMs) << "the open went in during the probe";
    EXPECT_GE(wire::SerialDeviceWakes(*devices[0]), 1) << "the probe had woken the modem before the open";
    // And then the port is the application's: 9600 8N1 as it asks.
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    EXPECT_TRUE(SetCommState(h, &dcb));
    // The tolerance allows for a rate the chip can only approximate from its divisor.
    EXPECT_NEAR(chip->Channel(0).GetState().rate, 9600, 10);
    CloseHandle(h);
    pnp::Settle();
    Settle();
    // The child found by the probe is still reported after the application has used and closed the
    // port.
    EXPECT_EQ(Found().size(), 1u);
}

TEST_F(KwEnum36Test, UnpluggingTheAdapterDuringAProbe)
{
    Attach(wire::PnpModem());
    dev = pc->Plug(chip);
    ASSERT_NE(dev, nullptr);
    port = pnp::ChildrenOf(pc->FunctionPathOf(dev)).at(0);
    // At 300 ms the probe is past its first 200 ms wait and inside pass 0.
    LARGE_INTEGER t = Relative(300 * kMs);  // inside the first attempt
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    const int64_t start = Now();
    pc->Unplug(dev);
    dev = nullptr;
    // Once the port is going, Wait returns STATUS_DELETE_PENDING and the attempt loop stops on it.
    // The removal therefore need not sit through the roughly 3.8 s of three silent attempts.
    EXPECT_LT(Now() - start, 2 * kSec) << "the removal waited for a probe of a line that is gone";
    // The port's device node no longer exists once the adapter is gone.
    EXPECT_EQ(pnp::StateOf(port), pnp::State::None);
    // The leak report at the end holds nothing of the probe (its thread, its requests).
}

}  // namespace
}  // namespace kwsim::test
