// Files and devices through the Win32 layer, against a device of the test: the names that
// lead to a device, the errors an application gets, overlapped requests from start to end,
// cancel, one request at a time on a synchronous handle, close with a request pending.
#include <cstring>

#include "kwplat/serial.h"
#include "kwplat/user.h"
#include "simtest.h"
#include "simwin/winternl.h"
#include "testport.h"

namespace kwsim::user::test {
namespace {

using kwsim::test::SimTest;

// Fixture for the file tests: each test gets a new exclusive TestPort, built only after the
// simulator is up in SetUp and dropped before it goes down in TearDown.
class FilesTest : public SimTest {
protected:
    void TearDown() override
    {
        // The port goes first so its links and device are deleted while the simulated kernel that
        // made them still exists.
        port.reset();
        SimTest::TearDown();
    }
    void SetUp() override
    {
        // The base comes first because the TestPort constructor creates a driver object, a device
        // and links in the simulated kernel.
        SimTest::SetUp();
        port = std::make_unique<TestPort>();
    }
    // Share mode 0 and OPEN_EXISTING on every open; `flags` lets a test ask for
    // FILE_FLAG_OVERLAPPED, and `access` for a read-only handle.
    static HANDLE Open(const char* path, DWORD flags = 0, DWORD access = GENERIC_READ | GENERIC_WRITE)
    {
        return CreateFileA(path, access, 0, NULL, OPEN_EXISTING, flags, NULL);
    }
    // Completes the oldest held request `after` from now, from another thread.
    ThreadRef CompleteLater(int64_t after, NTSTATUS status, std::vector<uint8_t> output = {})
    {
        // `output` is captured by value so it outlives this call; `this` is captured, so the
        // caller must join the returned thread before the fixture ends.
        return StartThread("device", [this, after, status, output] {
            LARGE_INTEGER t;
            // A negative interval is relative to now, so the device thread wakes exactly `after`
            // later in virtual time.
            t.QuadPart = -after;
            KeDelayExecutionThread(KernelMode, FALSE, &t);
            // If nothing is held by then, Complete returns without doing anything.
            port->Complete(status, output);
        });
    }
    // Holds the request with the default status and no output; it stays pending until Complete or
    // a cancel ends it.
    static TestPort::Answer Hold() { return {true}; }

    // A unique_ptr, so one test can rebuild the port and TearDown can drop it before the
    // simulator.
    std::unique_ptr<TestPort> port;
};

TEST_F(FilesTest, NamesLeadToTheDeviceAsWindowsResolvesThem)
{
    struct Case {
        std::string path;
        bool wide;
        DWORD error;             // 0: opens
        std::u16string fileName;  // what the device sees
    };
    // Copies each code unit of kInterfaceLink except its terminating NUL into a narrow string, to
    // build paths from it.
    const std::string link(std::begin(kInterfaceLink), std::end(kInterfaceLink) - 1);
    const Case cases[] = {
        {"\\\\.\\COM7", false, 0, u""},
        {"\\\\.\\com7", true, 0, u""},
        {"COM7", false, 0, u""},
        {"com7:", true, 0, u""},
        {"\\\\?\\COM7", false, 0, u""},
        {"\\\\?\\GLOBALROOT\\Device\\KwTestPort", false, 0, u""},
        {"\\\\?\\" + link, true, 0, u""},
        {"\\\\?\\" + link + "\\KWGENDRV_0001", false, 0, u"\\KWGENDRV_0001"},
        {"\\\\.\\COM8", false, ERROR_FILE_NOT_FOUND, u""},
        {"COM10", false, ERROR_FILE_NOT_FOUND, u""},  // not a device name: a file, and there is no disk
        {"C:\\data.txt", true, ERROR_FILE_NOT_FOUND, u""},
        {"", false, ERROR_PATH_NOT_FOUND, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.wide ? " (W)" : " (A)"));
        // The log grows across cases, so each case checks only the entries after this count.
        const size_t before = port->Log().size();
        // Widens each byte to one UTF-16 unit, which is enough for these ASCII paths.
        std::u16string wide(c.path.begin(), c.path.end());
        HANDLE h = c.wide ? CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL)
                          : Open(c.path.c_str());
        if (c.error) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(port->Log().size(), before) << "nothing reached the device";
            continue;
        }
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(CloseHandle(h));
        std::vector<TestPort::Request> log = port->Log();
        // A successful open then close gives exactly create, cleanup and close, in that order.
        ASSERT_EQ(log.size(), before + 3);
        EXPECT_EQ(log[before].major, IRP_MJ_CREATE);
        EXPECT_EQ(log[before].fileName, c.fileName);
        EXPECT_EQ(log[before + 1].major, IRP_MJ_CLEANUP);
        EXPECT_EQ(log[before + 2].major, IRP_MJ_CLOSE);
    }
    // A bad disposition stops at the caller; a second open of the exclusive port, or a
    // create the device refuses, give access denied.
    EXPECT_EQ(CreateFileA("COM7", GENERIC_READ, 0, NULL, 0, 0, NULL), INVALID_HANDLE_VALUE);
    // A disposition of 0 is none of the valid ones, so the call fails with
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    HANDLE h = Open("COM7");
    // `h` is still open on the exclusive device, so this second open is refused.
    EXPECT_EQ(Open("\\\\.\\COM7"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(h));
    // Only creates are refused; cleanup and close never reach `answer`, because Dispatch answers
    // them itself.
    port->answer = [](const TestPort::Request& r) {
        return TestPort::Answer{false, r.major == IRP_MJ_CREATE ? STATUS_ACCESS_DENIED : STATUS_SUCCESS};
    };
    EXPECT_EQ(Open("COM7"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

TEST_F(FilesTest, AFailedRequestsStatusBecomesTheWindowsError)
{
    struct Case {
        NTSTATUS status;
        BOOL result;
        DWORD error;
        DWORD bytes;  // reported with the result
    };
    const Case cases[] = {
        {STATUS_SUCCESS, TRUE, 0, 4},
        {STATUS_TIMEOUT, TRUE, 0, 4},  // a serial read or write that timed out succeeds with its bytes
        {STATUS_SERIAL_COUNTER_TIMEOUT, TRUE, 0, 4},
        {STATUS_BUFFER_OVERFLOW, FALSE, ERROR_MORE_DATA, 4},  // a warning still reports its bytes
        {STATUS_CANCELLED, FALSE, ERROR_OPERATION_ABORTED, 0},
        {STATUS_ACCESS_DENIED, FALSE, ERROR_ACCESS_DENIED, 0},
        {STATUS_OBJECT_NAME_NOT_FOUND, FALSE, ERROR_FILE_NOT_FOUND, 0},
        {STATUS_INVALID_PARAMETER, FALSE, ERROR_INVALID_PARAMETER, 0},
        {STATUS_NOT_SUPPORTED, FALSE, ERROR_NOT_SUPPORTED, 0},
        {STATUS_INVALID_DEVICE_REQUEST, FALSE, ERROR_INVALID_FUNCTION, 0},
        {STATUS_UNSUCCESSFUL, FALSE, ERROR_GEN_FAILURE, 0},
        {STATUS_BUFFER_TOO_SMALL, FALSE, ERROR_INSUFFICIENT_BUFFER, 0},
        {STATUS_INSUFFICIENT_RESOURCES, FALSE, ERROR_NO_SYSTEM_RESOURCES, 0},
        {STATUS_DEVICE_NOT_CONNECTED, FALSE, ERROR_DEVICE_NOT_CONNECTED, 0},
        {STATUS_DEVICE_REMOVED, FALSE, ERROR_DEVICE_REMOVED, 0},
        {STATUS_IO_TIMEOUT, FALSE, ERROR_SEM_TIMEOUT, 0},
        {STATUS_NO_SUCH_DEVICE, FALSE, ERROR_FILE_NOT_FOUND, 0},
        {STATUS_DELETE_PENDING, FALSE, ERROR_ACCESS_DENIED, 0},
        {STATUS_INVALID_PARAMETER_2, FALSE, ERROR_INVALID_PARAMETER, 0},
    };
    HANDLE sync = Open("COM7");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << c.status);
        // At once on a synchronous handle, and later through an overlapped one.
        port->answer = [&](const TestPort::Request&) { return TestPort::Answer{false, c.status, {1, 2, 3, 4}}; };
        uint8_t out[4] = {};
        // 99 shows whether the call wrote the count at all.
        DWORD bytes = 99;
        // Cleared so that a call that succeeds and leaves the error alone reads back 0.
        SetLastError(0);
        EXPECT_EQ(DeviceIoControl(sync, IOCTL_SERIAL_GET_COMMSTATUS, NULL, 0, out, 4, &bytes, NULL), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(bytes, c.bytes);
        if (!c.result) {
            // The same status-to-error mapping is also checked through the direct call.
            EXPECT_EQ(RtlNtStatusToDosError(c.status), c.error);
        }
    }
    EXPECT_TRUE(CloseHandle(sync));
    // A status with no mapping gives ERROR_MR_MID_NOT_FOUND.
    EXPECT_EQ(RtlNtStatusToDosError(NTSTATUS(0xC0FFEE01)), ULONG(ERROR_MR_MID_NOT_FOUND));
    EXPECT_EQ(RtlNtStatusToDosError(STATUS_PENDING), ULONG(ERROR_IO_PENDING));

    // The default answer lets the overlapped open complete at once; after that, every request is
    // held.
    port->answer = nullptr;
    HANDLE h = Open("COM7", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    port->answer = [](const TestPort::Request&) { return Hold(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "overlapped, status 0x" << std::hex << c.status);
        OVERLAPPED ov = {};
        uint8_t out[4] = {};
        EXPECT_FALSE(DeviceIoControl(h, IOCTL_SERIAL_GET_COMMSTATUS, NULL, 0, out, 4, NULL, &ov));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        // This completes the one request just held, since each loop pass leaves none behind.
        port->Complete(c.status, {1, 2, 3, 4});
        DWORD bytes = 99;
        SetLastError(0);
        // Wait is FALSE: the result is expected to be in place as soon as Complete returns.
        EXPECT_EQ(GetOverlappedResult(h, &ov, &bytes, FALSE), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(bytes, c.bytes);
    }
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FilesTest, AnOverlappedRequestRunsOnUntilTheDeviceEndsIt)
{
    HANDLE h = Open("COM7", FILE_FLAG_OVERLAPPED);
    // Manual reset and created signalled, so the read resetting it can be seen.
    HANDLE event = CreateEventW(NULL, TRUE, TRUE, NULL);
    port->answer = [](const TestPort::Request&) { return Hold(); };
    OVERLAPPED ov = {};
    ov.hEvent = event;
    char buffer[8] = {};
    DWORD got = 99;
    const int64_t t0 = Now();
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &got, &ov));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    // A request that goes pending reports 0 bytes.
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
    EXPECT_EQ(WaitForSingleObject(event, 0), DWORD(WAIT_TIMEOUT)) << "the request reset its event";
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
    ThreadRef device = CompleteLater(40 * kMs, STATUS_SUCCESS, {'a', 'b', 'c'});
    // The wait blocks in virtual time, so exactly the device thread's 40 ms pass.
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
    EXPECT_EQ(Now() - t0, 40 * kMs);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_TRUE(HasOverlappedIoCompleted(&ov));
    // Completing the request set the event again.
    EXPECT_EQ(WaitForSingleObject(event, 0), DWORD(WAIT_OBJECT_0));
    Join(device);

    // Without an event, GetOverlappedResult waits for the request itself.
    ov.hEvent = NULL;
    // The write is held like every request, so it returns FALSE with ERROR_IO_PENDING.
    EXPECT_FALSE(WriteFile(h, "xyz", 3, NULL, &ov));
    device = CompleteLater(25 * kMs, STATUS_SUCCESS);
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
    // 65 = 40 + 25, measured from the same t0: the steps in between took no virtual time.
    EXPECT_EQ(Now() - t0, 65 * kMs);
    EXPECT_EQ(port->Log().back().input, (std::vector<uint8_t>{'x', 'y', 'z'}));
    Join(device);

    // Ended by the device at once: TRUE with the bytes, or FALSE with the error itself.
    port->answer = [](const TestPort::Request& r) {
        return TestPort::Answer{false, r.major == IRP_MJ_READ ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED, {'q'}};
    };
    ov.hEvent = event;
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &got, &ov));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(WaitForSingleObject(event, 0), DWORD(WAIT_OBJECT_0));
    // A request that fails at once gives its own error, not ERROR_IO_PENDING.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_SERIAL_SET_DTR, NULL, 0, NULL, 0, NULL, &ov));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    // No OVERLAPPED on an overlapped handle: the call waits.
    port->answer = [](const TestPort::Request&) { return Hold(); };
    device = CompleteLater(10 * kMs, STATUS_SUCCESS, {'z'});
    // NULL OVERLAPPED: the call returns only after the device thread completes it 10 ms later.
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &got, NULL));
    EXPECT_EQ(got, 1u);
    Join(device);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FilesTest, CancelEndsTheRequestsItNamesAndNoOthers)
{
    HANDLE h = Open("COM7", FILE_FLAG_OVERLAPPED);
    port->answer = [](const TestPort::Request&) { return Hold(); };
    OVERLAPPED first = {}, second = {};
    char a[4], b[4];
    // Both reads are held, in order: first, then second.
    EXPECT_FALSE(ReadFile(h, a, 4, NULL, &first));
    EXPECT_FALSE(ReadFile(h, b, 4, NULL, &second));
    ASSERT_EQ(port->Held(), 2u);
    EXPECT_TRUE(CancelIoEx(h, &second));
    DWORD got;
    EXPECT_FALSE(GetOverlappedResult(h, &second, &got, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(HasOverlappedIoCompleted(&first));
    // `second` has already ended, so there is nothing left to cancel.
    EXPECT_FALSE(CancelIoEx(h, &second));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
    // CancelIo cancels only the calling thread's requests.
    ThreadRef other = StartThread("other", [h] { EXPECT_TRUE(CancelIo(h)); });
    Join(other);
    EXPECT_FALSE(HasOverlappedIoCompleted(&first));
    EXPECT_TRUE(CancelIo(h));
    EXPECT_FALSE(GetOverlappedResult(h, &first, &got, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    // With no request left, CancelIoEx with NULL finds nothing.
    EXPECT_FALSE(CancelIoEx(h, NULL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FilesTest, ASynchronousHandleDoesOneRequestAtATime)
{
    for (bool overlapped : {false, true}) {
        SCOPED_TRACE(overlapped ? "overlapped handle" : "synchronous handle");
        // The old device is deleted before the new one is made, because both use the same device
        // name and links; each pass also starts with an empty log and no held requests.
        port.reset();
        port = std::make_unique<TestPort>();
        // Only reads are held; the device control later completes at once.
        port->answer = [](const TestPort::Request& r) {
            return r.major == IRP_MJ_READ ? Hold() : TestPort::Answer{};
        };
        HANDLE h = Open("COM7", overlapped ? FILE_FLAG_OVERLAPPED : 0);
        const int64_t t0 = Now();
        ThreadRef reader = StartThread("reader", [h] {
            char buffer[4];
            DWORD got;
            EXPECT_TRUE(ReadFile(h, buffer, 4, &got, NULL));
        });
        ThreadRef device = CompleteLater(50 * kMs, STATUS_SUCCESS, {'r'});
        // The 10 ms sleep lets the reader's held read reach the device before the device control.
        Sleep(10);
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_SERIAL_SET_RTS, NULL, 0, NULL, 0, NULL, NULL));
        // On a synchronous handle the device control waited for the read.
        EXPECT_EQ(port->Log().back().time - t0, overlapped ? 10 * kMs : 50 * kMs);
        Join(reader);
        Join(device);
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST_F(FilesTest, ClosingWithARequestPendingCleansUpNowAndClosesAfterIt)
{
    HANDLE h = Open("COM7", FILE_FLAG_OVERLAPPED);
    port->answer = [](const TestPort::Request&) { return Hold(); };
    OVERLAPPED ov = {};
    // A named manual-reset event, not signalled, which the held read sets when it ends.
    ov.hEvent = CreateEventA(NULL, TRUE, FALSE, "request done");
    char buffer[4];
    EXPECT_FALSE(ReadFile(h, buffer, 4, NULL, &ov));
    // The close succeeds even though the read is still held.
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(port->Majors(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP}));
    DWORD got;
    // The closed handle value no longer works for new requests.
    EXPECT_FALSE(ReadFile(h, buffer, 4, &got, NULL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The held read is the only one, so this ends it.
    port->Complete(STATUS_CANCELLED);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, INFINITE), DWORD(WAIT_OBJECT_0));
    Settle();
    // IRP_MJ_CLOSE reaches the device only after the last pending request has ended.
    EXPECT_EQ(port->Majors().back(), IRP_MJ_CLOSE);
    // ov.Internal carries the request's final NTSTATUS.
    EXPECT_EQ(NTSTATUS(ov.Internal), STATUS_CANCELLED);
    EXPECT_TRUE(CloseHandle(ov.hEvent));
}

TEST_F(FilesTest, AHandleDoesOnlyWhatItWasOpenedFor)
{
    HANDLE h = Open("COM7", 0, GENERIC_READ);
    DWORD n;
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, NULL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // A control code that needs write access, which this read-only handle lacks.
    const DWORD writeCode = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x900, METHOD_BUFFERED, FILE_WRITE_ACCESS);
    EXPECT_FALSE(DeviceIoControl(h, writeCode, NULL, 0, NULL, 0, &n, NULL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // Both refusals happen in the Win32 layer; only the create ever reached Dispatch.
    EXPECT_EQ(port->Majors(), (std::vector<UCHAR>{IRP_MJ_CREATE})) << "refused before the device";
    char buffer[2];
    EXPECT_TRUE(ReadFile(h, buffer, 2, &n, NULL));
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_SERIAL_SET_DTR, NULL, 0, NULL, 0, &n, NULL));
    EXPECT_TRUE(CloseHandle(h));
    // A second close of the same handle fails.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buffer, 2, &n, NULL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(FilesTest, QueryDosDeviceTellsTheLinksTargets)
{
    WCHAR wide[128];
    // The count is in characters and includes both NULs: sizeof counts the 18 characters plus one
    // NUL (19), and the list's closing NUL makes 20.
    EXPECT_EQ(QueryDosDeviceW(u"COM7", wide, 128), DWORD(sizeof("\\Device\\KwTestPort") + 1));
    EXPECT_EQ(std::u16string(wide), u"\\Device\\KwTestPort");
    EXPECT_EQ(wide[18], 0);
    EXPECT_EQ(wide[19], 0) << "a list of one";
    char narrow[128];
    EXPECT_EQ(QueryDosDeviceA("com7", narrow, 128), DWORD(20));
    EXPECT_STREQ(narrow, "\\Device\\KwTestPort");
    // 19 characters are one short of the 20 needed.
    EXPECT_EQ(QueryDosDeviceA("COM7", narrow, 19), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(QueryDosDeviceW(u"COM8", wide, 128), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // Every DOS name, one after the other, the list ended by an empty one.
    char all[512];
    // A NULL name lists every DOS name instead of one target.
    DWORD n = QueryDosDeviceA(NULL, all, sizeof all);
    ASSERT_GT(n, 0u);
    std::vector<std::string> names;
    // Walks the NUL-separated names and stops at the empty one that ends the list.
    for (const char* p = all; *p; p += strlen(p) + 1) names.push_back(p);
    EXPECT_NE(std::find(names.begin(), names.end(), "COM7"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), std::string(std::begin(kInterfaceLink), std::end(kInterfaceLink) - 1)),
              names.end());
    // The last two characters are the last name's NUL and the list's closing NUL.
    EXPECT_EQ(all[n - 1], 0);
    EXPECT_EQ(all[n - 2], 0);
}

// Thread body that returns at once with exit code 0.
DWORD WINAPI Nothing(LPVOID) { return 0; }

// The reports are expected before anything leaks: two application handles (the event and the
// thread) and a reference to the thread.
TEST_F(FilesTest, HandlesLeftOpenAreReportedAtShutdown)
{
    ExpectReport(ReportKind::Leak, "application handle 0x");
    ExpectReport(ReportKind::Leak, "application handle 0x");
    ExpectReport(ReportKind::Leak, "reference(s) to Thread");
    ASSERT_NE(CreateEventA(NULL, FALSE, FALSE, "forgotten"), nullptr);
    // The thread handle is never closed, so it is reported at shutdown as well.
    HANDLE thread = CreateThread(NULL, 0, Nothing, NULL, 0, NULL);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), DWORD(WAIT_OBJECT_0));
}

}  // namespace
}  // namespace kwsim::user::test
