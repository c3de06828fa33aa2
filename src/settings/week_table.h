#pragma once

#include "settings/expected.h"
#include "settings/failure.h"

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// What a slot's week_table means: a number of the table below, or weekday letters such as 「月水金」. This is the
// one place that knows; the timetable, the checks and every message that names a pattern ask here.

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

// What a week_table holds: a table number (any whole number; one outside the table records nothing) or a set of
// weekdays written as letters.
class WeekPattern
{
public:
    // Implicit, so that a table number can stand wherever a pattern is asked for.
    WeekPattern(std::int64_t number);
    // `days` must not be empty; the order and repeats do not matter.
    static WeekPattern onDays(const std::vector<Weekday>& days);

    // The table number, or nullopt for weekday letters.
    std::optional<std::int64_t> number() const;
    // What is registered; nullopt for a number outside the table. Letters for every day of the week read as the
    // every-day row.
    std::optional<WeekTableRow> row() const;
    // Whether the pattern needs a start time. An unknown number does not.
    bool usesStartTime() const;
    // The days in words: 「月水金」, 「毎日」, 「70 秒ごと」; empty for a number outside the table.
    std::string words() const;

    friend bool operator==(const WeekPattern&, const WeekPattern&) = default;

private:
    using Days = std::bitset<7>; // bit i is Weekday(i)
    explicit WeekPattern(Days days);

    std::variant<std::int64_t, Days> m_value;
};

// The same as free functions, which also take a table number as it is.
// The row of a pattern; nullopt for a number outside the table, which records nothing.
std::optional<WeekTableRow> weekTableRow(const WeekPattern& pattern);
// Whether the pattern needs a start time. An unknown number does not.
bool patternUsesStartTime(const WeekPattern& pattern);
// The days a pattern records on, in words; empty for a number outside the table.
std::string describePattern(const WeekPattern& pattern);

// A week_table as written: a whole number as parseWholeNumber reads it, or weekday letters 月火水木金土日, each
// optionally followed by 曜 or 曜日, separated or not by blanks, 、 , ・ or /. The error is a short Japanese reason
// naming the value, at no place of its own; patternProblem adds the hint at both forms.
Expected<WeekPattern, Failure> parseWeekTable(std::string_view text);

// Japanese reasons, for findings and log lines.
// 「曜日の番号 9 は 0〜8 の範囲外です」
std::string patternOutOfRange(std::int64_t pattern);
// 「曜日の番号 9 は 0〜8 の範囲外なので、この番組は録音されません」, as the checker reports it.
std::string patternOutOfRangeNeverRecorded(std::int64_t pattern);
// 「（0〜8 の番号か、「月水金」のような曜日を書いてください）」, after the reason a week_table cannot be read.
std::string patternNumberHint();
