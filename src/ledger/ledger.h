#pragma once

#include "recording/clock.h"
#include "settings/expected.h"
#include "settings/failure.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace ledger {

// How a recording ended, as the ledger's state column spells it.
enum class State
{
    Complete, // the whole programme is in the file
    Gaps, // the stream was away for a while; the file has the rest
    Short, // less than planned: a late start, an early end of the stream
    Failed, // nothing was recorded, or the recorder closed during it and the next start saves it
    Missed, // no recorder was there for it, or it was found after its end
    Stopped, // the user stopped it; what was recorded is in the file
};

std::string_view stateName(State state);
std::optional<State> stateFrom(std::string_view name);

// What becomes of a recording's file once the ledger knows it.
enum class FileFate
{
    Kept,
    Deleted, // removed by keep as the ledger recorded it
    Changed, // no longer what the ledger recorded: never removed
};

// One final file of a recording: a station that changes its audio format during it makes one more.
struct RecordingFile
{
    std::string path; // absolute
    std::optional<std::int64_t> bytes; // as the file was when the ledger took it in
    FileFate fate = FileFate::Kept;
};

// One row of the recordings table.
struct Recording
{
    std::int64_t id = 0; // 0 for a row not written yet
    std::string settingsFile; // the recorder's settings file, absolute
    int slot = 0;
    std::string programme; // its channel
    Clock::time_point startsAt; // the programme's start, whole seconds
    std::int64_t plannedSeconds = 0;
    std::int64_t recordedSeconds = 0;
    std::int64_t missingSeconds = 0; // of the plan: a late start, holes, an early end
    std::int64_t gapSeconds = 0; // while the stream was away
    State state = State::Failed;
    std::optional<std::string> file; // absolute: the first of the files
    std::optional<std::int64_t> fileBytes; // as the file was when the row was written
    FileFate fileFate = FileFate::Kept; // of every file: deleted once all went, changed once any was left
    // Every final file, the first one too, in the order the station sent them. A row to write may leave it empty
    // and name its only file in `file`; a row read back always has it.
    std::vector<RecordingFile> files;
    std::string reason; // the log's sentence about it, when something went wrong
    bool byUser = false; // record-now rather than the timetable
};

// A reserved programme, with what recomputes its moments.
struct Reserved
{
    int slot = 0;
    std::string programme;
    std::int64_t minutes = 0;
    std::string weekTable; // as written in the settings
    std::string startTime; // stime as written; empty for a pattern that needs none
};

// "2027-01-05 06:45:00" in local time, as the starts_at column holds it.
std::string localText(Clock::time_point moment);

// The ledger of every recording, in one SQLite file shared by every recorder of this user (each keeps to the rows
// of its own settings file). WAL, so that a reader never waits for a writer; a writer waits for another at most
// busyTimeout, and then gives up that one write.
//
// Never a reason not to record: a file that is damaged or from a newer version is set aside beside itself (never
// deleted) and a fresh one made; a file that cannot be opened or written leaves the ledger without it. Each kind of
// trouble is said once, in Japanese with the path, through the log sink; a write that works again is silent.
//
// Thread-safe: one connection behind a mutex; each call is short, bounded by the busy timeout.
class Ledger
{
public:
    using LogSink = std::function<void(const std::string&)>;

    static constexpr int schemaVersion = 2;
    static constexpr std::chrono::milliseconds busyTimeout{1500};

    Ledger(std::string path, std::string settingsFile, LogSink log);
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    bool isOpen() const;
    const std::string& path() const { return m_path; }
    const std::string& settingsFile() const { return m_settingsFile; }
    // Where a damaged or newer file was put, when one was.
    const std::optional<std::string>& setAside() const { return m_setAside; }

    // Writes the row with all its files, or, when a row of this settings file already names the same first file,
    // brings that one up to date. The row's id, or none when it could not be written.
    std::optional<std::int64_t> write(Recording row);
    // A file of a recording that a later start saved, one call per file in the order they were made. The row that
    // names it gets what the file holds, and its state. A later file of a recording split by a change of format
    // ("x_2.m4a" after "x.m4a") joins the row whose last file is the one named before it, when that row is of a
    // recorder that closed during the recording: such a recorder left a row naming each recording it was making,
    // so a name no row gives is a later file, not a second recording of that minute. A recording whose recorder
    // died before it could write a row has none: `orphan` (when the file's name tells its programme and minute)
    // then takes the place of a row of that programme in that minute that names no file, such as the missed row a
    // start wrote for it, or is written anew; its later files, whose names cannot tell them from a second
    // recording of the same minute, each do the same.
    void saved(const std::string& file, std::int64_t recordedSeconds, std::int64_t fileBytes,
               const std::optional<Recording>& orphan = std::nullopt);
    // What became of each of the row's files (as withFiles read them, fates changed), and so of the row.
    void setFileFates(std::int64_t id, const std::vector<RecordingFile>& files);

    // This settings file's rows, the latest start first; at most `limit`.
    std::vector<Recording> recent(int limit) const;
    // This settings file's rows of the slot that name a file, the latest start first.
    std::vector<Recording> withFiles(int slot) const;
    bool hasRow(int slot, Clock::time_point startsAt) const;

    // What is reserved now (all but what is given is taken away) and that a recorder runs at `now`.
    void reserve(const std::vector<Reserved>& programmes, Clock::time_point now);
    // That a recorder runs at `now`.
    void heartbeat(Clock::time_point now);
    std::vector<Reserved> reserved() const;
    std::optional<Clock::time_point> lastAlive() const;

    // At a start: every moment of what was reserved that came from the last heartbeat (or `lookBack` before now,
    // whichever is later) up to now, and that no row holds, becomes a missed row. The reservations are then taken
    // away (this run reserves its own) and the heartbeat is now. The rows written, oldest first.
    std::vector<Recording> catchUpMissed(Clock::time_point now,
                                         std::chrono::seconds lookBack = std::chrono::hours(24 * 8));

private:
    void open();
    // The line that says why the file could not be opened, at its path.
    Expected<void, Failure> openFile();
    void setAsideFile(const std::string& why);
    void close();
    // Runs one write in a transaction; false, said once, when it failed.
    bool writing(const std::function<bool()>& step);
    void trouble(const std::string& line);
    std::optional<std::int64_t> writeLocked(const Recording& row, std::string_view origin = "ended");
    bool savedLocked(const std::string& file, std::int64_t recordedSeconds, std::int64_t fileBytes,
                     const std::optional<Recording>& orphan);
    void readFiles(std::vector<Recording>& rows) const;

    std::string m_path;
    std::string m_settingsFile;
    LogSink m_log;
    mutable std::mutex m_guard;
    sqlite3* m_db = nullptr;
    std::optional<std::string> m_setAside;
    bool m_failing = false;
};

} // namespace ledger
