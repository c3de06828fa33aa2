#pragma once

#include "settings/expected.h"
#include "settings/failure.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct LogEntry;

// The activity log on disk, so that what happened while nobody watched is still there after the
// window was closed or the machine restarted. Each line carries its local date and time. The file
// is rotated by size: `name`, `name.1` (the previous one) ... up to `keep` files in all.
//
// Writing never throws and never blocks on anything but the local disk: the file is opened without
// following a symbolic link and must be a regular file, so a FIFO or a device planted in its place
// is refused rather than waited on.
class LogFile
{
public:
    static constexpr std::uintmax_t defaultMaxBytes = 1024 * 1024;
    static constexpr int defaultKeep = 5;

    explicit LogFile(std::string path, std::uintmax_t maxBytes = defaultMaxBytes, int keep = defaultKeep);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends the text as one line stamped with `moment`, its line breaks shown as "⏎". Says why (where: the file)
    // when the line could not be written and the previous one could, so that one outage costs one warning.
    std::optional<Failure> write(std::chrono::system_clock::time_point moment, std::string_view text);
    // The entry as the window shows it (a recording's line with its programme's tag), stamped with its moment.
    std::optional<Failure> write(const LogEntry& entry);

    const std::string& path() const { return m_path; }

private:
    Expected<void, Failure> open();
    void rotate();

    std::string m_path;
    std::uintmax_t m_maxBytes;
    int m_keep;
    int m_fd = -1;
    std::uintmax_t m_size = 0;
    bool m_failing = false;
};

// $XDG_STATE_HOME/kelbaru-recorder/kelbaru-recorder.log, by default under ~/.local/state; none when
// neither XDG_STATE_HOME nor HOME is set.
std::optional<std::string> defaultLogFilePath();

// $XDG_STATE_HOME/kelbaru-recorder/recordings.sqlite3, beside the log file; none when neither is set.
std::optional<std::string> defaultLedgerPath();
