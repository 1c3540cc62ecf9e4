// The application side of the simulated PC as one process: the handle table and the
// objects behind it (files, events, threads), the last error of every thread, and the
// requests an application has in flight. Shared by the Win32 layer's translation units.
//
// Nothing here blocks while holding the process lock: every wait is a wait of the
// simulated kernel, taken with the lock released, so the machine's rest and its time stay
// exact.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kwplat/user.h"
#include "simkernel/app.h"
#include "simwin/winternl.h"

namespace kwsim::user {

// What a handle leads to.
struct Object {
    enum class Kind { File, Event, Thread };
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    // The dispatcher object a wait on the handle waits for (null: not waitable).
    virtual PVOID Waitable() { return nullptr; }
    virtual std::string Describe() const = 0;
    const Kind kind;
};

struct Event final : Object {
    Event() : Object(Kind::Event) {}
    PVOID Waitable() override { return &event; }
    std::string Describe() const override;
    KEVENT event;
    std::u16string name;
};

struct ThreadState {
    KEVENT resume;
    std::atomic<DWORD> exitCode{STILL_ACTIVE};
};

struct Thread final : Object {
    Thread() : Object(Kind::Thread) {}
    ~Thread() override;
    PVOID Waitable() override { return ref.thread; }
    std::string Describe() const override;
    ThreadRef ref;
    DWORD id = 0;
    std::shared_ptr<ThreadState> state;
};

// An open device. A handle opened without FILE_FLAG_OVERLAPPED does one request at a
// time: every call takes the handle's lock for the whole request, as the I/O manager
// does for a synchronous file object.
struct File final : Object {
    File() : Object(Kind::File) {}
    std::string Describe() const override;

    // Runs fn with the open device unless the handle is closing; a close that comes
    // meanwhile waits for fn to return (no request is sent on a closed file).
    template <typename F>
    auto Use(F fn) -> std::optional<decltype(fn(std::declval<AppFile&>()))>
    {
        if (!Enter()) return std::nullopt;
        auto result = fn(file);
        Leave();
        return result;
    }
    // The handle is closed: IRP_MJ_CLEANUP now, or when the last call using it returns.
    void Close();

    AppFile file;
    std::u16string name;  // as the application gave it
    bool overlapped = false;
    bool canRead = false;
    bool canWrite = false;
    KEVENT lock;          // synchronous handles: the request in progress

private:
    bool Enter();
    void Leave();
    kwsim::HostMutex mu_;
    int using_ = 0;
    bool closing_ = false;
    bool closed_ = false;
};

// ---- handles ----
HANDLE InsertHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> LookupHandle(HANDLE handle, Object::Kind kind);
std::shared_ptr<Object> LookupHandle(HANDLE handle);  // any kind
std::shared_ptr<Object> RemoveHandle(HANDLE handle);

// ---- errors ----
// Sets the calling thread's last error and returns FALSE.
BOOL Fail(DWORD error);
BOOL FailStatus(NTSTATUS status);

// ---- requests in flight ----
// An overlapped request the application started: found again by its OVERLAPPED for
// GetOverlappedResult and CancelIoEx; it keeps the file and the caller's event alive until
// it ends, as the I/O manager keeps its references.
struct InFlight {
    AppRequest request;
    std::shared_ptr<File> file;
    std::shared_ptr<Event> event;
    LPOVERLAPPED overlapped;
};
void Track(InFlight op);
// The live request of `file` started with `overlapped` (null: none).
std::optional<AppRequest> FindInFlight(const File* file, LPOVERLAPPED overlapped);
std::vector<AppRequest> InFlightOf(const File* file);

// ---- text ----
std::u16string Widen(LPCSTR text);             // the ANSI code page (Windows-1252)
std::string NarrowAnsi(const std::u16string& text);

// ---- requests ----
// A synchronous device control, as kernel32 sends one for a comm function (on an
// overlapped handle too); FALSE and the last error on failure.
BOOL Control(HANDLE device, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
             DWORD* returned = nullptr);

}  // namespace kwsim::user
