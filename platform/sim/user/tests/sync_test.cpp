// Threads, events, waits and clocks of the Win32 layer, in virtual time.
#include "kwplat/user.h"
#include "simtest.h"

namespace kwsim::user::test {
namespace {

using SyncTest = kwsim::test::SimTest;

// Shared between a test and Worker: `go` is an optional event to wait for first, and `endedAt`
// stays -1 until the worker's sleep ends.
struct Work {
    HANDLE go;
    DWORD sleepMs;
    int64_t endedAt = -1;
};

// The exit code is sleepMs, or 99 if the wait on `go` did not succeed.
DWORD WINAPI Worker(LPVOID parameter)
{
    Work& w = *static_cast<Work*>(parameter);
    // A NULL `go` skips the wait.
    if (w.go && WaitForSingleObject(w.go, INFINITE) != WAIT_OBJECT_0) return 99;
    Sleep(w.sleepMs);
    w.endedAt = kwsim::Now();
    return w.sleepMs;
}

TEST_F(SyncTest, ThreadsRunEndAndTellTheirExitCode)
{
    Work a{NULL, 30}, b{NULL, 70};
    DWORD idA = 0, idB = 0;
    HANDLE ta = CreateThread(NULL, 0, Worker, &a, 0, &idA);
    HANDLE tb = CreateThread(NULL, 0, Worker, &b, CREATE_SUSPENDED, &idB);
    ASSERT_NE(ta, nullptr);
    ASSERT_NE(tb, nullptr);
    EXPECT_NE(idA, idB);
    EXPECT_NE(idA, GetCurrentThreadId());
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(ta, &code));
    // `a` is still sleeping, so its exit code is STILL_ACTIVE.
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));
    const int64_t t0 = Now();
    Sleep(20);
    // ResumeThread returns the previous suspend count: 1, and then 0 once the thread is running.
    EXPECT_EQ(ResumeThread(tb), 1u) << "it was suspended once";
    EXPECT_EQ(ResumeThread(tb), 0u);
    HANDLE both[2] = {ta, tb};
    // `a` ends at 30 ms, before `b`, so the wait for any returns index 0.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(Now() - t0, 30 * kMs);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(Now() - t0, 90 * kMs) << "b ran from its resume at 20 ms";
    EXPECT_EQ(b.endedAt - t0, 90 * kMs);
    EXPECT_TRUE(GetExitCodeThread(tb, &code));
    EXPECT_EQ(code, 70u);
    EXPECT_TRUE(CloseHandle(ta));
    EXPECT_TRUE(CloseHandle(tb));
}

TEST_F(SyncTest, EventsWakeOneOrAllAndWaitsTimeOutExactly)
{
    for (BOOL manual : {FALSE, TRUE}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        HANDLE go = CreateEventW(NULL, manual, FALSE, NULL);
        // Both workers wait on `go` and then sleep 0 ms.
        Work w1{go, 0}, w2{go, 0};
        HANDLE t1 = CreateThread(NULL, 0, Worker, &w1, 0, NULL);
        HANDLE t2 = CreateThread(NULL, 0, Worker, &w2, 0, NULL);
        const int64_t t0 = Now();
        // The 10 ms sleep lets both workers reach their wait before SetEvent.
        Sleep(10);
        EXPECT_TRUE(SetEvent(go));
        HANDLE both[2] = {t1, t2};
        // An auto-reset event lets one waiter through; the second needs a second SetEvent.
        EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 25), manual ? DWORD(WAIT_OBJECT_0) : DWORD(WAIT_TIMEOUT));
        // Manual reset releases both at 10 ms. Auto reset releases one, and the wait times out at
        // 10 + 25 = 35 ms.
        EXPECT_EQ(Now() - t0, manual ? 10 * kMs : 35 * kMs);
        EXPECT_TRUE(SetEvent(go));
        EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), DWORD(WAIT_OBJECT_0));
        // The released waiter consumes an auto-reset event; a manual-reset one stays set.
        EXPECT_EQ(WaitForSingleObject(go, 0), manual ? DWORD(WAIT_OBJECT_0) : DWORD(WAIT_TIMEOUT));
        EXPECT_TRUE(ResetEvent(go));
        EXPECT_EQ(WaitForSingleObject(go, 0), DWORD(WAIT_TIMEOUT));
        for (HANDLE h : {go, t1, t2}) EXPECT_TRUE(CloseHandle(h));
    }
    HANDLE never = CreateEventA(NULL, TRUE, FALSE, NULL);
    const int64_t t0 = Now();
    EXPECT_EQ(WaitForSingleObjectEx(never, 150, FALSE), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(Now() - t0, 150 * kMs);
    // The lowest signalled handle answers a wait for any.
    HANDLE set = CreateEventA(NULL, TRUE, TRUE, NULL);
    // Three entries, but only the first two are counted; `set` at index 1 answers.
    HANDLE list[3] = {never, set, set};
    EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 0), DWORD(WAIT_OBJECT_0 + 1));
    EXPECT_EQ(WaitForMultipleObjects(0, list, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // A value no create call returned.
    HANDLE bad[1] = {reinterpret_cast<HANDLE>(0x7777)};
    EXPECT_EQ(WaitForSingleObject(bad[0], 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(bad[0]));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(never));
    EXPECT_TRUE(CloseHandle(set));
}

TEST_F(SyncTest, ANamedEventIsOneObjectForEveryoneWhoCreatesIt)
{
    HANDLE a = CreateEventA(NULL, TRUE, FALSE, "Tarvo.Ready");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    // Names match without regard to case: this returns a second, distinct handle to the first
    // object, and its own manual-reset and initial-state arguments are ignored.
    HANDLE b = CreateEventW(NULL, FALSE, TRUE, u"tarvo.ready");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_NE(a, b);
    EXPECT_EQ(WaitForSingleObject(b, 0), DWORD(WAIT_TIMEOUT)) << "the first creation's state stands";
    EXPECT_TRUE(SetEvent(a));
    EXPECT_EQ(WaitForSingleObject(b, 0), DWORD(WAIT_OBJECT_0));
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_TRUE(CloseHandle(b));
    HANDLE c = CreateEventA(NULL, TRUE, FALSE, "Tarvo.Ready");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS)) << "gone with its last handle";
    EXPECT_TRUE(CloseHandle(c));
}

TEST_F(SyncTest, ClocksAndSleepsAreExactInVirtualTime)
{
    LARGE_INTEGER frequency, c0, c1;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    // 10 MHz, so one counter step is 100 ns, and 1234 ms is 12,340,000 steps.
    EXPECT_EQ(frequency.QuadPart, 10'000'000);
    const ULONGLONG tick0 = GetTickCount64();
    ASSERT_TRUE(QueryPerformanceCounter(&c0));
    Sleep(1234);
    ASSERT_TRUE(QueryPerformanceCounter(&c1));
    EXPECT_EQ(c1.QuadPart - c0.QuadPart, 12'340'000);
    // The tick count moves in clock ticks of 15.625 ms.
    const ULONGLONG ticks = GetTickCount64();
    // 156,250 steps of 100 ns make one 15.625 ms tick. For example, at Now() = 12,340,000 that is
    // 78 whole ticks, 78 * 15,625 / 1000 = 1218 ms.
    EXPECT_EQ(ticks, ULONGLONG(Now() / 156'250) * 15'625 / 1000);
    // Whole ticks put the count within one tick (under 16 ms) of the time slept.
    EXPECT_GE(ticks - tick0, 1234u - 16u);
    EXPECT_LE(ticks - tick0, 1234u + 16u);
    // GetTickCount is the low 32 bits of the 64-bit count.
    EXPECT_EQ(GetTickCount(), DWORD(ticks));
    const int64_t t0 = Now();
    // A zero sleep returns 0 and takes no virtual time.
    EXPECT_EQ(SleepEx(0, FALSE), 0u);
    EXPECT_EQ(Now(), t0);
}

}  // namespace
}  // namespace kwsim::user::test
