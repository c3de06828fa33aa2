/*
 * Words a coming recording in local time for display, and finds when a week pattern first comes
 * due by expanding it into entries and taking the earliest of their due moments.
 */
#include "recording/next_recording.h"

#include "recording/recurrence.h"
#include "recording/week_pattern.h"
#include "settings/recorder_settings.h"

#include <array>
#include <ctime>

namespace {

std::tm localTime(Clock::time_point moment)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    // Fills our own struct; plain localtime would share one static buffer between threads.
    localtime_r(&seconds, &local);
    return local;
}

std::string twoDigits(int value)
{
    return (value < 10 ? "0" : "") + std::to_string(value);
}

} // namespace

std::string momentText(Clock::time_point due)
{
    // Indexed by tm_wday, which counts from Sunday as 0, so the order must stay.
    static const std::array<const char*, 7> weekdays = {"日", "月", "火", "水", "木", "金", "土"};
    const std::tm local = localTime(due);
    // tm_mon counts from 0: December is 11 and shows as 12.
    std::string text = std::to_string(local.tm_mon + 1) + "月" + std::to_string(local.tm_mday) + "日（"
        + weekdays[static_cast<std::size_t>(local.tm_wday)] + "）" + twoDigits(local.tm_hour) + ":"
        + twoDigits(local.tm_min);
    if (local.tm_sec != 0) {
        text += ":" + twoDigits(local.tm_sec);
    }
    return text;
}


std::string describeComingRecording(Clock::time_point due, const SlotSettings& slot)
{
    const std::string title = "「" + slot.title.shown() + "」";
    // Must come before the value() below, which needs a length to be there.
    if (!slot.minutes) {
        return momentText(due) + " から" + title + "（" + slot.durationText.key + " 「" + slot.durationText.shown()
            + "」 では録音できません）";
    }
    return momentText(due) + " から " + std::to_string(slot.minutes.value()) + " 分" + title;
}

std::optional<Clock::time_point> firstDueMoment(const WeekPattern& pattern, std::optional<TimeOfDay> start,
                                                const Clock& clock)
{
    const Expected<std::vector<EntrySpec>, Failure> entries = weekPatternEntries(pattern, start);
    if (!entries) {
        return std::nullopt;
    }
    // Read once, so that every entry is measured from the same moment.
    const Clock::time_point now = clock.now();
    std::optional<Clock::time_point> earliest;
    for (const EntrySpec& entry : entries.value()) {
        // What arming would refuse, this refuses alike.
        recurrence::check(entry);
        const Clock::time_point due = recurrence::firstDue(entry, now);
        if (!earliest || due < *earliest) {
            earliest = due;
        }
    }
    // Still empty when the pattern gave no entries.
    return earliest;
}
