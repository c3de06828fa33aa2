/*
 * Turns the text of a week_table into a WeekPattern, and a pattern into the row that says when it
 * records. One weekday letter in the text makes parseWeekTable read it as letters, else it is read
 * as a number. A WeekPattern holds either that number or a set of days, and row() brings both to a
 * WeekTableRow, on which usesStartTime() and words() build. A number outside the table is no parse
 * error: it makes a pattern without a row, which callers have to expect.
 */
#include "settings/week_table.h"

#include "settings/unicode_text.h"
#include "settings/whole_number.h"

#include <array>
#include <stdexcept>

namespace {

using enum Weekday;
using Kind = WeekTableRow::Kind;

// Monday first, as Weekday counts.
constexpr std::array<char32_t, 7> weekdayLetters = {U'月', U'火', U'水', U'木', U'金', U'土', U'日'};
// Must keep the order of weekdayLetters: row() picks the word by the day's position in the set.
constexpr std::array<std::string_view, 7> weekdayWords = {"月", "火", "水", "木", "金", "土", "日"};
constexpr char32_t weekdayMark = U'曜'; // 「水曜」
constexpr char32_t dayMark = U'日'; // 「水曜日」: after 曜 it is no Sunday

// The position is cast straight to Weekday by the caller, so the letters have to stay in that
// enum's order.
std::optional<std::size_t> weekdayIndex(char32_t c)
{
    for (std::size_t i = 0; i < weekdayLetters.size(); ++i) {
        if (weekdayLetters[i] == c) {
            return i;
        }
    }
    return std::nullopt;
}

// What people put between weekdays: blanks, the Japanese and Western commas, the middle dot, slashes; in full and
// half width.
bool isDaySeparator(char32_t c)
{
    switch (c) {
    case U'、':
    case U'､':
    case U',':
    case U'，':
    case U'・':
    case U'･':
    case U'/':
    case U'／':
        return true;
    default:
        return unicode_text::isBlank(c);
    }
}

bool hasWeekdayLetter(std::string_view body)
{
    for (std::size_t pos = 0; pos < body.size();) {
        const unicode_text::Decoded d = unicode_text::decodeAt(body, pos);
        if (weekdayIndex(d.codePoint)) {
            return true;
        }
        pos += d.length;
    }
    return false;
}

std::string quote(std::string_view text)
{
    return "「" + std::string(text) + "」";
}

// The letters form, or the first piece of `body` that is none of it.
Expected<std::vector<Weekday>, Failure> parseWeekdayLetters(std::string_view body, std::string_view text)
{
    std::vector<Weekday> days;
    std::size_t pos = 0;
    // U'\0' stands for the end of the text, so looking ahead does not decode past it; it equals
    // neither 曜 nor 日.
    auto peek = [&](std::size_t at) { return at < body.size() ? unicode_text::decodeAt(body, at).codePoint : U'\0'; };
    while (pos < body.size()) {
        const unicode_text::Decoded d = unicode_text::decodeAt(body, pos);
        if (const std::optional<std::size_t> index = weekdayIndex(d.codePoint)) {
            days.push_back(static_cast<Weekday>(*index));
            pos += d.length;
            // 「日曜日」 gives one Sunday: the first 日 is the day, the second is swallowed together
            // with 曜. Without a 曜 before it 日 is a day of its own, so 「月日」 means Monday and
            // Sunday.
            if (peek(pos) == weekdayMark) {
                pos += unicode_text::decodeAt(body, pos).length;
                // 「月曜日」 is Monday, but in 「月曜日曜」 the 日 starts Sunday.
                if (peek(pos) == dayMark) {
                    const std::size_t after = pos + unicode_text::decodeAt(body, pos).length;
                    if (peek(after) != weekdayMark) {
                        pos = after;
                    }
                }
            }
            continue;
        }
        // A 曜 that follows no weekday letter lands here too and is refused like any other foreign
        // character.
        if (!isDaySeparator(d.codePoint)) {
            return Failure{"曜日ではない" + quote(body.substr(pos, d.length)) + "があります: " + quote(text), {}};
        }
        pos += d.length;
    }
    return days;
}

// A row's position is the number users write in week_table, so moving or removing a row changes
// what existing files mean. The Daily and Every rows leave their days empty, so the kind has to be
// looked at before the days.
const std::array<WeekTableRow, 9>& rows()
{
    static const std::array<WeekTableRow, 9> table = {{
        {Kind::Daily, {}, "毎日"},
        {Kind::Weekly, {Monday, Tuesday, Wednesday, Thursday, Friday}, "月火水木金"},
        {Kind::Weekly, {Monday, Tuesday, Wednesday}, "月火水"},
        {Kind::Weekly, {Monday, Tuesday}, "月火"},
        {Kind::Weekly, {Thursday, Friday}, "木金"},
        {Kind::Weekly, {Saturday, Sunday}, "土日"},
        {Kind::Weekly, {Saturday}, "土"},
        {Kind::Weekly, {Sunday}, "日"},
        {Kind::Every, {}, std::to_string(everyPatternInterval.count()) + " 秒ごと"},
    }};
    return table;
}

const WeekTableRow& dailyRow()
{
    return rows().front();
}

// The pointer leads into the static table and stays valid; nullptr stands for a number outside it.
const WeekTableRow* findRow(std::int64_t pattern)
{
    if (pattern < 0 || static_cast<std::uint64_t>(pattern) >= rows().size()) {
        return nullptr;
    }
    return &rows()[static_cast<std::size_t>(pattern)];
}

// 「0〜8」, from the table itself so that a new row widens every message.
std::string range()
{
    return "0〜" + std::to_string(rows().size() - 1);
}

// Stops before the verb, so that each caller can finish the sentence in its own way.
std::string outOfRangeStem(std::int64_t pattern)
{
    return "曜日の番号 " + std::to_string(pattern) + " は " + range() + " の範囲外";
}

} // namespace

WeekPattern::WeekPattern(std::int64_t number)
    : m_value(number)
{
}

WeekPattern::WeekPattern(Days days)
    : m_value(days)
{
}

// Order and repeats are lost in the set: 「金月月」 makes the same pattern as 「月金」.
WeekPattern WeekPattern::onDays(const std::vector<Weekday>& days)
{
    if (days.empty()) {
        throw std::invalid_argument("a weekday pattern without days");
    }
    Days set;
    for (const Weekday day : days) {
        set.set(static_cast<std::size_t>(day));
    }
    return WeekPattern(set);
}

std::optional<std::int64_t> WeekPattern::number() const
{
    const std::int64_t* number = std::get_if<std::int64_t>(&m_value);
    return number ? std::optional(*number) : std::nullopt;
}

// Days come out Monday first however they were written: 「日、水」 sets positions 6 and 2 and gives the
// words 「水日」.
std::optional<WeekTableRow> WeekPattern::row() const
{
    if (const std::optional<std::int64_t> n = number()) {
        const WeekTableRow* found = findRow(*n);
        return found ? std::optional(*found) : std::nullopt;
    }
    const Days& days = std::get<Days>(m_value);
    // All seven days become the row of number 0, so that writing out the whole week has the kind
    // Daily and reads 「毎日」.
    if (days.all()) {
        return dailyRow();
    }
    WeekTableRow row{Kind::Weekly, {}, {}};
    for (std::size_t i = 0; i < days.size(); ++i) {
        if (days.test(i)) {
            row.days.push_back(static_cast<Weekday>(i));
            row.words += weekdayWords[i];
        }
    }
    return row;
}

// False also for a number outside the table, not only for the Every row.
bool WeekPattern::usesStartTime() const
{
    const std::optional<WeekTableRow> found = row();
    return found && found->kind != Kind::Every;
}

std::string WeekPattern::words() const
{
    const std::optional<WeekTableRow> found = row();
    return found ? found->words : std::string();
}

Expected<WeekPattern, Failure> parseWeekTable(std::string_view text)
{
    const std::string_view body = unicode_text::trimmed(text);
    if (body.empty()) {
        return Failure{"値が空です", {}};
    }
    // A single weekday letter decides the form: 「5日」 is refused because 5 is no weekday, not as a
    // bad number.
    if (hasWeekdayLetter(body)) {
        const Expected<std::vector<Weekday>, Failure> days = parseWeekdayLetters(body, text);
        if (!days) {
            return days.error();
        }
        // onDays throws on an empty list. The list has at least one day here: hasWeekdayLetter
        // found a letter, and the first one met is pushed unless a foreign character before it has
        // already ended the parse with an error.
        return WeekPattern::onDays(days.value());
    }
    // Without a weekday letter it can only be meant as a number, and is told why it is none.
    const Expected<std::int64_t, Failure> number = parseWholeNumber(text);
    if (!number) {
        return number.error();
    }
    // A number outside the table, such as 9, passes here as a pattern; patternProblem is what
    // reports it.
    return WeekPattern(number.value());
}

std::optional<WeekTableRow> weekTableRow(const WeekPattern& pattern)
{
    return pattern.row();
}

bool patternUsesStartTime(const WeekPattern& pattern)
{
    return pattern.usesStartTime();
}

std::string describePattern(const WeekPattern& pattern)
{
    return pattern.words();
}

std::string patternOutOfRange(std::int64_t pattern)
{
    return outOfRangeStem(pattern) + "です";
}

std::string patternOutOfRangeNeverRecorded(std::int64_t pattern)
{
    return outOfRangeStem(pattern) + "なので、この番組は録音されません";
}

// Opens with a bracket because it is put right behind another reason, as patternProblem does with
// the error of a failed parse.
std::string patternNumberHint()
{
    return "（" + range() + " の番号か、「月水金」のような曜日を書いてください）";
}
