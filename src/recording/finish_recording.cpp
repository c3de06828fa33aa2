#include "recording/finish_recording.h"

#include "recording/audio_parts.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

bool exists(const std::string& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void removeFile(const std::string& path)
{
    std::error_code error;
    fs::remove(path, error);
}

namespace {

std::string systemReason(int error)
{
    return std::system_category().message(error);
}

// The path with _n before its extension; n = 1 is the path itself.
std::string numberedPath(const std::string& path, int n)
{
    if (n <= 1) {
        return path;
    }
    const std::string::size_type dot = path.rfind('.');
    const std::string::size_type slash = path.rfind('/');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasExtension ? path.substr(0, dot) : path;
    const std::string extension = hasExtension ? path.substr(dot) : std::string();
    return stem + "_" + std::to_string(n) + extension;
}

// "-metadata", "title=…" pairs as FFmpeg takes them, to the "title=…" values alone.
std::vector<std::string> tagValues(const std::vector<std::string>& tags)
{
    std::vector<std::string> values;
    for (std::size_t i = 0; i + 1 < tags.size(); ++i) {
        if (tags[i] == "-metadata") {
            values.push_back(tags[++i]);
        }
    }
    return values;
}

} // namespace

WorkingFiles::WorkingFiles(const std::string& finalPath)
{
    const fs::path path(finalPath);
    base = (path.parent_path() / ("." + path.filename().string())).string();
}

std::string WorkingFiles::part(int number) const
{
    return base + ".part" + std::to_string(number) + ".mp4";
}

std::string WorkingFiles::owner() const
{
    return base + ".owner";
}

std::string WorkingFiles::joining() const
{
    return base + ".joining-" + std::to_string(::getpid()) + ".m4a";
}

std::optional<std::string> claimRecordingPath(const std::string& namedPath, const std::vector<std::string>& tags,
                                              std::string& why)
{
    for (int n = 1;; ++n) {
        const std::string candidate = numberedPath(namedPath, n);
        if (exists(candidate)) {
            continue;
        }
        const std::string owner = WorkingFiles(candidate).owner();
        const int fd = ::open(owner.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST) {
            // Another recording of the same name is being made, or waits for the next start to be saved.
            continue;
        }
        if (fd < 0) {
            why = systemReason(errno) + ": " + owner;
            return std::nullopt;
        }
        std::string contents = std::to_string(::getpid());
        contents += '\0';
        for (const std::string& tag : tags) {
            contents += tag;
            contents += '\0';
        }
        const bool written = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
        const int writeError = errno;
        ::close(fd);
        if (!written) {
            removeFile(owner);
            why = systemReason(writeError) + ": " + owner;
            return std::nullopt;
        }
        return candidate;
    }
}

FinishedRecording finishRecording(const std::vector<std::string>& parts, const std::string& finalPath,
                                  const std::vector<std::string>& tags,
                                  const std::function<void(const std::string&)>& log,
                                  std::optional<double> limitSeconds)
{
    FinishedRecording finished;
    const WorkingFiles files(finalPath);
    if (parts.empty()) {
        return finished;
    }
    const std::string joining = files.joining();
    removeFile(joining); // our own, from an attempt of this process that failed
    const auto joined = joinAudio(parts, joining, tagValues(tags), limitSeconds);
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
        if (errno != EEXIST) {
            log("録音ファイルに名前を付けられませんでした（" + systemReason(errno) + "） 途中のファイルを残します: "
                + candidate);
            removeFile(joining);
            return finished;
        }
    }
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
