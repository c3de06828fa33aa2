/*
 * Turns a recording's parts into its final file in two stages: joinAudio writes a working file,
 * then a hard link gives that file its lasting name. The parts are deleted only after the link has
 * succeeded, so they outlive a failed join or link. Each early return leaves `made` false, which
 * is how the caller tells the outcomes apart.
 */
#include "recording/finish_recording.h"

#include "recording/audio_parts.h"
#include "recording/working_files.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace {

std::string systemReason(int error)
{
    return std::system_category().message(error);
}

} // namespace

FinishedRecording finishRecording(const std::vector<std::string>& parts, const std::string& finalPath,
                                  const std::vector<Tag>& tags, const std::function<void(const std::string&)>& log,
                                  std::optional<double> limitSeconds)
{
    FinishedRecording finished;
    const WorkingFiles files(finalPath);
    if (parts.empty()) {
        return finished;
    }
    const std::string joining = files.joining();
    // joinAudio needs an output path that does not exist yet, so a leftover would make the next
    // attempt fail too.
    removeFile(joining); // our own, from an attempt of this process that failed
    const auto joined = joinAudio(parts, joining, tags, limitSeconds);
    if (!joined) {
        log("録音ファイルを仕上げられませんでした（" + joined.error() + "） 途中のファイルを残します: " + finalPath);
        return finished;
    }
    // The name is taken by a link, which never replaces a file that appeared meanwhile.
    std::string path;
    for (int n = 1;; ++n) {
        const std::string candidate = numberedPath(finalPath, n);
        if (::link(joining.c_str(), candidate.c_str()) == 0) {
            path = candidate;
            break;
        }
        // Only a taken name is worth another number; a different error ends the search, since the
        // next name could fail the same way forever.
        if (errno != EEXIST) {
            log("録音ファイルに名前を付けられませんでした（" + systemReason(errno) + "） 途中のファイルを残します: "
                + candidate);
            removeFile(joining);
            return finished;
        }
    }
    // Both names now lead to the same file, so removing this one leaves the audio under `path`.
    removeFile(joining);
    if (path != finalPath) {
        log("同じ名前の録音があるため " + path + " に保存します");
    }
    finished.made = true;
    finished.seconds = joined.value().seconds;
    finished.path = path;
    for (const std::string& part : parts) {
        removeFile(part);
    }
    removeFile(files.owner());
    return finished;
}
