#pragma once

#include <string>

// The chosen programme's settings, kept as the texts fetched from its slot.
struct ProgrammeFields
{
    std::string startTime; // stime
    std::string durationMinutes; // dulation
    std::string fileBase; // file_name
    std::string weekPattern; // week_table
    std::string title; // channel
};
