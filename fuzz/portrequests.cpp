// KwUSer36's device controls as an application sends them: the simulated PC boots once
// with the package installed and a one-channel adapter plugged (COM3, a loop-back plug
// on its line); each input opens COM3 through the Win32 API (overlapped), sends a list
// of DeviceIoControl requests — the serial and the port's own codes from a table, or any
// code — with any input and output lengths (METHOD_BUFFERED lengths that differ from the
// structures' sizes included) and any contents, and closes the port. A request still
// pending after it was sent (a wait on the event mask, an Xoff counter, anything held)
// is cancelled and must then end.
//
// Oracle, per request: a success reports no more bytes than the output buffer holds, and
// a read of a structure reports exactly its size; a request whose input or output is
// shorter than its structure fails; a code the port does not serve fails; a failure
// reports no bytes; nothing is written to the output beyond what is reported. Every 32
// inputs (and at the start) the port must still work: opened, set to 115,200 8N1 without
// handshake, it sends 32 bytes through the loop-back plug and reads the same 32 back.
// The simulated PC's verifier and hang detection stay on: any report is a failure.
//
// Input: records of [code selector][input length][output length][input bytes...]; a
// selector below the table's size names its row, 0xFF takes the code from the next four
// bytes; a length of 255 is 4096.
#include <vector>

#include "portpc.h"

using namespace kwfuzz;

namespace {

// A row: the code, the input and output a success needs at least, and the bytes a
// success reports (-1: it depends on the request).
struct Row {
    ULONG code;
    ULONG in, out;
    long reports;
};

const Row kRows[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, sizeof(SERIAL_BAUD_RATE), 0, 0},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, sizeof(SERIAL_QUEUE_SIZE), 0, 0},
    {IOCTL_SERIAL_SET_LINE_CONTROL, sizeof(SERIAL_LINE_CONTROL), 0, 0},
    {IOCTL_SERIAL_SET_BREAK_ON, 0, 0, 0},
    {IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, 0},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0, 0},
    {IOCTL_SERIAL_SET_TIMEOUTS, sizeof(SERIAL_TIMEOUTS), 0, -1},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, sizeof(SERIAL_TIMEOUTS), sizeof(SERIAL_TIMEOUTS)},
    {IOCTL_SERIAL_SET_DTR, 0, 0, 0},
    {IOCTL_SERIAL_CLR_DTR, 0, 0, 0},
    {IOCTL_SERIAL_RESET_DEVICE, 0, 0, 0},
    {IOCTL_SERIAL_SET_RTS, 0, 0, 0},
    {IOCTL_SERIAL_CLR_RTS, 0, 0, 0},
    {IOCTL_SERIAL_SET_XOFF, 0, 0, 0},
    {IOCTL_SERIAL_SET_XON, 0, 0, 0},
    {IOCTL_SERIAL_GET_WAIT_MASK, 0, sizeof(ULONG), sizeof(ULONG)},
    {IOCTL_SERIAL_SET_WAIT_MASK, sizeof(ULONG), 0, 0},
    {IOCTL_SERIAL_WAIT_ON_MASK, 0, sizeof(ULONG), sizeof(ULONG)},
    {IOCTL_SERIAL_PURGE, sizeof(ULONG), 0, 0},
    {IOCTL_SERIAL_GET_BAUD_RATE, 0, sizeof(SERIAL_BAUD_RATE), sizeof(SERIAL_BAUD_RATE)},
    {IOCTL_SERIAL_GET_LINE_CONTROL, 0, sizeof(SERIAL_LINE_CONTROL), sizeof(SERIAL_LINE_CONTROL)},
    {IOCTL_SERIAL_GET_CHARS, 0, sizeof(SERIAL_CHARS), sizeof(SERIAL_CHARS)},
    {IOCTL_SERIAL_SET_CHARS, sizeof(SERIAL_CHARS), 0, 0},
    {IOCTL_SERIAL_GET_HANDFLOW, 0, sizeof(SERIAL_HANDFLOW), sizeof(SERIAL_HANDFLOW)},
    {IOCTL_SERIAL_SET_HANDFLOW, sizeof(SERIAL_HANDFLOW), 0, 0},
    {IOCTL_SERIAL_GET_MODEMSTATUS, 0, sizeof(ULONG), sizeof(ULONG)},
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, sizeof(SERIAL_STATUS), sizeof(SERIAL_STATUS)},
    {IOCTL_SERIAL_XOFF_COUNTER, sizeof(SERIAL_XOFF_COUNTER), 0, 0},
    {IOCTL_SERIAL_GET_PROPERTIES, 0, sizeof(SERIAL_COMMPROP), sizeof(SERIAL_COMMPROP)},
    {IOCTL_SERIAL_GET_DTRRTS, 0, sizeof(ULONG), sizeof(ULONG)},
    {IOCTL_SERIAL_LSRMST_INSERT, 1, 0, 0},
    {IOCTL_SERIAL_CONFIG_SIZE, 0, sizeof(ULONG), sizeof(ULONG)},
    {IOCTL_SERIAL_GET_STATS, 0, sizeof(SERIALPERF_STATS), sizeof(SERIALPERF_STATS)},
    {IOCTL_SERIAL_CLEAR_STATS, 0, 0, 0},
    {IOCTL_SERIAL_GET_MODEM_CONTROL, 0, sizeof(ULONG), sizeof(ULONG)},
    {IOCTL_SERIAL_SET_MODEM_CONTROL, sizeof(ULONG), 0, 0},
    {IOCTL_SERIAL_SET_FIFO_CONTROL, 1, 0, 0},
    {IOCTL_KWSERIAL_GET_DUPLEX_MODE, 0, sizeof(KWSERIAL_DUPLEX_MODE), sizeof(KWSERIAL_DUPLEX_MODE)},
    {IOCTL_KWSERIAL_SET_DUPLEX_MODE, sizeof(KWSERIAL_DUPLEX_MODE), 0, 0},
    {IOCTL_KWSERIAL_SET_LOOPBACK_MODE, 0, 0, 0},
    {IOCTL_KWSERIAL_CLEAR_LOOPBACK_MODE, 0, 0, 0},
    {IOCTL_KWSERIAL_READ_EEPROM, sizeof(KWSERIAL_EEPROM_REQUEST), 0, -1},
    {IOCTL_KWSERIAL_WRITE_EEPROM, sizeof(KWSERIAL_EEPROM_REQUEST) + 4, 0, 0},
};
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];

// Codes the port does not serve: they fail whatever their buffers.
bool Unserved(ULONG code)
{
    return code == IOCTL_SERIAL_GET_COMMCONFIG || code == IOCTL_SERIAL_SET_COMMCONFIG ||
           code == IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION || code == IOCTL_SERIAL_SET_INTERVAL_TIMER_RESOLUTION;
}

const Row* RowOf(ULONG code)
{
    for (const Row& r : kRows)
        if (r.code == code) return &r;
    return nullptr;
}

// One request, sent overlapped; a pending one is cancelled and waited for.
void Request(HANDLE h, ULONG code, std::vector<uint8_t>& input, ULONG outLength)
{
    // Exactly the lengths given, so that a driver or the I/O manager touching more is
    // caught; the output is patterned to see what was written.
    std::unique_ptr<uint8_t[]> in(input.empty() ? nullptr : new uint8_t[input.size()]);
    if (in) memcpy(in.get(), input.data(), input.size());
    std::unique_ptr<uint8_t[]> out(outLength ? new uint8_t[outLength] : nullptr);
    if (out) memset(out.get(), kPattern, outLength);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD returned = 0xDEADBEEF;
    BOOL ok = DeviceIoControl(h, code, in.get(), DWORD(input.size()), out.get(), outLength, &returned, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        CancelIoEx(h, &ov);
        ok = GetOverlappedResult(h, &ov, &returned, TRUE);
    }
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(ov.hEvent);
    const std::string what = "request " + Hex(code) + " in " + std::to_string(input.size()) + " out " +
                             std::to_string(outLength) + (ok ? " succeeded" : " failed, error " + std::to_string(error));
    if (ok) {
        if (returned > outLength) Fail(what + " reporting " + std::to_string(returned) + " bytes");
    } else if (returned != 0 && returned != 0xDEADBEEF) {
        Fail(what + " reporting " + std::to_string(returned) + " bytes");
    }
    const DWORD reported = ok ? returned : 0;
    for (ULONG i = reported; i < outLength; i++)
        if (out[i] != kPattern) Fail(what + ": output byte " + std::to_string(i) + " written beyond what was reported");
    if (Unserved(code) && ok) Fail(what + ": a code the port does not serve");
    const Row* row = RowOf(code);
    if (!row) {
        if (ok) Fail(what + ": an unknown code");
        return;
    }
    if (!ok) return;
    if (input.size() < row->in) Fail(what + ": its input is shorter than the request's structure");
    if (outLength < row->out) Fail(what + ": its output is shorter than the request's structure");
    if (row->reports >= 0 && returned != ULONG(row->reports))
        Fail(what + " reporting " + std::to_string(returned) + " bytes, not the structure's " + std::to_string(row->reports));
    if (code == IOCTL_SERIAL_SET_TIMEOUTS && returned != 0 && returned != sizeof(SERIAL_TIMEOUTS))
        Fail(what + ": a part of the timeouts");
    if (code == IOCTL_KWSERIAL_READ_EEPROM) {
        KWSERIAL_EEPROM_REQUEST request;
        memcpy(&request, input.data(), sizeof request);
        if (returned != request.ulLength) Fail(what + ": not the bytes asked for");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    BootPortPc();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return -1;
    size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    HANDLE h = Open(FILE_FLAG_OVERLAPPED);
    for (int requests = 0; at < size && requests < 16; requests++) {
        const uint8_t selector = next();
        ULONG code;
        if (selector < kRowCount) {
            code = kRows[selector].code;
        } else if (selector == 0xFF) {
            code = ULONG(next()) | ULONG(next()) << 8 | ULONG(next()) << 16 | ULONG(next()) << 24;
        } else {
            continue;
        }
        const uint8_t a = next(), b = next();
        const ULONG inLength = a == 255 ? 4096 : a;
        const ULONG outLength = b == 255 ? 4096 : b;
        std::vector<uint8_t> input(inLength, 0);
        for (ULONG i = 0; i < inLength && at < size; i++) input[i] = data[at++];
        Request(h, code, input, outLength);
    }
    if (!CloseHandle(h)) Fail("CloseHandle");
    if (++g_pc->inputs % 32 == 0) CheckPortWorks();
    kwsim::ClearDebugOutput();
    return 0;
}
