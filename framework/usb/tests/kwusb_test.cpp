// The USB library: bring-up from the descriptors and the "USB" description, vendor
// requests with their retry rule, bulk-out and the spare request, and requests made at
// raised levels.
#include <cstring>
#include <functional>

#include "jnosversion.h"
#include "kwusbfixture.h"
#include "simkernel/syncpoint.h"

namespace kwsim::test {
namespace {

using kwsim::usb::ControlReply;
using kwsim::usb::SetupPacket;

// Ten million ticks make one second, so Now() counts 100-nanosecond units; the one-second control
// timeout and the pauses between retries are checked against multiples of this.
constexpr int64_t kSecond = 10'000'000;

// Channel 1 gets bulk-in 0x83 and bulk-out 0x04; only the second endpoint is given a maximum
// transfer size, so the first shows the default.
TEST_F(UsbLibraryTest, InitialisesFromTheDescriptorsAndTheDescription)
{
    UsbDescription d = ChannelDescription(1, 0x83, 0x04);
    d.endpoints[1].maximumTransferSize = 512;
    WriteUsbDescription(pdo, d);
    usb = new CUsbDevice();
    ASSERT_TRUE(usb->m_Initialize(pdo, pdo));

    // Device descriptor, configuration header, the whole configuration, then its
    // selection: that is all bring-up sends.
    std::vector<UrbRecord> log = host->Log();
    // Exactly four URBs must reach the host, in this order; any extra request during bring-up
    // would change the count.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    EXPECT_EQ(log[0].setup[3], USB_DEVICE_DESCRIPTOR_TYPE);
    // 18 is the full size of a standard USB device descriptor.
    EXPECT_EQ(log[0].requested, 18u);
    EXPECT_EQ(log[1].setup[3], USB_CONFIGURATION_DESCRIPTOR_TYPE);
    // The first configuration request fetches only the 9-byte header, which is where wTotalLength
    // is read from.
    EXPECT_EQ(log[1].requested, 9u);
    // 9 (configuration) + 9 (interface) + 7 + 7 (two endpoints) = 32 bytes: the second request
    // asks for exactly the length the header reported.
    EXPECT_EQ(log[2].requested, 9u + 9u + 7u + 7u) << "wTotalLength of channel B's view";
    EXPECT_EQ(log[3].function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(usb->m_GetDeviceDescriptor().idProduct, 0x6011);
    EXPECT_NE(usb->m_GetConfigurationHandle(), nullptr);

    ASSERT_EQ(usb->m_GetEndpointCount(), 2u);
    // EndPoint1 has no maximumTransferSize value, so it falls back to 4096.
    EXPECT_EQ(usb->m_GetEndpoint(0)->ulMaximumTransferSize, 4096u) << "the default";
    EXPECT_EQ(usb->m_GetEndpoint(1)->ulMaximumTransferSize, 512u);
    // Pipe handles come from EndPointHandle in the description: 1 and 2 each map to their own
    // pipe, and 3 matches none.
    EXPECT_NE(usb->m_GetPipe(1), nullptr);
    EXPECT_NE(usb->m_GetPipe(2), nullptr);
    EXPECT_NE(usb->m_GetPipe(1), usb->m_GetPipe(2));
    EXPECT_EQ(usb->m_GetPipe(3), nullptr);

    // Handle 2 is the bulk-out endpoint of channel B.
    const UCHAR data[] = "channel B";
    ULONG written = 0;
    // sizeof data counts the terminating NUL, so 10 bytes go out: 9 characters plus the zero.
    EXPECT_TRUE(usb->m_SendData(2, data, sizeof data, &written));
    EXPECT_EQ(written, sizeof data);
    EXPECT_EQ(model->Received(0x04), std::vector<uint8_t>(data, data + sizeof data));
    // An unknown handle fails before anything is sent.
    EXPECT_FALSE(usb->m_SendData(3, data, sizeof data, &written)) << "no pipe has handle 3";
}

// EndPoint1, EndPoint2, a gap where EndPoint3 was, then an empty EndPoint4: the endpoint scan ends
// at the gap.
TEST_F(UsbLibraryTest, EndpointsAreReadUntilTheFirstMissingKey)
{
    UsbDescription d = ChannelDescription(1, 0x83, 0x04);
    // The third endpoint is written only so that its key exists and can be opened and deleted
    // below.
    d.endpoints.push_back({3, 1, 0, 0x83, 2, 0, {}});
    WriteUsbDescription(pdo, d);
    RegKey third;
    ASSERT_EQ(GetRegistry().Open(nullptr, DeviceParametersKeyPath(pdo) + u"\\USB\\EndPoint3", &third), STATUS_SUCCESS);
    RegKey fourth;
    // EndPoint4 is created with no values, so reading it would fail bring-up.
    ASSERT_EQ(GetRegistry().CreatePath(DeviceParametersKeyPath(pdo) + u"\\USB\\EndPoint4", &fourth), STATUS_SUCCESS);
    // Deleting EndPoint3 leaves the gap that ends the scan after two endpoints.
    ASSERT_EQ(GetRegistry().Delete(third), STATUS_SUCCESS);
    usb = new CUsbDevice();
    ASSERT_TRUE(usb->m_Initialize(pdo, pdo)) << "EndPoint4 (empty) is never looked at";
    EXPECT_EQ(usb->m_GetEndpointCount(), 2u);
}

TEST_F(UsbLibraryTest, RefusesADescriptionThatDoesNotFitTheDevice)
{
    // Each case changes one thing in an otherwise valid channel B description, so a failed
    // bring-up can be traced to that one change.
    struct Case {
        const char* what;
        std::function<void(UsbDescription&)> change;
    };
    const Case cases[] = {
        {"no DeviceClass", [](UsbDescription& d) { d.omit.push_back(u"DeviceClass"); }},
        {"no DeviceSubClass", [](UsbDescription& d) { d.omit.push_back(u"DeviceSubClass"); }},
        {"no DeviceProtocol", [](UsbDescription& d) { d.omit.push_back(u"DeviceProtocol"); }},
        {"no SelectedConfiguration", [](UsbDescription& d) { d.omit.push_back(u"SelectedConfiguration"); }},
        {"no EndPointHandle", [](UsbDescription& d) { d.omit.push_back(u"EndPoint1\\EndPointHandle"); }},
        {"no InterfaceNumber", [](UsbDescription& d) { d.omit.push_back(u"EndPoint2\\InterfaceNumber"); }},
        {"no AlternateSetting", [](UsbDescription& d) { d.omit.push_back(u"EndPoint2\\AlternateSetting"); }},
        {"no EndPointAddress", [](UsbDescription& d) { d.omit.push_back(u"EndPoint2\\EndPointAddress"); }},
        {"no EndPointType", [](UsbDescription& d) { d.omit.push_back(u"EndPoint1\\EndPointType"); }},
        {"no CallbackNeeded", [](UsbDescription& d) { d.omit.push_back(u"EndPoint1\\CallbackNeeded"); }},
        {"another device class", [](UsbDescription& d) { d.deviceClass = 0xFF; }},
        {"another protocol", [](UsbDescription& d) { d.deviceProtocol = 1; }},
        {"an endpoint the interface lacks", [](UsbDescription& d) { d.endpoints[1].address = 0x02; }},
        {"an interface the function lacks", [](UsbDescription& d) { d.endpoints[0].interfaceNumber = 2; }},
        {"an alternate setting not selected", [](UsbDescription& d) { d.endpoints[0].alternateSetting = 1; }},
        {"a configuration the device lacks", [](UsbDescription& d) { d.selectedConfiguration = 1; }},
        {"no endpoints", [](UsbDescription& d) { d.endpoints.clear(); }},
    };
    // A fresh description is written for each case, so an earlier case's change never carries over
    // into the next one.
    for (const Case& c : cases) {
        UsbDescription d = ChannelDescription(1, 0x83, 0x04);
        c.change(d);
        WriteUsbDescription(pdo, d);
        // Each attempt uses its own CUsbDevice, which is deleted afterwards whether or not
        // bring-up succeeded.
        CUsbDevice* device = new CUsbDevice();
        EXPECT_FALSE(device->m_Initialize(pdo, pdo)) << c.what;
        delete device;
    }
    // Without any description the function cannot be brought up either.
    RegKey key;
    ASSERT_EQ(GetRegistry().Open(nullptr, DeviceParametersKeyPath(pdo) + u"\\USB", &key), STATUS_SUCCESS);
    // Removing the whole USB key leaves no description at all.
    GetRegistry().DeleteTree(key);
    CUsbDevice* device = new CUsbDevice();
    EXPECT_FALSE(device->m_Initialize(pdo, pdo));
    delete device;
}

TEST_F(UsbLibraryTest, VendorRequestsCarryTheirSetupPacketsToTheInterface)
{
    Bring();
    // bRequest 3, wValue 0x4138, wIndex 2, with no data stage.
    EXPECT_TRUE(usb->m_VendorInterfaceRequestOUT(3, 0x4138, 0x0002, nullptr, 0));
    UCHAR status[2] = {};
    EXPECT_TRUE(usb->m_VendorInterfaceRequestIN(5, 0, 0x0002, status, sizeof status));
    std::vector<SetupPacket> controls = model->Controls();
    ASSERT_EQ(controls.size(), 2u);
    // 0x41 is host-to-device, vendor, interface recipient; then bRequest 3, wValue 0x4138
    // little-endian (0x38, 0x41), wIndex 2, wLength 0.
    EXPECT_EQ(controls[0].Bytes(), (std::array<uint8_t, 8>{0x41, 3, 0x38, 0x41, 2, 0, 0, 0}));
    // 0xC1 is the device-to-host form of the same type; wLength 2 matches the size of the status
    // buffer.
    EXPECT_EQ(controls[1].Bytes(), (std::array<uint8_t, 8>{0xC1, 5, 0, 0, 2, 0, 2, 0}));
    EXPECT_EQ(status[0], 0x11);
    EXPECT_EQ(status[1], 0x60);
    std::vector<UrbRecord> vendor = Records(URB_FUNCTION_VENDOR_INTERFACE);
    ASSERT_EQ(vendor.size(), 2u);
    // The URB names interface 1, from the channel B description, and not the wIndex given by the
    // caller.
    EXPECT_EQ(vendor[0].interfaceNumber, 1) << "through channel B's PDO";
}

TEST_F(UsbLibraryTest, TransactionErrorsAreTriedTenTimesWithAPortResetAndAPauseBeforeEachRetry)
{
    Bring();
    // All ten attempts fail with a transaction error, so the request runs out of retries.
    plugged->FailControl(10, USBD_STATUS_XACT_ERROR);
    EXPECT_FALSE(usb->m_VendorInterfaceRequestOUT(0, 0, 2, nullptr, 0));
    std::vector<UrbRecord> vendor = Records(URB_FUNCTION_VENDOR_INTERFACE);
    std::vector<UrbRecord> resets = Resets();
    ASSERT_EQ(vendor.size(), 10u);
    // Ten attempts but only nine resets: no reset or pause follows the last failure.
    ASSERT_EQ(resets.size(), 9u);
    for (size_t i = 0; i < 9; i++) {
        EXPECT_EQ(vendor[i].usbdStatus, USBD_STATUS_XACT_ERROR);
        EXPECT_EQ(resets[i].submitted, vendor[i].completed) << "the reset follows the failed attempt";
        // Each retry is submitted exactly one second after the previous reset completes, so the
        // pause follows the reset rather than overlapping it.
        EXPECT_EQ(vendor[i + 1].submitted, resets[i].completed + kSecond) << "then a pause of one second";
    }
    std::string out = DebugOutput();
    // One retry message is logged per failed attempt, and the last one carries the number 10.
    EXPECT_EQ(Count(out, "USBD_STATUS_XACT_ERROR => Retrying..."), 10);
    EXPECT_NE(out.find("Retrying...10\n"), std::string::npos);

    // A request that gets through on its third attempt succeeds.
    host->ClearLog();
    // Two failures, then success on the third attempt: three requests and two resets.
    plugged->FailControl(2, USBD_STATUS_XACT_ERROR);
    EXPECT_TRUE(usb->m_VendorInterfaceRequestOUT(0, 0, 2, nullptr, 0));
    EXPECT_EQ(Records(URB_FUNCTION_VENDOR_INTERFACE).size(), 3u);
    EXPECT_EQ(Resets().size(), 2u);

    // Other failures end at once.
    host->ClearLog();
    // A stall is not a transaction error, so it ends the request after one attempt with no reset.
    plugged->StallControl(1);
    EXPECT_FALSE(usb->m_VendorInterfaceRequestOUT(0, 0, 2, nullptr, 0));
    EXPECT_EQ(Records(URB_FUNCTION_VENDOR_INTERFACE).size(), 1u);
    EXPECT_TRUE(Resets().empty());
}

TEST_F(UsbLibraryTest, AHungControlTransferIsCancelledAfterOneSecondAndTriedAgain)
{
    Bring();
    // The first control transfer never completes; only the one-second timeout ends it.
    plugged->HangControl(1);
    int64_t start = Now();
    EXPECT_TRUE(usb->m_VendorInterfaceRequestOUT(1, 0x0101, 2, nullptr, 0));
    std::vector<UrbRecord> vendor = Records(URB_FUNCTION_VENDOR_INTERFACE);
    ASSERT_EQ(vendor.size(), 2u);
    EXPECT_EQ(vendor[0].submitted, start);
    EXPECT_EQ(vendor[0].completed, start + kSecond) << "cancelled when the second is up";
    // The timeout cancels the URB, and STATUS_TIMEOUT is logged; the cancellation is then treated
    // like a transaction error, with a reset and a retry.
    EXPECT_EQ(vendor[0].usbdStatus, USBD_STATUS_CANCELED);
    EXPECT_EQ(vendor[1].usbdStatus, USBD_STATUS_SUCCESS);
    ASSERT_EQ(Resets().size(), 1u);
    EXPECT_NE(DebugOutput().find("STATUS_TIMEOUT\n"), std::string::npos);

    // A device that never answers costs ten seconds of waiting and nine pauses.
    host->ClearLog();
    // With ten hangs: ten one-second waits plus nine one-second pauses make 19 seconds, plus
    // whatever the nine resets took.
    plugged->HangControl(10);
    start = Now();
    EXPECT_FALSE(usb->m_VendorInterfaceRequestOUT(1, 0x0101, 2, nullptr, 0));
    int64_t took = Now() - start;
    vendor = Records(URB_FUNCTION_VENDOR_INTERFACE);
    ASSERT_EQ(vendor.size(), 10u);
    for (const UrbRecord& r : vendor) EXPECT_EQ(r.completed - r.submitted, kSecond);
    int64_t resetTime = 0;
    for (const UrbRecord& r : Resets()) resetTime += r.completed - r.submitted;
    EXPECT_EQ(took, 19 * kSecond + resetTime);
    EXPECT_GT(took, 19 * kSecond);
    // All nine resets together take less than half a second.
    EXPECT_LT(took, 19 * kSecond + kSecond / 2) << "about 19 seconds";
}

TEST_F(UsbLibraryTest, AShortBulkOutReportsWhatWasWritten)
{
    Bring();
    std::vector<uint8_t> data = kwsim::usb::test::Bytes(200);
    // The device accepts only 70 of the 200 bytes.
    plugged->ShortBulk(0x04, 70);
    ULONG written = 0;
    // A short write returns FALSE but still reports the 70 bytes that were written.
    EXPECT_FALSE(usb->m_SendData(2, data.data(), (ULONG)data.size(), &written));
    EXPECT_EQ(written, 70u);
    // A failed bulk transfer reports that nothing was written.
    plugged->FailBulk(0x04, 1, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_FALSE(usb->m_SendData(2, data.data(), (ULONG)data.size(), &written));
    EXPECT_EQ(written, 0u);
}

TEST_F(UsbLibraryTest, TheSpareRequestsReleaseCancelsTheTransferInIt)
{
    Bring();
    // The spare request is set aside here and is used by the next bulk-out.
    ASSERT_TRUE(usb->m_AllocateSpareBulkRequest());
    model->SetRoom(0x04, 0);  // the device takes nothing: the transfer stays in flight
    std::vector<uint8_t> data = kwsim::usb::test::Bytes(100);
    // sent and written start at values the call must overwrite, so the checks below show what the
    // call itself returned.
    BOOLEAN sent = TRUE;
    ULONG written = 1;
    ThreadRef sender = StartThread("sender", [&] { sent = usb->m_SendData(2, data.data(), 100, &written); });
    // The pause lets the sender submit its transfer, which then stays pending at the device.
    Delay(5 * kMs);
    ASSERT_EQ(Records(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER).size(), 1u);
    int64_t before = Now();
    // Freeing the spare cancels the transfer still in it, and the blocked sender wakes with a
    // failure.
    usb->m_FreeSpareBulkRequest();
    // No simulated time passes, so the cancel completes the transfer at once instead of waiting
    // for a timeout.
    EXPECT_EQ(Now(), before) << "the cancelled transfer came back at once";
    Join(sender);
    EXPECT_FALSE(sent);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(Records(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)[0].usbdStatus, USBD_STATUS_CANCELED);
    // After the free there is no spare left, so the next send must allocate a request of its own.
    EXPECT_FALSE(usb->m_HasSpareBulkRequest());

    // Without the spare a transfer has a request of its own.
    model->SetRoom(0x04, 1000);
    EXPECT_TRUE(usb->m_SendData(2, data.data(), 100, &written));
    EXPECT_EQ(model->Received(0x04), data);
}

TEST_F(UsbLibraryTest, AtDispatchLevelRequestsWithoutReturnDataAreSentLaterFromACopy)
{
    Bring();
    UCHAR bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    UCHAR status[2] = {};
    ULONG written = 0;
    // The transport's own thread may run on another processor while the caller is at
    // DISPATCH_LEVEL: it is held before it sends, so what reached the bus meanwhile can
    // only be what the caller sent itself (a caller sending would be held there too).
    SyncPoint sending(sync::kCallDriver);
    KIRQL old;
    // At DISPATCH_LEVEL the calls below cannot wait, so the library has to queue them for passive
    // level.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    BOOLEAN out = usb->m_VendorInterfaceRequestOUT(1, 0x0202, 2, nullptr, 0);
    BOOLEAN bulk = usb->m_SendData(2, bytes, sizeof bytes, &written);
    // An IN request needs to hand data back to its caller, so it cannot be deferred and fails
    // here.
    BOOLEAN in = usb->m_VendorInterfaceRequestIN(5, 0, 2, status, sizeof status);
    // Overwriting the buffer shows that the deferred bulk-out sends a copy taken at hand-over, not
    // the caller's memory.
    std::memset(bytes, 0xEE, sizeof bytes);  // the caller's buffer is gone as far as the USB stack is concerned
    // Read before the transport thread is released, so any URB counted here would have been sent
    // at DISPATCH_LEVEL.
    size_t submittedMeanwhile = host->Log().size();
    KeLowerIrql(old);
    sending.WaitUntilReached();
    sending.Release();

    EXPECT_TRUE(out);
    EXPECT_TRUE(bulk);
    EXPECT_EQ(written, 8u) << "handed over whole";
    EXPECT_FALSE(in) << "data coming back cannot reach a caller that does not wait";
    EXPECT_EQ(submittedMeanwhile, 0u) << "nothing was sent at DISPATCH_LEVEL";
    // The wait gives the released transport thread time to send the queued requests.
    Delay(10 * kMs);
    std::vector<SetupPacket> controls = model->Controls();
    // Only the OUT control request went out; the failed IN was never queued.
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].bRequest, 1);
    EXPECT_EQ(controls[0].wValue, 0x0202);
    // The device got the original bytes, not the 0xEE fill.
    EXPECT_EQ(model->Received(0x04), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// What was handed over at DISPATCH_LEVEL still goes out when the device is torn down at
// once afterwards: the teardown lets the passive-level queue send it first.
TEST_F(UsbLibraryTest, RequestsHandedOverAtDispatchLevelAreSentBeforeTheTransportGoes)
{
    Bring();
    UCHAR bytes[4] = {9, 8, 7, 6};
    ULONG written = 0;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Both calls succeed at once because they only queue their requests.
    ASSERT_TRUE(usb->m_VendorInterfaceRequestOUT(1, 0x0101, 2, nullptr, 0));
    ASSERT_TRUE(usb->m_SendData(2, bytes, sizeof bytes, &written));
    KeLowerIrql(old);
    EXPECT_TRUE(model->Controls().empty()) << "not sent yet";
    const int64_t before = Now();
    // Deleting the device must first drain the passive-level queue, so both requests go out before
    // teardown finishes.
    delete usb;
    usb = nullptr;
    std::vector<SetupPacket> controls = model->Controls();
    ASSERT_EQ(controls.size(), 1u) << "the request was not dropped";
    EXPECT_EQ(controls[0].bRequest, 1);
    EXPECT_EQ(controls[0].wValue, 0x0101);
    EXPECT_EQ(model->Received(0x04), (std::vector<uint8_t>{9, 8, 7, 6}));
    // Time passed during the delete, so the teardown waited for the queued sends to finish.
    EXPECT_GT(Now(), before) << "the teardown waited for them";
}

// Before WDM 1.10 (Windows Me) requests above PASSIVE_LEVEL go through the passive-level queue.
class UsbLibraryOnWindowsMeTest : public OnWindows<4, 90, UsbLibraryTest> {};

TEST_F(UsbLibraryOnWindowsMeTest, AnApcLevelRequestRunsAtPassiveLevelAndAWriteMayTakeItsTime)
{
    Bring();
    // The device takes nothing until the scheduled call two seconds later gives it room.
    model->SetRoom(0x04, 0);
    ScheduleAt(Now() + 2 * kSecond, [this] { model->SetRoom(0x04, 1000); });
    std::vector<uint8_t> data = kwsim::usb::test::Bytes(100);
    ULONG written = 0;
    int64_t start = Now();
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    // At APC_LEVEL on this version the send goes through the passive-level queue and blocks until
    // it completes, which takes more than two seconds.
    BOOLEAN sent = usb->m_SendData(2, data.data(), 100, &written);
    KeLowerIrql(old);
    EXPECT_TRUE(sent) << "a bulk-out is not cut off after a second";
    EXPECT_EQ(written, 100u);
    EXPECT_GT(Now() - start, 2 * kSecond);
    std::string debug = DebugOutput();
    // The library's debug output marks the caller blocking on the queued request and being
    // released again.
    EXPECT_NE(debug.find("Block here\n"), std::string::npos);
    EXPECT_NE(debug.find("UnBlock here\n"), std::string::npos);
}

}  // namespace
}  // namespace kwsim::test
