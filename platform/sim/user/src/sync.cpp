// Threads, events and waits for applications, on the simulated kernel's threads and
// dispatcher objects; sleeps and clocks in virtual time.
#include <map>

#include "process.h"

namespace kwsim::user {

namespace {

// Process-wide registry of event names and thread ids, shared by every application thread; mu
// guards all three members.
struct Names {
    kwsim::HostMutex mu;
    // Keys are names passed through RtlUpcaseUnicodeChar, so "Ready" and "READY" reach one event.
    // Weak references let an event die with its last owner, after which the name resolves to
    // nothing and a new event may take it.
    std::map<std::u16string, std::weak_ptr<Event>> events;  // upper-cased names
    std::map<PKTHREAD, DWORD> threadIds;
    // Ids go 4, 8, 12 and so on, and none is reused, because threadIds keeps every entry it gets.
    DWORD nextThreadId = 4;
};

Names& N()
{
    // Allocated once and never destroyed, so calls made while static objects are being torn down
    // still find it.
    static Names* n = new Names;
    return *n;
}

// Gives a kernel thread its id the first time it is seen, whether from CreateThread or from
// GetCurrentThreadId on a thread this layer did not start; later calls return the same id.
DWORD ThreadIdOf(PKTHREAD thread)
{
    std::lock_guard<kwsim::HostMutex> lk(N().mu);
    auto [it, added] = N().threadIds.try_emplace(thread, N().nextThreadId);
    if (added) N().nextThreadId += 4;
    return it->second;
}

// Converts a Win32 timeout to the kernel's form. Null means wait without limit; otherwise the
// result is a negative count of 100 ns units, which the kernel reads as relative, so 250 ms
// becomes -2,500,000.
LARGE_INTEGER* Timeout(DWORD milliseconds, LARGE_INTEGER& value)
{
    if (milliseconds == INFINITE) return nullptr;
    value.QuadPart = -int64_t(milliseconds) * 10'000;
    return &value;
}

// A null name makes an unnamed event. For a named one, a live event under the same upper-cased
// name gets a new handle and ERROR_ALREADY_EXISTS, and manualReset and initialState are ignored.
HANDLE NewEvent(BOOL manualReset, BOOL initialState, const std::u16string* name)
{
    std::u16string key;
    if (name) {
        for (char16_t c : *name) key += RtlUpcaseUnicodeChar(c);
        std::lock_guard<kwsim::HostMutex> lk(N().mu);
        // operator[] leaves an empty entry for a new name, which is filled below once the event
        // exists.
        if (std::shared_ptr<Event> existing = N().events[key].lock()) {
            HANDLE h = InsertHandle(existing);
            SetLastError(ERROR_ALREADY_EXISTS);
            return h;
        }
    }
    auto event = std::make_shared<Event>();
    // Manual reset maps to a notification event, which stays signaled and frees every waiter. Auto
    // reset maps to a synchronization event, which frees one waiter and clears itself.
    KeInitializeEvent(&event->event, manualReset ? NotificationEvent : SynchronizationEvent,
                      initialState ? TRUE : FALSE);
    if (name) {
        event->name = *name;
        std::lock_guard<kwsim::HostMutex> lk(N().mu);
        N().events[key] = event;
    }
    HANDLE h = InsertHandle(event);
    // Success is set explicitly so a caller can tell a new event from one that already existed.
    SetLastError(ERROR_SUCCESS);
    return h;
}

std::shared_ptr<Event> EventOf(HANDLE h) { return std::static_pointer_cast<Event>(LookupHandle(h, Object::Kind::Event)); }

DWORD Wait(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, BOOL alertable)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Holding the objects keeps every waitable pointer valid even if another thread closes a
    // handle during the wait.
    std::vector<std::shared_ptr<Object>> objects;  // alive for the wait
    std::vector<PVOID> waitables;
    for (DWORD i = 0; i < count; i++) {
        std::shared_ptr<Object> object = LookupHandle(handles[i]);
        PVOID waitable = object ? object->Waitable() : nullptr;
        // An unknown handle, or one whose object has no dispatcher object (a File keeps the base
        // Waitable), fails the whole call before any wait starts.
        if (!waitable) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
        waitables.push_back(waitable);
    }
    LARGE_INTEGER value;
    std::vector<KWAIT_BLOCK> blocks(count);
    NTSTATUS status = KeWaitForMultipleObjects(count, waitables.data(), waitAll ? WaitAll : WaitAny, UserRequest,
                                               UserMode, alertable ? TRUE : FALSE, Timeout(milliseconds, value),
                                               blocks.data());
    if (status == STATUS_TIMEOUT) return WAIT_TIMEOUT;
    // A delivered user APC and an alert both end an alertable wait as WAIT_IO_COMPLETION.
    if (status == STATUS_USER_APC || status == STATUS_ALERTED) return WAIT_IO_COMPLETION;
    // STATUS_WAIT_0 and WAIT_OBJECT_0 are both zero, and STATUS_ABANDONED_WAIT_0 equals
    // WAIT_ABANDONED_0, so the status passes through unchanged: the third of three handles
    // signaled gives 2.
    if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + NTSTATUS(count)) return DWORD(status);
    if (status >= STATUS_ABANDONED_WAIT_0 && status < STATUS_ABANDONED_WAIT_0 + NTSTATUS(count)) return DWORD(status);
    FailStatus(status);
    return WAIT_FAILED;
}

}  // namespace

}  // namespace kwsim::user

using namespace kwsim;
using namespace kwsim::user;

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId)
{
    if (!lpStartAddress) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The start routine waits on resume before it runs. CREATE_SUSPENDED leaves that event clear
    // and the thread parked; otherwise the event starts signaled and the thread runs at once.
    auto thread = std::make_shared<Thread>();
    thread->state = std::make_shared<ThreadState>();
    KeInitializeEvent(&thread->state->resume, NotificationEvent, (dwCreationFlags & CREATE_SUSPENDED) ? FALSE : TRUE);
    // The lambda holds its own reference to the state, so the exit code can still be stored after
    // every handle to the thread is closed.
    std::shared_ptr<ThreadState> state = thread->state;
    thread->ref = kwsim::StartThread("application", [state, lpStartAddress, lpParameter] {
        KeWaitForSingleObject(&state->resume, Executive, UserMode, FALSE, nullptr);
        state->exitCode = lpStartAddress(lpParameter);
    });
    // The id comes from the kernel thread, so GetCurrentThreadId inside the new thread returns
    // this same value.
    thread->id = ThreadIdOf(thread->ref.thread);
    if (lpThreadId) *lpThreadId = thread->id;
    return InsertHandle(std::move(thread));
}

// KeSetEvent returns the event's previous state. A running thread yields 0; a suspended one yields
// 1 and is released, which matches the previous suspend count.
DWORD WINAPI ResumeThread(HANDLE hThread)
{
    auto thread = std::static_pointer_cast<Thread>(LookupHandle(hThread, Object::Kind::Thread));
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return DWORD(-1);
    }
    // One suspension: the one of CREATE_SUSPENDED.
    return KeSetEvent(&thread->state->resume, 0, FALSE) ? 0 : 1;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    auto thread = std::static_pointer_cast<Thread>(LookupHandle(hThread, Object::Kind::Thread));
    if (!thread) return Fail(ERROR_INVALID_HANDLE);
    // Reads STILL_ACTIVE until the start routine returns.
    if (lpExitCode) *lpExitCode = thread->state->exitCode;
    return TRUE;
}

DWORD WINAPI GetCurrentThreadId(void) { return ThreadIdOf(KeGetCurrentThread()); }

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName)
{
    // Only a null lpName makes an unnamed event; an empty string is still passed as a name.
    std::u16string name = lpName ? lpName : u"";
    return NewEvent(bManualReset, bInitialState, lpName ? &name : nullptr);
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName)
{
    std::u16string name = Widen(lpName);
    return NewEvent(bManualReset, bInitialState, lpName ? &name : nullptr);
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    std::shared_ptr<Event> event = EventOf(hEvent);
    if (!event) return Fail(ERROR_INVALID_HANDLE);
    KeSetEvent(&event->event, 0, FALSE);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    std::shared_ptr<Event> event = EventOf(hEvent);
    if (!event) return Fail(ERROR_INVALID_HANDLE);
    KeClearEvent(&event->event);
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) { return Wait(1, &hHandle, FALSE, dwMilliseconds, FALSE); }

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable)
{
    return Wait(1, &hHandle, FALSE, dwMilliseconds, bAlertable);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    return Wait(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable)
{
    return Wait(nCount, lpHandles, bWaitAll, dwMilliseconds, bAlertable);
}

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable)
{
    if (dwMilliseconds == INFINITE) {
        KEVENT never;  // nothing sets it: the thread sleeps until the machine ends
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeWaitForSingleObject(&never, UserRequest, UserMode, bAlertable ? TRUE : FALSE, nullptr);
        return 0;
    }
    LARGE_INTEGER interval;
    // Uses the same relative 100 ns form as Timeout: Sleep(20) waits 200,000 units of virtual
    // time.
    interval.QuadPart = -int64_t(dwMilliseconds) * 10'000;
    KeDelayExecutionThread(UserMode, bAlertable ? TRUE : FALSE, &interval);
    return 0;
}

void WINAPI Sleep(DWORD dwMilliseconds) { SleepEx(dwMilliseconds, FALSE); }

// The tick count counts clock ticks (15.625 ms) since boot, in milliseconds.
ULONGLONG WINAPI GetTickCount64(void)
{
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // Ticks times the increment gives 100 ns units, and dividing by 10,000 gives milliseconds.
    // With an increment of 156,250 (15.625 ms), 64 ticks give 1000 ms.
    return ULONGLONG(ticks.QuadPart) * KeQueryTimeIncrement() / 10'000;
}

// Keeps only the low 32 bits, so the count wraps to zero after 2^32 ms, about 49.7 days.
DWORD WINAPI GetTickCount(void) { return DWORD(GetTickCount64()); }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount)
{
    if (!lpPerformanceCount) return Fail(ERROR_NOACCESS);
    *lpPerformanceCount = KeQueryPerformanceCounter(nullptr);
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency)
{
    if (!lpFrequency) return Fail(ERROR_NOACCESS);
    // The frequency comes back through the out parameter; the counter value the call returns is
    // discarded.
    KeQueryPerformanceCounter(lpFrequency);
    return TRUE;
}

}  // extern "C"
