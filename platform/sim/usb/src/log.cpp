// The log of requests: a record per request from submission to completion, and its
// one-line form.
#include <cinttypes>
#include <cstdio>

#include "host_internal.h"

namespace kwsim::usb {

// Unknown function codes map to a fixed placeholder, so the caller always gets a string.
const char* UrbFunctionName(USHORT f)
{
    switch (f) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return "SELECT_CONFIGURATION";
    case URB_FUNCTION_SELECT_INTERFACE: return "SELECT_INTERFACE";
    case URB_FUNCTION_ABORT_PIPE: return "ABORT_PIPE";
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: return "GET_CURRENT_FRAME_NUMBER";
    case URB_FUNCTION_CONTROL_TRANSFER: return "CONTROL_TRANSFER";
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return "BULK_OR_INTERRUPT_TRANSFER";
    case URB_FUNCTION_ISOCH_TRANSFER: return "ISOCH_TRANSFER";
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return "GET_DESCRIPTOR_FROM_DEVICE";
    case URB_FUNCTION_VENDOR_DEVICE: return "VENDOR_DEVICE";
    case URB_FUNCTION_VENDOR_INTERFACE: return "VENDOR_INTERFACE";
    case URB_FUNCTION_VENDOR_ENDPOINT: return "VENDOR_ENDPOINT";
    case URB_FUNCTION_VENDOR_OTHER: return "VENDOR_OTHER";
    case URB_FUNCTION_CLASS_DEVICE: return "CLASS_DEVICE";
    case URB_FUNCTION_CLASS_INTERFACE: return "CLASS_INTERFACE";
    case URB_FUNCTION_CLASS_ENDPOINT: return "CLASS_ENDPOINT";
    case URB_FUNCTION_CLASS_OTHER: return "CLASS_OTHER";
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: return "SYNC_RESET_PIPE_AND_CLEAR_STALL";
    case URB_FUNCTION_SYNC_RESET_PIPE: return "SYNC_RESET_PIPE";
    case URB_FUNCTION_SYNC_CLEAR_STALL: return "SYNC_CLEAR_STALL";
    case URB_FUNCTION_GET_CONFIGURATION: return "GET_CONFIGURATION";
    case URB_FUNCTION_GET_INTERFACE: return "GET_INTERFACE";
    default: return "URB_FUNCTION_?";
    }
}

// Returns std::string rather than a literal so that an unlisted status can be printed as "0x" plus
// eight hex digits.
std::string UsbdStatusName(USBD_STATUS s)
{
    switch (s) {
    case USBD_STATUS_SUCCESS: return "SUCCESS";
    case USBD_STATUS_PENDING: return "PENDING";
    case USBD_STATUS_CRC: return "CRC";
    case USBD_STATUS_STALL_PID: return "STALL_PID";
    case USBD_STATUS_DEV_NOT_RESPONDING: return "DEV_NOT_RESPONDING";
    case USBD_STATUS_DATA_OVERRUN: return "DATA_OVERRUN";
    case USBD_STATUS_BUFFER_OVERRUN: return "BUFFER_OVERRUN";
    case USBD_STATUS_XACT_ERROR: return "XACT_ERROR";
    case USBD_STATUS_BABBLE_DETECTED: return "BABBLE_DETECTED";
    case USBD_STATUS_ENDPOINT_HALTED: return "ENDPOINT_HALTED";
    case USBD_STATUS_INVALID_URB_FUNCTION: return "INVALID_URB_FUNCTION";
    case USBD_STATUS_INVALID_PARAMETER: return "INVALID_PARAMETER";
    case USBD_STATUS_ERROR_BUSY: return "ERROR_BUSY";
    case USBD_STATUS_INVALID_PIPE_HANDLE: return "INVALID_PIPE_HANDLE";
    case USBD_STATUS_ERROR_SHORT_TRANSFER: return "ERROR_SHORT_TRANSFER";
    case USBD_STATUS_NOT_SUPPORTED: return "NOT_SUPPORTED";
    case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR: return "INVALID_CONFIGURATION_DESCRIPTOR";
    case USBD_STATUS_BUFFER_TOO_SMALL: return "BUFFER_TOO_SMALL";
    case USBD_STATUS_INTERFACE_NOT_FOUND: return "INTERFACE_NOT_FOUND";
    case USBD_STATUS_TIMEOUT: return "TIMEOUT";
    case USBD_STATUS_DEVICE_GONE: return "DEVICE_GONE";
    case USBD_STATUS_CANCELED: return "CANCELED";
    default: {
        char buf[16];
        snprintf(buf, sizeof buf, "0x%08X", (unsigned)s);
        return buf;
    }
    }
}

// Each time is printed as t / kMs whole units, a dot, and t % kMs zero-padded to four digits. A
// pending record shows "pending" in place of the completion time and "..." in place of the status.
std::string UrbRecord::Text() const
{
    char buf[256];
    std::string line;
    auto ms = [&](int64_t t) {
        snprintf(buf, sizeof buf, "%6" PRId64 ".%04" PRId64, t / kMs, t % kMs);
        return std::string(buf);
    };
    line = ms(submitted) + " -> " + (Pending() ? std::string("    pending") : ms(completed)) + " ms  ";
    snprintf(buf, sizeof buf, "port %d", port);
    line += buf;
    // A view of -1 (the device PDO) prints no interface. Interface 1 prints " MI_01".
    if (interfaceNumber >= 0) {
        snprintf(buf, sizeof buf, " MI_%02X", interfaceNumber);
        line += buf;
    }
    line += "  ";
    // A port reset carries no URB function, so it is named by its IOCTL instead.
    line += ioctl == IOCTL_INTERNAL_USB_RESET_PORT ? "RESET_PORT" : UrbFunctionName(function);
    if (hasSetup) {
        line += "  setup";
        for (uint8_t b : setup) {
            snprintf(buf, sizeof buf, " %02X", b);
            line += buf;
        }
    } else if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && ioctl == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        snprintf(buf, sizeof buf, "  ep %02X %s", endpoint, In() ? "IN" : "OUT");
        line += buf;
    }
    // Bytes moved over bytes asked for, e.g. "  3/64".
    if (hasSetup || function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        snprintf(buf, sizeof buf, "  %u/%u", (unsigned)transferred, (unsigned)requested);
        line += buf;
    }
    line += "  " + (Pending() ? std::string("...") : UsbdStatusName(usbdStatus));
    // At most the first 16 data bytes are shown, followed by " ..." if there are more.
    if (!data.empty()) {
        line += "  data";
        size_t shown = data.size() < 16 ? data.size() : 16;
        for (size_t i = 0; i < shown; i++) {
            snprintf(buf, sizeof buf, " %02X", data[i]);
            line += buf;
        }
        if (shown < data.size()) line += " ...";
    }
    return line;
}

namespace detail {

// A capacity of 0 turns logging off and returns ID 0, which Record treats as no record. IDs
// increase by one per record and are never reused. Once the log exceeds capacity, the oldest
// records are dropped, so IDs in the deque stay consecutive.
uint64_t Core::LogSubmit(const Transfer& t, ULONG ioctl)
{
    if (options.logCapacity == 0) return 0;
    UrbRecord r;
    r.id = nextLogId++;
    r.submitted = Now();
    r.port = t.dev->port;
    r.interfaceNumber = t.view;
    r.ioctl = ioctl;
    if (t.urb) r.function = t.urb->UrbHeader.Function;
    if (t.kind == Kind::Bulk) {
        r.endpoint = t.endpoint;
        r.requested = t.length;
    } else if (t.kind == Kind::Control && !t.local && t.urb) {
        // The control direction is taken from the setup packet's IN bit. Local control requests,
        // which need no bus traffic, get no setup.
        r.endpoint = t.setup.In() ? 0x80 : 0x00;
        r.hasSetup = true;
        r.setup = t.setup.Bytes();
        r.requested = t.length;
    }
    log.push_back(std::move(r));
    while (log.size() > options.logCapacity) log.pop_front();
    return nextLogId - 1;
}

// Because IDs are consecutive, the index is the ID minus the front record's ID. For example, with
// front ID 7, ID 9 maps to log[2]. An ID that is 0, already evicted, or cleared by ClearLog yields
// null.
UrbRecord* Core::Record(uint64_t id)
{
    if (!id || log.empty() || id < log.front().id || id > log.back().id) return nullptr;
    return &log[id - log.front().id];
}

// Does nothing if the record has been evicted or cleared, including notifying the observer. The
// status shown is the IRP status NtFromUsbd derives from the URB status.
void Core::LogComplete(const Transfer& t)
{
    UrbRecord* r = Record(t.logId);
    if (!r) return;
    r->completed = Now();
    r->usbdStatus = t.usbd;
    r->status = NtFromUsbd(t.usbd);
    r->transferred = t.done;
    // Copies only the bytes actually transferred, so a short read logs just what arrived.
    if (t.buffer && t.done) r->data.assign(t.buffer, t.buffer + t.done);
    if (observer) observer(*r);
}

}  // namespace detail

// Copies under mu. LogText then formats this copy without holding the lock.
std::vector<UrbRecord> UsbHost::Log() const
{
    std::lock_guard<kwsim::HostMutex> lk(core_->mu);
    return {core_->log.begin(), core_->log.end()};
}

std::string UsbHost::LogText() const
{
    std::string text;
    for (const UrbRecord& r : Log()) text += r.Text() + "\n";
    return text;
}

// nextLogId is not reset, so new IDs stay above any that were handed out before.
void UsbHost::ClearLog()
{
    std::lock_guard<kwsim::HostMutex> lk(core_->mu);
    core_->log.clear();
}

// The observer sees each record as it completes, for records still in the log.
void UsbHost::SetLogObserver(std::function<void(const UrbRecord&)> observer)
{
    std::lock_guard<kwsim::HostMutex> lk(core_->mu);
    core_->observer = std::move(observer);
}

}  // namespace kwsim::usb
