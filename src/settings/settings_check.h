#pragma once

#include "settings/expected.h"
#include "settings/failure.h"
#include "settings/ini_file.h"
#include "settings/week_table.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The sections the recorder reads, and the checks that tell a user today that a value will fail a recording
// next week. Shared by the settings checker and the recorder's start-up warnings.
namespace settings_check {

inline constexpr std::string_view generalSection = "SECTION1";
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
    // What the reader made of a value that works (a "~/" taken as the home folder): said, but no problem.
    bool informational = false;

    // One Japanese line naming section, key and line.
    std::string message() const;
    // That line, at "[section] key" (or "[section]" for the whole section).
    Failure failure() const;
};

// Reasons why a value cannot be used, or nullopt when it can. They are Japanese and name the value; the place is
// the path, program or address looked at, where there is one.
std::optional<Failure> nulProblem(std::string_view value);
// `key` names the value in the reason, as the file spells it.
std::optional<Failure> fileNameProblem(std::string_view text, std::string_view key);
// For a week_table as parseWeekTable read it.
std::optional<Failure> patternProblem(const Expected<WeekPattern, Failure>& pattern);
// A programme's length in minutes, 1 to longestProgrammeMinutes, or why the text is none.
Expected<std::int64_t, Failure> parseDuration(std::string_view text);
// Seconds recorded beside a programme (margin_before, margin_after): a whole number, 0 or more, and no longer
// than a programme may last; or why the text is none.
Expected<std::int64_t, Failure> parseMargin(std::string_view text);
// For the FFmpeg command as splitCommandLine split it: its executable must be found and runnable.
std::optional<Failure> ffmpegCommandProblem(const std::vector<std::string>& words);
// A folder that exists, ends with / and that this user may create files in.
std::optional<Failure> outputDirectoryProblem(std::string_view prefix);
// The station of the example settings file, which stands for the user's own.
inline constexpr std::string_view exampleStationHost = "radio.example.jp";
std::optional<Failure> streamUrlProblem(std::string_view url);

// What a streamurl's path says it is. A station's "listen" link is often a playlist of stream addresses, which
// FFmpeg and the player cannot record or play from; an .m3u8 may also be a live HLS playlist, which they can.
enum class PlaylistLink
{
    None,
    Pls,
    M3u,
    M3u8,
};
PlaylistLink playlistLinkOf(std::string_view url);
// What the address's form tells without the network, for a usable address: said, but no problem.
std::optional<std::string> streamUrlNote(std::string_view url);

} // namespace settings_check
