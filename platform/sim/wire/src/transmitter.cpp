#include "simwire/transmitter.h"

#include <algorithm>

#include "simkernel/sim.h"

namespace kwsim::wire {

Transmitter::Transmitter(TransmitterOwner& owner, size_t capacity) : owner_(owner), capacity_(capacity) {}

Transmitter::~Transmitter()
{
    if (eventAt_ >= 0) CancelScheduled(eventId_);
}

size_t Transmitter::Level() const
{
    const int64_t now = Now();
    size_t n = fifo_.size();
    for (const Planned& p : run_)
        if (!p.urgent && p.ch.start > now) n++;
    return n;
}

bool Transmitter::HoldingEmpty() const
{
    if (!fifo_.empty() || !urgent_.empty()) return false;
    const int64_t now = Now();
    for (const Planned& p : run_)
        if (p.ch.start > now) return false;
    return true;
}

bool Transmitter::Empty() const
{
    if (!HoldingEmpty()) return false;
    const int64_t now = Now();
    for (const Planned& p : run_)
        if (p.ch.end > now) return false;
    return true;
}

size_t Transmitter::Push(std::span<const uint8_t> bytes, uint8_t flags)
{
    size_t n = std::min(bytes.size(), Room());
    for (size_t i = 0; i < n; i++) fifo_.push_back(Byte{bytes[i], flags});
    return n;
}

void Transmitter::PushUrgent(uint8_t value) { urgent_.push_back(value); }

void Transmitter::Purge(bool urgent)
{
    CatchUp();
    const int64_t now = Now();
    while (!run_.empty() && run_.back().ch.start > now) {
        if (run_.back().urgent && !urgent) urgent_.push_front(run_.back().ch.value);
        run_.pop_back();
    }
    fifo_.clear();
    if (urgent) urgent_.clear();
}

void Transmitter::HoldAfter(size_t characters)
{
    const int64_t now = Now();
    CatchUp();
    // Only what is waiting now may still go: what comes later finds the hold.
    size_t waiting = fifo_.size() + urgent_.size();
    for (const Planned& p : run_)
        if (p.ch.start > now) waiting++;
    characters = std::min(characters, waiting);
    // Characters 0 .. characters - 1 from the next start go; number `characters` starts
    // exactly at the deadline and does not.
    const Instant base = NextStart(now);
    const uint64_t den = 2 * frame_.rate.den;
    const uint64_t length = uint64_t(frame_.HalfBits()) * frame_.rate.num;
    const uint64_t units = (base.num * den + base.den - 1) / base.den + characters * length;
    graceUntil_ = base.tick + int64_t(units / den) + (units % den ? 1 : 0);
}

Transmitter::Instant Transmitter::NextStart(int64_t now) const
{
    // A character follows the one before back to back, from its exact end, when that
    // end falls within this tick (the line was busy); otherwise it starts now.
    Instant base = run_.empty() ? lineFree_ : run_.front().end;
    if (base.Ceil() < now) base = Instant{now, 0, 1};
    return base;
}

void Transmitter::SetFrame(const Frame& frame) { frame_ = frame; }

void Transmitter::SetBreak(bool on) { breakWanted_ = on; }

void Transmitter::WaitForRoom(size_t bytes)
{
    CatchUp();
    if (Room() >= bytes) {
        owner_.RoomAvailable();
        return;
    }
    wantRoom_ = bytes;
    ScheduleNext(Now());
}

void Transmitter::CatchUp()
{
    const int64_t now = Now();
    if (run_.empty() || run_.front().ch.end > now) return;
    std::vector<Character> done;
    while (!run_.empty() && run_.front().ch.end <= now) {
        done.push_back(run_.front().ch);
        lineFree_ = run_.front().end;
        run_.pop_front();
    }
    sent_ += done.size();
    // The state is complete before the far end hears of it: its reaction may come
    // straight back here.
    if (Cable* cable = owner_.TransmitCable()) cable->Transmit(done);
    owner_.Delivered();
}

void Transmitter::Replan()
{
    if (planning_) {  // a reaction to what this plan did: plan once more when it is done
        again_ = true;
        return;
    }
    planning_ = true;
    do {
        again_ = false;
        Plan();
    } while (again_);
    planning_ = false;
}

void Transmitter::Kick()
{
    // A batch under way ends with an event that lays out what follows it; bytes added
    // behind it change nothing before then.
    if (eventAt_ >= 0 && !run_.empty()) return;
    Replan();
}

void Transmitter::Tighten()
{
    if (planning_) {
        again_ = true;
        return;
    }
    CatchUp();
    if (run_.empty()) return;
    planChars_.clear();
    for (const Planned& p : run_) planChars_.push_back(p.ch);
    Cable* cable = owner_.TransmitCable();
    const size_t n = cable ? std::clamp<size_t>(cable->Batchable(planChars_), 1, run_.size()) : run_.size();
    if (n == run_.size()) return;
    Uncommit(Now(), n);
    ScheduleNext(Now());
}

void Transmitter::Uncommit(int64_t now, size_t keep)
{
    // What has not started, beyond the first `keep`, goes back to the queue.
    while (run_.size() > keep && run_.back().ch.start > now) {
        const Planned& p = run_.back();
        if (p.urgent)
            urgent_.push_front(p.ch.value);
        else
            fifo_.push_front(Byte{p.ch.value, p.ch.flags});
        run_.pop_back();
    }
}

void Transmitter::Plan()
{
    const int64_t now = Now();
    CatchUp();
    Uncommit(now, 0);  // the plan is made again from now; the character on the line stays
    if (wantRoom_ && Room() >= wantRoom_) {
        wantRoom_ = 0;
        owner_.RoomAvailable();
    }
    Cable* cable = owner_.TransmitCable();
    if (breakOn_ && !breakWanted_) {
        breakOn_ = false;
        if (cable) cable->TransmitBreak(false);
    }
    if (breakWanted_ && !breakOn_ && run_.empty()) {
        breakOn_ = true;
        if (cable) cable->TransmitBreak(true);
    }

    // The batch counts from the character on the line, which the far end has not had yet.
    const size_t onLine = run_.size();
    size_t batch = onLine;
    if (!breakWanted_ && (!fifo_.empty() || !urgent_.empty())) {
        // Lay out the next run back to back from the end of the character on the line (or
        // now), in units of 1/(2 den) tick: one character is HalfBits * num of them.
        const uint64_t den = 2 * frame_.rate.den;
        const uint64_t length = uint64_t(frame_.HalfBits()) * frame_.rate.num;
        const Instant base = NextStart(now);
        int64_t baseTick = base.tick;
        uint64_t baseNum = (base.num * den + base.den - 1) / base.den;  // rounded up into this frame's units
        if (baseNum >= den) {
            baseTick++;
            baseNum -= den;
        }
        // Held by the owner, a character may still start before the grace runs out.
        const bool urgentMay = owner_.MayStart(true);
        const bool queueMay = owner_.MayStart(false);
        const int64_t graceUntil = graceUntil_;
        // Lay out a window and ask the far end; while it takes the whole window and more
        // could go, double it. Most receivers stop a batch well inside the first.
        planChars_.clear();
        planMeta_.clear();
        for (const Planned& p : run_) {
            planChars_.push_back(p.ch);
            planMeta_.push_back(Meta{p.urgent, p.end});
        }
        size_t ui = 0, fi = 0, laid = 0;
        for (size_t window = std::min<size_t>(64, kMaxRun);; window = std::min(2 * window, kMaxRun)) {
            while (laid < window) {
                const uint64_t startUnits = baseNum + laid * length;
                const uint64_t endUnits = startUnits + length;
                const Instant end{baseTick + int64_t(endUnits / den), endUnits % den, den};
                Character c;
                c.start = baseTick + int64_t(startUnits / den) + (startUnits % den ? 1 : 0);
                const bool graced = c.start < graceUntil;
                bool urgent = false;
                if (ui < urgent_.size()) {
                    if (!urgentMay && !graced) break;
                    c.value = urgent_[ui++];
                    urgent = true;
                } else if (fi < fifo_.size() && (queueMay || graced)) {
                    c.value = fifo_[fi].value;
                    c.flags = fifo_[fi].flags;
                    fi++;
                } else {
                    break;
                }
                c.frame = frame_;
                c.end = end.Ceil();
                planChars_.push_back(c);
                planMeta_.push_back(Meta{urgent, end});
                laid++;
            }
            batch = planChars_.size();
            if (laid == 0) break;
            if (cable) batch = std::clamp<size_t>(cable->Batchable(planChars_), 1, planChars_.size());
            if (batch < planChars_.size() || laid < window || window == kMaxRun) break;
        }
        for (size_t i = onLine; i < batch; i++) {
            if (planMeta_[i].urgent)
                urgent_.pop_front();
            else
                fifo_.pop_front();
            run_.push_back(Planned{planMeta_[i].urgent, planMeta_[i].end, planChars_[i]});
        }
    }
    ScheduleNext(now);
}

void Transmitter::ScheduleNext(int64_t now)
{
    // The next event: the end of the batch (the run holds exactly it), or the start bit
    // that frees the room the owner waits for, whichever comes first.
    int64_t next = run_.empty() ? -1 : run_.back().ch.end;
    if (wantRoom_) {
        size_t level = Level();
        if (level + wantRoom_ > capacity_) {
            size_t drop = level + wantRoom_ - capacity_;
            for (const Planned& p : run_) {
                if (p.urgent || p.ch.start <= now) continue;
                if (--drop == 0) {
                    next = next < 0 ? p.ch.start : std::min(next, p.ch.start);
                    break;
                }
            }
        }
    }
    Schedule(next);
}

void Transmitter::Schedule(int64_t at)
{
    if (at == eventAt_) return;
    if (eventAt_ >= 0) CancelScheduled(eventId_);
    generation_++;
    eventAt_ = at;
    if (at < 0) return;
    eventId_ = ScheduleAt(at, [life = owner_.Lifetime(), this, g = generation_] {
        std::shared_ptr<void> keep = life.lock();
        if (!keep) return;
        std::lock_guard<kwsim::HostRecursiveMutex> lk(LineMutex());
        Fire(g);
    });
}

void Transmitter::Fire(uint64_t generation)
{
    if (generation != generation_) return;  // replaced by a later plan
    eventAt_ = -1;
    Replan();
}

}  // namespace kwsim::wire
