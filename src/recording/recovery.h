#pragma once

#include "recording/child_process.h"
#include "recording/parted_recording.h"

#include <string>
#include <vector>

// Finishes the recordings that a crash, a kill or a power cut left as working files in the folder of
// data4 (the output prefix), using the given FFmpeg executable and the ffprobe beside it: each one whose
// recorder no longer runs becomes its final .m4a, and working files with no audio are removed. Returns one
// log line per recording. Blocks on bounded FFmpeg runs: call it on the monitor thread, before recordings.
std::vector<std::string> recoverInterruptedRecordings(const std::string& data4, const std::string& ffmpeg,
                                                      ProcessLauncher& launcher, const RecordingPolicy& policy = {});
