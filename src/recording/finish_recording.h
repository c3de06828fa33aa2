#pragma once

#include "recording/tag.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct FinishedRecording
{
    bool made = false; // the final file exists and holds audio
    std::optional<double> seconds; // audio length of the final file
    std::string path; // where it was saved, when made
};

// Joins the parts, in order, into one MP4 file with its index in front and the tags: a damaged frame at the end
// of a part is left out, and the head of a part that repeats the end of the one before is left out too, so each
// second the station sent is in the file once. At most limitSeconds of audio when given. The file is written
// under a hidden name, checked, and only then takes finalPath (or the next free _2, _3 … if that appeared
// meanwhile), never replacing anything. Only then are the parts and the owner file removed; when anything fails
// they stay for the next start, and the log says why.
FinishedRecording finishRecording(const std::vector<std::string>& parts, const std::string& finalPath,
                                  const std::vector<Tag>& tags, const std::function<void(const std::string&)>& log,
                                  std::optional<double> limitSeconds = std::nullopt);
