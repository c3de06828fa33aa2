#pragma once

#include "recording/clock.h"

#include <cstdint>

// What a timetable entry's action learns about the moment it stands for.
struct DueRun
{
    // The entry's most recent due moment when its action started: the broadcast that is on air now, or the
    // last one that was.
    Clock::time_point due;
    // Earlier due moments of the entry that went by unrun (the machine slept, or another entry's recording held
    // the monitor): how many, and the first of them. They all lie before `due`.
    std::int64_t skipped = 0;
    Clock::time_point firstSkipped{};
};
