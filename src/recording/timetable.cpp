#include "recording/timetable.h"

#include "recording/alarm.h"

#include <algorithm>
#include <exception>

Timetable::Timetable(const Clock& clock)
    : m_clock(clock)
    , m_alarm(clock.makeAlarm())
{
}

Timetable::~Timetable() = default;

Timetable::Entry Timetable::makeEntry(const EntrySpec& recurrence, Action action, Clock::time_point now)
{
    return Entry{++m_lastId, recurrence, recurrence::firstDue(recurrence, now), std::move(action), false};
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
    recurrence::check(recurrence);
    std::lock_guard lock(m_mutex);
    m_entries.push_back(makeEntry(recurrence, std::move(action), m_clock.now()));
    changedLocked();
    return m_entries.back().id;
}

std::vector<Timetable::EntryId> Timetable::replaceAll(const std::vector<std::pair<EntrySpec, Action>>& entries)
{
    for (const auto& entry : entries) {
        recurrence::check(entry.first);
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
            entry.nextDue = recurrence::nextDueAt(entry.recurrence, entry.nextDue, now);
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
        it->nextDue = recurrence::nextDueAt(it->recurrence, it->nextDue, now);
        return std::nullopt;
    }
    const recurrence::CaughtUp caught = recurrence::catchUp(it->recurrence, it->nextDue, now);
    DueRun run{caught.latest};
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
        it->nextDue = recurrence::firstMomentAfter(it->recurrence, due.value_or(it->nextDue), m_clock.now());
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
                picked.push_back(
                    {entry.id, recurrence::catchUp(entry.recurrence, entry.nextDue, now).latest, entry.action});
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
                          entry.running ? entry.nextDue : recurrence::nextDueAt(entry.recurrence, entry.nextDue, now)});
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
        const Clock::time_point next = recurrence::nextDueAt(entry.recurrence, entry.nextDue, now);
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
