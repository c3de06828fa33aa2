/*
 * Appends stamped lines to a size-limited log file and works out where that log and the recordings
 * database live. Writing an entry formats it and passes it to the text overload, which rotates the
 * files if the line would not fit, opens the file if none is open, and then appends. A descriptor
 * of -1 means closed: the constructor, a rotation and a failed write all leave it so, and the next
 * write opens the file again.
 */
#include "app/log_file.h"

#include "recording/activity_log.h"
#include "settings/settings_location.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

std::string stamp(std::chrono::system_clock::time_point moment)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[32];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S ", &local);
    return std::string(buffer, length);
}

Failure unwritable(const std::string& path, std::string_view why)
{
    return {"ログファイル " + path + " に書き込めません: " + std::string(why), path};
}

} // namespace

LogFile::LogFile(std::string path, std::uintmax_t maxBytes, int keep)
    : m_path(std::move(path))
    , m_maxBytes(maxBytes)
    , m_keep(keep < 1 ? 1 : keep)
{
}

LogFile::~LogFile()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

Expected<void, Failure> LogFile::open()
{
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(m_path).parent_path();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            return unwritable(m_path, withReason("フォルダ " + folder.string() + " を作れません", ec.message()));
        }
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO without a reader; fstat below then turns
    // away whatever opened but is not a regular file.
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return unwritable(m_path, withReason("開けません", systemReason(errno)));
    }
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return unwritable(m_path, "普通のファイルではありません");
    }
    m_fd = fd;
    // Text already in the file counts towards the limit, since O_APPEND continues after it.
    m_size = static_cast<std::uintmax_t>(info.st_size);
    return {};
}

// Needs an open descriptor and leaves it closed. Renames run from the highest number down, so no
// file is overwritten before it has moved: with m_keep 3, "name.1" becomes "name.2", then "name"
// becomes "name.1".
void LogFile::rotate()
{
    ::close(m_fd);
    m_fd = -1;
    // The oldest falls off the end; a missing one in between is no reason to stop.
    for (int i = m_keep - 1; i >= 1; --i) {
        const std::string from = i == 1 ? m_path : m_path + "." + std::to_string(i - 1);
        std::rename(from.c_str(), (m_path + "." + std::to_string(i)).c_str());
    }
    // With one file to keep the loop above does not run, so the full file is deleted instead.
    if (m_keep == 1) {
        std::remove(m_path.c_str());
    }
}

std::optional<Failure> LogFile::write(std::chrono::system_clock::time_point moment, std::string_view text)
{
    const std::string lines = stamp(moment) + singleLine(text) + '\n';

    std::optional<Failure> problem;
    // An empty file is never rotated, so a single line longer than the limit is still written.
    if (m_fd >= 0 && m_size > 0 && m_size + lines.size() > m_maxBytes) {
        rotate();
    }
    if (m_fd < 0) {
        if (Expected<void, Failure> opened = open(); !opened) {
            problem = opened.error();
        }
    }
    if (!problem) {
        const ssize_t written = ::write(m_fd, lines.data(), lines.size());
        if (written < 0) {
            problem = unwritable(m_path, withReason("書けません", systemReason(errno)));
        } else {
            m_size += static_cast<std::uintmax_t>(written);
            if (static_cast<std::size_t>(written) < lines.size()) {
                problem = unwritable(m_path, "書き込みが途中で止まりました（ディスクがいっぱいかもしれません）");
            }
        }
        // Closing here makes the next write try a fresh open, so logging resumes once the cause is
        // gone.
        if (problem) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    if (!problem) {
        m_failing = false;
        return std::nullopt;
    }
    // Only the first failure after a success is reported; exchange returns the earlier state while
    // setting the flag.
    if (std::exchange(m_failing, true)) {
        return std::nullopt;
    }
    return problem;
}

std::optional<Failure> LogFile::write(const LogEntry& entry)
{
    return write(entry.moment, shownLine(entry));
}

std::optional<std::string> defaultLogFilePath()
{
    const std::optional<std::string> state = settings_location::userFolder("XDG_STATE_HOME", ".local/state");
    if (!state) {
        return std::nullopt;
    }
    return *state + "/kelbaru-recorder/kelbaru-recorder.log";
}

std::optional<std::string> defaultLedgerPath()
{
    const std::optional<std::string> state = settings_location::userFolder("XDG_STATE_HOME", ".local/state");
    if (!state) {
        return std::nullopt;
    }
    return *state + "/kelbaru-recorder/recordings.sqlite3";
}
