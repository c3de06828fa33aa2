#pragma once

#include "settings/expected.h"
#include "settings/failure.h"

#include <string>
#include <string_view>

struct TimeOfDay
{
    int hour = 0;
    int minute = 0;
    int second = 0;

    int secondsSinceMidnight() const { return hour * 3600 + minute * 60 + second; }
    friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// H:MM, HH:MM, H:MM:SS or HH:MM:SS on the 24-hour clock, blanks around allowed.
// The error is a short Japanese reason, at no place of its own.
Expected<TimeOfDay, Failure> parseTimeOfDay(std::string_view text);
