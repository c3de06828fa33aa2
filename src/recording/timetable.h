#pragma once

#include "recording/clock.h"
#include "recording/due_run.h"
#include "recording/recurrence.h"
#include "settings/time_of_day.h"
#include "settings/week_table.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// The program's registry of recurring entries. Thread-safe: one thread re-arms it while another runs it.
//
// Rules worth knowing:
// - Daily and weekly entries are due when the local clock (TZ honoured) reaches their time of day. A time that
//   a spring-forward day skips is due at the first moment after the gap; a time that a fall-back day repeats
//   is due at its first occurrence only.
// - An every-N entry keeps to a grid: registration + N, + 2N, ...
// - An entry found due late (machine asleep, a long run of another entry) is run once, for its most recent due
//   moment, the latest moment of its rhythm at or before the present, reckoned by the same local-time rules; so
//   the broadcast on air now is the one judged late. The earlier moments that went by unrun reach the action
//   as a count and the first of them, so it can report them in one line; they are never run.
// - After its run an entry waits for its first due moment strictly after the run's end. Moments that passed
//   during its own run are skipped, not made up: the entry was recording then. So a 20-minute run of a 70-second
//   entry is followed by the next grid moment after its end.
// - After the clock is set back, an entry waits for the first moment of its rhythm after the new time rather
//   than the one it had: an every-N entry keeps its phase and is due again within one interval; a daily or
//   weekly one gets back a start that lies ahead again. The next runDue, waitForDue or nextDue notices.
// - Several entries due at once run oldest moment first, so a missed start is reported at once rather than
//   after a recording of another entry. An entry removed before its action started does not run.
// - Actions run without the lock, so re-arming from another thread never waits for a recording, and an entry
//   removed while its action runs is not scheduled again.
// - A waiting thread sleeps on an alarm made by the clock, without the lock and without polling, until the
//   earliest moment, a change or wake(). The system clock's alarm also wakes it when the clock is set or the
//   machine resumes; it then looks at the clock again, which is not a wake-up of its own.
class Timetable
{
public:
    using Action = std::function<void(const DueRun&)>;
    using EntryId = std::uint64_t;

    struct EntryInfo
    {
        EntryId id = 0;
        EntrySpec recurrence;
        Clock::time_point nextDue;
    };

    enum class WaitResult
    {
        Due,
        Woken,
        TimedOut
    };

    explicit Timetable(const Clock& clock);
    ~Timetable();
    Timetable(const Timetable&) = delete;
    Timetable& operator=(const Timetable&) = delete;

    void clear();
    // Throws std::invalid_argument for an every-N interval below one millisecond or a time of day out of range.
    EntryId add(const EntrySpec& recurrence, Action action);
    // Removes every entry and registers the new ones, each with its action, all under one hold of the lock, so that
    // runDue on another thread sees either the old set or the new one. Throws like add() before changing anything.
    // The new entries' ids, in the order given.
    std::vector<EntryId> replaceAll(const std::vector<std::pair<EntrySpec, Action>>& entries);

    // Runs, on the calling thread and one after another, the action of every entry that is due, advancing each
    // entry that still exists after its action. Returns how many actions ran. If actions throw, the other due
    // actions still run and the entries still advance; then the first exception is rethrown.
    int runDue();

    // Blocks until the earliest entry is due, the timetable changed, wake() was called, or maxWait passed.
    // A change or wake() that comes while nobody waits is kept for the next call, so it is never lost.
    WaitResult waitForDue(std::chrono::milliseconds maxWait);
    // The same without a limit: never TimedOut.
    WaitResult waitForDue();
    void wake();

    // Due moments as the timetable will use them: after a clock set back, already brought back.
    std::vector<EntryInfo> entries() const;
    // The moment the earliest armed entry will fire; the one runDue will report as DueRun::due if it is run on
    // time. An entry whose action is running has no moment until the run ends.
    std::optional<Clock::time_point> nextDue() const;
    // How many threads are blocked in waitForDue now; lets a test know that a waiter really sleeps.
    int waitingThreads() const;

private:
    struct Entry
    {
        EntryId id;
        EntrySpec recurrence;
        Clock::time_point nextDue;
        Action action;
        bool running; // picked by a runDue whose actions have not all finished
    };

    Entry makeEntry(const EntrySpec& recurrence, Action action, Clock::time_point now);
    void changedLocked();
    void followClockSetBackLocked(Clock::time_point now);
    std::optional<Clock::time_point> nextDueLocked(Clock::time_point now) const;
    WaitResult waitUntil(std::optional<std::chrono::steady_clock::time_point> limit);
    std::optional<DueRun> startRunLocked(EntryId id);
    void finishRunLocked(EntryId id, std::optional<Clock::time_point> due);

    const Clock& m_clock;
    // Rung under m_mutex by every change; keeps a ring until the next sleep, so one made between a waiter's
    // look at the timetable and its sleep is not lost.
    const std::unique_ptr<Alarm> m_alarm;
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    EntryId m_lastId = 0;
    bool m_wakePending = false;
    int m_waiting = 0;
};
