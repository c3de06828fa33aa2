#pragma once

#include "ledger/ledger.h"
#include "recording/due_run.h"
#include "recording/recording_job.h"

#include <cstdint>
#include <string>
#include <vector>

struct RecorderSettings;

namespace ledger {

// A recording that has ended, as the core knows it.
struct Finished
{
    int slot = 0;
    std::string programme;
    std::int64_t minutes = 0; // the programme's length; 0 when it has none that can be recorded
    DueRun due; // the start it recorded; for record-now the click
    bool byUser = false;
    RecordingResult result;
};

// The path as the ledger names files: absolute, without . and .. parts.
std::string absolutePath(const std::string& path);

// The row the recording leaves in the ledger, with every file it made. Each file is absolute; its size is what it is
// now.
Recording rowOf(const Finished& finished);
// The earlier moments of the programme that went by unrun before this one (the machine slept), as missed rows.
// `reserved` recomputes them; when it no longer gives as many as the timetable counted, the first is kept alone.
std::vector<Recording> skippedRows(const Finished& finished, const Reserved& reserved);

// What a saved file's name tells of its recording, `<file_name>_YYYYMMDD_HHMM[_n].m4a`: the programme whose
// file_name it begins with (the longest that fits) and the minute it began, as a row to write when the recording
// has none. None for a name that fits no programme.
std::optional<Recording> orphanRowOf(const std::string& file, const RecorderSettings& settings);

} // namespace ledger
