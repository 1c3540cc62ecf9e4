// The channel engines of KwUBus36 in the simulated PC, asked for as the port driver asks:
// IOCTL_CREATE_KWISERIAL and IOCTL_RELEASE_KWISERIAL sent as internal device controls to
// the channel's child device, which passes them to its bus device. The test plays the
// port driver on the record it gets back (testport.h) and watches the chip, the line and
// the USB traffic of the adapter the machine plugged.
#include <gtest/gtest.h>

#include "ftdi1port.h"
#include "ftdiprotocol.h"
#include "jnpooledtest.h"
#include "simchip/chip.h"
#include "simkernel/io.h"
#include "simkernel/pnp.h"
#include "simkernel/power.h"
#include "simmachine/machine.h"
#include "simwire/cables.h"
#include "jnusermodeinterface.h"
#include "kwplat/user.h"
#include "kwusbsamparameters.h"
#include "kwusbsamwmi.h"
#include "simkernel/wmi.h"
#include "testport.h"

namespace kwsim::test {
namespace {

using kwsim::chip::Chip;
using kwsim::machine::Machine;
using kwsim::usb::PluggedDevice;
using kwsim::usb::UrbRecord;

// n bytes of a pattern that does not repeat within 251.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; i++) out[i] = uint8_t(seed + i % 251);
    return out;
}

void Delay(int64_t dt)
{
    LARGE_INTEGER t = Relative(dt);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

class ChannelRequestTest : public PooledTest {
protected:
    void SetUp() override
    {
        PooledTest::SetUp();
        pc = std::make_unique<Machine>();
        std::string error;
        ASSERT_TRUE(pc->InstallInf(kwsim::machine::PackageFile("KwUBus36.inf"), &error)) << error;
    }
    void TearDown() override
    {
        ports.clear();
        cable.reset();
        pc.reset();
        chip.reset();
        // Every engine went with its release or its device: the test's pool holds none of
        // the data it handed over, and the driver unloaded clean.
        PooledTest::TearDown();
    }

    PluggedDevice* PlugAdapter(int channels)
    {
        chip = Chip::Create({.channels = channels});
        return pc->Plug(chip);
    }
    // The child device of the channel on function k (port k + 1).
    PDEVICE_OBJECT Child(PluggedDevice* dev, int k)
    {
        std::vector<std::u16string> children = pnp::ChildrenOf(pc->FunctionPathOf(dev, uint8_t(k)));
        return children.size() == 1 ? pnp::PdoOf(children[0]) : nullptr;
    }

    struct Created {
        IrpResult result;
        ISerial* record;
    };
    // IOCTL_CREATE_KWISERIAL as the port driver sends it, with the lengths given.
    static Created Create(PDEVICE_OBJECT child, ULONG port, ULONG inLength = sizeof(CreateKwISerialRequestStruct),
                          ULONG outLength = sizeof(CreateKwISerialResponseStruct), ULONG version = KWISERIAL_INTERFACE_VERSION)
    {
        struct {
            CreateKwISerialRequestStruct request;
            ULONG pad[2];
        } in = {{version, port}, {0, 0}};
        struct {
            CreateKwISerialResponseStruct response;
            PVOID pad;
        } out = {{nullptr}, nullptr};
        IrpResult r = SendIoctl(child, IOCTL_CREATE_KWISERIAL, &in, inLength, &out, outLength, true);
        return {r, out.response.pISerial};
    }
    static NTSTATUS Release(PDEVICE_OBJECT child, ULONG port, ISerial* record,
                            ULONG inLength = sizeof(ReleaseKwISerialRequestStruct))
    {
        struct {
            ReleaseKwISerialRequestStruct request;
            PVOID pad;
        } in = {{port, record}, nullptr};
        return SendIoctl(child, IOCTL_RELEASE_KWISERIAL, &in, inLength, nullptr, 0, true).status;
    }
    // A port on a new record (the test's part of it lives until the test ends).
    TestPort& PortOn(ISerial* record)
    {
        ports.push_back(std::make_unique<TestPort>(record));
        return *ports.back();
    }
    static CFTDI1Port* Engine(ISerial* record) { return static_cast<CFTDI1Port*>(record->pImplementation); }

    // Reads on the channel's bulk-in endpoint that are in flight now.
    size_t PendingReads(int channel)
    {
        size_t n = 0;
        for (const UrbRecord& r : pc->Usb().Log())
            n += r.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && r.endpoint == chip->Channel(channel).InEndpoint() &&
                 r.Pending();
        return n;
    }
    // The vendor requests sent since log entry `from`.
    struct Vendor {
        int request;
        int value;
        int index;
    };
    std::vector<Vendor> VendorSince(uint64_t from)
    {
        std::vector<Vendor> out;
        for (const UrbRecord& r : pc->Usb().Log())
            if (r.id > from && r.function == URB_FUNCTION_VENDOR_INTERFACE)
                out.push_back({r.setup[1], r.setup[2] | r.setup[3] << 8, r.setup[4] | r.setup[5] << 8});
        return out;
    }
    uint64_t LastId()
    {
        std::vector<UrbRecord> log = pc->Usb().Log();
        return log.empty() ? 0 : log.back().id;
    }
    // Opens the port as a port driver does: 115,200 baud 8N1, no handshake, DTR and RTS on.
    static void Open(TestPort& port)
    {
        ASSERT_TRUE(port.Connect());
        ASSERT_TRUE(port.Baud(115200));
        ASSERT_TRUE(port.Comm(3, 0, 0));
        ASSERT_TRUE(port.Handshake(false, false, false, false, false, false, false, false));
        ASSERT_TRUE(port.Dtr(true));
        ASSERT_TRUE(port.Rts(true));
    }
    // Sends bytes and waits (in virtual time, up to a second) until they came back.
    static void RoundTrip(TestPort& port, const std::vector<uint8_t>& bytes)
    {
        size_t before = port.ReceivedCount();
        ASSERT_TRUE(port.Write(bytes));
        for (int i = 0; i < 200 && port.ReceivedCount() < before + bytes.size(); i++) Delay(5 * kMs);
        std::vector<uint8_t> received = port.Received();
        ASSERT_EQ(received.size(), before + bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(received.begin() + before, received.end()), bytes);
    }

    std::unique_ptr<Machine> pc;
    std::shared_ptr<Chip> chip;
    std::shared_ptr<kwsim::wire::Connection> cable;
    std::vector<std::unique_ptr<TestPort>> ports;
};

TEST_F(ChannelRequestTest, EachChildGivesItsChannelsEngineAndTakesItBack)
{
    for (int channels : {1, 2, 4}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        PluggedDevice* dev = PlugAdapter(channels);
        ASSERT_NE(dev, nullptr);
        for (int k = 0; k < channels; k++) {
            PDEVICE_OBJECT child = Child(dev, k);
            ASSERT_NE(child, nullptr);
            Created c = Create(child, ULONG(k + 1));
            ASSERT_EQ(c.result.status, STATUS_SUCCESS);
            EXPECT_EQ(c.result.information, sizeof(CreateKwISerialResponseStruct)) << "the reply is one pointer";
            ASSERT_NE(c.record, nullptr);
            ASSERT_NE(c.record->pImplementation, nullptr);
            EXPECT_EQ(Engine(c.record)->m_GetPortNumber(), ULONG(k + 1));
            EXPECT_EQ(Engine(c.record)->m_GetChannelIndex(), USHORT(k + 1)) << "the engine addresses its function's channel";
            EXPECT_FALSE(c.record->bIs422485) << "without a parameter set every channel is RS-232";
            EXPECT_EQ(c.record->m_DuplexModeSettingsCallback, nullptr);
            // Open, the engine reads at its channel; the release closes and deletes it.
            TestPort& port = PortOn(c.record);
            ASSERT_TRUE(port.Connect());
            EXPECT_EQ(PendingReads(k), 1u);
            EXPECT_EQ(Release(child, ULONG(k + 1), c.record), STATUS_SUCCESS);
            EXPECT_EQ(PendingReads(k), 0u) << "the engine closed";
            ports.clear();
        }
        pc->Unplug(dev);
    }
}

TEST_F(ChannelRequestTest, MalformedRequestsAreRefusedAndMakeNothing)
{
    PluggedDevice* dev = PlugAdapter(2);
    ASSERT_NE(dev, nullptr);
    PDEVICE_OBJECT child = Child(dev, 1);
    ASSERT_NE(child, nullptr);
    struct Case {
        const char* what;
        ULONG port;
        ULONG inLength;
        ULONG outLength;
    } cases[] = {
        {"port number 0", 0, sizeof(CreateKwISerialRequestStruct), sizeof(CreateKwISerialResponseStruct)},
        {"port number 33", 33, sizeof(CreateKwISerialRequestStruct), sizeof(CreateKwISerialResponseStruct)},
        {"port number 0x80000000", 0x80000000u, sizeof(CreateKwISerialRequestStruct), sizeof(CreateKwISerialResponseStruct)},
        {"short input", 2, 4, sizeof(CreateKwISerialResponseStruct)},
        {"long input", 2, 12, sizeof(CreateKwISerialResponseStruct)},
        {"a 32-bit pointer's reply", 2, sizeof(CreateKwISerialRequestStruct), 4},
        {"no reply", 2, sizeof(CreateKwISerialRequestStruct), 0},
        {"long reply", 2, sizeof(CreateKwISerialRequestStruct), sizeof(CreateKwISerialResponseStruct) + 4},
    };
    for (const Case& c : cases) {
        uint64_t mark = LastId();
        Created r = Create(child, c.port, c.inLength, c.outLength);
        EXPECT_EQ(r.result.status, STATUS_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(r.result.information, 0u) << c.what;
        EXPECT_EQ(r.record, nullptr) << c.what;
        EXPECT_EQ(LastId(), mark) << c.what << ": no engine reached the device";
    }
    // A short release is refused as well; one for a port without an engine is no failure.
    EXPECT_EQ(Release(child, 2, nullptr, sizeof(ULONG)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Release(child, 2, nullptr), STATUS_SUCCESS);
    CreateKwISerialRequestStruct request = {KWISERIAL_INTERFACE_VERSION, 2};
    EXPECT_EQ(SendIoctl(child, IOCTL_RELEASE_KWISERIAL + 4, &request, sizeof request, nullptr, 0, true).status,
              STATUS_INVALID_DEVICE_REQUEST);

    // The edges that are accepted: port 32 (the last PortType bit) and another interface
    // version, which gets the one this driver builds.
    Created last = Create(child, 32);
    ASSERT_EQ(last.result.status, STATUS_SUCCESS);
    EXPECT_EQ(Engine(last.record)->m_GetPortNumber(), 32u);
    Created other = Create(child, 2, sizeof(CreateKwISerialRequestStruct), sizeof(CreateKwISerialResponseStruct), 4);
    ASSERT_EQ(other.result.status, STATUS_SUCCESS);
    EXPECT_NE(other.record, nullptr);
    EXPECT_EQ(Release(child, 32, last.record), STATUS_SUCCESS);
    EXPECT_EQ(Release(child, 2, other.record), STATUS_SUCCESS);
    pc->Unplug(dev);
}

TEST_F(ChannelRequestTest, OneReleaseTakesEveryEngineOfItsPort)
{
    PluggedDevice* dev = PlugAdapter(1);
    ASSERT_NE(dev, nullptr);
    PDEVICE_OBJECT child = Child(dev, 0);
    ASSERT_NE(child, nullptr);
    Created a = Create(child, 1), b = Create(child, 1);
    ASSERT_EQ(a.result.status, STATUS_SUCCESS);
    ASSERT_EQ(b.result.status, STATUS_SUCCESS);
    EXPECT_NE(a.record, b.record) << "each create builds an engine of its own";
    ASSERT_TRUE(PortOn(a.record).Connect());
    ASSERT_TRUE(PortOn(b.record).Connect());
    // An open engine that closes asks for D3 for the bus device: one request per engine.
    std::u16string function = pc->FunctionPathOf(dev, 0);
    auto closings = [&] {
        int n = 0;
        for (const power::IrpRecord& r : power::Log())
            n += r.instancePath == function && r.requested && r.minor == IRP_MN_SET_POWER &&
                 r.type == DevicePowerState && r.state == PowerDeviceD3;
        return n;
    };
    power::ClearLog();
    EXPECT_EQ(Release(child, 2, a.record), STATUS_SUCCESS);
    EXPECT_EQ(closings(), 0) << "another port's release leaves them";
    EXPECT_EQ(Release(child, 1, a.record), STATUS_SUCCESS);
    EXPECT_EQ(closings(), 2) << "both engines closed";
    EXPECT_EQ(PendingReads(0), 0u);
    ports.clear();
    pc->Unplug(dev);
}

TEST_F(ChannelRequestTest, TheEngineCarriesDataOverTheLine)
{
    PluggedDevice* dev = PlugAdapter(4);
    ASSERT_NE(dev, nullptr);
    cable = kwsim::wire::LoopBack::Plug(chip->Channel(2));
    PDEVICE_OBJECT child = Child(dev, 2);
    ASSERT_NE(child, nullptr);
    Created c = Create(child, 3);
    ASSERT_EQ(c.result.status, STATUS_SUCCESS);
    TestPort& port = PortOn(c.record);
    Open(port);
    EXPECT_NEAR(chip->Channel(2).GetState().rate, 115384.6, 0.1);
    RoundTrip(port, Bytes(3000, 0x33));
    ASSERT_TRUE(port.Disconnect());
    EXPECT_EQ(Release(child, 3, c.record), STATUS_SUCCESS);
    pc->Unplug(dev);
}

TEST_F(ChannelRequestTest, UnpluggingTakesTheEnginesNoPortGaveBack)
{
    for (bool open : {false, true}) {
        SCOPED_TRACE(open ? "open and sending" : "created");
        PluggedDevice* dev = PlugAdapter(2);
        ASSERT_NE(dev, nullptr);
        cable = kwsim::wire::LoopBack::Plug(chip->Channel(1));
        PDEVICE_OBJECT child = Child(dev, 1);
        ASSERT_NE(child, nullptr);
        Created c = Create(child, 2);
        ASSERT_EQ(c.result.status, STATUS_SUCCESS);
        if (open) {
            TestPort& port = PortOn(c.record);
            Open(port);
            ASSERT_TRUE(port.Write(Bytes(20000, 7)));
            Delay(20 * kMs);
            ASSERT_GT(port.ReceivedCount(), 0u) << "data was moving when the adapter went";
        }
        pc->Unplug(dev);
        EXPECT_EQ(pnp::StateOf(pc->FunctionPathOf(dev, 1)), pnp::State::None);
        EXPECT_EQ(PendingReads(1), 0u);
        // The record went with its engine: the port's part of it is not used again.
        ports.clear();
        cable.reset();
    }
    // The driver came back for a new adapter and serves it.
    PluggedDevice* dev = PlugAdapter(1);
    ASSERT_NE(dev, nullptr);
    Created c = Create(Child(dev, 0), 1);
    EXPECT_EQ(c.result.status, STATUS_SUCCESS);
    pc->Unplug(dev);
}

TEST_F(ChannelRequestTest, AnOpenPortSleepsAndWakesWithThePc)
{
    PluggedDevice* dev = PlugAdapter(2);
    ASSERT_NE(dev, nullptr);
    cable = kwsim::wire::LoopBack::Plug(chip->Channel(0));
    PDEVICE_OBJECT child = Child(dev, 0);
    ASSERT_NE(child, nullptr);
    // Port 1 open at 115,200 baud; port 2's engine created and closed.
    Created c = Create(child, 1);
    ASSERT_EQ(c.result.status, STATUS_SUCCESS);
    TestPort& port = PortOn(c.record);
    Open(port);
    Created closed = Create(Child(dev, 1), 2);
    ASSERT_EQ(closed.result.status, STATUS_SUCCESS);
    RoundTrip(port, Bytes(500, 1));
    // The bus device's state as its driver tells it, on the function's PDO.
    PDEVICE_OBJECT bus = pnp::PdoOf(pc->FunctionPathOf(dev, 0));

    for (SYSTEM_POWER_STATE sleep : {PowerSystemSleeping1, PowerSystemSleeping3}) {
        SCOPED_TRACE(sleep);
        uint64_t mark = LastId();
        ASSERT_TRUE(power::Sleep(sleep).ok);
        EXPECT_EQ(power::DeviceState(bus), PowerDeviceD3);
        EXPECT_EQ(PendingReads(0), 0u) << "the open port stopped reading";
        std::vector<Vendor> saved = VendorSince(mark);
        ASSERT_FALSE(saved.empty());
        EXPECT_EQ(saved.back().request, FTDI_RESET) << "the channel reset last";
        EXPECT_EQ(saved.back().value, FTDI_RESET_CHANNEL);
        for (const Vendor& v : saved) EXPECT_EQ(v.index & 0xFF, 1) << "the closed engine of channel B was left alone";

        mark = LastId();
        ASSERT_TRUE(power::Wake().ok);
        Delay(11 * kSec);  // the restore's delayed half comes ten seconds later
        EXPECT_EQ(power::DeviceState(bus), PowerDeviceD0);
        bool baud = false;
        for (const Vendor& v : VendorSince(mark)) baud |= v.request == FTDI_SET_BAUD_RATE && v.value == 26;
        EXPECT_TRUE(baud) << "115,200 baud (divisor 26) told again";
        EXPECT_EQ(PendingReads(0), 1u) << "reading again";
        EXPECT_NEAR(chip->Channel(0).GetState().rate, 115384.6, 0.1);
        RoundTrip(port, Bytes(2000, uint8_t(sleep)));
    }
    ASSERT_TRUE(port.Disconnect());
    EXPECT_EQ(Release(child, 1, c.record), STATUS_SUCCESS);
    EXPECT_EQ(Release(Child(dev, 1), 2, closed.record), STATUS_SUCCESS);
    pc->Unplug(dev);
}

TEST_F(ChannelRequestTest, AReleaseDuringTheSaveWaitsForIt)
{
    PluggedDevice* dev = PlugAdapter(1);
    ASSERT_NE(dev, nullptr);
    PDEVICE_OBJECT child = Child(dev, 0);
    ASSERT_NE(child, nullptr);
    Created c = Create(child, 1);
    ASSERT_EQ(c.result.status, STATUS_SUCCESS);
    Open(PortOn(c.record));
    // The port goes while the PC falls asleep: its release comes one second into the
    // engine's save, which runs for seconds (it lets a write end, drops the lines, stops
    // reading and resets the channel).
    uint64_t mark = LastId();
    int64_t released = -1;
    NTSTATUS status = STATUS_PENDING;
    int64_t start = Now();
    ThreadRef port = StartThread("port", [&] {
        Delay(1 * kSec);
        status = Release(child, 1, c.record);
        released = Now();
    });
    ASSERT_TRUE(power::Sleep(PowerSystemSleeping3).ok);
    Join(port);
    EXPECT_EQ(status, STATUS_SUCCESS);
    std::vector<Vendor> saved = VendorSince(mark);
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back().request, FTDI_RESET) << "the save ran to its end";
    int64_t resetAt = -1;
    for (const UrbRecord& r : pc->Usb().Log())
        if (r.id > mark && r.function == URB_FUNCTION_VENDOR_INTERFACE) resetAt = r.completed;
    EXPECT_GT(resetAt, start + 1 * kSec) << "the save was still running when the release came";
    EXPECT_GE(released, resetAt) << "the engine went only after its save";
    ASSERT_TRUE(power::Wake().ok);
    Delay(11 * kSec);
    EXPECT_EQ(PendingReads(0), 0u) << "nothing restored a released engine";
    ports.clear();
    pc->Unplug(dev);
}

TEST_F(ChannelRequestTest, EveryAllocationFailureOfACreateFailsItCleanly)
{
    PluggedDevice* dev = PlugAdapter(1);
    ASSERT_NE(dev, nullptr);
    PDEVICE_OBJECT child = Child(dev, 0);
    ASSERT_NE(child, nullptr);
    // The n-th allocation from the request on fails, until a create gets through.
    int failures = 0;
    for (uint64_t n = 1;; n++) {
        ASSERT_LT(n, 1000u) << "a create that never gets through";
        PoolFailNth(n);
        Created c = Create(child, 1);
        PoolClearFaults();
        if (c.result.status == STATUS_SUCCESS) {
            ASSERT_NE(c.record, nullptr);
            TestPort& port = PortOn(c.record);
            ASSERT_TRUE(port.Connect()) << "the engine made after " << failures << " failures works";
            EXPECT_EQ(PendingReads(0), 1u);
            EXPECT_EQ(Release(child, 1, c.record), STATUS_SUCCESS);
            break;
        }
        failures++;
        EXPECT_TRUE(c.result.status == STATUS_UNSUCCESSFUL || c.result.status == STATUS_INSUFFICIENT_RESOURCES)
            << "allocation " << n << ": 0x" << std::hex << c.result.status;
        EXPECT_EQ(c.record, nullptr) << "allocation " << n;
    }
    EXPECT_GT(failures, 3) << "the engine, its queues, its transport and its record each allocate";
    // What a failed create made went with it: the leak report at the end holds no thread,
    // timer or block of it.
    ports.clear();
    pc->Unplug(dev);
}

// Plugging a two-channel adapter with the n-th allocation failing, for every allocation a
// plug makes: no crash, no verifier report and no leak; a function that does not start
// carries a problem code (its driver not loaded, its add-device or its start failed); and
// after all of them an adapter comes up whole. A started function whose children could not
// be reported (its bus relations failed for want of memory) stays without them until it is
// enumerated again, as on Windows.
TEST_F(ChannelRequestTest, EveryAllocationFailureOfAPlugFailsItCleanly)
{
    uint64_t before = PoolAllocationCount();
    PluggedDevice* first = PlugAdapter(2);
    ASSERT_NE(first, nullptr);
    const uint64_t count = PoolAllocationCount() - before;
    pc->Unplug(first);
    int hostFailures = 0, functionFailures = 0, childless = 0;
    for (uint64_t n = 1; n <= count; n++) {
        PoolFailNth(n);
        PluggedDevice* dev = PlugAdapter(2);
        PoolClearFaults();
        if (!dev) {
            hostFailures++;  // the simulated host's own enumeration failed
            continue;
        }
        for (int k = 0; k < 2; k++) {
            std::u16string function = pc->FunctionPathOf(dev, uint8_t(k));
            pnp::State state = pnp::StateOf(function);
            if (state == pnp::State::None) {
                hostFailures++;  // the composite parent could not report the function
            } else if (state != pnp::State::Started) {
                functionFailures++;
                EXPECT_NE(pnp::ProblemOf(function), 0u) << "allocation " << n << ": function " << k << " failed silently";
            } else if (!Child(dev, k) || pnp::StateOf(pnp::ChildrenOf(function)[0]) == pnp::State::None) {
                childless++;
            }
        }
        pc->Unplug(dev);
    }
    printf("a plug makes %llu allocations: %d host failures, %d functions failed with a problem code, %d started "
           "without their child\n",
           (unsigned long long)count, hostFailures, functionFailures, childless);
    EXPECT_GT(functionFailures, 10) << "the bus devices, their children and their parameter sets each allocate";
    // After all of them an adapter comes up whole and its channel carries data.
    PluggedDevice* dev = PlugAdapter(2);
    ASSERT_NE(dev, nullptr);
    PDEVICE_OBJECT child = Child(dev, 1);
    ASSERT_NE(child, nullptr);
    Created c = Create(child, 2);
    ASSERT_EQ(c.result.status, STATUS_SUCCESS);
    TestPort& port = PortOn(c.record);
    ASSERT_TRUE(port.Connect());
    EXPECT_EQ(Release(child, 2, c.record), STATUS_SUCCESS);
    ports.clear();
    pc->Unplug(dev);
}

// The bus parameter set an application changes reaches the channel's engines: a new engine
// starts on it and a running one takes it at once; WMI shows the running engine's state.
TEST_F(ChannelRequestTest, TheBusParameterSetReachesTheChannelsEngines)
{
    PluggedDevice* dev = PlugAdapter(1);
    ASSERT_NE(dev, nullptr);
    std::vector<std::u16string> names = pnp::Interfaces(KWUBUS_USER_MODE_INTERFACE_GUID);
    ASSERT_EQ(names.size(), 1u);
    HANDLE h = CreateFileA(std::string(names[0].begin(), names[0].end()).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                           NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Channel 1's set as a block: six words, the text "USB", seven words (60 bytes).
    auto request = [&](ULONG code, const std::vector<uint8_t>& payload, DWORD outLength, std::vector<uint8_t>* out) {
        std::vector<uint8_t> in(8, 0);
        in[4] = 1;
        in.insert(in.end(), payload.begin(), payload.end());
        std::vector<uint8_t> output(outLength);
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(h, code, in.data(), DWORD(in.size()), outLength ? output.data() : NULL, outLength,
                                  &returned, NULL);
        if (out) out->assign(output.begin(), output.begin() + (ok ? returned : 0));
        return ok;
    };
    std::vector<uint8_t> set;
    ASSERT_TRUE(request(IOCTL_KWGENDRV_GET_VALUES, {}, 60, &set));
    ASSERT_EQ(set.size(), 60u);
    auto put = [&](size_t offset, ULONG value) { memcpy(set.data() + offset, &value, 4); };
    const size_t kMaximumBaudRate = 20, kPortType = 52;
    put(kPortType, 1);  // RS-422/485: an engine learns it when it is made
    ASSERT_TRUE(request(IOCTL_KWGENDRV_SET_VALUES, set, 0, nullptr));

    PDEVICE_OBJECT child = Child(dev, 0);
    ASSERT_NE(child, nullptr);
    Created c = Create(child, 1);
    ASSERT_EQ(c.result.status, STATUS_SUCCESS);
    EXPECT_TRUE(c.record->bIs422485) << "the new engine started on the channel's set";
    TestPort& port = PortOn(c.record);
    Open(port);

    // WMI block 2 is the running engine's state, no longer zeros.
    PDEVICE_OBJECT bus = pnp::StackOf(pc->FunctionPathOf(dev, 0)).back();
    WmiResult snapshot = WmiQuerySingleInstance(bus, KWUBUS_WMI_SNAPSHOT_GUID, 0, KWUBUS_WMI_SNAPSHOT_SIZE);
    ASSERT_EQ(snapshot.status, STATUS_SUCCESS);
    ASSERT_EQ(snapshot.instances.size(), 1u);
    ULONG divisor;
    memcpy(&divisor, snapshot.instances[0].data() + 40, 4);
    EXPECT_EQ(divisor, 26u) << "115,200 baud";
    EXPECT_EQ(snapshot.instances[0][48], 1) << "the engine is open";

    // A lower rate limit applies to the running engine at once.
    put(kMaximumBaudRate, 57600);
    ASSERT_TRUE(request(IOCTL_KWGENDRV_SET_VALUES, set, 0, nullptr));
    EXPECT_TRUE(port.Baud(57600));
    EXPECT_FALSE(port.Baud(115200)) << "above the channel's new limit";
    CloseHandle(h);
    EXPECT_EQ(Release(child, 1, c.record), STATUS_SUCCESS);
    ports.clear();
    pc->Unplug(dev);
}

}  // namespace
}  // namespace kwsim::test
