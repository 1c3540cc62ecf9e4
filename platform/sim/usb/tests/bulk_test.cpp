// Bulk transfers in virtual time: 19 packets a frame for the whole bus, shared by the
// endpoints of every device after the control transfers' share; a short packet ends an
// IN transfer, a packet beyond its room is babble; a NAK parks the endpoint at no cost
// until the device is ready again.
#include <cstring>

#include "usb_fixture.h"

namespace kwsim::usb::test {
namespace {

// Plugs a four-interface device and configures each interface PDO. It gathers every interface's
// pipe handles into one map keyed by endpoint address, so addresses must not repeat across
// interfaces.
class BulkTest : public UsbTest {
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        quad = host->Plug(QuadDevice());
        model = static_cast<TestDevice*>(&quad->Model());
        for (uint8_t k = 0; k < 4; k++) {
            Configured c = Configure(quad->InterfacePdo(k));
            ASSERT_EQ(c.status, STATUS_SUCCESS);
            for (auto& [ep, info] : c.pipes) pipes[ep] = info.PipeHandle;
        }
        // Configuration took frames: start the test on a frame boundary of its own.
        start = Now();
    }
    // Endpoints 1–2 belong to interface 0, 3–4 to interface 1, 5–6 to interface 2 and 7–8 to
    // interface 3. For example, 0x87 gives (7-1)/2 = 3, and 0x02 gives 0.
    PDEVICE_OBJECT PdoOf(uint8_t ep) { return quad->InterfacePdo(uint8_t(((ep & 0x0F) - 1) / 2)); }

    PluggedDevice* quad = nullptr;
    TestDevice* model = nullptr;
    std::map<uint8_t, USBD_PIPE_HANDLE> pipes;
    int64_t start = 0;
};

TEST_F(BulkTest, PacketsShareNineteenAFrameAndEndWithTheTransferOrAShortPacket)
{
    struct Transfer {
        uint8_t ep;
        ULONG length;
        ULONG flags;
        // Queued on the device before anything is sent; the same seeds rebuild the expected bytes
        // afterwards.
        std::vector<size_t> inPackets;  // what the device has ready, packet by packet
        // Relative to begin. A transfer sent mid-frame is served from the next frame and ends at
        // the end of the frame carrying its last packet.
        int64_t done;                   // after the start
        ULONG transferred;
        USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    };
    const ULONG in = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    // 19*64 = 1216 bytes is 19 packets in one frame, done at 2 ms. One byte more needs a 20th
    // packet in frame 2, done at 3 ms. Two 19-packet transfers, 38 packets, also end at 3 ms, as
    // do 3×10 packets. IN 300 = 4×64+44, where the short 44 ends it. 64+36 fills 100 exactly. 64
    // then 64 with 36 left is babble, which keeps 64 bytes.
    struct Case {
        const char* what;
        std::vector<Transfer> transfers;
    } cases[] = {
        {"19 packets fit in frame 1", {{0x02, 19 * 64, 0, {}, 2 * kMs, 19 * 64}}},
        {"the 20th goes in frame 2", {{0x02, 19 * 64 + 1, 0, {}, 3 * kMs, 19 * 64 + 1}}},
        {"two endpoints share the frames", {{0x02, 19 * 64, 0, {}, 3 * kMs, 19 * 64}, {0x04, 19 * 64, 0, {}, 3 * kMs, 19 * 64}}},
        {"IN and OUT share them too",
         {{0x02, 640, 0, {}, 3 * kMs, 640}, {0x06, 640, 0, {}, 3 * kMs, 640}, {0x81, 640, in, std::vector<size_t>(10, 64), 3 * kMs, 640}}},
        {"a short packet ends an IN transfer", {{0x81, 4096, in, {64, 64, 64, 64, 44, 64}, 2 * kMs, 300}}},
        {"a zero-length packet ends one of whole packets", {{0x83, 4096, in, {64, 64, 0, 64}, 2 * kMs, 128}}},
        {"an IN transfer ends when it is full", {{0x85, 128, in, {64, 64, 64}, 2 * kMs, 128}}},
        {"a last packet that fits the room left", {{0x85, 100, in, {64, 36, 64}, 2 * kMs, 100}}},
        {"a packet beyond the room left is babble",
         {{0x87, 100, in, {64, 64}, 2 * kMs, 64, USBD_STATUS_DATA_OVERRUN}}},
        {"short without USBD_SHORT_TRANSFER_OK is an error",
         {{0x81, 4096, USBD_TRANSFER_DIRECTION_IN, {64, 10}, 2 * kMs, 74, USBD_STATUS_ERROR_SHORT_TRANSFER}}},
        {"a zero-length OUT is one packet", {{0x08, 0, 0, {}, 2 * kMs, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<UrbRequest>> requests;
        std::vector<std::vector<uint8_t>> buffers;
        // Sized up front so that each URB's address, passed to Send, stays fixed.
        std::vector<URB> urbs(c.transfers.size());
        int64_t begin = Now();
        // Received accumulates over all cases, so each OUT endpoint's earlier byte count is
        // remembered and only this case's bytes are compared.
        size_t outBefore[16] = {};
        for (size_t i = 0; i < c.transfers.size(); i++) {
            const Transfer& t = c.transfers[i];
            if (t.ep & 0x80) {
                uint8_t seed = 0;
                // Seeds 50, 100, 150 and so on give every packet distinct bytes, so a wrong packet
                // order or a wrong cut shows up in the compare.
                for (size_t n : t.inPackets) model->QueueIn(t.ep, Bytes(n, seed += 50));
                buffers.push_back(std::vector<uint8_t>(t.length, 0xEE));
            } else {
                buffers.push_back(Bytes(t.length, uint8_t(i)));
                outBefore[t.ep & 0x0F] = model->Received(t.ep).size();
            }
        }
        // All transfers are sent back to back, after all the data is ready, so they compete for
        // the same frames.
        for (size_t i = 0; i < c.transfers.size(); i++) {
            const Transfer& t = c.transfers[i];
            urbs[i] = BulkUrb(pipes[t.ep], buffers[i].data(), t.length, t.flags);
            requests.push_back(std::make_unique<UrbRequest>(PdoOf(t.ep)));
            EXPECT_EQ(requests.back()->Send(&urbs[i]), STATUS_PENDING);
        }
        for (size_t i = 0; i < c.transfers.size(); i++) {
            const Transfer& t = c.transfers[i];
            SCOPED_TRACE(testing::Message() << "endpoint " << std::hex << int(t.ep));
            NTSTATUS st = requests[i]->Wait();
            // A USBD failure surfaces as STATUS_UNSUCCESSFUL on the IRP.
            EXPECT_EQ(st, USBD_SUCCESS(t.usbd) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
            EXPECT_EQ(urbs[i].UrbHeader.Status, t.usbd);
            EXPECT_EQ(requests[i]->completedAt - begin, t.done);
            EXPECT_EQ(urbs[i].UrbBulkOrInterruptTransfer.TransferBufferLength, t.transferred);
            if (t.ep & 0x80) {
                std::vector<uint8_t> expected;
                uint8_t seed = 0;
                for (size_t n : t.inPackets) {
                    std::vector<uint8_t> p = Bytes(n, seed += 50);
                    expected.insert(expected.end(), p.begin(), p.end());
                }
                // The device's data is cut to what was reported. In the babble case, 128 queued
                // bytes are compared as 64.
                expected.resize(t.transferred);
                EXPECT_EQ(std::vector<uint8_t>(buffers[i].begin(), buffers[i].begin() + t.transferred), expected);
            } else {
                std::vector<uint8_t> got = model->Received(t.ep);
                EXPECT_EQ(std::vector<uint8_t>(got.begin() + outBefore[t.ep & 0x0F], got.end()), buffers[i]);
            }
        }
        // Leftover IN data would spoil the next case.
        for (const Transfer& t : c.transfers)
            if (t.ep & 0x80) model->ClearIn(t.ep);
    }
    // Both polls come from the babble case.
    EXPECT_EQ(model->Polls(0x87), 2) << "babble halted the endpoint: nobody asks it again";
    EXPECT_EQ(model->OutPackets(0x08), std::vector<size_t>{0}) << "the zero-length packet";
    std::vector<size_t> exact = model->OutPackets(0x02);
    // 19 (case 1), 20 (case 2, its last packet 1 byte), 19 (case 3) and 10 (case 4) make 68.
    EXPECT_EQ(exact.size(), 19u + 20 + 19 + 10) << "whole packets need no zero-length packet after them";
}

TEST_F(BulkTest, TheBusSharesItsFramesBetweenDevicesAndControlTransfersGoFirst)
{
    // A second device on the same bus, with its own configured pipes.
    PluggedDevice* single = host->Plug(SingleDevice());
    Configured c = Configure(single->Pdo());
    ASSERT_EQ(c.status, STATUS_SUCCESS);
    TestDevice& other = static_cast<TestDevice&>(single->Model());
    struct Case {
        const char* what;
        ULONG quadOut, singleOut;  // bytes of a bulk-out on each device (0: none)
        int vendorRequests;        // on the single device, one after the other
        // 19 bulk packets plus one vendor request's 2 leave 17 in frame 1 and 2 in frame 2, done
        // at 3 ms. With 57 packets and two requests in turn, frames 1 and 2 carry 17 each, frame 3
        // carries 19 and frame 4 carries the last 4, done at 5 ms.
        int64_t quadDone, singleDone;
    } cases[] = {
        {"one device alone has the 19 packets", 19 * 64, 0, 0, 2 * kMs, 0},
        {"two devices share them", 19 * 64, 19 * 64, 0, 3 * kMs, 3 * kMs},
        {"a vendor request's setup and status take two of them", 19 * 64, 0, 1, 3 * kMs, 0},
        {"... one frame after the other", 3 * 19 * 64, 0, 2, 5 * kMs, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Start on a frame boundary: what is sent now is served from the next frame.
        LARGE_INTEGER toFrame = kwsim::test::Relative(kMs - Now() % kMs);
        KeDelayExecutionThread(KernelMode, FALSE, &toFrame);
        const int64_t begin = Now();
        std::vector<uint8_t> a = Bytes(k.quadOut), b = Bytes(k.singleOut);
        URB ua = BulkUrb(pipes[0x02], a.data(), k.quadOut, 0);
        // Built even when singleOut is 0, but sent only when it isn't.
        URB ub = BulkUrb(c.pipes[0x02].PipeHandle, b.data(), k.singleOut, 0);
        UrbRequest ra(PdoOf(0x02)), rb(single->Pdo());
        ra.Send(&ua);
        if (k.singleOut) rb.Send(&ub);
        for (int i = 0; i < k.vendorRequests; i++) {
            URB v = VendorUrb(URB_FUNCTION_VENDOR_DEVICE, false, 0x01, 0, 1, nullptr, 0);
            EXPECT_EQ(SubmitAndWait(single->Pdo(), &v), STATUS_SUCCESS);
        }
        EXPECT_EQ(ra.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(ra.completedAt - begin, k.quadDone);
        if (k.singleOut) {
            EXPECT_EQ(rb.Wait(), STATUS_SUCCESS);
            EXPECT_EQ(rb.completedAt - begin, k.singleDone);
        }
    }
    // Only the second case sent to this device, so it holds exactly one 1216-byte payload.
    EXPECT_EQ(other.Received(0x02), Bytes(19 * 64));
}

TEST_F(BulkTest, ANakedEndpointWaitsForTheDeviceAtNoCost)
{
    std::vector<uint8_t> buffer(4096);
    // Nothing is queued on 0x81, so the first poll NAKs.
    URB urb = BulkUrb(pipes[0x81], buffer.data(), 4096, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    UrbRequest r(PdoOf(0x81));
    r.Send(&urb);
    LARGE_INTEGER second = kwsim::test::Relative(kSec);
    KeDelayExecutionThread(KernelMode, FALSE, &second);
    EXPECT_FALSE(r.Done());
    EXPECT_EQ(model->Polls(0x81), 1) << "polled once, then parked: a second of idle frames cost nothing";
    EXPECT_EQ(Now() - start, kSec);

    // The device has data again: from a hardware callback at +1000.5 ms, as a chip would.
    ScheduleAt(start + kSec + kMs / 2, [this] { model->QueueIn(0x81, Bytes(10)); });
    r.Wait();
    // Data arrives at 1000.5 ms, the next frame starts at 1001 ms, and the transfer completes at
    // its end, 1002 ms.
    EXPECT_EQ(r.completedAt - start, kSec + 2 * kMs) << "polled in the next frame, done at its end";
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 10u);
    EXPECT_EQ(model->Polls(0x81), 2);

    // OUT: room for 100 bytes, then NAK until the device makes room.
    model->SetRoom(0x02, 100);
    std::vector<uint8_t> data = Bytes(300);
    URB out = BulkUrb(pipes[0x02], data.data(), 300, 0);
    UrbRequest w(PdoOf(0x02));
    int64_t sent = Now();
    w.Send(&out);
    LARGE_INTEGER wait = kwsim::test::Relative(50 * kMs);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_FALSE(w.Done());
    // After one 64-byte packet, 36 bytes of room remain, too few for the next 64-byte packet, so
    // it is NAKed.
    EXPECT_EQ(model->Received(0x02).size(), 64u) << "one packet fitted";
    model->SetRoom(0x02, 1000);
    w.Wait();
    // Sent on a frame boundary. Room grows at +50 ms, and the remaining 236 bytes, 4 packets, go
    // in the frame from 51 ms, done at 52 ms.
    EXPECT_EQ(w.completedAt - sent, 52 * kMs);
    EXPECT_EQ(model->Received(0x02), data);
}

}  // namespace
}  // namespace kwsim::usb::test
