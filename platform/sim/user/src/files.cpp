// Files and devices: CreateFile on DOS device names and device paths, reads, writes and
// device controls, synchronous or overlapped, cancel, close, DOS device names.
#include "process.h"
#include "simkernel/io.h"

namespace kwsim::user {

namespace {

// Only the first prefix.size() characters are compared, each upcased with RtlUpcaseUnicodeChar, so
// a longer s can still match. An empty prefix matches any string.
bool StartsWithNoCase(const std::u16string& s, const std::u16string& prefix)
{
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++)
        if (RtlUpcaseUnicodeChar(s[i]) != RtlUpcaseUnicodeChar(prefix[i])) return false;
    return true;
}

// The name of the object manager for a path an application gives: "\\.\X" and "\\?\X"
// are "\??\X" ("\\?\GLOBALROOT\X" is "\X"), and the reserved device names COM1..COM9 and
// LPT1..LPT9, with or without a colon, are "\??\COMn". Anything else would be a file on a
// disk, which the simulated PC does not have: no name (ERROR_FILE_NOT_FOUND).
std::u16string ObjectName(const std::u16string& path)
{
    // Requiring size > 4 means at least one character must follow the prefix; a bare "\\.\" falls
    // through to the reserved-name check and yields no name.
    if (path.size() > 4 && path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'.' || path[2] == u'?') &&
        path[3] == u'\\') {
        std::u16string rest = path.substr(4);
        // "GLOBALROOT" is 10 characters, so substr(10) keeps the backslash after it. For example,
        // "\\?\GLOBALROOT\Device\Serial0" becomes "\Device\Serial0".
        if (StartsWithNoCase(rest, u"GLOBALROOT\\")) return rest.substr(10);
        return u"\\??\\" + rest;
    }
    // Trimming trailing spaces and colons makes "COM1:" and "COM1 " both "COM1".
    std::u16string name = path;
    while (!name.empty() && (name.back() == u' ' || name.back() == u':')) name.pop_back();
    if (name.size() == 4 && (StartsWithNoCase(name, u"COM") || StartsWithNoCase(name, u"LPT")) && name[3] >= u'1' &&
        name[3] <= u'9')
        return u"\\??\\" + name;
    return u"";
}

// What the request's end means to the caller: TRUE with the bytes for success (and for
// the informational statuses, as STATUS_TIMEOUT of a serial read or write), FALSE and the
// last error otherwise; a warning still reports its bytes.
BOOL Finish(NTSTATUS status, ULONG_PTR information, DWORD* transferred)
{
    // NT_SUCCESS covers the informational statuses as well as plain success.
    if (NT_SUCCESS(status)) {
        if (transferred) *transferred = DWORD(information);
        return TRUE;
    }
    // For an error status, *transferred keeps the 0 that Request stored.
    if (NT_WARNING(status) && transferred) *transferred = DWORD(information);
    return FailStatus(status);
}

enum class Op { Read, Write, Control, Flush };

// One request on a file handle, the way kernel32 and the I/O manager issue it.
BOOL Request(HANDLE handle, Op op, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
             DWORD* transferred, LPOVERLAPPED overlapped)
{
    // An unknown handle, or a handle of another kind, fails here before anything else, so
    // *transferred is left untouched.
    auto file = std::static_pointer_cast<File>(LookupHandle(handle, Object::Kind::File));
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    if (transferred) *transferred = 0;
    // Bits 14 and 15 of a control code carry the access it needs: bit 14 read, bit 15 write. A
    // code whose access field is 3 needs both canRead and canWrite; an access field of 0 needs
    // neither. A flush counts as a write.
    bool needRead = op == Op::Read || (op == Op::Control && (code >> 14 & 1));
    bool needWrite = op == Op::Write || op == Op::Flush || (op == Op::Control && (code >> 14 & 2));
    if ((needRead && !file->canRead) || (needWrite && !file->canWrite)) return Fail(ERROR_ACCESS_DENIED);

    std::shared_ptr<Event> event;
    AppNotify notify;
    if (overlapped) {
        if (overlapped->hEvent) {
            // The low bit only keeps a completion port out of it.
            HANDLE h = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~uintptr_t(1));
            event = std::static_pointer_cast<Event>(LookupHandle(h, Object::Kind::Event));
            if (!event) return Fail(ERROR_INVALID_HANDLE);
            notify.event = &event->event;
        }
        // The first two OVERLAPPED fields serve as the status block the request completes into.
        // Setting Internal to STATUS_PENDING before the request starts makes GetOverlappedResult
        // treat it as unfinished until the request ends.
        notify.iosb = reinterpret_cast<PIO_STATUS_BLOCK>(overlapped);
        overlapped->Internal = ULONG_PTR(STATUS_PENDING);
        overlapped->InternalHigh = 0;
    }
    const bool synchronousHandle = !file->overlapped;
    // On a synchronous handle the file's lock event serializes requests, so one request runs at a
    // time. Every path after this wait sets the event again; a path that skipped it would leave
    // the next caller waiting forever.
    if (synchronousHandle) KeWaitForSingleObject(&file->lock, UserRequest, UserMode, FALSE, nullptr);
    std::optional<AppRequest> request = file->Use([&](AppFile& f) {
        switch (op) {
        case Op::Read: return f.ReadAsync(out, outLength, notify);
        case Op::Write: return f.WriteAsync(in, inLength, notify);
        case Op::Control: return f.IoctlAsync(code, in, inLength, out, outLength, notify);
        case Op::Flush: break;
        }
        return f.FlushAsync();
    });
    // An empty result from Use is reported as ERROR_INVALID_HANDLE, the same as an unknown handle.
    if (!request) {
        if (synchronousHandle) KeSetEvent(&file->lock, 0, FALSE);
        return Fail(ERROR_INVALID_HANDLE);
    }
    // Tracking the request keeps it findable by its OVERLAPPED for GetOverlappedResult and
    // CancelIoEx. A pending request returns FALSE with ERROR_IO_PENDING; one that already ended
    // reports its result at once.
    if (!synchronousHandle && overlapped) {
        Track({*request, file, event, overlapped});
        if (request->Returned() == STATUS_PENDING) return Fail(ERROR_IO_PENDING);
        AppResult r = request->Result();
        return Finish(r.status, r.information, transferred);
    }
    // A synchronous handle, or no OVERLAPPED: the call waits for the request's end.
    AppResult r = request->Wait();
    // The lock is released only after the request has ended, so the next request on the handle
    // cannot start while this one is still running.
    if (synchronousHandle) KeSetEvent(&file->lock, 0, FALSE);
    return Finish(r.status, r.information, transferred);
}

HANDLE Open(const std::u16string& path, DWORD access, DWORD disposition, DWORD flags)
{
    // The disposition is checked before the path, so a bad disposition wins over an empty or
    // unknown name.
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (path.empty()) {
        Fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string name = ObjectName(path);
    if (name.empty()) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<File>();
    file->name = path;
    file->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    // Either a generic right or the specific data right grants the access. Access with none of
    // these bits yields a handle that Request refuses for reads, writes and any control code that
    // needs access.
    file->canRead = (access & (GENERIC_READ | GENERIC_ALL | 0x0001)) != 0;   // FILE_READ_DATA
    file->canWrite = (access & (GENERIC_WRITE | GENERIC_ALL | 0x0002)) != 0;  // FILE_WRITE_DATA
    // The lock starts signalled, so the first synchronous request does not block.
    KeInitializeEvent(&file->lock, SynchronizationEvent, TRUE);
    NTSTATUS status = file->file.Open(name);
    if (!NT_SUCCESS(status)) {
        FailStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    // A successful open clears the thread's last error.
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(std::move(file));
}

// With no name, the result is a list of names, each ending in a NUL, followed by one more NUL:
// entries COM1 and COM2 give "COM1\0COM2\0\0", 11 characters. With a name, it is the link target
// followed by two NULs.
DWORD DosDevice(LPCWSTR name, std::u16string& text)
{
    if (!name) {
        for (const std::u16string& entry : NamespaceEntries(u"\\??")) text += entry + u'\0';
        text += u'\0';
        return ERROR_SUCCESS;
    }
    std::u16string target = SymbolicLinkTarget(u"\\??\\" + std::u16string(name));
    if (target.empty()) return ERROR_FILE_NOT_FOUND;
    text = target + u'\0' + u'\0';
    return ERROR_SUCCESS;
}

}  // namespace

// No OVERLAPPED is passed, so the call waits for the request's end even on an overlapped handle.
// *returned gets the byte count on failure too: 0, or a warning's count.
BOOL Control(HANDLE device, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned)
{
    DWORD bytes = 0;
    BOOL ok = Request(device, Op::Control, code, in, inLength, out, outLength, &bytes, nullptr);
    if (returned) *returned = bytes;
    return ok;
}

}  // namespace kwsim::user

using namespace kwsim;
using namespace kwsim::user;

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    // A null name becomes empty, which Open reports as ERROR_PATH_NOT_FOUND.
    return Open(lpFileName ? std::u16string(lpFileName) : u"", dwDesiredAccess, dwCreationDisposition,
                dwFlagsAndAttributes);
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    return Open(Widen(lpFileName), dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped)
{
    return Request(hFile, Op::Read, 0, nullptr, 0, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead,
                   lpOverlapped);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped)
{
    return Request(hFile, Op::Write, 0, lpBuffer, nNumberOfBytesToWrite, nullptr, 0, lpNumberOfBytesWritten,
                   lpOverlapped);
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) { return Request(hFile, Op::Flush, 0, nullptr, 0, nullptr, 0, nullptr, nullptr); }

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped)
{
    return Request(hDevice, Op::Control, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                   lpBytesReturned, lpOverlapped);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait)
{
    if (!lpOverlapped) return Fail(ERROR_INVALID_PARAMETER);
    if (!HasOverlappedIoCompleted(lpOverlapped)) {
        if (!bWait) return Fail(ERROR_IO_INCOMPLETE);
        if (lpOverlapped->hEvent) {
            HANDLE h = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(lpOverlapped->hEvent) & ~uintptr_t(1));
            if (WaitForSingleObject(h, INFINITE) == WAIT_FAILED) return FALSE;
        } else {
            // Without an event the wait is for the file: the request's own end.
            auto file = std::static_pointer_cast<File>(LookupHandle(hFile, Object::Kind::File));
            if (!file) return Fail(ERROR_INVALID_HANDLE);
            // When no in-flight request is found, because it has ended or was never tracked, there
            // is no wait; the status read below decides the result.
            if (std::optional<AppRequest> request = FindInFlight(file.get(), lpOverlapped)) request->Wait();
        }
    }
    // Internal is read with acquire ordering before InternalHigh is read for the byte count.
    NTSTATUS status = NTSTATUS(DWORD(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE)));
    if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = DWORD(lpOverlapped->InternalHigh);
    // A status still pending at this point, even after a wait, is reported as ERROR_IO_INCOMPLETE,
    // with the byte count already stored.
    if (status == STATUS_PENDING) return Fail(ERROR_IO_INCOMPLETE);
    return Finish(status, lpOverlapped->InternalHigh, lpNumberOfBytesTransferred);
}

BOOL WINAPI CancelIo(HANDLE hFile)
{
    auto file = std::static_pointer_cast<File>(LookupHandle(hFile, Object::Kind::File));
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    // The result of Cancel is ignored; CancelIo returns TRUE even when nothing was in flight.
    file->Use([](AppFile& f) { return f.Cancel(false); });
    return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    auto file = std::static_pointer_cast<File>(LookupHandle(hFile, Object::Kind::File));
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    // With an OVERLAPPED, only the matching request that has not ended is cancelled. A request
    // that is not found, or one that Cancel refuses, gives ERROR_NOT_FOUND.
    if (lpOverlapped) {
        std::optional<AppRequest> request = FindInFlight(file.get(), lpOverlapped);
        if (!request || !request->Cancel()) return Fail(ERROR_NOT_FOUND);
        return TRUE;
    }
    // Cancel(true) yields a count. An empty result or a count of zero both give ERROR_NOT_FOUND.
    std::optional<size_t> cancelled = file->Use([](AppFile& f) { return f.Cancel(true); });
    if (!cancelled || *cancelled == 0) return Fail(ERROR_NOT_FOUND);
    return TRUE;
}

DWORD WINAPI QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax)
{
    std::u16string text;
    if (DWORD error = DosDevice(lpDeviceName, text)) return Fail(error);
    // text.size() includes the terminating NULs and is compared in characters. When the buffer is
    // too small, nothing is copied.
    if (!lpTargetPath || text.size() > ucchMax) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::copy(text.begin(), text.end(), lpTargetPath);
    return DWORD(text.size());
}

DWORD WINAPI QueryDosDeviceA(LPCSTR lpDeviceName, LPSTR lpTargetPath, DWORD ucchMax)
{
    std::u16string name = Widen(lpDeviceName);
    std::u16string text;
    if (DWORD error = DosDevice(lpDeviceName ? name.c_str() : nullptr, text)) return Fail(error);
    std::string narrow;
    for (size_t start = 0; start < text.size();) {  // NarrowAnsi stops at nothing; convert name by name
        // Each piece ends at its NUL. The final extra NUL gives one empty piece, which keeps the
        // double terminator: "COM1\0\0" becomes "COM1" + NUL, then "" + NUL. Since text always
        // ends in a NUL, find never returns npos here.
        size_t end = text.find(u'\0', start);
        narrow += NarrowAnsi(text.substr(start, end - start)) + '\0';
        start = end + 1;
    }
    if (!lpTargetPath || narrow.size() > ucchMax) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::copy(narrow.begin(), narrow.end(), lpTargetPath);
    return DWORD(narrow.size());
}

}  // extern "C"
