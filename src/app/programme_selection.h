#pragma once

#include "recording/programme.h"
#include "settings/ini_file.h"
#include "settings/settings_check.h"

#include <cstdint>
#include <optional>
#include <string>

// A programme slot read and checked before any of its values becomes current, so that a slot the
// timetable cannot use never leaves a recording that mixes two programmes.
struct ProgrammeChoice
{
    ProgrammeFields fields;
    std::string comment; // week_comment
    std::int64_t pattern = 0; // week_table as a number
};

// Fetches the slot's values; the first one that cannot be fetched is the error.
Expected<ProgrammeChoice, settings_check::Finding> fetchProgramme(const IniFile& settings, int slot);

// Why the slot's week_table and stime arm no timetable entry at all (a pattern outside 0 to 8, or
// values the timetable cannot use), or nullopt when they arm at least one.
std::optional<settings_check::Finding> whyNeverDue(const IniFile& settings, int slot, const ProgrammeFields& fields);

// Fetches and checks that the timetable can be armed: week_table a whole number, and stime a usable
// time of day for patterns 0 to 7.
Expected<ProgrammeChoice, settings_check::Finding> readProgrammeChoice(const IniFile& settings, int slot);
