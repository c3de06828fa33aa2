#include "recording/recovery.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string kOwnerSuffix = ".owner";

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool startsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

// The owner file's fields: the recorder's process id, then the values of its -metadata options.
std::vector<std::string> readFields(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> fields;
    std::string field;
    // Far more than an owner file holds; a larger one is not ours.
    constexpr std::size_t kLimit = 64 * 1024;
    std::size_t total = 0;
    while (std::getline(in, field, '\0') && (total += field.size()) < kLimit) {
        fields.push_back(field);
    }
    return fields;
}

bool recorderRuns(const std::string& pidText)
{
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(pidText.c_str(), &end, 10);
    if (errno != 0 || end == pidText.c_str() || *end != '\0' || pid <= 0) {
        return false;
    }
    // Our own recording is still being made; another process of that id may be another recorder.
    return pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// An FFmpeg left running by a recorder that has gone (the window was closed) still writes its part.
bool someoneWrites(const std::vector<std::string>& parts)
{
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        std::ifstream in(it->path() / "cmdline", std::ios::binary);
        std::string argument;
        while (std::getline(in, argument, '\0')) {
            if (std::find(parts.begin(), parts.end(), argument) != parts.end()) {
                return true;
            }
        }
    }
    return false;
}

// Only the tags a recording writes, so that a planted owner file cannot smuggle in other options.
std::vector<std::string> tagArguments(const std::vector<std::string>& fields)
{
    std::vector<std::string> tags;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const std::string& value = fields[i];
        if (value == "-metadata") {
            continue;
        }
        for (const char* name : {"title=", "artist=", "album=", "track="}) {
            if (startsWith(value, name)) {
                tags.insert(tags.end(), {"-metadata", value});
                break;
            }
        }
    }
    return tags;
}

} // namespace

std::vector<std::string> recoverInterruptedRecordings(const std::string& data4)
{
    std::vector<std::string> lines;
    const auto log = [&lines](const std::string& line) { lines.push_back(line); };
    fs::path folder = fs::path(data4 + "x").parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::error_code error;
    std::vector<fs::path> owners;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (startsWith(name, ".") && endsWith(name, kOwnerSuffix) && it->is_regular_file(error)) {
            owners.push_back(it->path());
        }
    }
    std::sort(owners.begin(), owners.end());

    for (const fs::path& owner : owners) {
        const std::string name = owner.filename().string();
        const std::string finalName = name.substr(1, name.size() - 1 - kOwnerSuffix.size());
        const std::vector<std::string> fields = readFields(owner);
        if (!fields.empty() && recorderRuns(fields.front())) {
            continue;
        }
        // The final path follows from the owner file's own name, never from what the file says.
        const std::string named = (folder / finalName).string();
        const WorkingFiles files(named);
        std::vector<std::pair<int, std::string>> numbered;
        const std::string partStart = "." + finalName + ".part";
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string partName = it->path().filename().string();
            if (startsWith(partName, partStart) && endsWith(partName, ".mp4")) {
                const std::string number = partName.substr(partStart.size(), partName.size() - partStart.size() - 4);
                if (!number.empty() && number.size() < 6
                    && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                    numbered.emplace_back(std::stoi(number), it->path().string());
                }
            }
        }
        std::sort(numbered.begin(), numbered.end());
        std::vector<std::string> all;
        for (const auto& numberedPart : numbered) {
            all.push_back(numberedPart.second);
        }
        if (someoneWrites(all)) {
            continue;
        }
        std::vector<std::string> parts;
        for (const auto& [number, path] : numbered) {
            if (fs::file_size(path, error) > 0 && !error) {
                parts.push_back(path);
            } else {
                fs::remove(path, error);
            }
        }
        if (parts.empty()) {
            fs::remove(owner, error);
            log("音声のない録音途中のファイルを削除しました: " + named);
            continue;
        }
        std::vector<std::string> finishing;
        const FinishedRecording finished = finishRecording(
            parts, named, tagArguments(fields), [&finishing](const std::string& line) { finishing.push_back(line); });
        if (!finished.made) {
            lines.insert(lines.end(), finishing.begin(), finishing.end());
            continue;
        }
        fs::remove(owner, error);
        std::string line = "前回中断された録音を保存しました: " + finished.path;
        if (finished.seconds) {
            line += "（" + std::to_string(static_cast<long long>(*finished.seconds)) + " 秒）";
        }
        log(line);
        lines.insert(lines.end(), finishing.begin(), finishing.end());
    }
    return lines;
}
