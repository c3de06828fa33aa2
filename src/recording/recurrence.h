#pragma once

#include "recording/clock.h"
#include "settings/time_of_day.h"
#include "settings/week_table.h"

#include <chrono>
#include <cstdint>

// One recurrence, without its action. Due moments are local wall-clock times.
struct EntrySpec
{
    enum class Kind
    {
        Daily,
        Weekly,
        Every
    };

    Kind kind = Kind::Daily;
    Weekday weekday = Weekday::Monday; // Weekly only
    TimeOfDay time; // Daily and Weekly
    std::chrono::milliseconds interval{0}; // Every only
    // Daily and Weekly: due this long before the local clock reaches `time` (a recording that begins ahead of its
    // programme); the day and time stay the programme's. An every-N entry keeps its grid whatever it says.
    std::chrono::seconds lead{0};

    static EntrySpec daily(TimeOfDay time) { return {Kind::Daily, Weekday::Monday, time, {}, {}}; }
    static EntrySpec weekly(Weekday day, TimeOfDay time) { return {Kind::Weekly, day, time, {}, {}}; }
    static EntrySpec every(std::chrono::milliseconds interval)
    {
        return {Kind::Every, Weekday::Monday, {}, interval, {}};
    }
    // The same entry due `ahead` before its moments.
    EntrySpec ahead(std::chrono::seconds ahead) const
    {
        EntrySpec early = *this;
        early.lead = ahead;
        return early;
    }

    friend bool operator==(const EntrySpec&, const EntrySpec&) = default;
};

// The date maths of recurring entries: pure functions of a recurrence and moments, with the local calendar of the
// TZ in force. The timetable keeps its entries by these rules (see timetable.h); the next-recording line asks them
// directly.
namespace recurrence {

// Throws std::invalid_argument for an every-N interval below one millisecond or a time of day out of range.
void check(const EntrySpec& recurrence);

// When an entry registered at `registeredAt` is first due: an every-N entry N later, a daily or weekly one at the
// first local reading of its time strictly after registration.
Clock::time_point firstDue(const EntrySpec& recurrence, Clock::time_point registeredAt);

// The first moment of the entry's rhythm strictly after `now`. An every-N entry's grid runs through `onGrid`
// either way, so a clock set back keeps its phase.
Clock::time_point firstMomentAfter(const EntrySpec& recurrence, Clock::time_point onGrid, Clock::time_point now);

// The most recent moment of the rhythm at or before `now`, and how many moments from `next` on came before it.
struct CaughtUp
{
    Clock::time_point latest;
    std::int64_t passedBefore = 0;
};
// `next` is a moment of the rhythm at or before `now`.
CaughtUp catchUp(const EntrySpec& recurrence, Clock::time_point next, Clock::time_point now);

// Where an idle entry's next moment really is at `now`, given the one it had stored. With the clock running
// forward that is the stored one; after a clock set back it may be an earlier moment of the rhythm.
Clock::time_point nextDueAt(const EntrySpec& recurrence, Clock::time_point stored, Clock::time_point now);

} // namespace recurrence
