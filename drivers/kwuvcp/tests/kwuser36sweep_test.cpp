// Sweeps over the COM port's life: the adapter pulled at every request boundary of an
// application's session, and every allocation of the port's start and of an open failing
// in turn. Whatever happens: no crash, no hang, no verifier report, no leak; a failure is
// reported as a failure; and the port works again afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "kwplat/user.h"
#include "portmachine.h"
#include "simkernel/syncpoint.h"
#include "simwire/cables.h"

namespace kwsim::test {
namespace {

std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// What an application does with a port: open, configure, write, read back through the
// loop-back plug, purge, close. Every call is allowed to fail once the adapter is gone, but
// none may hang, and a failure must say so.
struct Session {
    std::string path;
    std::atomic<bool> done{false};
    bool opened = false;
    bool allSucceeded = false;
    bool echoed = false;

    static DWORD WINAPI Run(LPVOID context)
    {
        Session* s = static_cast<Session*>(context);
        s->Body();
        s->done = true;
        return 0;
    }
    void Body()
    {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            EXPECT_NE(GetLastError(), DWORD(ERROR_SUCCESS)) << "a failed open without an error";
            return;
        }
        opened = true;
        bool ok = true;
        DCB dcb = {};
        dcb.DCBlength = sizeof dcb;
        ok = GetCommState(h, &dcb) && ok;
        dcb.BaudRate = 115200;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        ok = SetCommState(h, &dcb) && ok;
        COMMTIMEOUTS timeouts = {0, 0, 300, 0, 300};
        ok = SetCommTimeouts(h, &timeouts) && ok;
        char out[64], in[64] = {};
        for (int i = 0; i < 64; i++) out[i] = char('A' + i % 26);
        DWORD written = 0, read = 0;
        BOOL w = WriteFile(h, out, sizeof out, &written, nullptr);
        if (w) EXPECT_LE(written, sizeof out);
        ok = w && written == sizeof out && ok;
        BOOL r = ReadFile(h, in, sizeof in, &read, nullptr);
        ok = r && ok;
        echoed = r && read == sizeof in && memcmp(in, out, sizeof in) == 0;
        ok = PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR) && ok;
        EXPECT_TRUE(CloseHandle(h));
        allSucceeded = ok;
    }
};

class KwUSer36Sweep : public PortMachineTest {
protected:
    // Plugs a one-channel adapter with a loop-back plug; its port's path, or "" when the port
    // did not start.
    std::string PlugPort(PluggedDevice** dev)
    {
        *dev = Plug(1);
        if (!*dev) return "";
        cable = kwsim::wire::LoopBack::Plug(chip->Channel(0));
        std::u16string child = ChildOf(*dev, 0);
        if (child.empty() || pnp::StateOf(child) != pnp::State::Started) return "";
        Machine::WaitForPortProbes();
        return "\\\\.\\" + N(PortNameOf(child));
    }
    void Unplug(PluggedDevice* dev)
    {
        pc->Unplug(dev);
        cable.reset();
    }
    void TearDown() override
    {
        cable.reset();
        PortMachineTest::TearDown();
    }
    std::shared_ptr<kwsim::wire::Connection> cable;
};

// Every time a request is about to be sent to a driver (an application's IRP, the port's
// request of the bus, the bus driver's URB) is a place where the adapter can vanish.
TEST_F(KwUSer36Sweep, TheAdapterPulledAtEveryRequestBoundaryOfASession)
{
    auto runSession = [&](PluggedDevice* dev, Session& session, int pullAt) {
        HANDLE thread = CreateThread(nullptr, 0, Session::Run, &session, 0, nullptr);
        EXPECT_NE(thread, nullptr);
        // Every thread that is about to call a driver parks; the test lets each go in turn
        // and pulls the adapter at the chosen one.
        int passed = 0;
        {
            SyncPoint boundary(sync::kCallDriver, 1 << 30);
            bool pulled = false;
            while (!session.done) {
                int reached = boundary.Reached();
                if (reached == passed) {
                    LARGE_INTEGER t = Relative(100);  // 10 us: the others run on
                    KeDelayExecutionThread(KernelMode, FALSE, &t);
                    continue;
                }
                passed = reached;
                if (!pulled && pullAt && passed >= pullAt) {
                    dev->Unplug();
                    pulled = true;
                }
                boundary.Release();
            }
        }
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
        return passed;
    };

    // The whole session once, to count its boundaries.
    PluggedDevice* dev = nullptr;
    std::string path = PlugPort(&dev);
    ASSERT_FALSE(path.empty());
    Session whole;
    whole.path = path;
    const int boundaries = runSession(dev, whole, 0);
    ASSERT_TRUE(whole.allSucceeded);
    ASSERT_TRUE(whole.echoed);
    Unplug(dev);
    ASSERT_GT(boundaries, 20);

    int failedSessions = 0;
    for (int k = 1; k <= boundaries; k++) {
        SCOPED_TRACE("pulled at boundary " + std::to_string(k));
        path = PlugPort(&dev);
        ASSERT_FALSE(path.empty());
        Session session;
        session.path = path;
        runSession(dev, session, k);
        if (!session.allSucceeded) failedSessions++;
        // What was pulled is gone once Plug and Play is done with it.
        pnp::Settle();
        EXPECT_TRUE(pnp::Interfaces(kComPortInterface).empty());
        Unplug(dev);
    }
    printf("the session passes %d request boundaries; pulled at each, %d sessions saw a failure\n", boundaries,
           failedSessions);
    EXPECT_GT(failedSessions, boundaries / 2) << "a pulled adapter went unnoticed";
    // A new adapter after all of them works.
    path = PlugPort(&dev);
    ASSERT_FALSE(path.empty());
    Session after;
    after.path = path;
    runSession(dev, after, 0);
    EXPECT_TRUE(after.allSucceeded);
    EXPECT_TRUE(after.echoed);
    Unplug(dev);
}

// Every allocation a plug makes up to the started port, failing in turn: the port either
// starts and works, or carries a problem code (or its bus child never appeared); then every
// allocation of an open failing in turn: the open fails with an error or the session works.
TEST_F(KwUSer36Sweep, EveryAllocationFailureOfTheStartAndOfAnOpen)
{
    // The plug up to the started port (the enumeration the start begins runs on: its
    // allocations are the enumerator's sweep's).
    uint64_t before = PoolAllocationCount();
    PluggedDevice* dev = Plug(1);
    ASSERT_NE(dev, nullptr);
    const uint64_t plugAllocations = PoolAllocationCount() - before;
    ASSERT_EQ(pnp::StateOf(ChildOf(dev, 0)), pnp::State::Started);
    Unplug(dev);

    int portFailures = 0, started = 0, elsewhere = 0;
    for (uint64_t n = 1; n <= plugAllocations; n++) {
        PoolFailNth(n);
        dev = Plug(1);
        PoolClearFaults();
        if (!dev) {
            elsewhere++;
            continue;
        }
        cable = kwsim::wire::LoopBack::Plug(chip->Channel(0));
        std::u16string child = ChildOf(dev, 0);
        if (child.empty() || pnp::StateOf(child) == pnp::State::None) {
            elsewhere++;  // the host, the composite parent or the bus device failed first
        } else if (pnp::StateOf(child) != pnp::State::Started) {
            portFailures++;
            EXPECT_NE(pnp::ProblemOf(child), 0u) << "allocation " << n << ": the port failed silently";
        } else {
            started++;
            Session session;
            session.path = "\\\\.\\" + N(PortNameOf(child));
            Session::Run(&session);
            EXPECT_TRUE(session.allSucceeded) << "allocation " << n << ": a started port that does not work";
        }
        Unplug(dev);
    }
    printf("a plug up to the started port makes %llu allocations: %d failed the port with a problem code, %d "
           "failed before it, %d left it started\n",
           (unsigned long long)plugAllocations, portFailures, elsewhere, started);
    EXPECT_GT(portFailures, 5) << "the port's device, its port object and its parameter set each allocate";

    // The open: its allocations counted once, then each failing in turn.
    std::string path = PlugPort(&dev);
    ASSERT_FALSE(path.empty());
    before = PoolAllocationCount();
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const uint64_t openAllocations = PoolAllocationCount() - before;
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    int openFailures = 0;
    for (uint64_t n = 1; n <= openAllocations; n++) {
        PoolFailNth(n);
        h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD error = GetLastError();
        PoolClearFaults();
        if (h != INVALID_HANDLE_VALUE) {
            // An open that got through works.
            char c = 'k', back = 0;
            DWORD moved = 0;
            COMMTIMEOUTS timeouts = {0, 0, 300, 0, 300};
            EXPECT_TRUE(SetCommTimeouts(h, &timeouts));
            EXPECT_TRUE(WriteFile(h, &c, 1, &moved, nullptr) && moved == 1) << "allocation " << n;
            EXPECT_TRUE(ReadFile(h, &back, 1, &moved, nullptr) && moved == 1 && back == c) << "allocation " << n;
            CloseHandle(h);
        } else {
            openFailures++;
            EXPECT_NE(error, DWORD(ERROR_SUCCESS)) << "allocation " << n;
        }
        // Either way the port is not left half open: the next session works.
        Session session;
        session.path = path;
        Session::Run(&session);
        EXPECT_TRUE(session.allSucceeded && session.echoed) << "after failing allocation " << n << " of an open";
    }
    printf("an open makes %llu allocations; %d of them fail it\n", (unsigned long long)openAllocations, openFailures);
    EXPECT_GT(openFailures, 0);
    Unplug(dev);
}

}  // namespace
}  // namespace kwsim::test
