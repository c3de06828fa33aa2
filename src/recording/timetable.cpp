#include "recording/timetable.h"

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

Clock::time_point nextWallClockMoment(const EntrySpec& recurrence, Clock::time_point after)
{
    // Starting a day early covers a reading of the previous local day that a gap pushes past midnight.
    const std::int64_t firstDay = localDayOf(after) - 1;
    for (std::int64_t localDay = firstDay; localDay <= firstDay + 9; ++localDay) {
        if (recurrence.kind == EntrySpec::Kind::Weekly && weekdayOfLocalDay(localDay) != recurrence.weekday) {
            continue;
        }
        const Clock::time_point moment = fromTimeT(momentOnLocalDay(localDay, recurrence.time));
        if (moment > after) {
            return moment;
        }
    }
    throw std::logic_error("no local moment within ten days");
}

// The first moment of the entry's rhythm strictly after `now`, or `current` itself if that is still ahead.
Clock::time_point advance(const EntrySpec& recurrence, Clock::time_point current, Clock::time_point now)
{
    if (current > now) {
        return current;
    }
    if (recurrence.kind == EntrySpec::Kind::Every) {
        const Clock::time_point::duration step = recurrence.interval;
        return current + step * ((now - current) / step + 1);
    }
    return nextWallClockMoment(recurrence, now);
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
{
}

Timetable::Entry Timetable::makeEntry(const EntrySpec& recurrence, Action action, Clock::time_point now)
{
    const Clock::time_point first = recurrence.kind == EntrySpec::Kind::Every
        ? now + Clock::time_point::duration{recurrence.interval}
        : nextWallClockMoment(recurrence, now);
    return Entry{++m_lastId, recurrence, first, std::move(action), false};
}

void Timetable::changedLocked()
{
    m_wakePending = true;
    m_wakeUp.notify_all();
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
    std::for_each(recurrences.begin(), recurrences.end(), checkSpec);
    std::lock_guard lock(m_mutex);
    const Clock::time_point now = m_clock.now();
    std::vector<Entry> fresh;
    fresh.reserve(recurrences.size());
    for (const EntrySpec& recurrence : recurrences) {
        fresh.push_back(makeEntry(recurrence, action, now));
    }
    m_entries = std::move(fresh);
    changedLocked();
}

int Timetable::runDue()
{
    struct Picked
    {
        EntryId id;
        Clock::time_point due;
        Action action;
    };
    std::vector<Picked> picked;
    Clock::time_point found;
    {
        std::lock_guard lock(m_mutex);
        found = m_clock.now();
        for (Entry& entry : m_entries) {
            if (!entry.running && entry.nextDue <= found) {
                entry.running = true;
                picked.push_back({entry.id, entry.nextDue, entry.action});
            }
        }
    }
    if (picked.empty()) {
        return 0;
    }

    std::exception_ptr firstError;
    for (const Picked& run : picked) {
        try {
            run.action(DueRun{run.due, found});
        } catch (...) {
            if (!firstError) {
                firstError = std::current_exception();
            }
        }
    }

    {
        std::lock_guard lock(m_mutex);
        const Clock::time_point now = m_clock.now();
        for (const Picked& run : picked) {
            // An entry replaced while its action ran is gone; ids are never reused, so it cannot be mistaken.
            const auto it =
                std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.id == run.id; });
            if (it != m_entries.end()) {
                it->nextDue = advance(it->recurrence, it->nextDue, now);
                it->running = false;
            }
        }
    }
    if (firstError) {
        std::rethrow_exception(firstError);
    }
    return static_cast<int>(picked.size());
}

Timetable::WaitResult Timetable::waitForDue(std::chrono::milliseconds maxWait)
{
    std::unique_lock lock(m_mutex);
    const auto limit = std::chrono::steady_clock::now() + maxWait;
    for (;;) {
        if (m_wakePending) {
            m_wakePending = false;
            return WaitResult::Woken;
        }
        const std::optional<Clock::time_point> next = nextDueLocked();
        const Clock::time_point now = m_clock.now();
        if (next && *next <= now) {
            return WaitResult::Due;
        }
        const auto steadyNow = std::chrono::steady_clock::now();
        if (steadyNow >= limit) {
            return WaitResult::TimedOut;
        }
        // The wall clock is only trusted up to `limit`; a jump after sleep is caught on the next call.
        auto until = limit;
        if (next) {
            const auto untilDue = ceil<std::chrono::steady_clock::duration>(*next - now);
            if (untilDue < limit - steadyNow) {
                until = steadyNow + untilDue;
            }
        }
        ++m_waiting;
        m_wakeUp.wait_until(lock, until);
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
    std::vector<EntryInfo> result;
    result.reserve(m_entries.size());
    for (const Entry& entry : m_entries) {
        result.push_back({entry.id, entry.recurrence, entry.nextDue});
    }
    return result;
}

std::optional<Clock::time_point> Timetable::nextDueLocked() const
{
    std::optional<Clock::time_point> earliest;
    for (const Entry& entry : m_entries) {
        // A running entry's moment is used up; it gets its next one when the run ends.
        if (!entry.running && (!earliest || entry.nextDue < *earliest)) {
            earliest = entry.nextDue;
        }
    }
    return earliest;
}

std::optional<Clock::time_point> Timetable::nextDue() const
{
    std::lock_guard lock(m_mutex);
    return nextDueLocked();
}

int Timetable::waitingThreads() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting;
}
