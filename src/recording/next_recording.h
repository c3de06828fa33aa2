#pragma once

#include "recording/clock.h"
#include "settings/time_of_day.h"
#include "settings/week_table.h"

#include <optional>
#include <string>
#include <string_view>

struct SlotSettings;

// How the log and the settings checker name a coming recording, so that both say the same words
// for the same moment.
//
// "12月16日（水）06:45 から 15 分「まいにち英会話」", in local time. Seconds are shown only when the
// moment has some (pattern 8's rhythm, or a start time written with seconds). A duration that
// cannot be recorded is named as such instead of a length; a text that is missing or holds a NUL
// shows as 「?」.
std::string describeComingRecording(Clock::time_point due, const SlotSettings& slot);
// The moment alone, as that line names it: "12月16日（水）06:45".
std::string momentText(Clock::time_point due);


// The first moment from `clock`'s now at which a timetable armed with this pattern and start time
// comes due, by the timetable's own rules; none when the pattern records nothing or needs a start
// time it lacks. The start time is nullopt for a pattern that does not use it.
std::optional<Clock::time_point> firstDueMoment(const WeekPattern& pattern, std::optional<TimeOfDay> start,
                                                const Clock& clock);
