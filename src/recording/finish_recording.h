#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The hidden files a recording works with, beside its final file.
struct WorkingFiles
{
    explicit WorkingFiles(const std::string& finalPath);

    std::string part(int number) const; // .<final name>.part<number>.mp4
    std::string owner() const; // who is writing the parts; see recoverInterruptedRecordings
    std::string joining() const; // the finished file before it takes its name; unique to this process

    std::string base; // <directory>/.<final name>
};

// Whether anything is at the path, a dangling link too; and its removal, when there is one. Errors count as
// nothing there: the working files are ours, and their callers go on either way.
bool exists(const std::string& path);
void removeFile(const std::string& path);

// Takes a free name for a recording by creating its owner file exclusively (the recorder's process id, then the
// tags, NUL-separated): the named path or, when that or its owner file is taken, the next free _2, _3 …. Another
// recorder on the same folder can never end up with the same working files. nullopt with `why` when the folder
// lets no owner file be made.
std::optional<std::string> claimRecordingPath(const std::string& namedPath, const std::vector<std::string>& tags,
                                              std::string& why);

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
                                  const std::vector<std::string>& tags,
                                  const std::function<void(const std::string&)>& log,
                                  std::optional<double> limitSeconds = std::nullopt);
