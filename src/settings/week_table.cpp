#include "settings/week_table.h"

#include <array>

namespace {

using enum Weekday;
using Kind = WeekTableRow::Kind;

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

std::string outOfRangeStem(std::int64_t pattern)
{
    return "曜日の番号 " + std::to_string(pattern) + " は " + range() + " の範囲外";
}

} // namespace

std::optional<WeekTableRow> weekTableRow(std::int64_t pattern)
{
    const WeekTableRow* row = findRow(pattern);
    return row ? std::optional(*row) : std::nullopt;
}

bool patternUsesStartTime(std::int64_t pattern)
{
    const WeekTableRow* row = findRow(pattern);
    return row && row->kind != Kind::Every;
}

std::string describePattern(std::int64_t pattern)
{
    const WeekTableRow* row = findRow(pattern);
    return row ? row->words : std::string();
}

std::string patternOutOfRange(std::int64_t pattern)
{
    return outOfRangeStem(pattern) + "です";
}

std::string patternOutOfRangeNeverRecorded(std::int64_t pattern)
{
    return outOfRangeStem(pattern) + "なので、この番組は録音されません";
}

std::string patternNumberHint()
{
    return "（" + range() + " の番号を書いてください）";
}
