/*
 * Turns a programme slot of the settings into a ProgrammeChoice, or into a Finding with the
 * section, key, line and reason of the first value that fails. readProgrammeChoice() builds on
 * fetchProgramme() and adds the number and time checks. whyNeverDue() judges fields the caller
 * already holds and uses the settings only to look up the line to report.
 */
#include "app/programme_selection.h"

#include "recording/week_pattern.h"
#include "settings/time_of_day.h"
#include "settings/whole_number.h"

Expected<ProgrammeChoice, settings_check::Finding> fetchProgramme(const IniFile& settings, int slot)
{
    const std::string section = settings_check::slotSection(slot);
    ProgrammeChoice choice;
    // The order here decides which key is reported when several fail: stime first, channel last.
    // The targets point into the local choice, so a failure midway drops the half-filled values
    // with it.
    const std::pair<const char*, std::string*> wanted[] = {
        {"stime", &choice.fields.startTime},    {"dulation", &choice.fields.durationMinutes},
        {"file_name", &choice.fields.fileBase}, {"week_table", &choice.fields.weekPattern},
        {"week_comment", &choice.comment},      {"channel", &choice.fields.title},
    };
    for (const auto& [key, target] : wanted) {
        Expected<std::string, FetchError> value = settings.get(section, key);
        if (!value) {
            return settings_check::Finding{section, key, settings.lineOf(section, key), value.error().reason};
        }
        *target = std::move(value).value();
    }
    return choice;
}

Expected<ProgrammeChoice, settings_check::Finding> readProgrammeChoice(const IniFile& settings, int slot)
{
    Expected<ProgrammeChoice, settings_check::Finding> fetched = fetchProgramme(settings, slot);
    if (!fetched) {
        return fetched;
    }
    ProgrammeChoice choice = std::move(fetched).value();
    const std::string section = settings_check::slotSection(slot);
    const Expected<std::int64_t, std::string> pattern = parseWholeNumber(choice.fields.weekPattern);
    if (!pattern) {
        return settings_check::Finding{section, "week_table", settings.lineOf(section, "week_table"), pattern.error()};
    }
    choice.pattern = pattern.value();
    // A number outside this range is no error here: week_table 9 with an unusable stime still
    // returns a choice, with pattern 9 and the time unchecked.
    if (choice.pattern >= 0 && choice.pattern <= 7) {
        const Expected<TimeOfDay, std::string> start = parseTimeOfDay(choice.fields.startTime);
        if (!start) {
            return settings_check::Finding{section, "stime", settings.lineOf(section, "stime"), start.error()};
        }
    }
    return choice;
}

std::optional<settings_check::Finding> whyNeverDue(const IniFile& settings, int slot, const ProgrammeFields& fields)
{
    const std::string section = settings_check::slotSection(slot);
    auto finding = [&](const char* key, std::string reason) {
        return settings_check::Finding{section, key, settings.lineOf(section, key), std::move(reason)};
    };
    const Expected<std::int64_t, std::string> pattern = parseWholeNumber(fields.weekPattern);
    if (!pattern) {
        return finding("week_table", pattern.error());
    }
    // The pattern table itself says whether anything is armed, so the reason never drifts from it.
    const auto entries = weekPatternEntries(pattern.value(), fields.startTime);
    // The number has already parsed at this point, so a failure is put down to stime. This test
    // must precede the next one, as a failed result holds no list to look at.
    if (!entries) {
        return finding("stime", entries.error());
    }
    if (entries.value().empty()) {
        return finding("week_table", "曜日の番号 " + std::to_string(pattern.value()) + " は 0〜8 の範囲外です");
    }
    return std::nullopt;
}
