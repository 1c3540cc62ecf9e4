/*
 * Reads a YAML scenario text into a Scenario: adapters and the COM numbers they get, cables that
 * put loopbacks, null modems or scripted peers on their ports, and applications whose steps call
 * the serial API with optional expectations. A Reader wraps every typed read and collects each
 * mistake as "file:line: message" while reading goes on, so one load reports them all. Ports are
 * resolved against s.adapters and their firstCom numbers, so adapters must be read before cables
 * and applications. ParseScenario returns true only when nothing was recorded; on failure the
 * Scenario may still hold partly read entries.
 */
#include "scenario.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "commtext.h"
#include "simwin/modetext.h"
#include "simwire/frame.h"

namespace tarvosim {

namespace {

// Time values are counted in ticks of 10,000 per millisecond, so 1 us is 10 ticks and 1 s is
// 10,000,000 ticks, the factors Time uses.
constexpr int64_t kTicksPerMs = 10'000;

// Collects the file's mistakes, each with its line (yaml-cpp counts from 0).
class Reader {
public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    // Each message is "file:line: what", so the caller can print the list as it stands.
    void Error(const YAML::Node& node, const std::string& what)
    {
        errors_.push_back(file_ + ":" + std::to_string(Line(node)) + ": " + what);
    }
    void Error(int line, const std::string& what) { errors_.push_back(file_ + ":" + std::to_string(line) + ": " + what); }
    static int Line(const YAML::Node& node) { return node.Mark().line + 1; }
    // Returned by reference: ParseScenario tests it for emptiness and finally copies it out as the
    // caller's error list.
    std::vector<std::string>& Errors() { return errors_; }

    // A mapping whose keys are all among `known`; false (with the mistake) otherwise.
    bool Keys(const YAML::Node& node, const char* what, std::initializer_list<const char*> known)
    {
        if (!node.IsMap()) {
            Error(node, std::string(what) + " must be a mapping of keys to values");
            return false;
        }
        bool ok = true;
        for (const auto& item : node) {
            // The "" fallback makes a key that cannot be read as text show up as unknown key ''
            // instead of throwing.
            const std::string key = item.first.as<std::string>("");
            if (std::none_of(known.begin(), known.end(), [&](const char* k) { return key == k; })) {
                std::string list;
                for (const char* k : known) list += (list.empty() ? "" : ", ") + std::string(k);
                Error(item.first, "unknown key '" + key + "' in " + what + "; expected one of: " + list);
                ok = false;
            }
        }
        return ok;
    }

    std::optional<std::string> Text(const YAML::Node& node, const char* what)
    {
        // A key written with no value is a null node, not a scalar, so it is reported here; a
        // quoted empty text passes.
        if (!node.IsScalar()) {
            Error(node, std::string(what) + " must be a text");
            return std::nullopt;
        }
        return node.Scalar();
    }

    // "10 ms", "1.5 s", "250 us".
    std::optional<int64_t> Time(const YAML::Node& node, const char* what)
    {
        const std::string text = node.IsScalar() ? node.Scalar() : "";
        char unit[8] = {};
        double value = 0;
        int used = 0;
        // %n records how much was consumed, so trailing text fails; the space before %7s is
        // optional, so "20ms" and "20 ms" both read as 200,000 ticks. An unknown unit yields -1
        // and falls through to the error.
        if (sscanf(text.c_str(), "%lf %7s%n", &value, unit, &used) == 2 && size_t(used) == text.size() && value >= 0) {
            const double ticks = !strcmp(unit, "us") ? value * 10 : !strcmp(unit, "ms") ? value * kTicksPerMs
                                                                 : !strcmp(unit, "s")  ? value * 1e7
                                                                                       : -1;
            // Rounds to the nearest tick: "1.5 s" gives 15,000,000 and "0.04 us" gives 0.4, which
            // rounds to 0.
            if (ticks >= 0) return int64_t(std::llround(ticks));
        }
        Error(node, std::string("bad time '") + text + "' for " + what + "; expected a number and a unit: us, ms or s (e.g. 20 ms)");
        return std::nullopt;
    }

    std::optional<int64_t> Number(const YAML::Node& node, const char* what, int64_t lowest, int64_t highest)
    {
        int64_t value = 0;
        if (node.IsScalar()) {
            char* end = nullptr;
            // Base 0 lets strtoll take decimal, 0x hex and leading-zero octal, so "010" is read as
            // 8.
            value = strtoll(node.Scalar().c_str(), &end, 0);
            // The empty check is needed because strtoll on "" returns 0 with end at the start,
            // which would pass the !*end test.
            if (!node.Scalar().empty() && !*end && value >= lowest && value <= highest) return value;
        }
        Error(node, std::string("bad value '") + (node.IsScalar() ? node.Scalar() : "") + "' for " + what +
                        "; expected a whole number from " + std::to_string(lowest) + " to " + std::to_string(highest));
        return std::nullopt;
    }

    std::optional<bool> OnOff(const YAML::Node& node, const char* what)
    {
        const std::string text = node.IsScalar() ? node.Scalar() : "";
        // Only these lower-case words count; "On" or "1" is a mistake.
        if (text == "on" || text == "true" || text == "yes") return true;
        if (text == "off" || text == "false" || text == "no") return false;
        Error(node, std::string("bad value '") + text + "' for " + what + "; expected on or off");
        return std::nullopt;
    }

    // Bytes: a text (YAML's double quotes give \r, \n, \x1B ...).
    std::optional<std::vector<uint8_t>> Bytes(const YAML::Node& node, const char* what)
    {
        if (!node.IsScalar()) {
            Error(node, std::string(what) + " must be a text (in double quotes for \\r, \\n, \\xNN)");
            return std::nullopt;
        }
        // Each char of the scalar as yaml-cpp delivers it becomes one byte, with no further
        // conversion; an empty text gives no bytes.
        return std::vector<uint8_t>(node.Scalar().begin(), node.Scalar().end());
    }

    // A list of names from `names` (or one name) as their bits.
    std::optional<DWORD> Bits(const YAML::Node& node, const char* what, std::span<const NamedBit> names)
    {
        std::vector<YAML::Node> items;
        if (node.IsSequence())
            for (const auto& item : node) items.push_back(item);
        else if (node.IsScalar())
            items.push_back(node);
        // Names are ORed together, so a repeated name is harmless and an empty list gives 0.
        DWORD bits = 0;
        bool ok = node.IsSequence() || node.IsScalar();
        for (const YAML::Node& item : items) {
            const std::string name = item.IsScalar() ? item.Scalar() : "";
            auto found = std::find_if(names.begin(), names.end(), [&](const NamedBit& n) { return name == n.name; });
            if (found == names.end()) {
                ok = false;
                // "none" stands for 0 only when it is the sole item: [none] gives 0, [none,
                // rxchar] reports none as unknown. All unknown names are reported before the value
                // fails as a whole.
                if (name == "none" && items.size() == 1) {
                    ok = true;
                    continue;
                }
                std::string list;
                for (const NamedBit& n : names) list += (list.empty() ? "" : ", ") + std::string(n.name);
                Error(item, "unknown name '" + name + "' in " + what + "; expected a list of: " + list + " (or none)");
            } else {
                bits |= found->bit;
            }
        }
        if (!ok) return std::nullopt;
        return bits;
    }

private:
    std::string file_;
    std::vector<std::string> errors_;
};

// A port: "name.X" (adapter and channel letter) or "COMn".
std::optional<PortRef> Port(Reader& r, const Scenario& s, const YAML::Node& node)
{
    // Ports are looked up through s.adapters, whose firstCom numbers ReadAdapters has already set.
    auto text = r.Text(node, "a port");
    if (!text) return std::nullopt;
    PortRef port;
    port.text = *text;
    port.line = Reader::Line(node);
    const size_t dot = text->rfind('.');
    // "COM" followed by digits only. With quad (4 channels, firstCom 3), COM5 gives adapter quad,
    // channel 2. COM1 and COM2 match no adapter, since adapter numbers start at 3.
    if (text->rfind("COM", 0) == 0 && text->size() > 3 && text->find_first_not_of("0123456789", 3) == std::string::npos) {
        const int number = atoi(text->c_str() + 3);
        for (size_t a = 0; a < s.adapters.size(); a++)
            if (number >= s.adapters[a].firstCom && number < s.adapters[a].firstCom + s.adapters[a].channels) {
                port.adapter = int(a);
                port.channel = number - s.adapters[a].firstCom;
            }
    } else if (dot != std::string::npos && dot + 2 == text->size()) {
        const std::string name = text->substr(0, dot);
        const int channel = (*text)[dot + 1] - 'A';
        for (size_t a = 0; a < s.adapters.size(); a++)
            if (s.adapters[a].name == name && channel >= 0 && channel < s.adapters[a].channels) {
                port.adapter = int(a);
                port.channel = channel;
            }
    }
    // Neither form matched an adapter, so the message lists every port, such as "quad.A (COM3),
    // quad.B (COM4)".
    if (port.adapter < 0) {
        std::string list;
        for (const AdapterSpec& a : s.adapters)
            for (int k = 0; k < a.channels; k++)
                list += (list.empty() ? "" : ", ") + a.name + "." + char('A' + k) + " (COM" + std::to_string(a.firstCom + k) + ")";
        r.Error(node, "no port '" + *text + "' in this scenario; its ports are: " + (list.empty() ? "none" : list));
        return std::nullopt;
    }
    return port;
}

void ReadAdapters(Reader& r, const YAML::Node& node, Scenario& s)
{
    if (!node.IsSequence()) {
        r.Error(node, "adapters must be a list");
        return;
    }
    std::set<std::string> names;
    for (const auto& item : node) {
        // An item with an unknown key is dropped whole, so it gets no COM numbers either.
        if (!r.Keys(item, "an adapter", {"name", "channels", "plug", "unplug"})) continue;
        AdapterSpec a;
        a.line = Reader::Line(item);
        // An adapter without a usable name is still added, so later adapters keep their positions;
        // the recorded error fails the load anyway.
        if (!item["name"]) r.Error(item, "an adapter needs a name (ports are named after it: quad.A)");
        else if (auto name = r.Text(item["name"], "an adapter's name")) {
            a.name = *name;
            // Dots would break Port's name.letter split, and a leading COM would clash with the
            // COMn form.
            if (a.name.empty() || a.name.find('.') != std::string::npos || a.name.rfind("COM", 0) == 0)
                r.Error(item["name"], "bad adapter name '" + a.name + "'; expected a word without dots that does not begin with COM");
            else if (!names.insert(a.name).second)
                r.Error(item["name"], "a second adapter named '" + a.name + "'; expected names that differ");
        }
        if (item["channels"]) {
            auto channels = r.Number(item["channels"], "channels", 1, 4);
            // The range check allows 1 to 4 and 3 is then refused, so only 1, 2 or 4 channels are
            // stored; without the key the AdapterSpec default stays.
            if (channels && *channels != 3) a.channels = int(*channels);
            else if (channels) r.Error(item["channels"], "bad value '3' for channels; expected 1, 2 or 4");
        }
        if (item["plug"])
            if (auto t = r.Time(item["plug"], "plug")) a.plug = *t;
        // Plug is always read first, whatever the key order in the file, so unplug is compared
        // with the final plug time and must be strictly later.
        if (item["unplug"]) {
            a.unplug = r.Time(item["unplug"], "unplug");
            if (a.unplug && *a.unplug <= a.plug) r.Error(item["unplug"], "unplug comes before plug; expected a later time");
        }
        s.adapters.push_back(a);
    }
    // COM names as the port database hands them out: the PC's own COM1 and COM2 first,
    // then each adapter's channels in order, adapters in the order they are plugged. An
    // unplugged adapter keeps its names.
    std::vector<size_t> order(s.adapters.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    // stable_sort keeps file order among adapters plugged at the same time. Example: A (2
    // channels, plug 10 ms) and B (4 channels, plug 0) give B COM3–COM6 and A COM7–COM8.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return s.adapters[x].plug < s.adapters[y].plug; });
    int next = 3;
    for (size_t i : order) {
        s.adapters[i].firstCom = next;
        next += s.adapters[i].channels;
    }
}

void ReadFrame(Reader& r, const YAML::Node& node, CableSpec& c)
{
    auto text = r.Text(node, "a frame");
    if (!text) return;
    unsigned baud = 0, data = 0, stop = 0;
    char parity = 0;
    int used = 0;
    // The two %1u fields take a single digit each. "9600 8N1" gives baud 9600, 8 data bits, parity
    // 'N', 1 stop bit; lower-case parity letters and trailing text are refused.
    if (sscanf(text->c_str(), "%u %1u%c%1u%n", &baud, &data, &parity, &stop, &used) == 4 && size_t(used) == text->size() &&
        baud >= 50 && baud <= 3'000'000 && data >= 5 && data <= 8 && strchr("NOEMS", parity) && (stop == 1 || stop == 2)) {
        c.baud = baud;
        c.dataBits = uint8_t(data);
        c.parity = parity;
        c.stopBits = int(stop);
        return;
    }
    // On a bad frame the cable keeps the frame values CableSpec starts with.
    r.Error(node, "bad frame '" + *text + "'; expected baud, data bits, parity (N O E M S) and stop bits, e.g. 9600 8N1");
}

void ReadScript(Reader& r, const YAML::Node& node, CableSpec& c)
{
    if (!node.IsSequence()) {
        r.Error(node, "a peer's script must be a list of steps");
        return;
    }
    static const std::map<std::string, PeerStep::Kind> kinds = {
        {"send", PeerStep::Kind::Send},   {"expect", PeerStep::Kind::Expect}, {"delay", PeerStep::Kind::Delay},
        {"at", PeerStep::Kind::At},       {"break", PeerStep::Kind::Break},   {"rts", PeerStep::Kind::Rts},
        {"dtr", PeerStep::Kind::Dtr},     {"ring", PeerStep::Kind::Ring},     {"drain", PeerStep::Kind::Drain}};
    for (const auto& item : node) {
        // within and error are modifiers of a step, not actions, so they are allowed here but not
        // counted below.
        if (!r.Keys(item, "a peer's step", {"send", "expect", "within", "error", "delay", "at", "break", "rts", "dtr", "ring", "drain"}))
            continue;
        PeerStep step{};
        step.line = Reader::Line(item);
        int actions = 0;
        YAML::Node value;
        // Each action key present is counted; when exactly one is found, its kind and value are
        // the ones used.
        for (const auto& [name, kind] : kinds)
            if (item[name]) {
                actions++;
                step.kind = kind;
                value = item[name];
            }
        if (actions != 1) {
            r.Error(item, "a peer's step does one thing; expected exactly one of: send, expect, delay, at, break, rts, dtr, ring, drain");
            continue;
        }
        // A value that fails to parse leaves that field as PeerStep{} set it; the step is still
        // added, but the recorded error fails the whole load.
        switch (step.kind) {
        case PeerStep::Kind::Send:
        case PeerStep::Kind::Expect:
            if (auto bytes = r.Bytes(value, "the bytes")) step.bytes = *bytes;
            break;
        case PeerStep::Kind::Delay:
        case PeerStep::Kind::At:
        case PeerStep::Kind::Break:
            if (auto t = r.Time(value, "the step")) step.time = *t;
            break;
        case PeerStep::Kind::Rts:
        case PeerStep::Kind::Dtr:
        case PeerStep::Kind::Ring:
            if (auto on = r.OnOff(value, "a line")) step.on = *on;
            break;
        case PeerStep::Kind::Drain:
            break;
        }
        if (item["within"]) {
            // An expect's deadline shares step.time with the times of delay, at and break, so it
            // is accepted only on an expect step.
            if (step.kind != PeerStep::Kind::Expect) r.Error(item["within"], "within belongs to an expect step");
            else if (auto t = r.Time(item["within"], "within")) step.time = *t;
        }
        if (item["error"]) {
            const std::string e = item["error"].IsScalar() ? item["error"].Scalar() : "";
            // Only one error flag can be set on a send, and it is assigned, not ORed.
            if (step.kind != PeerStep::Kind::Send) r.Error(item["error"], "error belongs to a send step");
            else if (e == "parity") step.flags = kwsim::wire::kForceParityError;
            else if (e == "framing") step.flags = kwsim::wire::kForceFramingError;
            else r.Error(item["error"], "bad error '" + e + "'; expected parity or framing");
        }
        c.script.push_back(step);
    }
}

void ReadCables(Reader& r, const YAML::Node& node, Scenario& s)
{
    if (!node.IsSequence()) {
        r.Error(node, "cables must be a list");
        return;
    }
    // Keyed by (adapter, channel), so "COM5" and "quad.C" naming the same port count as one.
    std::map<std::pair<int, int>, int> used;  // port -> the line of the cable on it
    auto take = [&](const PortRef& p) {
        auto [at, fresh] = used.try_emplace({p.adapter, p.channel}, p.line);
        if (!fresh)
            r.Error(p.line, "port " + p.text + " already has a cable (line " + std::to_string(at->second) + "); expected one cable per port");
    };
    for (const auto& item : node) {
        if (!r.Keys(item, "a cable", {"loopback", "null-modem", "peer"})) continue;
        // Keys has allowed only the three kinds, so this check rejects an item that names two of
        // them at once.
        if (item.size() != 1) {
            r.Error(item, "a cable is one of: loopback, null-modem, peer");
            continue;
        }
        CableSpec c{};
        c.line = Reader::Line(item);
        if (item["loopback"]) {
            c.kind = CableSpec::Kind::LoopBack;
            auto p = Port(r, s, item["loopback"]);
            if (!p) continue;
            c.a = *p;
            take(c.a);
        } else if (item["null-modem"]) {
            c.kind = CableSpec::Kind::NullModem;
            const YAML::Node ends = item["null-modem"];
            // A null modem from a port to itself passes here, but take then reports its second end
            // as already cabled.
            if (!ends.IsSequence() || ends.size() != 2) {
                r.Error(ends, "a null modem joins two ports; expected [port, port]");
                continue;
            }
            auto a = Port(r, s, ends[0]);
            auto b = Port(r, s, ends[1]);
            // Both ends are resolved before either is taken, so a bad second end does not mark the
            // first port as used.
            if (!a || !b) continue;
            c.a = *a;
            c.b = *b;
            take(c.a);
            take(c.b);
        } else {
            // Keys passed and the item has one key that is neither loopback nor null-modem, so it
            // can only be peer.
            c.kind = CableSpec::Kind::Peer;
            const YAML::Node peer = item["peer"];
            // Keys also reports a peer that is not a mapping.
            if (!r.Keys(peer, "a peer", {"port", "frame", "script"})) continue;
            if (!peer["port"]) {
                r.Error(peer, "a peer needs the port it is cabled to (port: quad.A)");
                continue;
            }
            auto p = Port(r, s, peer["port"]);
            if (!p) continue;
            c.a = *p;
            take(c.a);
            if (peer["frame"]) ReadFrame(r, peer["frame"], c);
            if (peer["script"]) ReadScript(r, peer["script"], c);
        }
        // Cables whose ports failed to resolve were skipped above, so every added cable has
        // resolved ports.
        s.cables.push_back(c);
    }
}

void ReadExpect(Reader& r, const YAML::Node& node, AppStep& step)
{
    if (!r.Keys(node, "an expect", {"result", "error", "data", "count", "events", "errors", "lines", "in-queue", "by", "after"}))
        return;
    Expectation& e = step.expect;
    if (node["result"]) {
        const std::string t = node["result"].IsScalar() ? node["result"].Scalar() : "";
        // Several spellings are accepted for each truth value, e.g. "success" and "TRUE" both mean
        // true.
        if (t == "true" || t == "TRUE" || t == "success") e.result = true;
        else if (t == "false" || t == "FALSE" || t == "failure") e.result = false;
        else r.Error(node["result"], "bad result '" + t + "'; expected true or false");
    }
    if (node["error"]) {
        DWORD value = 0;
        const std::string t = node["error"].IsScalar() ? node["error"].Scalar() : "";
        if (Win32ErrorValue(t, &value)) {
            e.error = value;
            // Without an explicit result the error implies one: ERROR_SUCCESS expects true, any
            // other error expects false. Result is read first, so an explicit one always wins.
            if (!e.result) e.result = value == ERROR_SUCCESS;
        } else {
            std::string list;
            for (auto& [name, v] : Win32Errors()) list += (list.empty() ? "" : ", ") + std::string(name);
            r.Error(node["error"], "unknown error '" + t + "'; expected one of: " + list);
        }
    }
    if (node["data"]) e.data = r.Bytes(node["data"], "data");
    if (node["count"])
        if (auto n = r.Number(node["count"], "count", 0, 1 << 20)) e.count = DWORD(*n);
    if (node["events"]) e.events = r.Bits(node["events"], "events", CommEvents());
    if (node["errors"]) e.errors = r.Bits(node["errors"], "errors", CommErrors());
    if (node["lines"]) e.lines = r.Bits(node["lines"], "lines", ModemLines());
    if (node["in-queue"])
        if (auto n = r.Number(node["in-queue"], "in-queue", 0, 1 << 20)) e.inQueue = DWORD(*n);
    if (node["by"]) e.by = r.Time(node["by"], "by");
    if (node["after"]) e.after = r.Time(node["after"], "after");
    // What each call can tell.
    const bool read = step.kind == AppStep::Kind::Read, write = step.kind == AppStep::Kind::Write;
    if (e.data && !read) r.Error(node["data"], "data belongs to a read");
    if (e.count && !read && !write) r.Error(node["count"], "count belongs to a read or a write");
    if (e.events && step.kind != AppStep::Kind::WaitEvent) r.Error(node["events"], "events belong to a wait-event");
    // Reported on the expect node as a whole, since either key may be the one present.
    if ((e.errors || e.inQueue) && step.kind != AppStep::Kind::Errors)
        r.Error(node, "errors and in-queue belong to an errors step");
    if (e.lines && step.kind != AppStep::Kind::Modem) r.Error(node["lines"], "lines belong to a modem step");
}

void ReadTimeouts(Reader& r, const YAML::Node& node, AppStep& step)
{
    if (!r.Keys(node, "timeouts", {"read-interval", "read-multiplier", "read-constant", "write-multiplier", "write-constant"}))
        return;
    const std::pair<const char*, DWORD*> fields[] = {{"read-interval", &step.timeouts.ReadIntervalTimeout},
                                                     {"read-multiplier", &step.timeouts.ReadTotalTimeoutMultiplier},
                                                     {"read-constant", &step.timeouts.ReadTotalTimeoutConstant},
                                                     {"write-multiplier", &step.timeouts.WriteTotalTimeoutMultiplier},
                                                     {"write-constant", &step.timeouts.WriteTotalTimeoutConstant}};
    // Each present field sets its COMMTIMEOUTS member: the word maxdword gives MAXDWORD, otherwise
    // a number from 0 to MAXDWORD. Absent fields keep the values AppStep{} gave them.
    for (auto [name, field] : fields)
        if (node[name]) {
            if (node[name].IsScalar() && node[name].Scalar() == "maxdword") *field = MAXDWORD;
            else if (auto n = r.Number(node[name], name, 0, MAXDWORD)) *field = DWORD(*n);
        }
}

void ReadApplications(Reader& r, const YAML::Node& node, Scenario& s)
{
    if (!node.IsSequence()) {
        r.Error(node, "applications must be a list");
        return;
    }
    static const std::map<std::string, AppStep::Kind> kinds = {
        {"open", AppStep::Kind::Open},           {"close", AppStep::Kind::Close},
        {"dcb", AppStep::Kind::Dcb},             {"timeouts", AppStep::Kind::Timeouts},
        {"mask", AppStep::Kind::Mask},           {"write", AppStep::Kind::Write},
        {"read", AppStep::Kind::Read},           {"wait-event", AppStep::Kind::WaitEvent},
        {"errors", AppStep::Kind::Errors},       {"modem", AppStep::Kind::Modem},
        {"purge", AppStep::Kind::Purge},         {"set-break", AppStep::Kind::SetBreak},
        {"clear-break", AppStep::Kind::ClearBreak}, {"escape", AppStep::Kind::Escape},
        {"delay", AppStep::Kind::Delay},         {"at", AppStep::Kind::At}};
    std::string actions;
    // The map orders its keys alphabetically, so error messages list the actions in that order.
    for (const auto& [name, kind] : kinds) actions += (actions.empty() ? "" : ", ") + name;
    for (const auto& item : node) {
        if (!r.Keys(item, "an application", {"name", "steps"})) continue;
        AppSpec app;
        app.line = Reader::Line(item);
        if (item["name"])
            if (auto name = r.Text(item["name"], "an application's name")) app.name = *name;
        // Default names count only the applications already added: a second unnamed application
        // becomes "app2" unless an earlier one was dropped for a mistake.
        if (app.name.empty()) app.name = "app" + std::to_string(s.applications.size() + 1);
        if (!item["steps"] || !item["steps"].IsSequence()) {
            r.Error(item, "an application needs its steps, a list");
            continue;
        }
        // Tracks whether a port is open as the steps are written, for the no-port check below
        // only.
        bool open = false;
        for (const auto& stepNode : item["steps"]) {
            if (!stepNode.IsMap()) {
                r.Error(stepNode, "a step must be a mapping such as 'write: \"AT\\r\"'; expected one of: " + actions);
                continue;
            }
            AppStep step{};
            step.line = Reader::Line(stepNode);
            int count = 0;
            YAML::Node value;
            bool known = true;
            // expect is set aside here and read after the action; every other key must name an
            // action, and each unknown key is reported.
            for (const auto& kv : stepNode) {
                const std::string key = kv.first.as<std::string>("");
                if (key == "expect") continue;
                auto kind = kinds.find(key);
                if (kind == kinds.end()) {
                    r.Error(kv.first, "unknown key '" + key + "' in a step; expected one of: " + actions + ", and expect");
                    known = false;
                    continue;
                }
                count++;
                step.kind = kind->second;
                value = kv.second;
            }
            if (!known) continue;
            if (count != 1) {
                r.Error(stepNode, "a step does one thing; expected exactly one of: " + actions);
                continue;
            }
            // Open, delay and at need no open port. A step that has an expect is not flagged, so a
            // call on no open port can be written when its outcome is stated.
            const bool needsHandle = step.kind != AppStep::Kind::Open && step.kind != AppStep::Kind::Delay &&
                                     step.kind != AppStep::Kind::At;
            if (needsHandle && !open && !stepNode["expect"])
                r.Error(stepNode, "no port is open at this step; expected an open step before it");
            switch (step.kind) {
            case AppStep::Kind::Open:
                if (open) r.Error(stepNode, "a port is already open; an application has one port open at a time");
                if (auto p = Port(r, s, value)) step.port = *p;
                // Open is marked even when the port failed to resolve or one was already open, so
                // later steps are not flagged again for having no port.
                open = true;
                break;
            case AppStep::Kind::Close:
                open = false;
                break;
            case AppStep::Kind::Dcb:
                if (auto t = r.Text(value, "dcb")) {
                    DCB dcb = {};
                    dcb.DCBlength = sizeof dcb;
                    // Read here as BuildCommDCB reads it, before the simulated PC runs (the
                    // reader's thread is none of its threads).
                    if (!kwsim::user::ParseModeText(t->c_str(), &dcb, nullptr))
                        r.Error(value, "bad dcb '" + *t + "'; expected a mode text such as baud=9600 parity=N data=8 stop=1 dtr=on rts=on");
                    step.text = *t;
                }
                break;
            case AppStep::Kind::Timeouts: ReadTimeouts(r, value, step); break;
            case AppStep::Kind::Mask:
                if (auto bits = r.Bits(value, "mask", CommEvents())) step.value = *bits;
                break;
            case AppStep::Kind::Write:
                if (auto bytes = r.Bytes(value, "write")) step.bytes = *bytes;
                break;
            case AppStep::Kind::Read:
                // The value is the number of bytes the read asks for.
                if (auto n = r.Number(value, "read (the bytes asked for)", 0, 1 << 20)) step.value = DWORD(*n);
                break;
            case AppStep::Kind::Purge: {
                static const NamedBit purges[] = {{"txabort", PURGE_TXABORT}, {"rxabort", PURGE_RXABORT},
                                                  {"txclear", PURGE_TXCLEAR}, {"rxclear", PURGE_RXCLEAR}};
                // Names map to PurgeComm flags, ORed together; none gives 0.
                if (auto bits = r.Bits(value, "purge", purges)) step.value = *bits;
                break;
            }
            case AppStep::Kind::Escape: {
                static const std::pair<const char*, DWORD> functions[] = {
                    {"setdtr", SETDTR}, {"clrdtr", CLRDTR}, {"setrts", SETRTS}, {"clrrts", CLRRTS},
                    {"setxoff", SETXOFF}, {"setxon", SETXON}, {"setbreak", SETBREAK}, {"clrbreak", CLRBREAK}};
                const std::string t = value.IsScalar() ? value.Scalar() : "";
                // Exactly one EscapeCommFunction code by name; a list is not accepted here.
                auto f = std::find_if(std::begin(functions), std::end(functions), [&](auto& p) { return t == p.first; });
                if (f == std::end(functions))
                    r.Error(value, "bad escape '" + t + "'; expected one of: setdtr, clrdtr, setrts, clrrts, setxoff, setxon, setbreak, clrbreak");
                else step.value = f->second;
                break;
            }
            case AppStep::Kind::Delay:
            case AppStep::Kind::At:
                if (auto t = r.Time(value, "the step")) step.time = *t;
                break;
            // Close, wait-event, errors, modem, set-break and clear-break take no value, so
            // whatever follows their key is ignored.
            default: break;
            }
            // The expect is read last because ReadExpect checks its fields against the kind just
            // read.
            if (stepNode["expect"]) ReadExpect(r, stepNode["expect"], step);
            app.steps.push_back(step);
        }
        s.applications.push_back(app);
    }
}

}  // namespace

std::string ComName(const Scenario& scenario, const PortRef& port)
{
    // The port must be resolved (adapter index valid); e.g. firstCom 7 and channel 1 give "COM8".
    return "COM" + std::to_string(scenario.adapters[size_t(port.adapter)].firstCom + port.channel);
}

std::string PortText(const Scenario& scenario, const PortRef& port)
{
    // Gives, e.g., "quad.B (COM8)" for channel 1 of an adapter named quad whose firstCom is 7.
    return scenario.adapters[size_t(port.adapter)].name + "." + char('A' + port.channel) + " (" + ComName(scenario, port) + ")";
}

bool LoadScenario(const std::string& path, Scenario* scenario, std::vector<std::string>* errors)
{
    // Binary mode passes the bytes to the parser unchanged; an unreadable file adds a single
    // message and nothing is parsed.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        errors->push_back(path + ": cannot be read");
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    return ParseScenario(text.str(), path, scenario, errors);
}

bool ParseScenario(const std::string& text, const std::string& path, Scenario* scenario, std::vector<std::string>* errors)
{
    Reader r(path);
    YAML::Node root;
    try {
        // A syntax error stops at once with no tree; ParserException carries a mark and so gets a
        // line, other yaml-cpp exceptions do not.
        root = YAML::Load(text);
    } catch (const YAML::ParserException& e) {
        errors->push_back(path + ":" + std::to_string(e.mark.line + 1) + ": not YAML: " + e.msg);
        return false;
    } catch (const YAML::Exception& e) {
        errors->push_back(path + ": not YAML: " + e.msg);
        return false;
    }
    Scenario& s = *scenario;
    s.file = path;
    // Without a root mapping nothing else can be read, so this returns at once.
    if (!root.IsMap()) {
        errors->push_back(path + ":1: a scenario is a mapping with adapters, cables and applications");
        return false;
    }
    // Unknown top-level keys are reported, but the known ones are still read.
    r.Keys(root, "the scenario", {"description", "adapters", "cables", "applications", "run-for"});
    if (root["description"])
        if (auto d = r.Text(root["description"], "description")) s.description = *d;
    // Adapters must come first: Port resolves cable and open-step ports through s.adapters and
    // their COM numbers.
    if (root["adapters"]) ReadAdapters(r, root["adapters"], s);
    // Only when nothing else is wrong, so a broken adapters list does not also produce "no
    // adapters".
    if (s.adapters.empty() && r.Errors().empty()) r.Error(root, "no adapters; expected at least one under adapters");
    if (root["cables"]) ReadCables(r, root["cables"], s);
    if (root["applications"]) ReadApplications(r, root["applications"], s);
    if (root["run-for"])
        if (auto t = r.Time(root["run-for"], "run-for")) s.runFor = *t;
    *errors = r.Errors();
    return errors->empty();
}

}  // namespace tarvosim
