/*
 * Collects what an attached cable reports: each character either end sends and each line change,
 * as one list of entries tagged with kind, end and time. The On callbacks append in arrival order.
 * Characters, Bytes and Changes filter that list for one end or line, Entries returns a copy
 * sorted by time, and Text formats that sorted copy. Queries and Clear hold LineMutex() while they
 * touch the list.
 */
#include "simwire/recorder.h"

#include <algorithm>
#include <cstdio>

#include "simkernel/sim.h"

namespace kwsim::wire {

using Guard = std::lock_guard<kwsim::HostRecursiveMutex>;

std::shared_ptr<Recorder> Recorder::Attach(Connection& cable)
{
    auto recorder = std::make_shared<Recorder>();
    cable.Attach(recorder);
    return recorder;
}

// Each character of a batch becomes its own entry timed at the character's end, not its start, so
// the sorted view places it when it finished on the line.
void Recorder::OnCharacters(int end, std::span<const Character> chars)
{
    for (const Character& c : chars) {
        Entry e;
        e.kind = Entry::Kind::Character;
        e.time = c.end;
        e.end = end;
        e.character = c;
        entries_.push_back(e);
    }
}

void Recorder::OnSignal(int end, Line line, bool level, int64_t time)
{
    Entry e;
    e.kind = Entry::Kind::Signal;
    e.time = time;
    e.end = end;
    e.line = line;
    e.level = level;
    entries_.push_back(e);
}

std::vector<Recorder::Entry> Recorder::Entries() const
{
    Guard lk(LineMutex());
    // Characters travel in batches, so the two directions and the lines arrive out of
    // step; each on its own is in order.
    std::vector<Entry> sorted = entries_;
    // A stable sort keeps entries with equal times in recorded order, for example a line change
    // and a character ending on the same tick.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
    return sorted;
}

std::vector<Character> Recorder::Characters(int end) const
{
    Guard lk(LineMutex());
    std::vector<Character> out;
    // Unlike Entries, this keeps recording order, which for one end is already time order.
    for (const Entry& e : entries_)
        if (e.kind == Entry::Kind::Character && e.end == end) out.push_back(e.character);
    return out;
}

std::vector<uint8_t> Recorder::Bytes(int end) const
{
    std::vector<uint8_t> out;
    for (const Character& c : Characters(end)) out.push_back(c.value);
    return out;
}

std::vector<Signal> Recorder::Changes(int end, Line line) const
{
    Guard lk(LineMutex());
    std::vector<Signal> out;
    for (const Entry& e : entries_)
        if (e.kind == Entry::Kind::Signal && e.end == end && e.line == line) out.push_back(Signal{e.level, e.time});
    return out;
}

std::string Recorder::Text() const
{
    std::string out;
    char line[160];
    for (const Entry& e : Entries()) {
        if (e.kind == Entry::Kind::Character) {
            const Character& c = e.character;
            // Values below 0x20 or from 0x7F up print as '.', and snprintf cuts any line longer
            // than the 160-byte buffer.
            snprintf(line, sizeof line, "%10.4f ms  %d> 0x%02X '%c' %s%s%s (start %.4f)\n", double(e.time) / kMs, e.end,
                     c.value, c.value >= 0x20 && c.value < 0x7F ? c.value : '.', c.frame.Text().c_str(),
                     (c.flags & kForceParityError) ? " parity-error" : "",
                     (c.flags & kForceFramingError) ? " framing-error" : "", double(c.start) / kMs);
        } else {
            snprintf(line, sizeof line, "%10.4f ms  %d  %s %s\n", double(e.time) / kMs, e.end, LineName(e.line),
                     e.level ? "on" : "off");
        }
        out += line;
    }
    return out;
}

void Recorder::Clear()
{
    Guard lk(LineMutex());
    entries_.clear();
}

}  // namespace kwsim::wire
