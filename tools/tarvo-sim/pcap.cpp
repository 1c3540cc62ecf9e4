/*
 * Turns the host's request log into a usbmon capture. Each request that put something on the bus
 * becomes a submit event and, unless it is still pending, a completion event; each event is a
 * UsbmonHeader followed by the data that travelled in that direction. Events are sorted by virtual
 * time, with a submit ahead of its own completion on a tie, and then written through a libpcap
 * handle that has no live device behind it.
 */
#include "pcap.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvosim {

namespace {

struct Event {
    int64_t time;
    // Twice the request id, plus one for the completion, breaks ties between events at the same
    // time.
    uint64_t order;
    std::vector<uint8_t> bytes;
};

// What usbmon reports for a request that ended in `status`.
int32_t Errno(const kwsim::usb::UrbRecord& r)
{
    // Success is 0; the failures map to Linux errno values, and any status not named here becomes
    // -EIO.
    if (!USBD_ERROR(r.usbdStatus)) return 0;
    switch (r.usbdStatus) {
    case USBD_STATUS_STALL_PID: return -EPIPE;
    case USBD_STATUS_CANCELED: return -ENOENT;
    case USBD_STATUS_DEVICE_GONE: return -ENODEV;
    case USBD_STATUS_XACT_ERROR: return -EPROTO;
    case USBD_STATUS_BABBLE_DETECTED:
    case USBD_STATUS_DATA_OVERRUN: return -EOVERFLOW;
    default: return -EIO;
    }
}

Event Record(const kwsim::usb::UrbRecord& r, bool submit)
{
    UsbmonHeader h{};
    h.id = r.id;
    h.type = submit ? 'S' : 'C';
    // A record with a setup packet counts as a control transfer (2), any other as bulk (3).
    h.transferType = r.hasSetup ? 2 : 3;
    // Control records keep only the direction bit of the endpoint address.
    h.endpoint = r.hasSetup ? uint8_t(r.endpoint & 0x80) : r.endpoint;
    h.device = uint8_t(r.port);
    h.bus = kUsbmonBus;
    const int64_t t = submit ? r.submitted : r.completed;
    // Virtual time is in 100 ns ticks: t = 12,345,678 gives 1 second and 234,567 microseconds.
    h.seconds = t / 10'000'000;
    h.microseconds = int32_t(t % 10'000'000 / 10);
    h.status = submit ? -EINPROGRESS : Errno(r);
    // 0 marks a setup packet as present in the header; '-' marks its absence.
    h.setupFlag = submit && r.hasSetup ? 0 : '-';
    if (submit && r.hasSetup) memcpy(h.setup, r.setup.data(), 8);
    // OUT data goes with the submit, IN data with the completion.
    const bool in = (r.endpoint & 0x80) != 0;
    const bool carries = submit ? !in : in;
    const std::vector<uint8_t> none;
    const std::vector<uint8_t>& data = carries ? r.data : none;
    // `length` is what was asked for on submit and what moved on completion; `captured` is the
    // bytes actually attached to this event.
    h.length = submit ? r.requested : r.transferred;
    h.captured = uint32_t(data.size());
    // When an event carries no data, '<' or '>' gives the direction.
    h.dataFlag = data.empty() ? (in ? '<' : '>') : 0;
    Event e{t, r.id * 2 + (submit ? 0 : 1), {}};
    e.bytes.resize(sizeof h + data.size());
    memcpy(e.bytes.data(), &h, sizeof h);
    if (!data.empty()) memcpy(e.bytes.data() + sizeof h, data.data(), data.size());
    return e;
}

}  // namespace

bool WriteUsbCapture(const std::string& path, const std::vector<kwsim::usb::UrbRecord>& traffic, size_t* packets,
                     std::string* error)
{
    std::vector<Event> events;
    for (const kwsim::usb::UrbRecord& r : traffic) {
        // Only submitted URBs that are control or bulk transfers count; anything else in the log
        // is left out.
        const bool onTheBus = r.ioctl == IOCTL_INTERNAL_USB_SUBMIT_URB &&
                              (r.hasSetup || r.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
        if (!onTheBus) continue;
        events.push_back(Record(r, true));
        if (!r.Pending()) events.push_back(Record(r, false));
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.time != b.time ? a.time < b.time : a.order < b.order; });

    // A snapshot length of 65535 bytes; each record is dumped with its full length.
    pcap_t* dead = pcap_open_dead(DLT_USB_LINUX_MMAPPED, 65535);
    if (!dead) {
        *error = "libpcap cannot make a capture of this link type";
        return false;
    }
    pcap_dumper_t* file = pcap_dump_open(dead, path.c_str());
    if (!file) {
        *error = pcap_geterr(dead);
        pcap_close(dead);
        return false;
    }
    for (const Event& e : events) {
        pcap_pkthdr header{};
        const UsbmonHeader* h = reinterpret_cast<const UsbmonHeader*>(e.bytes.data());
        header.ts.tv_sec = h->seconds;
        header.ts.tv_usec = h->microseconds;
        header.caplen = header.len = bpf_u_int32(e.bytes.size());
        pcap_dump(reinterpret_cast<u_char*>(file), &header, e.bytes.data());
    }
    // The flush result is taken before the file is closed; `packets` is written only on success.
    const bool flushed = pcap_dump_flush(file) == 0;
    pcap_dump_close(file);
    pcap_close(dead);
    if (!flushed) {
        *error = "the capture could not be written out";
        return false;
    }
    *packets = events.size();
    return true;
}

}  // namespace tarvosim
