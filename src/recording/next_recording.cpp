#include "recording/next_recording.h"

#include "recording/timetable.h"
#include "recording/week_pattern.h"
#include "settings/recorder_settings.h"
#include "settings/settings_check.h"

#include <array>
#include <ctime>

namespace {

std::tm localTime(Clock::time_point moment)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

std::string twoDigits(int value)
{
    return (value < 10 ? "0" : "") + std::to_string(value);
}

std::string momentText(Clock::time_point due)
{
    static const std::array<const char*, 7> weekdays = {"日", "月", "火", "水", "木", "金", "土"};
    const std::tm local = localTime(due);
    std::string text = std::to_string(local.tm_mon + 1) + "月" + std::to_string(local.tm_mday) + "日（"
        + weekdays[static_cast<std::size_t>(local.tm_wday)] + "）" + twoDigits(local.tm_hour) + ":"
        + twoDigits(local.tm_min);
    if (local.tm_sec != 0) {
        text += ":" + twoDigits(local.tm_sec);
    }
    return text;
}

// `durationKey` and `durationText` name a duration that cannot be recorded.
std::string describe(Clock::time_point due, const Expected<std::int64_t, std::string>& minutes,
                     std::string_view durationKey, std::string_view durationText, std::string_view title)
{
    const std::string quotedTitle = "「" + std::string(title) + "」";
    if (!minutes) {
        return momentText(due) + " から" + quotedTitle + "（" + std::string(durationKey) + " 「"
            + std::string(durationText) + "」 では録音できません）";
    }
    return momentText(due) + " から " + std::to_string(minutes.value()) + " 分" + quotedTitle;
}

} // namespace

std::string describeComingRecording(Clock::time_point due, std::string_view durationMinutes, std::string_view title)
{
    return describe(due, settings_check::parseDuration(durationMinutes), "dulation", durationMinutes, title);
}

std::string describeComingRecording(Clock::time_point due, const SlotSettings& slot)
{
    return describe(due, slot.minutes, slot.durationText.key, slot.durationText.shown(), slot.title.shown());
}

std::optional<Clock::time_point> firstDueMoment(std::int64_t pattern, std::string_view stime, const Clock& clock)
{
    Timetable scratch(clock);
    if (armWeekPattern(scratch, pattern, stime, [](const DueRun&) {})) {
        return std::nullopt;
    }
    return scratch.nextDue();
}

std::optional<Clock::time_point> firstDueMoment(std::int64_t pattern, std::optional<TimeOfDay> start,
                                                const Clock& clock)
{
    Timetable scratch(clock);
    if (armWeekPattern(scratch, pattern, start, [](const DueRun&) {})) {
        return std::nullopt;
    }
    return scratch.nextDue();
}
