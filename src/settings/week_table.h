#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a slot's week_table number means. This is the one place that knows; the timetable, the checks
// and every message that names a pattern ask here.

enum class Weekday
{
    Monday,
    Tuesday,
    Wednesday,
    Thursday,
    Friday,
    Saturday,
    Sunday
};

struct WeekTableRow
{
    enum class Kind
    {
        Daily, // every day at the start time
        Weekly, // on `days` at the start time
        Every, // every `interval`, ignoring the start time
    };

    Kind kind = Kind::Daily;
    std::vector<Weekday> days; // Weekly only, in the order their entries are registered
    std::string words; // the days in words, as the log and the checker show them
};

// The rhythm of the every-interval pattern.
inline constexpr std::chrono::seconds everyPatternInterval{70};

// The row of a week_table number; nullopt for a number outside the table, which records nothing.
std::optional<WeekTableRow> weekTableRow(std::int64_t pattern);
// Whether the pattern needs a start time. An unknown pattern does not.
bool patternUsesStartTime(std::int64_t pattern);
// The days a pattern records on, in words; empty for a number outside the table.
std::string describePattern(std::int64_t pattern);

// Japanese reasons, for findings and log lines.
// 「曜日の番号 9 は 0〜8 の範囲外です」
std::string patternOutOfRange(std::int64_t pattern);
// 「曜日の番号 9 は 0〜8 の範囲外なので、この番組は録音されません」, as the checker reports it.
std::string patternOutOfRangeNeverRecorded(std::int64_t pattern);
// 「（0〜8 の番号を書いてください）」, after the reason a week_table is no whole number.
std::string patternNumberHint();
