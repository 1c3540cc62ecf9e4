// The application process of the simulated PC: handles, last errors, requests in flight.
#include "process.h"

#include <cstdio>
#include <map>
#include <unordered_map>

namespace kwsim::user {

namespace {

// Every field is read and written only under mu: the handle table, the last error of each kernel
// thread, and the tracked overlapped requests.
struct Process {
    kwsim::HostMutex mu;
    std::map<uintptr_t, std::shared_ptr<Object>> handles;
    // Handle values start at 4 and step by 4, giving 4, 8, 12 and so on, and are not reused within
    // a boot. Neither 0 nor INVALID_HANDLE_VALUE can name an object.
    uintptr_t nextHandle = 4;
    std::unordered_map<PKTHREAD, DWORD> lastError;
    std::vector<InFlight> inFlight;
};

Process& P()
{
    static Process* p = new Process;  // outlives every sim thread
    return *p;
}

std::string HandleText(uintptr_t value)
{
    char buf[32];
    snprintf(buf, sizeof buf, "handle 0x%llx", (unsigned long long)value);
    return buf;
}

// Registered on the first use of the layer: the leak report of the application's handles
// at Shutdown, and a clean process for the next boot.
void RegisterWithKernel()
{
    static std::once_flag once;
    // call_once adds the hooks a single time for the life of the host process, across boots.
    std::call_once(once, [] {
        AddShutdownHook({[](std::vector<std::string>& leaks) {
                             std::lock_guard<kwsim::HostMutex> lk(P().mu);
                             for (auto& [value, object] : P().handles)
                                 leaks.push_back("application " + HandleText(value) + " to " + object->Describe() +
                                                 " is still open");
                         },
                         [] {
                             // The state is swapped out under the lock. The objects and requests
                             // are released when these locals go out of scope, after the lock is
                             // released.
                             std::map<uintptr_t, std::shared_ptr<Object>> handles;
                             std::vector<InFlight> inFlight;
                             {
                                 std::lock_guard<kwsim::HostMutex> lk(P().mu);
                                 handles.swap(P().handles);
                                 inFlight.swap(P().inFlight);
                                 P().lastError.clear();
                                 // Handles start again at 4 on the next boot.
                                 P().nextHandle = 4;
                             }
                         }});
    });
}

// Drops the requests that have ended (lock held).
void PruneLocked()
{
    auto& v = P().inFlight;
    // i advances only past kept entries, because erase shifts the next entry into slot i.
    for (size_t i = 0; i < v.size();)
        if (v[i].request.Done())
            v.erase(v.begin() + long(i));
        else
            i++;
}

}  // namespace

std::string Event::Describe() const
{
    return name.empty() ? "an event" : "the event '" + NarrowAnsi(name) + "'";
}

std::string Thread::Describe() const { return "thread " + std::to_string(id); }

Thread::~Thread()
{
    if (ref.thread && IsBooted()) ObfDereferenceObject(ref.thread);  // the reference CreateThread took
}

std::string File::Describe() const { return "the device " + NarrowAnsi(name); }

bool File::Enter()
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    if (closing_) return false;
    using_++;
    return true;
}

void File::Leave()
{
    bool close;
    {
        std::lock_guard<kwsim::HostMutex> lk(mu_);
        // The last Leave after Close closes the device. closed_ ensures file.Close runs once, and
        // it runs outside mu_.
        close = --using_ == 0 && closing_ && !closed_;
        if (close) closed_ = true;
    }
    if (close) file.Close();
}

void File::Close()
{
    bool close;
    {
        std::lock_guard<kwsim::HostMutex> lk(mu_);
        closing_ = true;
        // With no users, Close closes the device at once; otherwise the last Leave does it.
        close = using_ == 0 && !closed_;
        if (close) closed_ = true;
    }
    if (close) file.Close();
}

HANDLE InsertHandle(std::shared_ptr<Object> object)
{
    RegisterWithKernel();
    std::lock_guard<kwsim::HostMutex> lk(P().mu);
    uintptr_t value = P().nextHandle;
    P().nextHandle += 4;
    P().handles[value] = std::move(object);
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> LookupHandle(HANDLE handle)
{
    std::lock_guard<kwsim::HostMutex> lk(P().mu);
    auto it = P().handles.find(reinterpret_cast<uintptr_t>(handle));
    return it == P().handles.end() ? nullptr : it->second;
}

std::shared_ptr<Object> LookupHandle(HANDLE handle, Object::Kind kind)
{
    std::shared_ptr<Object> object = LookupHandle(handle);
    // A kind mismatch returns nullptr, the same as an unknown handle.
    return object && object->kind == kind ? object : nullptr;
}

std::shared_ptr<Object> RemoveHandle(HANDLE handle)
{
    std::lock_guard<kwsim::HostMutex> lk(P().mu);
    auto it = P().handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == P().handles.end()) return nullptr;
    // The value stops resolving at once, but the object lives on while any other shared_ptr, such
    // as a tracked request, holds it.
    std::shared_ptr<Object> object = std::move(it->second);
    P().handles.erase(it);
    return object;
}

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

BOOL FailStatus(NTSTATUS status) { return Fail(RtlNtStatusToDosError(status)); }

void Track(InFlight op)
{
    RegisterWithKernel();
    std::lock_guard<kwsim::HostMutex> lk(P().mu);
    // Pruning on each Track keeps the list from growing with ended requests.
    PruneLocked();
    P().inFlight.push_back(std::move(op));
}

std::optional<AppRequest> FindInFlight(const File* file, LPOVERLAPPED overlapped)
{
    std::lock_guard<kwsim::HostMutex> lk(P().mu);
    for (const InFlight& op : P().inFlight)
        if (op.file.get() == file && op.overlapped == overlapped && !op.request.Done()) return op.request;
    return std::nullopt;
}

std::vector<AppRequest> InFlightOf(const File* file)
{
    std::lock_guard<kwsim::HostMutex> lk(P().mu);
    std::vector<AppRequest> out;
    for (const InFlight& op : P().inFlight)
        if (op.file.get() == file && !op.request.Done()) out.push_back(op.request);
    return out;
}

std::u16string Widen(LPCSTR text)
{
    if (!text) return u"";
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, text);
    std::u16string out(ansi.Length, u'\0');
    // MaximumLength counts one extra WCHAR, matching the one-longer buffer. The result length is
    // taken from wide.Length in bytes, divided by the size of a WCHAR.
    UNICODE_STRING wide{0, USHORT(out.size() * sizeof(WCHAR) + sizeof(WCHAR)), nullptr};
    std::u16string buffer(out.size() + 1, u'\0');
    wide.Buffer = reinterpret_cast<PWSTR>(buffer.data());
    // A failed conversion gives an empty string, the same as a null input.
    if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&wide, &ansi, FALSE))) return u"";
    return std::u16string(buffer.data(), wide.Length / sizeof(WCHAR));
}

std::string NarrowAnsi(const std::u16string& text)
{
    // The copy gives UNICODE_STRING a non-const buffer. The ANSI buffer has one char per source
    // character plus one.
    std::u16string source = text;
    UNICODE_STRING wide{USHORT(source.size() * sizeof(WCHAR)), USHORT(source.size() * sizeof(WCHAR)),
                        reinterpret_cast<PWSTR>(source.data())};
    std::string buffer(source.size() + 1, '\0');
    ANSI_STRING ansi{0, USHORT(buffer.size()), buffer.data()};
    if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&ansi, &wide, FALSE))) return "";
    return std::string(buffer.data(), ansi.Length);
}

}  // namespace kwsim::user

using namespace kwsim;
using namespace kwsim::user;

extern "C" {

DWORD WINAPI GetLastError(void)
{
    std::lock_guard<kwsim::HostMutex> lk(P().mu);
    auto it = P().lastError.find(KeGetCurrentThread());
    // A thread that never set an error reads ERROR_SUCCESS.
    return it == P().lastError.end() ? ERROR_SUCCESS : it->second;
}

void WINAPI SetLastError(DWORD dwErrCode)
{
    std::lock_guard<kwsim::HostMutex> lk(P().mu);
    // The value is keyed by kernel thread, so each simulated thread sees only its own last error.
    P().lastError[KeGetCurrentThread()] = dwErrCode;
}

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    std::shared_ptr<Object> object = RemoveHandle(hObject);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    switch (object->kind) {
    // A file goes through Close, so a request still using it finishes before the device closes.
    case Object::Kind::File: static_cast<File*>(object.get())->Close(); break;
    case Object::Kind::Thread:
    case Object::Kind::Event: break;  // gone with the last user (a wait or a request holds it)
    }
    return TRUE;
}

}  // extern "C"
