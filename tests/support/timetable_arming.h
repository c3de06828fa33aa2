#pragma once

#include "recording/timetable.h"
#include "recording/week_pattern.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Shorthands for arming a timetable in tests, through its own add and replaceAll: the recorder arms it only through
// the core's programmes.
namespace testsupport {

inline Timetable::EntryId addDaily(Timetable& timetable, TimeOfDay time, Timetable::Action action)
{
    return timetable.add(EntrySpec::daily(time), std::move(action));
}

inline Timetable::EntryId addWeekly(Timetable& timetable, Weekday day, TimeOfDay time, Timetable::Action action)
{
    return timetable.add(EntrySpec::weekly(day, time), std::move(action));
}

inline Timetable::EntryId addEvery(Timetable& timetable, std::chrono::milliseconds interval, Timetable::Action action)
{
    return timetable.add(EntrySpec::every(interval), std::move(action));
}

// Every new entry with the same action; throws like add() before changing anything.
inline void replaceAll(Timetable& timetable, const std::vector<EntrySpec>& recurrences, const Timetable::Action& action)
{
    std::vector<std::pair<EntrySpec, Timetable::Action>> entries;
    for (const EntrySpec& recurrence : recurrences) {
        entries.emplace_back(recurrence, action);
    }
    timetable.replaceAll(entries);
}

// Empties the timetable and arms it for the pattern, in one hold of its lock. With a start time that the pattern
// cannot use, the timetable is left empty and the Japanese reason is returned.
inline std::optional<std::string> armWeekPattern(Timetable& timetable, const WeekPattern& pattern,
                                                 std::string_view stime, const Timetable::Action& action)
{
    const Expected<std::vector<EntrySpec>, Failure> recurrences = weekPatternEntries(pattern, stime);
    if (!recurrences) {
        timetable.clear();
        return "開始時刻が使えないため予約表を空にしました: " + recurrences.error().text;
    }
    replaceAll(timetable, recurrences.value(), action);
    return std::nullopt;
}

} // namespace testsupport
