#pragma once

#include "recording/timetable.h"
#include "settings/expected.h"
#include "settings/failure.h"
#include "settings/time_of_day.h"
#include "settings/week_table.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The entries of one week_table pattern, in the order they are registered (the rows of week_table.h; weekday
// letters Monday to Sunday); any number outside the table gives none. Patterns that use the start time need `start`;
// without it the error is 「開始時刻がありません」. Patterns that do not use it ignore it.
Expected<std::vector<EntrySpec>, Failure> weekPatternEntries(const WeekPattern& pattern,
                                                             std::optional<TimeOfDay> start);
// The same with the start time as written; an stime that parseTimeOfDay refuses gives its Japanese reason, for
// patterns that use the start time only.
Expected<std::vector<EntrySpec>, Failure> weekPatternEntries(const WeekPattern& pattern, std::string_view stime);
