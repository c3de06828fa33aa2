#pragma once

#include "recording/finish_recording.h"

#include <string>
#include <vector>

// Finishes the recordings that a crash, a kill or a power cut left as working files in the folder of
// data4 (the output prefix): each one whose recorder no longer runs becomes its final .m4a, joined as a finished
// recording is, and working files with no audio are removed. Returns one log line per recording. Reads and writes
// local files only: call it on the monitor thread, before recordings.
std::vector<std::string> recoverInterruptedRecordings(const std::string& data4);
