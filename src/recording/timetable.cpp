#include "recording/timetable.h"

#include "recording/alarm.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <stdexcept>

namespace {

using namespace std::chrono;

constexpr std::int64_t secondsPerDay = 86400;

// The local calendar and clock come from localtime_r alone, so the rules of the TZ in force apply. A "wall
// second" counts local readings as if the local clock never jumped; subtracting the real instant gives the
// UTC offset in force at that instant.
std::int64_t wallSecondsAt(std::time_t instant)
{
    std::tm local{};
    localtime_r(&instant, &local);
    const sys_days date = year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)}
        / day{static_cast<unsigned>(local.tm_mday)};
    return std::int64_t{date.time_since_epoch().count()} * secondsPerDay + local.tm_hour * 3600 + local.tm_min * 60
        + local.tm_sec;
}

std::int64_t utcOffsetAt(std::time_t instant)
{
    return wallSecondsAt(instant) - instant;
}

std::time_t toTimeT(Clock::time_point moment)
{
    return static_cast<std::time_t>(floor<seconds>(moment).time_since_epoch().count());
}

Clock::time_point fromTimeT(std::time_t instant)
{
    return Clock::time_point{seconds{instant}};
}

std::int64_t localDayOf(Clock::time_point moment)
{
    const std::int64_t wall = wallSecondsAt(toTimeT(moment));
    return wall >= 0 ? wall / secondsPerDay : -((-wall + secondsPerDay - 1) / secondsPerDay);
}

Weekday weekdayOfLocalDay(std::int64_t localDay)
{
    const weekday wd{sys_days{days{localDay}}};
    return static_cast<Weekday>(wd.iso_encoding() - 1);
}

// The instant at which the local clock of `localDay` reaches `time`. Offsets are probed a day either side,
// which brackets any one change of offset (no zone changes twice within two days).
std::time_t momentOnLocalDay(std::int64_t localDay, TimeOfDay time)
{
    const std::int64_t wall = localDay * secondsPerDay + time.secondsSinceMidnight();
    const std::int64_t offsetBefore = utcOffsetAt(static_cast<std::time_t>(wall - secondsPerDay));
    const std::int64_t offsetAfter = utcOffsetAt(static_cast<std::time_t>(wall + secondsPerDay));
    const auto early = static_cast<std::time_t>(wall - std::max(offsetBefore, offsetAfter));
    const auto late = static_cast<std::time_t>(wall - std::min(offsetBefore, offsetAfter));
    // On a fall-back day both are real readings; the first occurrence wins.
    if (wallSecondsAt(early) == wall) {
        return early;
    }
    if (wallSecondsAt(late) == wall) {
        return late;
    }
    if (offsetBefore == offsetAfter) {
        return early; // two changes within two days: no zone does that
    }
    // The reading falls into a spring-forward gap: the clock reaches it at the instant the gap ends.
    auto lo = static_cast<std::time_t>(wall - secondsPerDay);
    auto hi = static_cast<std::time_t>(wall + secondsPerDay);
    while (hi - lo > 1) {
        const std::time_t mid = lo + (hi - lo) / 2;
        if (utcOffsetAt(mid) == offsetAfter) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return hi;
}

bool fallsOn(const EntrySpec& recurrence, std::int64_t localDay)
{
    return recurrence.kind != EntrySpec::Kind::Weekly || weekdayOfLocalDay(localDay) == recurrence.weekday;
}

// A due moment of a daily or weekly entry, with the local day whose reading it stands for (a gap may push the
// moment itself past midnight).
struct WallClockMoment
{
    Clock::time_point moment;
    std::int64_t localDay;
};

WallClockMoment firstWallClockMomentAfter(const EntrySpec& recurrence, Clock::time_point after)
{
    // Starting a day early covers a reading of the previous local day that a gap pushes past midnight.
    const std::int64_t firstDay = localDayOf(after) - 1;
    for (std::int64_t localDay = firstDay; localDay <= firstDay + 9; ++localDay) {
        if (!fallsOn(recurrence, localDay)) {
            continue;
        }
        const Clock::time_point moment = fromTimeT(momentOnLocalDay(localDay, recurrence.time));
        if (moment > after) {
            return {moment, localDay};
        }
    }
    throw std::logic_error("no local moment within ten days");
}

// The mirror of firstWallClockMomentAfter, by the same momentOnLocalDay, so gaps and repeated hours are read
// alike both ways. A moment of a later local day is never before that day began, so none can be at or before
// `atOrBefore`.
WallClockMoment lastWallClockMomentAtOrBefore(const EntrySpec& recurrence, Clock::time_point atOrBefore)
{
    const std::int64_t lastDay = localDayOf(atOrBefore);
    for (std::int64_t localDay = lastDay; localDay >= lastDay - 9; --localDay) {
        if (!fallsOn(recurrence, localDay)) {
            continue;
        }
        const Clock::time_point moment = fromTimeT(momentOnLocalDay(localDay, recurrence.time));
        if (moment <= atOrBefore) {
            return {moment, localDay};
        }
    }
    throw std::logic_error("no local moment within ten days");
}

// The local day a due moment stands for: its own, or the day before when a gap pushed it past midnight.
std::int64_t localDayOfMoment(const EntrySpec& recurrence, Clock::time_point moment)
{
    const std::int64_t day = localDayOf(moment);
    if (fallsOn(recurrence, day - 1) && fromTimeT(momentOnLocalDay(day - 1, recurrence.time)) == moment) {
        return day - 1;
    }
    return day;
}

// The first moment of the entry's rhythm strictly after `now`. An every-N entry's grid runs through `onGrid`
// either way, so a clock set back keeps its phase.
Clock::time_point firstMomentAfter(const EntrySpec& recurrence, Clock::time_point onGrid, Clock::time_point now)
{
    if (recurrence.kind != EntrySpec::Kind::Every) {
        return firstWallClockMomentAfter(recurrence, now).moment;
    }
    const Clock::time_point::duration step = recurrence.interval;
    if (onGrid > now) {
        return onGrid - step * ((onGrid - now - Clock::time_point::duration{1}) / step);
    }
    return onGrid + step * ((now - onGrid) / step + 1);
}

// The most recent moment of the rhythm at or before `now`, and how many moments from `next` on came before it.
// `next` is a moment of the rhythm at or before `now`.
struct CaughtUp
{
    Clock::time_point latest;
    std::int64_t passedBefore = 0;
};

CaughtUp catchUp(const EntrySpec& recurrence, Clock::time_point next, Clock::time_point now)
{
    if (recurrence.kind == EntrySpec::Kind::Every) {
        const Clock::time_point::duration step = recurrence.interval;
        const std::int64_t steps = (now - next) / step;
        return {next + step * steps, steps};
    }
    const WallClockMoment latest = lastWallClockMomentAtOrBefore(recurrence, now);
    if (latest.moment <= next) {
        return {next, 0}; // the zone's rules changed under us; run the moment we had
    }
    const std::int64_t days = latest.localDay - localDayOfMoment(recurrence, next);
    const std::int64_t passed = recurrence.kind == EntrySpec::Kind::Weekly ? days / 7 : days;
    return {latest.moment, std::max<std::int64_t>(passed, 0)};
}

// Where an idle entry's next moment really is at `now`. With the clock running forward that is where it was put;
// after a clock set back it may be an earlier moment of the rhythm. Lengths of local days vary by at most a few
// hours, so a moment less than a period minus that far ahead cannot have an earlier one after `now`.
Clock::time_point nextDueAt(const EntrySpec& recurrence, Clock::time_point stored, Clock::time_point now)
{
    if (stored <= now) {
        return stored;
    }
    const Clock::time_point::duration ahead = stored - now;
    switch (recurrence.kind) {
    case EntrySpec::Kind::Every:
        return ahead > recurrence.interval ? firstMomentAfter(recurrence, stored, now) : stored;
    case EntrySpec::Kind::Daily:
        if (ahead <= hours{24 - 4}) {
            return stored;
        }
        break;
    case EntrySpec::Kind::Weekly:
        if (ahead <= hours{7 * 24 - 4}) {
            return stored;
        }
        break;
    }
    return std::min(stored, firstWallClockMomentAfter(recurrence, now).moment);
}

void checkSpec(const EntrySpec& recurrence)
{
    if (recurrence.kind == EntrySpec::Kind::Every) {
        if (recurrence.interval < milliseconds{1}) {
            throw std::invalid_argument("every-N interval below one millisecond");
        }
    } else if (recurrence.time.hour < 0 || recurrence.time.hour > 23 || recurrence.time.minute < 0
               || recurrence.time.minute > 59 || recurrence.time.second < 0 || recurrence.time.second > 59) {
        throw std::invalid_argument("time of day out of range");
    }
}

} // namespace

Timetable::Timetable(const Clock& clock)
    : m_clock(clock)
    , m_alarm(clock.makeAlarm())
{
}

Timetable::~Timetable() = default;

Timetable::Entry Timetable::makeEntry(const EntrySpec& recurrence, Action action, Clock::time_point now)
{
    const Clock::time_point first = recurrence.kind == EntrySpec::Kind::Every
        ? now + Clock::time_point::duration{recurrence.interval}
        : firstWallClockMomentAfter(recurrence, now).moment;
    return Entry{++m_lastId, recurrence, first, std::move(action), false};
}

void Timetable::changedLocked()
{
    m_wakePending = true;
    m_alarm->ring();
}

void Timetable::clear()
{
    std::lock_guard lock(m_mutex);
    m_entries.clear();
    changedLocked();
}

Timetable::EntryId Timetable::add(const EntrySpec& recurrence, Action action)
{
    checkSpec(recurrence);
    std::lock_guard lock(m_mutex);
    m_entries.push_back(makeEntry(recurrence, std::move(action), m_clock.now()));
    changedLocked();
    return m_entries.back().id;
}

Timetable::EntryId Timetable::addDaily(TimeOfDay time, Action action)
{
    return add(EntrySpec::daily(time), std::move(action));
}

Timetable::EntryId Timetable::addWeekly(Weekday day, TimeOfDay time, Action action)
{
    return add(EntrySpec::weekly(day, time), std::move(action));
}

Timetable::EntryId Timetable::addEvery(std::chrono::milliseconds interval, Action action)
{
    return add(EntrySpec::every(interval), std::move(action));
}

void Timetable::replaceAll(const std::vector<EntrySpec>& recurrences, const Action& action)
{
    std::vector<std::pair<EntrySpec, Action>> entries;
    entries.reserve(recurrences.size());
    for (const EntrySpec& recurrence : recurrences) {
        entries.emplace_back(recurrence, action);
    }
    replaceAll(entries);
}

std::vector<Timetable::EntryId> Timetable::replaceAll(const std::vector<std::pair<EntrySpec, Action>>& entries)
{
    for (const auto& entry : entries) {
        checkSpec(entry.first);
    }
    std::lock_guard lock(m_mutex);
    const Clock::time_point now = m_clock.now();
    std::vector<Entry> fresh;
    std::vector<EntryId> ids;
    fresh.reserve(entries.size());
    for (const auto& [recurrence, action] : entries) {
        fresh.push_back(makeEntry(recurrence, action, now));
        ids.push_back(fresh.back().id);
    }
    m_entries = std::move(fresh);
    changedLocked();
    return ids;
}

void Timetable::followClockSetBackLocked(Clock::time_point now)
{
    for (Entry& entry : m_entries) {
        if (!entry.running) {
            entry.nextDue = nextDueAt(entry.recurrence, entry.nextDue, now);
        }
    }
}

// Judges a picked entry at the moment its action starts, which may be long after it was picked when an earlier
// action recorded meanwhile; nullopt when it is gone or no longer due (clock set back).
std::optional<DueRun> Timetable::startRunLocked(EntryId id)
{
    const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.id == id; });
    if (it == m_entries.end()) {
        return std::nullopt;
    }
    const Clock::time_point now = m_clock.now();
    if (it->nextDue > now) {
        it->running = false;
        it->nextDue = nextDueAt(it->recurrence, it->nextDue, now);
        return std::nullopt;
    }
    const CaughtUp caught = catchUp(it->recurrence, it->nextDue, now);
    DueRun run{caught.latest, now};
    if (caught.passedBefore > 0) {
        run.skipped = caught.passedBefore;
        run.firstSkipped = it->nextDue;
    }
    return run;
}

// `due` is the moment the action ran for; without one the run never started.
void Timetable::finishRunLocked(EntryId id, std::optional<Clock::time_point> due)
{
    // An entry replaced while its action ran is gone; ids are never reused, so it cannot be mistaken.
    const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.id == id; });
    if (it != m_entries.end() && it->running) {
        it->running = false;
        it->nextDue = firstMomentAfter(it->recurrence, due.value_or(it->nextDue), m_clock.now());
    }
}

int Timetable::runDue()
{
    struct Picked
    {
        EntryId id;
        Clock::time_point latest;
        Action action;
    };
    std::vector<Picked> picked;
    {
        std::lock_guard lock(m_mutex);
        const Clock::time_point now = m_clock.now();
        followClockSetBackLocked(now);
        for (Entry& entry : m_entries) {
            if (!entry.running && entry.nextDue <= now) {
                picked.push_back({entry.id, catchUp(entry.recurrence, entry.nextDue, now).latest, entry.action});
                entry.running = true;
            }
        }
    }
    if (picked.empty()) {
        return 0;
    }
    // A broadcast that is over needs only its log line; it must not wait behind a recording of one on air.
    std::stable_sort(picked.begin(), picked.end(),
                     [](const Picked& a, const Picked& b) { return a.latest < b.latest; });

    int ran = 0;
    std::exception_ptr firstError;
    for (const Picked& pick : picked) {
        std::optional<DueRun> run;
        try {
            {
                std::lock_guard lock(m_mutex);
                run = startRunLocked(pick.id);
            }
            if (!run) {
                continue;
            }
            ++ran;
            pick.action(*run);
        } catch (...) {
            if (!firstError) {
                firstError = std::current_exception();
            }
        }
        std::lock_guard lock(m_mutex);
        finishRunLocked(pick.id, run ? std::optional(run->due) : std::nullopt);
    }
    if (firstError) {
        std::rethrow_exception(firstError);
    }
    return ran;
}

Timetable::WaitResult Timetable::waitForDue(std::chrono::milliseconds maxWait)
{
    using std::chrono::milliseconds;
    const auto steadyNow = std::chrono::steady_clock::now();
    // Compared in milliseconds, since the steady clock's unit cannot hold every wait; one longer than it can count
    // has no limit.
    if (maxWait <= milliseconds::zero()) {
        return waitUntil(steadyNow);
    }
    if (maxWait >= floor<milliseconds>(std::chrono::steady_clock::time_point::max() - steadyNow)) {
        return waitUntil(std::nullopt);
    }
    return waitUntil(steadyNow + maxWait);
}

Timetable::WaitResult Timetable::waitForDue()
{
    return waitUntil(std::nullopt);
}

Timetable::WaitResult Timetable::waitUntil(std::optional<std::chrono::steady_clock::time_point> limit)
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_wakePending) {
            m_wakePending = false;
            return WaitResult::Woken;
        }
        // Also after a return of the alarm for a clock set: the entries follow it before anything is judged.
        const Clock::time_point now = m_clock.now();
        followClockSetBackLocked(now);
        const std::optional<Clock::time_point> next = nextDueLocked(now);
        if (next && *next <= now) {
            return WaitResult::Due;
        }
        if (limit && std::chrono::steady_clock::now() >= *limit) {
            return WaitResult::TimedOut;
        }
        // Without the lock, so that re-arming never waits for a sleeper; a change meanwhile leaves its ring.
        ++m_waiting;
        lock.unlock();
        m_alarm->sleep(next, limit);
        lock.lock();
        --m_waiting;
    }
}

void Timetable::wake()
{
    std::lock_guard lock(m_mutex);
    changedLocked();
}

std::vector<Timetable::EntryInfo> Timetable::entries() const
{
    std::lock_guard lock(m_mutex);
    const Clock::time_point now = m_clock.now();
    std::vector<EntryInfo> result;
    result.reserve(m_entries.size());
    for (const Entry& entry : m_entries) {
        result.push_back({entry.id, entry.recurrence,
                          entry.running ? entry.nextDue : nextDueAt(entry.recurrence, entry.nextDue, now)});
    }
    return result;
}

std::optional<Clock::time_point> Timetable::nextDueLocked(Clock::time_point now) const
{
    std::optional<Clock::time_point> earliest;
    for (const Entry& entry : m_entries) {
        // A running entry's moment is used up; it gets its next one when the run ends.
        if (entry.running) {
            continue;
        }
        const Clock::time_point next = nextDueAt(entry.recurrence, entry.nextDue, now);
        if (!earliest || next < *earliest) {
            earliest = next;
        }
    }
    return earliest;
}

std::optional<Clock::time_point> Timetable::nextDue() const
{
    std::lock_guard lock(m_mutex);
    return nextDueLocked(m_clock.now());
}

int Timetable::waitingThreads() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting;
}
