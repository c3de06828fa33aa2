#pragma once

#include "recording/timetable.h"
#include "settings/expected.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The rhythm of pattern 8; it ignores the programme's start time.
inline constexpr std::chrono::seconds everyPatternInterval{70};

// The entries of one weekday pattern, in the order they are registered:
// 0 every day; 1 Mon-Fri; 2 Mon-Wed; 3 Mon, Tue; 4 Thu, Fri; 5 Sat, Sun; 6 Sat; 7 Sun; 8 every 70 s;
// any other number none. Patterns 0 to 7 need a start time that parseTimeOfDay accepts; otherwise the
// error is its Japanese reason.
Expected<std::vector<EntrySpec>, std::string> weekPatternEntries(std::int64_t pattern, std::string_view stime);

// Empties the timetable and arms it for the pattern, in one hold of its lock. With a start time that patterns
// 0 to 7 cannot use, the timetable is left empty and the Japanese reason is returned.
std::optional<std::string> armWeekPattern(Timetable& timetable, std::int64_t pattern, std::string_view stime,
                                          const Timetable::Action& action);
