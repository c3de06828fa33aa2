#include "recording/week_pattern.h"

#include "settings/time_of_day.h"

#include <initializer_list>

namespace {

std::vector<EntrySpec> weekly(std::initializer_list<Weekday> days, TimeOfDay time)
{
    std::vector<EntrySpec> recurrences;
    for (const Weekday day : days) {
        recurrences.push_back(EntrySpec::weekly(day, time));
    }
    return recurrences;
}

} // namespace

Expected<std::vector<EntrySpec>, std::string> weekPatternEntries(std::int64_t pattern, std::string_view stime)
{
    if (pattern == 8) {
        return std::vector<EntrySpec>{EntrySpec::every(everyPatternInterval)};
    }
    if (pattern < 0 || pattern > 8) {
        return std::vector<EntrySpec>{};
    }
    const Expected<TimeOfDay, std::string> parsed = parseTimeOfDay(stime);
    if (!parsed) {
        return parsed.error();
    }
    const TimeOfDay time = parsed.value();
    using enum Weekday;
    switch (pattern) {
    case 0:
        return std::vector<EntrySpec>{EntrySpec::daily(time)};
    case 1:
        return weekly({Monday, Tuesday, Wednesday, Thursday, Friday}, time);
    case 2:
        return weekly({Monday, Tuesday, Wednesday}, time);
    case 3:
        return weekly({Monday, Tuesday}, time);
    case 4:
        return weekly({Thursday, Friday}, time);
    case 5:
        return weekly({Saturday, Sunday}, time);
    case 6:
        return weekly({Saturday}, time);
    default:
        return weekly({Sunday}, time);
    }
}

std::optional<std::string> armWeekPattern(Timetable& timetable, std::int64_t pattern, std::string_view stime,
                                          const Timetable::Action& action)
{
    const auto recurrences = weekPatternEntries(pattern, stime);
    if (!recurrences) {
        timetable.clear();
        return "開始時刻が使えないため予約表を空にしました: " + recurrences.error();
    }
    timetable.replaceAll(recurrences.value(), action);
    return std::nullopt;
}
