/*
 * Turns a week pattern into timetable entry specs: a single one for the every and daily kinds,
 * otherwise one per weekday of the row. The text overload parses the start time and hands over to
 * the other.
 */
#include "recording/week_pattern.h"

Expected<std::vector<EntrySpec>, Failure> weekPatternEntries(const WeekPattern& pattern, std::optional<TimeOfDay> start)
{
    const std::optional<WeekTableRow> row = pattern.row();
    if (!row) {
        return std::vector<EntrySpec>{};
    }
    if (row->kind == WeekTableRow::Kind::Every) {
        return std::vector<EntrySpec>{EntrySpec::every(everyPatternInterval)};
    }
    if (!start) {
        return Failure{"開始時刻がありません", {}};
    }
    if (row->kind == WeekTableRow::Kind::Daily) {
        return std::vector<EntrySpec>{EntrySpec::daily(*start)};
    }
    std::vector<EntrySpec> recurrences;
    for (const Weekday day : row->days) {
        recurrences.push_back(EntrySpec::weekly(day, *start));
    }
    return recurrences;
}

Expected<std::vector<EntrySpec>, Failure> weekPatternEntries(const WeekPattern& pattern, std::string_view stime)
{
    // Asked before parsing, so a pattern that has no use for the start time succeeds even when
    // stime is malformed.
    if (!pattern.usesStartTime()) {
        return weekPatternEntries(pattern, std::optional<TimeOfDay>());
    }
    const Expected<TimeOfDay, Failure> start = parseTimeOfDay(stime);
    if (!start) {
        return start.error();
    }
    return weekPatternEntries(pattern, std::optional(start.value()));
}
