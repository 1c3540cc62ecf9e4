// The port's user-mode interface (KwUSer36's information set, drivers/kwuvcp/
// kwuvcpusermodeinterface.* and vcpusermodeinterface.cpp, and through its layer 1 the bus
// device's set of the channel) as the configuration library reaches it: the interface
// opened by its name, IOCTL_KWGENDRV_* requests with {Layer, Index} headers and blocks.
// The simulated PC boots once (fuzz/portpc.h); each input opens the interface (and, when
// its first byte says so, COM3 too, so that sets are applied to an open port), sends its
// requests, restores both layers' defaults and closes.
//
// Oracle, per request: a success reports no more bytes than the output holds, a failure
// none, nothing is written beyond what is reported; GET_SIZE reports 4 bytes, and
// GET_VALUES of a layer succeeds only with an output of exactly that size and then
// reports it; a refused SET_VALUES changes nothing (the values read before and after are
// the same). Every 32 inputs the port must still carry data through its loop-back plug.
//
// Input: a flags byte (bit 0: COM3 open meanwhile), then records of [operation][layer]
// [index][input length][output length][bytes...]. Operations 0..5 are the six requests
// with the record's buffers; 6 sets the values read just now with patches ([offset][4
// bytes] up to the input length's count); 0xFF takes any code from the next four bytes.
// Index 0xFE is kJnDefaultIndex; a length of 255 is 4096.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jnusermodeinterface.h"
#include "portpc.h"
#include "simkernel/app.h"

using namespace kwfuzz;

namespace {

const ULONG kCodes[] = {IOCTL_KWGENDRV_GET_SIZE,       IOCTL_KWGENDRV_GET_VALUES,        IOCTL_KWGENDRV_SET_VALUES,
                        IOCTL_KWGENDRV_RESTORE_DEFAULTS, IOCTL_KWGENDRV_GET_DEFAULTS_SIZE, IOCTL_KWGENDRV_GET_DEFAULTS};

std::u16string g_interface;

struct Answer {
    bool ok;
    ULONG_PTR reported;
    std::vector<uint8_t> out;
};

// One request with exactly these buffers, checked as every request is.
Answer Send(kwsim::AppFile& ui, ULONG code, const std::vector<uint8_t>& input, ULONG outLength)
{
    std::unique_ptr<uint8_t[]> in(input.empty() ? nullptr : new uint8_t[input.size()]);
    if (in) memcpy(in.get(), input.data(), input.size());
    std::unique_ptr<uint8_t[]> out(outLength ? new uint8_t[outLength] : nullptr);
    if (out) memset(out.get(), kPattern, outLength);
    const kwsim::AppResult r = ui.Ioctl(code, in.get(), ULONG(input.size()), out.get(), outLength);
    const bool ok = NT_SUCCESS(r.status);
    const std::string what = "interface request " + Hex(code) + " in " + std::to_string(input.size()) + " out " +
                             std::to_string(outLength) + " status " + Hex(ULONG(r.status));
    if (r.status == STATUS_PENDING) Fail(what + ": still pending after its wait");
    if (ok && r.information > outLength) Fail(what + " reporting " + std::to_string(r.information) + " bytes");
    if (!ok && r.information) Fail(what + ": a failure reporting " + std::to_string(r.information) + " bytes");
    const ULONG reported = ok ? ULONG(r.information) : 0;
    for (ULONG i = reported; i < outLength; i++)
        if (out[i] != kPattern) Fail(what + ": output byte " + std::to_string(i) + " written beyond what was reported");
    Answer a{ok, reported, {}};
    if (out) a.out.assign(out.get(), out.get() + reported);
    return a;
}

std::vector<uint8_t> Header(ULONG layer, ULONG index)
{
    std::vector<uint8_t> h(8);
    memcpy(h.data(), &layer, 4);
    memcpy(h.data() + 4, &index, 4);
    return h;
}

// The size and values of a layer's set now; false when the layer has none there.
bool Values(kwsim::AppFile& ui, ULONG layer, ULONG index, std::vector<uint8_t>* values)
{
    Answer size = Send(ui, IOCTL_KWGENDRV_GET_SIZE, Header(layer, index), 4);
    if (!size.ok) return false;
    if (size.reported != 4) Fail("GET_SIZE reporting " + std::to_string(size.reported) + " bytes");
    ULONG n;
    memcpy(&n, size.out.data(), 4);
    if (n > 65536) Fail("GET_SIZE of " + std::to_string(n) + " bytes");
    // Any other length is refused; exactly the size is answered with the whole set.
    if (n && Send(ui, IOCTL_KWGENDRV_GET_VALUES, Header(layer, index), n - 1).ok) Fail("GET_VALUES into a short output");
    if (Send(ui, IOCTL_KWGENDRV_GET_VALUES, Header(layer, index), n + 1).ok) Fail("GET_VALUES into a long output");
    Answer v = Send(ui, IOCTL_KWGENDRV_GET_VALUES, Header(layer, index), n);
    if (!v.ok) Fail("GET_VALUES of the size GET_SIZE reported is refused");
    if (v.reported != n) Fail("GET_VALUES reporting other than the set's size");
    *values = v.out;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    BootPortPc();
    g_interface = g_pc->adapter->Channel(0).ParametersInterface();
    if (g_interface.empty()) Fail("the port has no user-mode interface");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096) return -1;
    size_t at = 1;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    HANDLE com = (data[0] & 1) ? Open(0) : INVALID_HANDLE_VALUE;
    kwsim::AppFile ui;
    if (ui.Open(g_interface) != STATUS_SUCCESS) Fail("the user-mode interface does not open");
    for (int requests = 0; at < size && requests < 16; requests++) {
        const uint8_t op = next();
        const ULONG layer = next();
        const uint8_t i = next();
        const ULONG index = i == 0xFE ? kJnDefaultIndex : i;
        const uint8_t a = next(), b = next();
        const ULONG inLength = a == 255 ? 4096 : a, outLength = b == 255 ? 4096 : b;
        if (op == 6) {
            // The set as it is, with patches: how a property page changes values.
            std::vector<uint8_t> before;
            if (!Values(ui, layer, index, &before)) continue;
            std::vector<uint8_t> block = before;
            for (ULONG p = 0; p < inLength && at < size; p++) {
                const uint8_t offset = next();
                for (int k = 0; k < 4; k++) {
                    const uint8_t byte = next();
                    if (!block.empty()) block[(offset + k) % block.size()] = byte;
                }
            }
            std::vector<uint8_t> input = Header(layer, index);
            input.insert(input.end(), block.begin(), block.end());
            const Answer set = Send(ui, IOCTL_KWGENDRV_SET_VALUES, input, 0);
            std::vector<uint8_t> after;
            if (!Values(ui, layer, index, &after)) Fail("the set went away");
            if (!set.ok && after != before) Fail("a refused SET_VALUES changed the set");
            continue;
        }
        ULONG code;
        if (op < 6) {
            code = kCodes[op];
        } else if (op == 0xFF) {
            code = ULONG(next()) | ULONG(next()) << 8 | ULONG(next()) << 16 | ULONG(next()) << 24;
        } else {
            continue;
        }
        std::vector<uint8_t> input = Header(layer, index);
        input.resize(inLength, 0);
        for (size_t k = 8; k < inLength && at < size; k++) input[k] = data[at++];
        std::vector<uint8_t> before;
        const bool had = code == IOCTL_KWGENDRV_SET_VALUES && Values(ui, layer, index, &before);
        const Answer r = Send(ui, code, input, outLength);
        if (had && !r.ok) {
            std::vector<uint8_t> after;
            if (!Values(ui, layer, index, &after) || after != before) Fail("a refused SET_VALUES changed the set");
        }
        if (r.ok && code == IOCTL_KWGENDRV_GET_SIZE && r.reported != 4) Fail("GET_SIZE reporting other than 4 bytes");
    }
    // Both layers back to their defaults, so that the next input starts from them: the bus
    // device's first, since the port's own defaults are applied to the line under the bus
    // device's limits (a set of layer 1 with MaximumBaudRate 0 lets no rate be set, and the
    // port's restore rightly fails while it stands).
    for (ULONG layer : {1u, 0u}) {
        const std::vector<uint8_t> header = Header(layer, kJnDefaultIndex);
        const kwsim::AppResult r = ui.Ioctl(IOCTL_KWGENDRV_RESTORE_DEFAULTS, header.data(), ULONG(header.size()), nullptr, 0);
        if (!NT_SUCCESS(r.status))
            Fail("RESTORE_DEFAULTS of layer " + std::to_string(layer) + " refused, status " + Hex(ULONG(r.status)));
    }
    if (ui.Close() != STATUS_SUCCESS) Fail("the interface does not close");
    if (com != INVALID_HANDLE_VALUE && !CloseHandle(com)) Fail("CloseHandle");
    if (++g_pc->inputs % 32 == 0) CheckPortWorks();
    kwsim::ClearDebugOutput();
    return 0;
}
