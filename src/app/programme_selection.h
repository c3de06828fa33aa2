#pragma once

#include "recording/programme.h"
#include "settings/ini_file.h"
#include "settings/settings_check.h"

#include <cstdint>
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

// Fetches and checks that the timetable can be armed: week_table a whole number, and stime a usable
// time of day for patterns 0 to 7.
Expected<ProgrammeChoice, settings_check::Finding> readProgrammeChoice(const IniFile& settings, int slot);
