#pragma once

#include "settings/ini_file.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The sections and keys the recorder reads, and the checks that tell a user today that a value will
// fail a recording next week. Shared by the settings checker and the recorder's start-up warnings.
namespace settings_check {

inline constexpr std::string_view generalSection = "SECTION1";
inline constexpr std::array<std::string_view, 3> generalKeys = {"ffmpegdir", "data4", "streamurl"};
inline constexpr std::array<std::string_view, 7> slotKeys = {"channel",    "stime",        "dulation",  "file_name",
                                                             "week_table", "week_comment", "back_color"};
inline constexpr int slotCount = 10;
// No programme lasts longer than a week; beyond that a typo is far likelier than a broadcast.
inline constexpr std::int64_t longestProgrammeMinutes = 7 * 24 * 60;

std::string slotSection(int slot);

struct Finding
{
    std::string section;
    std::string key; // empty when the whole section is meant
    int line = 0; // 0 when unknown
    std::string reason;

    // One Japanese line naming section, key and line.
    std::string message() const;
};

// Reasons why a value cannot be used, or nullopt when it can. They are Japanese and name the value.
std::optional<std::string> nulProblem(std::string_view value);
std::optional<std::string> fileNameProblem(std::string_view text);
std::optional<std::string> weekTableProblem(std::string_view text);
std::optional<std::string> durationProblem(std::string_view text);
std::optional<std::string> ffmpegProblem(std::string_view prefix);
// A folder that exists, ends with / and that this user may create files in.
std::optional<std::string> outputDirectoryProblem(std::string_view prefix);
std::optional<std::string> streamUrlProblem(std::string_view url);
// Whether a weekday pattern uses the start time: patterns 0 to 7 do, and so does an unreadable one.
bool patternUsesStartTime(std::string_view weekTable);

std::vector<Finding> checkGeneral(const IniFile& ini);
std::vector<Finding> checkSlot(const IniFile& ini, int slot);
// SECTION1 first, then CH1 to CH10.
std::vector<Finding> checkAll(const IniFile& ini);

// The days a weekday pattern records on, in words; empty for a pattern outside 0 to 8.
std::string describePattern(std::int64_t pattern);
// One line summarising a slot: name, days, start time, minutes.
std::string slotSummary(const IniFile& ini, int slot);

} // namespace settings_check
