// Verifier reports, bug checks and the debug-output sink.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel_internal.h"

namespace kwsim::detail {

// Prints the text with the seed line (which names the KWSIM_SEED value that replays the run) and
// flushes stderr before recording a verifier report, then aborts. The output is on stderr even if
// the onReport hook throws or hangs.
[[noreturn]] void Fatal(const std::string& text)
{
    fprintf(stderr, "\n[kwsim] fatal: %s\n  %s\n", text.c_str(), SeedText().c_str());
    fflush(stderr);
    ReportProblem(ReportKind::Verifier, text);
    std::abort();
}

// Records a verifier report and returns, so the run goes on. On a sim thread, a suffix with its
// name, IRQL and virtual time is appended, e.g. "text [thread 'w', IRQL 2, <time>]". Off a sim
// thread, the text is kept bare.
void Verify(const std::string& text)
{
    SimThread* t = tlsCurrent;
    std::string where = t ? " [thread '" + t->name + "', IRQL " + std::to_string(t->irql) + ", " +
                                FormatTime(K.now.load()) + "]"
                          : "";
    ReportProblem(ReportKind::Verifier, text + where);
}

namespace {

// Names already looked up, by address. The verifier names a dispatch routine on every
// IoCallDriver, and a lookup walks the loaded objects' symbol tables; the answer for an
// address changes only when a driver module comes or goes (ForgetSymbolNames).
std::mutex gSymbolsMu;
// Guarded by gSymbolsMu. It gains one entry per distinct address looked up and only shrinks in
// ForgetSymbolNames.
std::unordered_map<const void*, std::string> gSymbols;

// Gives "file!symbol" only when dladdr finds a symbol starting exactly at the address. Otherwise
// it gives "file+0xoffset" from the object's load base: 0x1040 in an object loaded at 0x1000 gives
// "mod.so+0x40". For a null or unresolved address it gives the raw pointer. Text longer than 255
// bytes is cut by snprintf.
std::string LookUpSymbol(const void* address)
{
    Dl_info info;
    char buf[256];
    if (address && dladdr(address, &info) && info.dli_fname) {
        const char* file = info.dli_fname;
        // Keeps only the part after the last slash, so reports do not depend on where the objects
        // were loaded from.
        if (const char* slash = strrchr(file, '/')) file = slash + 1;
        if (info.dli_sname && info.dli_saddr == address) {
            snprintf(buf, sizeof buf, "%s!%s", file, info.dli_sname);
        } else {
            snprintf(buf, sizeof buf, "%s+0x%zx", file,
                     (size_t)(static_cast<const char*>(address) - static_cast<const char*>(info.dli_fbase)));
        }
        return buf;
    }
    snprintf(buf, sizeof buf, "%p", address);
    return buf;
}

}  // namespace

// The lookup runs under the lock, so racing first calls for one address resolve it once. The
// result is returned by value, so a later ForgetSymbolNames cannot invalidate what a caller holds.
std::string SymbolName(const void* address)
{
    std::lock_guard<std::mutex> lk(gSymbolsMu);
    auto it = gSymbols.find(address);
    if (it == gSymbols.end()) it = gSymbols.emplace(address, LookUpSymbol(address)).first;
    return it->second;
}

void ForgetSymbolNames()
{
    std::lock_guard<std::mutex> lk(gSymbolsMu);
    gSymbols.clear();
}

}  // namespace kwsim::detail

// Uncached, and gives an empty string rather than a pointer text for a null or unresolved address.
std::string kwsim::ModuleOf(const void* address)
{
    Dl_info info;
    if (!address || !dladdr(address, &info) || !info.dli_fname) return "";
    const char* file = info.dli_fname;
    if (const char* slash = strrchr(file, '/')) file = slash + 1;
    return file;
}

namespace kwsim::detail {

void ResetDebug()
{
    std::lock_guard<std::mutex> lk(K.debugMu);
    K.debugOutput.clear();
}

}  // namespace kwsim::detail

namespace kwsim {
using namespace detail;

const char* ReportKindName(ReportKind kind)
{
    switch (kind) {
    case ReportKind::Verifier: return "verifier";
    case ReportKind::Leak: return "leak";
    case ReportKind::Deadlock: return "deadlock";
    case ReportKind::BugCheck: return "bug check";
    case ReportKind::DebugBreak: return "debug break";
    case ReportKind::Hang: return "hang";
    }
    return "?";
}

// The report is stored and the hook (or the stderr line) runs under reportMu. Reports therefore
// keep their order and hook calls never overlap. The hook must not call ReportProblem or
// TakeReports, which lock the same mutex.
void ReportProblem(ReportKind kind, const std::string& text)
{
    Report report{kind, text};
    std::lock_guard<std::mutex> lk(K.reportMu);
    K.reports.push_back(report);
    if (K.options.onReport)
        K.options.onReport(report);
    else
        fprintf(stderr, "[kwsim] %s: %s\n", ReportKindName(kind), text.c_str());
}

std::vector<Report> TakeReports()
{
    std::lock_guard<std::mutex> lk(K.reportMu);
    std::vector<Report> out;
    // The swap hands over every stored report and leaves the list empty in one locked step, so
    // each report is taken once.
    out.swap(K.reports);
    return out;
}

std::string DebugOutput()
{
    std::lock_guard<std::mutex> lk(K.debugMu);
    return K.debugOutput;
}

void ClearDebugOutput() { ResetDebug(); }

}  // namespace kwsim

using namespace kwsim::detail;

// Echoing under debugMu keeps messages from different threads whole on stderr.
static void AppendDebug(const char* text)
{
    std::lock_guard<std::mutex> lk(K.debugMu);
    K.debugOutput += text;
    if (K.options.echoDebugOutput) fputs(text, stderr);
}

extern "C" {

// The component and level are ignored; every message is kept. A negative result puts the
// terminator in the spare 513th byte, so at most 512 bytes are appended.
ULONG vDbgPrintEx(ULONG, ULONG, PCSTR Format, va_list arglist)
{
    // The kernel's debug print takes at most 512 bytes of one message.
    char buf[513];
    int n = _vsnprintf(buf, 512, Format, arglist);
    buf[n < 0 ? 512 : n] = 0;
    AppendDebug(buf);
    return STATUS_SUCCESS;
}

ULONG DbgPrint(PCSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    vDbgPrintEx(0, 0, Format, ap);
    va_end(ap);
    return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    vDbgPrintEx(ComponentId, Level, Format, ap);
    va_end(ap);
    return STATUS_SUCCESS;
}

// Reports and returns instead of stopping. It names the caller from its return address, e.g.
// "DbgBreakPoint from mod.so!Routine [thread 'w']".
void DbgBreakPoint(void)
{
    SimThread* t = tlsCurrent;
    kwsim::ReportProblem(kwsim::ReportKind::DebugBreak,
                         "DbgBreakPoint from " + SymbolName(__builtin_return_address(0)) +
                             (t ? " [thread '" + t->name + "']" : ""));
}

// The report is recorded before the thread states go to stderr and the process aborts, so an
// onReport hook sees it.
void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4)
{
    char buf[160];
    snprintf(buf, sizeof buf, "KeBugCheckEx(0x%X, 0x%zX, 0x%zX, 0x%zX, 0x%zX)", BugCheckCode, (size_t)P1, (size_t)P2,
             (size_t)P3, (size_t)P4);
    kwsim::ReportProblem(kwsim::ReportKind::BugCheck, buf);
    fprintf(stderr, "\n[kwsim] bug check: %s\n%s", buf, kwsim::DescribeThreads().c_str());
    fflush(stderr);
    std::abort();
}

// The four parameters print as 0x0.
void KeBugCheck(ULONG BugCheckCode) { KeBugCheckEx(BugCheckCode, 0, 0, 0, 0); }

}  // extern "C"
