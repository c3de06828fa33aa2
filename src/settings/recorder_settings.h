#pragma once

#include "settings/expected.h"
#include "settings/failure.h"
#include "settings/settings_check.h"
#include "settings/time_of_day.h"
#include "settings/week_table.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class IniFile;

// The settings file read once into the values the recorder works with. The key names of the file appear in
// this reader only; everything above it takes these values.

// One text of the settings file and where it stands: the text, or why it could not be fetched (missing, a
// %-reference that fails). A text may hold a NUL: the findings name it, and whatever hands it to the system
// refuses it.
struct SettingText
{
    std::string section;
    std::string key;
    int line = 0; // 0 when unknown
    // Nothing fetched at all (an optional key left out) has no text and a failure without words.
    Expected<std::string, Failure> text = Failure{};

    explicit operator bool() const { return text.ok(); }
    const std::string& operator*() const { return text.value(); }
    // The text, or empty when there is none: for labels that show what there is.
    std::string orEmpty() const { return text ? text.value() : std::string(); }
    // The text for a line of output, or 「?」 when there is none or it holds a NUL (which would cut the line short).
    std::string shown() const;
    // 「設定ファイルの [SECTION1] ffmpegdir: <reason>」, for a text that could not be fetched.
    const std::string& fetchMessage() const { return text.error().text; }
    // Why the text could not be fetched, without the section and key the sentence opens with.
    std::string reason() const;
    // The reason a fetched text cannot be used, with section, key and line.
    settings_check::Finding finding(std::string why) const;
    // Why the text could not be fetched, with section, key and line.
    settings_check::Finding fetchFinding() const { return finding(reason()); }
};

// The station: how FFmpeg is started, where recordings go, what is recorded and listened to.
struct StationSettings
{
    std::string fileName; // the settings file, for messages
    SettingText ffmpegdir; // FFmpeg and options before -i, split as a shell would split them
    SettingText data4; // prefix of every recording's path, usually a folder ending with /; a leading ~/ expanded
    SettingText streamurl;
    // margin_before and margin_after for every slot without its own; no text when absent.
    SettingText marginBefore;
    SettingText marginAfter;
    // ffmpegdir in words, the executable first (a leading ~/ expanded); empty when it could not be fetched. Split
    // even with a NUL in it, which whatever starts FFmpeg refuses with its own message.
    std::vector<std::string> ffmpegCommand;
};

// One of the ten programme slots.
struct SlotSettings
{
    int number = 0; // 1 to slotCount
    std::string section; // CH<number>

    SettingText title; // channel: the button's label and the recording's title
    SettingText startText; // stime
    SettingText durationText; // dulation, minutes
    SettingText fileBase; // file_name
    SettingText patternText; // week_table
    SettingText comment; // week_comment
    SettingText buttonStyle; // back_color: a Qt style sheet
    // margin_before and margin_after as they apply to this slot: its own, else SECTION1's; no text when neither
    // has one.
    SettingText marginBeforeText;
    SettingText marginAfterText;

    // week_table as a number (any, even outside the table) or weekday letters; the error is parseWeekTable's reason.
    Expected<WeekPattern, Failure> pattern = Failure{};
    // stime as a time of day; nullopt for a pattern that does not use it. The error is parseTimeOfDay's reason
    // (or the fetch reason), for a pattern that needs it or cannot be read.
    Expected<std::optional<TimeOfDay>, Failure> startTime = Failure{};
    // dulation in minutes, 1 to longestProgrammeMinutes; the error is parseDuration's reason.
    Expected<std::int64_t, Failure> minutes = Failure{};
    // Seconds recorded before the start time and after the programme's end, for a live stream that runs behind the
    // clock; 0 where the key is absent or cannot be used (the findings say why).
    std::int64_t marginBefore = 0;
    std::int64_t marginAfter = 0;
    // keep: how many of this programme's newest recordings stay; older ones this recorder made are deleted. Absent,
    // or unusable (a finding says why): nothing is deleted.
    SettingText keepText;
    std::optional<std::int64_t> keep;

    // Why this slot cannot become the current programme, or nullopt when it can: the first of stime, dulation,
    // file_name, week_table, week_comment, channel that cannot be fetched, then a week_table that is no whole
    // number or weekday letters, then an unreadable stime for a pattern that uses it. Said as a finding is, at
    // "[CH1] stime".
    std::optional<Failure> whyNotSelectable() const;
    // Why the slot arms no timetable entry at all (an unreadable week_table, a pattern outside the table, an
    // unreadable stime for a pattern that needs it), or nullopt when it arms at least one. Said as a finding is.
    std::optional<Failure> whyNeverDue() const;
    // One line summarising the slot: name, days, start time, minutes (what kelbaru-check prints).
    std::string summary() const;
};

struct RecorderSettings
{
    StationSettings station;
    // Not "slots": Qt defines that word as a macro.
    std::array<SlotSettings, settings_check::slotCount> programmeSlots;
    // What kelbaru-check and the start-up warnings print: SECTION1 first, then CH1 to CH10. The informational ones
    // say what became of a value that works; the rest are problems.
    std::vector<settings_check::Finding> findings;
    // Whether the file has each slot's section (the checker summarises only those).
    std::array<bool, settings_check::slotCount> slotPresent{};

    // 1 to slotCount.
    const SlotSettings& slot(int number) const { return programmeSlots.at(static_cast<std::size_t>(number - 1)); }
    // The first value the window cannot be built without that cannot be fetched: CH1's week_comment, every
    // slot's channel and back_color, then CH1's stime, dulation, file_name, week_table and channel.
    std::optional<SettingText> missingWindowValue() const;
};

RecorderSettings readRecorderSettings(const IniFile& ini);
