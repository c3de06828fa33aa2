#pragma once

#include "settings/expected.h"

#include <cstdint>
#include <string>

// What a recording needs of the chosen programme.
struct ProgrammeFields
{
    std::string title; // the recording's title, and how the log names the programme
    std::string fileBase; // the recording's file name, before its date and time
    // The programme's length in minutes, or the Japanese reason it cannot be recorded.
    Expected<std::int64_t, std::string> minutes = std::string();
};
