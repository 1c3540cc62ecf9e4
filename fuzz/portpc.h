// What the fuzz targets on the package's COM port share: the simulated PC booted once
// with the package installed, a one-channel adapter plugged (its channel is COM3, with a
// loop-back plug on its line), and the check that the port still carries data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kwplat/serial.h"
#include "kwplat/user.h"
#include "kwuvcpioctl.h"
#include "serialstack.h"
#include "simkernel/sim.h"
#include "simwire/cables.h"

namespace kwfuzz {

inline void Fail(const std::string& what)
{
    fprintf(stderr, "fuzz: %s\n", what.c_str());
    abort();
}

inline std::string Hex(ULONG v)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(v));
    return text;
}

constexpr uint8_t kPattern = 0xA5;

struct Pc {
    std::unique_ptr<kwsim::system::SerialAdapter> adapter;
    std::shared_ptr<kwsim::wire::Connection> plug;
    uint64_t inputs = 0;
};
inline Pc* g_pc;

inline HANDLE Open(DWORD flags)
{
    HANDLE h = CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) Fail("COM3 does not open: error " + std::to_string(GetLastError()));
    return h;
}

// The port still carries data: plain settings, 32 bytes out through the plug and back.
inline void CheckPortWorks()
{
    HANDLE h = Open(0);
    DWORD errors = 0;
    ClearCommError(h, &errors, nullptr);  // an error may have stopped the port (abort on error)
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) Fail("GetCommState: error " + std::to_string(GetLastError()));
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = dcb.fInX = dcb.fErrorChar = dcb.fNull = dcb.fAbortOnError = FALSE;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = dcb.XoffLim = 512;
    if (!SetCommState(h, &dcb)) Fail("SetCommState: error " + std::to_string(GetLastError()));
    COMMTIMEOUTS timeouts = {0, 0, 1000, 0, 1000};
    DWORD n = 0;
    UCHAR lsrmst = 0;
    struct Step {
        const char* what;
        BOOL ok;
    };
    const Step steps[] = {
        {"SetCommTimeouts", SetCommTimeouts(h, &timeouts)},
        {"SetupComm", SetupComm(h, 4096, 4096)},
        {"SetCommMask", SetCommMask(h, 0)},
        {"SET_XON", DeviceIoControl(h, IOCTL_SERIAL_SET_XON, nullptr, 0, nullptr, 0, &n, nullptr)},
        {"SET_BREAK_OFF", DeviceIoControl(h, IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0, nullptr, 0, &n, nullptr)},
        {"LSRMST_INSERT", DeviceIoControl(h, IOCTL_SERIAL_LSRMST_INSERT, &lsrmst, 1, nullptr, 0, &n, nullptr)},
        {"PurgeComm", PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR)},
    };
    for (const Step& step : steps)
        if (!step.ok) Fail(std::string(step.what) + " is refused on a plain port: error " + std::to_string(GetLastError()));
    uint8_t out[32], in[32] = {};
    for (size_t i = 0; i < sizeof out; i++) out[i] = uint8_t('A' + i);
    DWORD written = 0, read = 0;
    if (!WriteFile(h, out, sizeof out, &written, nullptr) || written != sizeof out)
        Fail("the port does not write: error " + std::to_string(GetLastError()));
    if (!ReadFile(h, in, sizeof in, &read, nullptr) || read != sizeof in || memcmp(in, out, sizeof in) != 0)
        Fail("the loop-back does not come back: " + std::to_string(read) + " bytes");
    if (!CloseHandle(h)) Fail("CloseHandle");
}

// Boots the PC (once, from LLVMFuzzerInitialize): every report of the simulated PC
// (verifier, leaks, hangs) fails the run.
inline void BootPortPc()
{
    kwsim::BootOptions options;
    options.watchdogSeconds = 0;  // the fuzzer's own work runs on this sim thread between inputs
    options.onReport = [](const kwsim::Report& r) { Fail("the simulated PC reports: " + r.text); };
    kwsim::SetModuleDirectory(KWSIM_MODULE_DIR);
    kwsim::Boot(options);
    g_pc = new Pc;
    g_pc->adapter = std::make_unique<kwsim::system::SerialAdapter>(1);
    if (!g_pc->adapter->Ready()) Fail(g_pc->adapter->Error());
    g_pc->plug = kwsim::wire::LoopBack::Plug(g_pc->adapter->Chip().Channel(0));
    CheckPortWorks();
}

}  // namespace kwfuzz
