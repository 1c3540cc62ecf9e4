// The watchdog: a host thread (not a sim thread) that looks at the sim threads a few
// times a second. Virtual time moves only when every sim thread rests in the kernel, so a
// thread that spins on a plain flag, or loops without ever calling the kernel, freezes the
// whole machine without a word. A thread that has been running for the watchdog's
// seconds of real time, using the processor, without entering the kernel once is that
// spinner: the watchdog reports it with the place it spins at and every thread's state,
// and ends the run.
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel_internal.h"

namespace kwsim::detail {

namespace {

// Where the spinner was when the watchdog's signal reached it.
struct Sample {
    std::atomic<int> state{0};  // 1 asked, 2 taken
    void* pc = nullptr;
    void* frames[32];
    int count = 0;
};
Sample gSample;

int SampleSignal() { return SIGRTMIN + 3; }

void OnSample(int, siginfo_t*, void* context)
{
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    gSample.pc = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#else
    (void)uc;
    gSample.pc = nullptr;
#endif
    gSample.count = backtrace(gSample.frames, 32);
    gSample.state.store(2, std::memory_order_release);
}

int64_t WallNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t CpuNs(SimThread* t)
{
    clockid_t clock;
    timespec ts;
    if (pthread_getcpuclockid(t->pthread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The function and source line of an offset in a module, from its debug information
// (addr2line), or "" when that is not to be had.
std::string SourceOf(const char* module, size_t offset)
{
    char command[640];
    snprintf(command, sizeof command, "addr2line -f -C -e '%s' 0x%zx 2>/dev/null", module, offset);
    FILE* p = popen(command, "r");
    if (!p) return "";
    char function[512] = "", line[512] = "";
    if (!fgets(function, sizeof function, p) || !fgets(line, sizeof line, p)) function[0] = 0;
    pclose(p);
    function[strcspn(function, "\n")] = 0;
    line[strcspn(line, "\n")] = 0;
    if (!function[0] || strcmp(function, "??") == 0) return "";
    const char* file = strrchr(line, '/');
    return std::string(function) + " (" + (file ? file + 1 : line) + ")";
}

// An address in code as "module!function+0xoffset", with the function and source line
// from the debug information where the name is not exported.
std::string CodeLocation(const void* address)
{
    Dl_info info;
    char buf[320];
    if (!address || !dladdr(address, &info) || !info.dli_fname) {
        snprintf(buf, sizeof buf, "%p", address);
        return buf;
    }
    const char* file = info.dli_fname;
    if (const char* slash = strrchr(file, '/')) file = slash + 1;
    const char* at = static_cast<const char*>(address);
    size_t offset = size_t(at - static_cast<const char*>(info.dli_fbase));
    if (info.dli_sname && info.dli_saddr) {
        snprintf(buf, sizeof buf, "%s!%s+0x%zx", file, info.dli_sname, size_t(at - static_cast<const char*>(info.dli_saddr)));
        return buf;
    }
    snprintf(buf, sizeof buf, "%s+0x%zx", file, offset);
    std::string source = SourceOf(info.dli_fname, offset);
    return source.empty() ? buf : std::string(buf) + " " + source;
}

// The spinner's place: the interrupted instruction and the frames that called it.
std::string Location(SimThread* t)
{
    gSample.state.store(1, std::memory_order_release);
    if (pthread_kill(t->pthread, SampleSignal()) != 0) return "";
    for (int i = 0; i < 1000 && gSample.state.load(std::memory_order_acquire) != 2; i++) usleep(1000);
    if (gSample.state.load(std::memory_order_acquire) != 2) return "";
    std::string out = "; it runs at " + CodeLocation(gSample.pc);
    // The frames up to the signal's own are the handler's.
    int first = 0;
    for (int i = 0; i < gSample.count; i++)
        if (gSample.frames[i] == gSample.pc) first = i + 1;
    int shown = 0;
    for (int i = first; i < gSample.count && shown < 6; i++, shown++)
        out += (shown ? ", " : ", called from ") + CodeLocation(static_cast<char*>(gSample.frames[i]) - 1);
    return out;
}

std::string StartText(SimThread* t)
{
    if (t->start) return "start routine " + SymbolName((const void*)t->start);
    std::string activity = ActivityText(t);
    if (!activity.empty()) return activity;
    return t->external ? "registered from outside" : "started with a function of the simulated PC";
}

[[noreturn]] void ReportSpinner(SimThread* t, double seconds)
{
    char ran[32];
    snprintf(ran, sizeof ran, "%.1f", seconds);
    const char* last = t->lastCall.load();
    std::string text = "watchdog: thread '" + t->name + "' has run for " + ran +
                       " s of real time without entering the simulated kernel; virtual time stands still at " +
                       FormatTime(K.now) + ". It spins outside the kernel (" + StartText(t) +
                       ", last kernel call " + (last && *last ? last : "none") + ")" + Location(t) + "\n" +
                       DescribeThreadsLocked() + "  " + SeedText();
    fprintf(stderr, "\n[kwsim] %s\n", text.c_str());
    fflush(stderr);
    kwsim::ReportProblem(kwsim::ReportKind::Hang, text);
    fflush(stdout);
    std::abort();
}

void WatchdogMain(double seconds)
{
    const int64_t limit = int64_t(seconds * 1e9);
    const auto period = std::chrono::nanoseconds(std::min<int64_t>(limit / 4, 250'000'000));
    std::unique_lock<std::mutex> lk(K.mu);
    while (!K.watchdogStop) {
        K.watchdogCv.wait_for(lk, period);
        if (K.watchdogStop) break;
        const int64_t now = WallNs();
        for (auto& owned : K.threads) {
            SimThread* t = owned.get();
            if (t->terminated) continue;
            bool running = K.baton ? K.running == t : t->runnable && t->waitKind == WaitKind::None;
            uint64_t entries = t->entries.load(std::memory_order_relaxed);
            if (!running || entries != t->watchEntries || t->watchSinceNs == 0) {
                t->watchEntries = entries;
                t->watchSinceNs = now;
                t->watchCpuNs = CpuNs(t);
                continue;
            }
            if (now - t->watchSinceNs < limit) continue;
            // A thread that has used little of the processor meanwhile waits outside the
            // simulated PC (a death test's child, a debugger): not a spinner.
            int64_t cpu = CpuNs(t);
            if (cpu < 0 || t->watchCpuNs < 0 || cpu - t->watchCpuNs < limit / 10) {
                t->watchSinceNs = now;
                t->watchCpuNs = cpu;
                continue;
            }
            ReportSpinner(t, double(now - t->watchSinceNs) / 1e9);
        }
    }
}

}  // namespace

void StartWatchdog()
{
    double seconds = K.options.watchdogSeconds;
    if (const char* env = getenv("KWSIM_WATCHDOG")) seconds = strtod(env, nullptr);
    if (seconds <= 0) return;
    static bool installed = [] {
        struct sigaction sa = {};
        sa.sa_sigaction = OnSample;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SampleSignal(), &sa, nullptr);
        void* warm[2];
        backtrace(warm, 2);  // loads the unwinder now, not inside the signal handler
        return true;
    }();
    (void)installed;
    K.watchdogStop = false;
    K.watchdog = std::thread(WatchdogMain, seconds);
}

void StopWatchdog()
{
    {
        std::lock_guard<std::mutex> lk(K.mu);
        if (!K.watchdog.joinable()) return;
        K.watchdogStop = true;
    }
    K.watchdogCv.notify_all();
    K.watchdog.join();
}

}  // namespace kwsim::detail
