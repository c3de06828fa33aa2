#pragma once

#include "recording/audio_parts.h"
#include "recording/tag.h"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct FinishedRecording
{
    struct File
    {
        std::string path;
        double seconds = 0; // audio in it
        std::string format; // "aac 48000 Hz 2ch"
        std::vector<SilentStretch> silences; // stretches of digital silence of 30 s or more
    };

    bool made = false; // at least one final file exists and holds audio
    std::optional<double> seconds; // audio in the final files together
    std::string path; // the first final file, when made
    std::vector<File> files; // every final file, in the order the station sent them
    // Parts that hold nothing to save, each kept under a name that no recovery takes up again.
    std::vector<std::string> setAside;
    // Parts left as working files, with the owner file, for the next start: what failed was the writing.
    bool partsKept = false;
    // The files' stretches of digital silence, each as 「03:10〜05:40」 from its file's start, and their seconds.
    std::vector<std::string> silences;
    double silentSeconds = 0;
};

// 「03:10」, or 「01:02:03」 past an hour: a moment of a file, in whole seconds from its start.
std::string fileMomentText(double seconds);

// Joins the parts, in order, into MP4 files with their index in front and the tags: one file for each run of
// parts of one real format (a station that comes back at another sample rate or channel count is copied as it
// sends, never converted), named finalPath, then the next free _2, _3 …. A damaged frame at either end of a part is
// left out, and the head of a part that repeats the end of the one before is left out too, so each second the
// station sent is in a file once. At most limitSeconds of audio in all when given. A file is written under a
// hidden name, checked, and only then takes its name, never replacing anything; its parts are removed then. A part
// that cannot be read is set aside under a shown name, never removed; when the writing fails, what is not saved
// yet stays for the next start. The log says which files were made and what was set aside where, and where a
// file holds digital silence (a station's failover), found by decoding each file once.
// `repeatedHeads` as joinAudio takes them.
FinishedRecording finishRecording(const std::vector<std::string>& parts, const std::string& finalPath,
                                  const std::vector<Tag>& tags, const std::function<void(const std::string&)>& log,
                                  std::optional<double> limitSeconds = std::nullopt,
                                  const std::map<std::string, std::size_t>& repeatedHeads = {});
