// Playing a scenario: its adapters plugged and unplugged at their times, its cables and
// peers on the chips' channels, each application a thread of the simulated PC calling the
// Win32 communications API step by step, every call and every expectation on the
// timeline.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "commands.h"
#include "commtext.h"
#include "scenario.h"
#include "simkernel/sim.h"
#include "simwire/cables.h"
#include "simwire/peer.h"

namespace tarvosim {

namespace {

using kwsim::wire::Frame;

// Unpadded, for times set inside a sentence rather than in the timeline's column.
std::string Time(int64_t t) { return Milliseconds(t, false); }

// Holds what one play of a scenario shares across threads: the adapters, and the failure count
// that Run turns into its result.
class Player {
public:
    Player(Session& session, const Scenario& scenario) : session_(session), s_(scenario) {}

    bool Run(int64_t extra);

private:
    // Applications run on their own sim threads, so the count is kept under mu_. The message goes
    // out through Say, which takes its own print lock, so a failure still lands in time order with
    // the rest of the timeline.
    void Fail(const std::string& who, int line, const std::string& what)
    {
        std::lock_guard<std::mutex> lk(mu_);
        failures_++;
        session_.Say("!! " + who + " (" + s_.file + ":" + std::to_string(line) + "): " + what);
    }
    void RunApplication(const AppSpec& app);
    bool Check(const std::string& who, const AppStep& step, int64_t started, BOOL result, DWORD error);
    // adapters_ has one entry for each of s_.adapters at the same index. Run fills it before any
    // cable is made, and this lookup relies on that.
    kwsim::wire::Dte& Channel(const PortRef& p) { return adapters_[size_t(p.adapter)].chip->Channel(p.channel); }
    void PlugAdapter(size_t i);
    std::shared_ptr<kwsim::wire::Peer> MakePeer(const CableSpec& c);

    Session& session_;
    // Held by reference, so the scenario must outlive the Player.
    const Scenario& s_;
    std::vector<Session::Adapter> adapters_;
    std::mutex mu_;
    int failures_ = 0;
};

// Each expectation field is tested only when the file gave it. The error is compared only when the
// call failed as expected, because a mismatch in the result has been reported already.
bool Player::Check(const std::string& who, const AppStep& step, int64_t started, BOOL result, DWORD error)
{
    const Expectation& e = step.expect;
    const bool wantResult = e.result.value_or(true);
    bool ok = true;
    if (bool(result) != wantResult) {
        Fail(who, step.line, std::string("expected ") + (wantResult ? "TRUE" : "FALSE") + ", the call returned " +
                                 (result ? "TRUE" : "FALSE, " + Win32ErrorName(error)));
        ok = false;
    } else if (e.error && !result && error != *e.error) {
        Fail(who, step.line, "expected " + Win32ErrorName(*e.error) + ", the error was " + Win32ErrorName(error));
        ok = false;
    }
    // The bounds are checked against the virtual time at which the call returned. For example,
    // with by at 50 ms, a read that returns at 60 ms fails, and with after at 20 ms, one that
    // returns at 10 ms fails.
    const int64_t now = kwsim::Now();
    if (e.by && now > *e.by) {
        Fail(who, step.line, "expected the call done by " + Time(*e.by) + ", it returned at " + Time(now));
        ok = false;
    }
    if (e.after && now < *e.after) {
        Fail(who, step.line, "expected the call to return no sooner than " + Time(*e.after) + ", it returned at " + Time(now));
        ok = false;
    }
    (void)started;
    return ok;
}

void Player::RunApplication(const AppSpec& app)
{
    const std::string& who = app.name;
    // One handle for each application; the port it works on is the one its last open step opened.
    HANDLE h = INVALID_HANDLE_VALUE;
    // The "(from ...)" note appears only when virtual time moved during the call, which is how a
    // blocking read or wait shows how long it took.
    auto say = [&](int64_t started, const std::string& what, BOOL result, DWORD error) {
        std::string text = "[" + who + "] " + what + " -> " + (result ? "TRUE" : "FALSE, " + Win32ErrorName(error));
        if (kwsim::Now() != started) text += " (from " + Time(started) + ")";
        session_.Say(text);
    };
    for (const AppStep& step : app.steps) {
        const int64_t t0 = kwsim::Now();
        BOOL result = TRUE;
        DWORD error = 0;
        std::string what, detail;
        const Expectation& e = step.expect;
        switch (step.kind) {
        // Only moves time forward: an At whose time has already passed does nothing. Like Delay,
        // it skips the report and the checks below, so these two steps print nothing.
        case AppStep::Kind::At:
            if (step.time > t0) kwsim::AdvanceTo(step.time);
            continue;
        case AppStep::Kind::Delay:
            kwsim::Advance(step.time);
            continue;
        case AppStep::Kind::Open: {
            const std::string com = ComName(s_, step.port);
            h = CreateFileA(("\\\\.\\" + com).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            result = h != INVALID_HANDLE_VALUE;
            what = "CreateFileA " + PortText(s_, step.port);
            break;
        }
        case AppStep::Kind::Close:
            result = CloseHandle(h);
            // Cleared so that the check at the end of the application does not report a port that
            // was closed.
            h = INVALID_HANDLE_VALUE;
            what = "CloseHandle";
            break;
        case AppStep::Kind::Dcb: {
            DCB dcb = {};
            dcb.DCBlength = sizeof dcb;
            // Starts from the port's current DCB, so BuildCommDCBA changes only what the text
            // names. The && stops at the first failure, and the last error then comes from
            // whichever of the three calls failed.
            result = GetCommState(h, &dcb) && BuildCommDCBA(step.text.c_str(), &dcb) && SetCommState(h, &dcb);
            what = "SetCommState \"" + step.text + "\"";
            break;
        }
        case AppStep::Kind::Timeouts: {
            COMMTIMEOUTS t = step.timeouts;
            result = SetCommTimeouts(h, &t);
            what = "SetCommTimeouts read " + std::to_string(t.ReadIntervalTimeout) + "/" + std::to_string(t.ReadTotalTimeoutMultiplier) +
                   "/" + std::to_string(t.ReadTotalTimeoutConstant) + " write " + std::to_string(t.WriteTotalTimeoutMultiplier) + "/" +
                   std::to_string(t.WriteTotalTimeoutConstant);
            break;
        }
        case AppStep::Kind::Mask:
            result = SetCommMask(h, step.value);
            what = "SetCommMask " + BitNames(CommEvents(), step.value);
            break;
        case AppStep::Kind::Write: {
            DWORD written = 0;
            result = WriteFile(h, step.bytes.data(), DWORD(step.bytes.size()), &written, nullptr);
            // Taken straight after the call, before the formatting and checks below make calls of
            // their own.
            error = result ? 0 : GetLastError();
            what = "WriteFile " + Quote(step.bytes.data(), step.bytes.size());
            detail = std::to_string(written) + " written";
            if (e.count && written != *e.count)
                Fail(who, step.line, "expected " + std::to_string(*e.count) + " bytes written, " + std::to_string(written) + " were");
            break;
        }
        case AppStep::Kind::Read: {
            // Sized to the requested count and then cut to what arrived. For example, asking for 8
            // bytes when 3 came gives a 3-byte vector, so the comparison and the quote cover only
            // the received bytes.
            std::vector<uint8_t> data(step.value);
            DWORD read = 0;
            result = ReadFile(h, data.data(), step.value, &read, nullptr);
            error = result ? 0 : GetLastError();
            data.resize(read);
            what = "ReadFile " + std::to_string(step.value) + " bytes";
            detail = std::to_string(read) + " read: " + Quote(data.data(), data.size());
            if (e.count && read != *e.count)
                Fail(who, step.line, "expected " + std::to_string(*e.count) + " bytes read, " + std::to_string(read) + " were");
            if (e.data && data != *e.data)
                Fail(who, step.line, "expected to read " + Quote(e.data->data(), e.data->size()) + ", read " + Quote(data.data(), data.size()));
            break;
        }
        case AppStep::Kind::WaitEvent: {
            DWORD events = 0;
            result = WaitCommEvent(h, &events, nullptr);
            error = result ? 0 : GetLastError();
            what = "WaitCommEvent";
            detail = "events: " + BitNames(CommEvents(), events);
            if (e.events && events != *e.events)
                Fail(who, step.line, "expected the events " + BitNames(CommEvents(), *e.events) + ", got " + BitNames(CommEvents(), events));
            break;
        }
        case AppStep::Kind::Errors: {
            DWORD errors = 0;
            COMSTAT stat = {};
            result = ClearCommError(h, &errors, &stat);
            error = result ? 0 : GetLastError();
            what = "ClearCommError";
            detail = "errors: " + BitNames(CommErrors(), errors) + ", " + std::to_string(stat.cbInQue) + " in the input queue";
            if (e.errors && errors != *e.errors)
                Fail(who, step.line, "expected the errors " + BitNames(CommErrors(), *e.errors) + ", got " + BitNames(CommErrors(), errors));
            if (e.inQueue && stat.cbInQue != *e.inQueue)
                Fail(who, step.line, "expected " + std::to_string(*e.inQueue) + " bytes in the input queue, there were " +
                                         std::to_string(stat.cbInQue));
            break;
        }
        case AppStep::Kind::Modem: {
            DWORD lines = 0;
            result = GetCommModemStatus(h, &lines);
            error = result ? 0 : GetLastError();
            // The lines themselves; the low bits the port reports are their changes.
            lines &= MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON;
            what = "GetCommModemStatus";
            detail = "lines on: " + BitNames(ModemLines(), lines);
            if (e.lines && lines != *e.lines)
                Fail(who, step.line, "expected the lines " + BitNames(ModemLines(), *e.lines) + " on, got " + BitNames(ModemLines(), lines));
            break;
        }
        case AppStep::Kind::Purge:
            result = PurgeComm(h, step.value);
            what = "PurgeComm";
            break;
        case AppStep::Kind::SetBreak:
            result = SetCommBreak(h);
            what = "SetCommBreak";
            break;
        case AppStep::Kind::ClearBreak:
            result = ClearCommBreak(h);
            what = "ClearCommBreak";
            break;
        case AppStep::Kind::Escape:
            result = EscapeCommFunction(h, step.value);
            what = "EscapeCommFunction " + std::to_string(step.value);
            break;
        }
        // Steps that did not take the error themselves take it here. This runs after the step,
        // with nothing else called on this thread in between.
        if (!result && !error) error = GetLastError();
        say(t0, what, result, error);
        if (!detail.empty()) session_.Say("[" + who + "]   " + detail);
        // Runs for every call step, on top of the per-kind field checks made inside the switch
        // above.
        Check(who, step, t0, result, error);
    }
    // Reported against the application's own line, then closed so the port is free for the
    // teardown.
    if (h != INVALID_HANDLE_VALUE) {
        Fail(who, app.line, "the application ended with its port open; expected a close step");
        CloseHandle(h);
    }
}

std::shared_ptr<kwsim::wire::Peer> Player::MakePeer(const CableSpec& c)
{
    const kwsim::wire::Parity parities[] = {kwsim::wire::Parity::None, kwsim::wire::Parity::Odd, kwsim::wire::Parity::Even,
                                            kwsim::wire::Parity::Mark, kwsim::wire::Parity::Space};
    // The parity letter's position in "NOEMS" picks from parities in the same order: 'E' is at
    // index 2, giving Even. The letter must be one of those five.
    const Frame frame = Frame::Of(c.baud, c.dataBits, parities[strchr("NOEMS", c.parity) - "NOEMS"],
                                  c.stopBits == 2 ? kwsim::wire::StopBits::Two : kwsim::wire::StopBits::One);
    auto peer = kwsim::wire::Peer::Create(frame);
    const std::string who = "peer on " + PortText(s_, c.a);
    // Each step says on the timeline what it does as it starts. Printing is all these
    // calls do: the peer runs them with the line's lock held.
    auto note = [who](std::string text) {
        return [who, text](kwsim::wire::Peer&) { printf("%s  [%s] %s\n", Milliseconds(kwsim::Now()).c_str(), who.c_str(), text.c_str()); };
    };
    for (const PeerStep& step : c.script) {
        switch (step.kind) {
        case PeerStep::Kind::Send:
            peer->Do(note("sends " + Quote(step.bytes.data(), step.bytes.size()) +
                          (step.flags & kwsim::wire::kForceParityError  ? " with parity errors"
                           : step.flags & kwsim::wire::kForceFramingError ? " with framing errors"
                                                                           : "")));
            peer->Send(step.bytes, step.flags);
            break;
        case PeerStep::Kind::Expect:
            peer->Do(note("waits for " + Quote(step.bytes.data(), step.bytes.size()) + (step.time ? " within " + Time(step.time) : "")));
            peer->Expect(step.bytes, step.time);
            // Queued after the Expect, so it prints only once the expected bytes have arrived.
            peer->Do(note("got it"));
            break;
        case PeerStep::Kind::Delay: peer->Delay(step.time); break;
        case PeerStep::Kind::At: peer->At(step.time); break;
        case PeerStep::Kind::Break:
            peer->Do(note("sends a break of " + Time(step.time)));
            peer->Break(step.time);
            break;
        case PeerStep::Kind::Rts:
            peer->Do(note(std::string("RTS ") + (step.on ? "on" : "off")));
            peer->SetRts(step.on);
            break;
        case PeerStep::Kind::Dtr:
            peer->Do(note(std::string("DTR ") + (step.on ? "on" : "off")));
            peer->SetDtr(step.on);
            break;
        case PeerStep::Kind::Ring:
            peer->Do(note(std::string("ring ") + (step.on ? "on" : "off")));
            peer->SetRing(step.on);
            break;
        case PeerStep::Kind::Drain: peer->Drain(); break;
        }
    }
    // Its absence on the timeline shows where a script stopped.
    peer->Do(note("script done"));
    return peer;
}

void Player::PlugAdapter(size_t i)
{
    const AdapterSpec& a = s_.adapters[i];
    // The chip was made in Run before any cable was attached, so it is plugged as it stands, with
    // its cables and peers already on its lines.
    adapters_[i].device = session_.Pc().Plug(adapters_[i].chip);
    std::string names;
    for (int k = 0; k < a.channels; k++) {
        const std::string name = session_.PortNameOf(adapters_[i], k);
        names += (k ? ", " : "") + (name.empty() ? std::string("-") : name);
        // The expected names are consecutive from the adapter's first COM number. For example,
        // with firstCom 3, channel B (k = 1) must be COM4.
        const std::string expected = "COM" + std::to_string(a.firstCom + k);
        if (name != expected)
            Fail("adapter " + a.name, a.line, "channel " + std::string(1, char('A' + k)) + " was expected to be " + expected +
                                                   ", it is " + (name.empty() ? "no port" : name));
    }
    session_.Say("adapter " + a.name + " plugged: " + std::to_string(a.channels) + " channel(s), " + names);
}

bool Player::Run(int64_t extra)
{
    if (!s_.description.empty()) printf("scenario %s: %s\n", s_.file.c_str(), s_.description.c_str());
    // The chips exist from the start, so cables and peers can be on them before they are
    // plugged, as a cable is in an adapter before it goes into the PC.
    for (const AdapterSpec& a : s_.adapters) adapters_.push_back(session_.MakeAdapter(a.channels));
    std::vector<std::shared_ptr<kwsim::wire::Connection>> cables;
    std::vector<std::pair<std::shared_ptr<kwsim::wire::Peer>, const CableSpec*>> peers;
    for (const CableSpec& c : s_.cables) {
        switch (c.kind) {
        case CableSpec::Kind::LoopBack:
            cables.push_back(kwsim::wire::LoopBack::Plug(Channel(c.a)));
            session_.Say("loop-back plug in " + PortText(s_, c.a));
            break;
        case CableSpec::Kind::NullModem:
            cables.push_back(kwsim::wire::NullModem::Connect(Channel(c.a), Channel(c.b)));
            session_.Say("null modem between " + PortText(s_, c.a) + " and " + PortText(s_, c.b));
            break;
        case CableSpec::Kind::Peer: {
            auto peer = MakePeer(c);
            // A peer is reached through a null modem, as a second port would be.
            cables.push_back(kwsim::wire::NullModem::Connect(Channel(c.a), *peer));
            peers.emplace_back(peer, &c);
            session_.Say("peer at " + peer->GetFrame().Text() + " on " + PortText(s_, c.a) + " through a null modem");
            break;
        }
        }
    }
    // Adapters plugged at 0 come up before the applications start.
    struct Event {
        int64_t time;
        size_t adapter;
        bool plug;
    };
    std::vector<Event> events;
    for (size_t i = 0; i < s_.adapters.size(); i++) {
        // Plugged right away, on the main thread, before any application thread exists. Every
        // later plug and each unplug becomes an event.
        if (s_.adapters[i].plug == 0) PlugAdapter(i);
        else events.push_back({s_.adapters[i].plug, i, true});
        if (s_.adapters[i].unplug) events.push_back({*s_.adapters[i].unplug, i, false});
    }
    // Stable, so events at the same time keep the order they were pushed in. An adapter's plug
    // therefore still comes before its own unplug.
    std::stable_sort(events.begin(), events.end(), [](const Event& x, const Event& y) { return x.time < y.time; });
    session_.Say("applications start");
    std::vector<kwsim::ThreadRef> threads;
    for (const AppSpec& app : s_.applications)
        threads.push_back(kwsim::StartThread(app.name.c_str(), [this, &app] { RunApplication(app); }));
    // The main thread plays the plug and unplug events while the applications run, advancing
    // virtual time to each one.
    for (const Event& e : events) {
        if (e.time > kwsim::Now()) kwsim::AdvanceTo(e.time);
        if (e.plug) {
            PlugAdapter(e.adapter);
        } else {
            session_.Say("adapter " + s_.adapters[e.adapter].name + " unplugged");
            session_.Unplug(adapters_[e.adapter]);
        }
    }
    for (kwsim::ThreadRef& t : threads) kwsim::Join(t);
    session_.Say("applications ended");
    // The extra time lets peers finish their scripts after the applications have ended.
    if (extra > 0) kwsim::Advance(extra);
    for (auto& [peer, cable] : peers) {
        const std::string who = "peer on " + PortText(s_, cable->a);
        for (const std::string& f : peer->Failures()) Fail(who, cable->line, f);
        // An unfinished script is reported only when the peer recorded no failure of its own, so a
        // failed Expect does not also yield a second message.
        if (!peer->Done() && peer->Failures().empty()) Fail(who, cable->line, "its script did not get to its end");
    }
    // Let pending work finish before the cables come off. Cables are unplugged before the
    // adapters, and the references are dropped so the peers and connections can go.
    kwsim::Settle();
    for (auto& cable : cables) cable->Unplug();
    peers.clear();
    cables.clear();
    // Adapters unplugged earlier by an event have no device left, and Session::Unplug skips them.
    for (Session::Adapter& a : adapters_) session_.Unplug(a);
    kwsim::Settle();
    printf("%s  expectations: %s\n", Milliseconds(kwsim::Now()).c_str(),
           failures_ ? (std::to_string(failures_) + " failed").c_str() : "all held");
    return failures_ == 0;
}

}  // namespace

// Returns 2 when the file is refused and nothing runs; otherwise returns Finish's code, 0 or 1.
int RunScenario(const Options& options, const std::string& path)
{
    Scenario scenario;
    std::vector<std::string> errors;
    if (!LoadScenario(path, &scenario, &errors)) {
        for (const std::string& e : errors) fprintf(stderr, "%s\n", e.c_str());
        fprintf(stderr, "scenario refused: %zu mistake(s), nothing was run\n", errors.size());
        return 2;
    }
    Session session(options);
    bool ok = session.Ready();
    if (ok) {
        Player player(session, scenario);
        // A run time given on the command line overrides the scenario's own.
        ok = player.Run(options.runFor.value_or(scenario.runFor));
    }
    // Finish runs even when the package failed to install, so the simulated PC is still shut down
    // and its reports are printed.
    return session.Finish(ok);
}

}  // namespace tarvosim
