#pragma once

#include "settings/expected.h"
#include "settings/failure.h"
#include "settings/recorder_settings.h"

#include <optional>
#include <string>
#include <vector>

// The station as recordings use it: read and checked once from the settings, so that no run looks at the
// settings text again.
struct Station
{
    std::vector<std::string> ffmpegCommand; // the executable first, then the options before -i
    std::string folder; // data4: every recording's path begins with it, usually a folder ending with /
    std::string url; // streamurl
    // Why there is no URL to record from, if there is none. Kept apart from the rest because a run that comes too
    // late says so before it says that the URL is unusable.
    std::optional<Failure> urlProblem;
};

// The station, or the Japanese line saying why nothing can be recorded (a missing ffmpegdir or data4, a NUL in
// one of them, an empty FFmpeg command), naming the settings file, section, key and line; its place is the
// "[section] key".
Expected<Station, Failure> stationFrom(const StationSettings& settings);
