#pragma once

#include "settings/expected.h"
#include "settings/failure.h"
#include "settings/recorder_settings.h"

#include <cstdint>
#include <string>

// What a recording needs of the chosen programme.
struct ProgrammeFields
{
    std::string title; // the recording's title, and how the log names the programme
    std::string fileBase; // the recording's file name, before its date and time
    // The programme's length in minutes, or the Japanese reason it cannot be recorded.
    Expected<std::int64_t, Failure> minutes = Failure{};
    // Seconds recorded before the start and after the programme's end: a live stream runs behind the clock. A run
    // begins marginBefore ahead of the programme; one started by a click begins with the programme.
    std::int64_t marginBefore = 0;
    std::int64_t marginAfter = 0;

    // The keys these come from, as the log names them when one of them stops a recording.
    std::string titleKey;
    std::string fileBaseKey;
    std::string minutesKey;
};

inline ProgrammeFields programmeFieldsOf(const SlotSettings& slot)
{
    return ProgrammeFields{slot.title.orEmpty(), slot.fileBase.orEmpty(), slot.minutes,      slot.marginBefore,
                           slot.marginAfter,     slot.title.key,          slot.fileBase.key, slot.durationText.key};
}
