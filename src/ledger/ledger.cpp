/*
 * Keeps the recordings, reservations and last sign of life of one settings file in an SQLite
 * database that several recorders may share. Public calls take m_guard, and changes go through
 * writing(), which runs a step in one transaction so that it lands whole or not at all. A
 * recording's row names its first file, while recording_files lists its files by position from 1,
 * and the code that writes a first file updates both. When the database cannot be opened m_db
 * stays null: reads then come back empty and writes do nothing. At a start, catchUpMissed() has to
 * run before reserve() or heartbeat(), which overwrite what it reads.
 */
#include "ledger/ledger.h"

#include "ledger/moments.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ledger {

namespace {

// The order has to match the State enum, because stateName() and stateFrom() cast between enum
// value and index. The CHECK on the state column lists the same words, so a new state needs a
// change in all three places.
constexpr std::array<std::string_view, 6> stateNames = {"complete", "gaps", "short", "failed", "missed", "stopped"};
// Indexed by FileFate in the same way; fateFrom() relies on positions 1 and 2 directly.
constexpr std::array<std::string_view, 3> fateNames = {"kept", "deleted", "changed"};

// The schema of version 1, then what version 2 adds. Every statement is idempotent, so two recorders making a fresh
// file, or bringing one of version 1 up to date, at once agree.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS recordings (
    id INTEGER PRIMARY KEY,
    settings_file TEXT NOT NULL,
    slot INTEGER NOT NULL,
    programme TEXT NOT NULL,
    starts_at TEXT NOT NULL,
    starts_epoch INTEGER NOT NULL,
    planned_seconds INTEGER NOT NULL,
    recorded_seconds INTEGER NOT NULL,
    missing_seconds INTEGER NOT NULL,
    gap_seconds INTEGER NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('complete', 'gaps', 'short', 'failed', 'missed', 'stopped')),
    file TEXT,
    file_bytes INTEGER,
    file_fate TEXT NOT NULL DEFAULT 'kept' CHECK (file_fate IN ('kept', 'deleted', 'changed')),
    reason TEXT NOT NULL DEFAULT '',
    by_user INTEGER NOT NULL DEFAULT 0,
    written_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS recordings_by_programme ON recordings (settings_file, slot, starts_epoch);
CREATE TABLE IF NOT EXISTS reservations (
    settings_file TEXT NOT NULL,
    slot INTEGER NOT NULL,
    programme TEXT NOT NULL,
    minutes INTEGER NOT NULL,
    week_table TEXT NOT NULL,
    stime TEXT NOT NULL,
    PRIMARY KEY (settings_file, slot)
);
CREATE TABLE IF NOT EXISTS heartbeats (
    settings_file TEXT PRIMARY KEY,
    alive_epoch INTEGER NOT NULL,
    alive_at TEXT NOT NULL,
    pid INTEGER NOT NULL
);
)sql";

// Every final file of a recording; recordings.file and file_bytes stay those of the first, so that what read
// version 1 still reads the same. A row of version 1 had one file: its first. `origin` says how the file came in:
// with the recording's end, which named them all ('ended'); saved by a later start under the name the recording's
// row gave it ('saved'); or taken in by a later start by its name alone ('found').
constexpr const char* filesSchema = R"sql(
CREATE TABLE IF NOT EXISTS recording_files (
    recording_id INTEGER NOT NULL REFERENCES recordings (id),
    position INTEGER NOT NULL CHECK (position >= 1),
    file TEXT NOT NULL,
    file_bytes INTEGER,
    file_fate TEXT NOT NULL DEFAULT 'kept' CHECK (file_fate IN ('kept', 'deleted', 'changed')),
    origin TEXT NOT NULL DEFAULT 'ended' CHECK (origin IN ('ended', 'saved', 'found')),
    PRIMARY KEY (recording_id, position)
);
CREATE INDEX IF NOT EXISTS recording_files_by_file ON recording_files (file);
INSERT OR IGNORE INTO recording_files (recording_id, position, file, file_bytes, file_fate)
    SELECT id, 1, file, file_bytes, file_fate FROM recordings WHERE file IS NOT NULL;
)sql";

// Why a row names a file that a later start saved.
constexpr std::string_view savedReason = "録音中に終了したため、次の起動で保存しました";

// Fractions of a second are dropped, so a start is stored, looked up and compared in whole
// seconds.
std::int64_t epochOf(Clock::time_point moment)
{
    return std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count();
}

Clock::time_point momentOf(std::int64_t epoch)
{
    return Clock::time_point(std::chrono::seconds(epoch));
}

// Local time, not UTC. strftime() returns 0 when the text does not fit the buffer, which gives an
// empty string; the formats used here need far less than 64 bytes.
std::string stamp(Clock::time_point moment, const char* format)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[64];
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, length);
}

// openFile() turns on extended result codes, which keep the primary code in the low byte.
// SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff is 11, SQLITE_CORRUPT, so the variants count as
// damage too.
bool damagedCode(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// One prepared statement, its values bound by position; finalized when it goes.
class Statement
{
public:
    // A statement that cannot be prepared leaves the error in m_code and a null handle. Nothing is
    // thrown: row() then refuses to step, and the caller sees the failure through run() or code().
    Statement(sqlite3* db, const char* sql)
        : m_db(db)
    {
        m_code = sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value)
    {
        keep(sqlite3_bind_int64(m_statement, index, value));
        return *this;
    }
    // SQLITE_TRANSIENT makes SQLite copy the text. Callers bind temporaries such as
    // localText(...), which are gone before the statement is stepped.
    Statement& bind(int index, std::string_view text)
    {
        keep(sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    // An absent value is bound as NULL, not as an empty text, because queries here test file and
    // file_bytes with IS NULL.
    Statement& bind(int index, const std::optional<std::string>& text)
    {
        if (text) {
            return bind(index, *text);
        }
        keep(sqlite3_bind_null(m_statement, index));
        return *this;
    }
    Statement& bind(int index, const std::optional<std::int64_t>& value)
    {
        if (value) {
            return bind(index, *value);
        }
        keep(sqlite3_bind_null(m_statement, index));
        return *this;
    }

    // True while there is a row; an error ends it and stays in code().
    bool row()
    {
        // Neither a failed statement nor a finished one is stepped again. Without this test, a
        // further call after SQLITE_DONE would start the statement over from its beginning.
        if (m_code != SQLITE_OK && m_code != SQLITE_ROW) {
            return false;
        }
        m_code = sqlite3_step(m_statement);
        return m_code == SQLITE_ROW;
    }
    // Runs a statement that returns no rows; false on an error.
    bool run()
    {
        // A single step completes an INSERT, UPDATE or DELETE. A statement that yields a row would
        // stop at SQLITE_ROW and count as failed.
        row();
        return m_code == SQLITE_DONE;
    }
    // Columns count from 0, while bind() positions count from 1. The values are valid only while
    // the last row() returned true.
    std::int64_t integer(int column) const { return sqlite3_column_int64(m_statement, column); }
    bool isNull(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }
    // The length comes from SQLite, so an embedded zero byte does not cut the text short. NULL
    // reads as an empty string; isNull() tells the two apart.
    std::string text(int column) const
    {
        const auto* bytes = sqlite3_column_text(m_statement, column);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                                   static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)))
                     : std::string();
    }
    int code() const { return m_code; }
    std::string error() const { return sqlite3_errmsg(m_db); }

private:
    // The first error wins: later binds in a chain cannot hide it, and row() then never steps a
    // half-bound statement.
    void keep(int code)
    {
        if (m_code == SQLITE_OK && code != SQLITE_OK) {
            m_code = code;
        }
    }

    sqlite3* m_db;
    sqlite3_stmt* m_statement = nullptr;
    int m_code = SQLITE_OK;
};

// `code` is overwritten on success as well as on failure. Callers that run several statements
// therefore stop at the first failure, and leave `code` out for a ROLLBACK so that the cause
// survives it.
bool execute(sqlite3* db, const char* sql, int* code = nullptr)
{
    const int result = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (code) {
        *code = result;
    }
    return result == SQLITE_OK;
}

// rowFrom() reads these by position, from 0 for id to 14 for by_user, so the order here and the
// indexes there have to change together.
constexpr const char* rowColumns =
    "id, settings_file, slot, programme, starts_epoch, planned_seconds, recorded_seconds, missing_seconds, "
    "gap_seconds, state, file, file_bytes, file_fate, reason, by_user";

FileFate fateFrom(const std::string& name)
{
    return name == fateNames[1] ? FileFate::Deleted : name == fateNames[2] ? FileFate::Changed : FileFate::Kept;
}

std::string_view fateName(FileFate fate)
{
    return fateNames[static_cast<std::size_t>(fate)];
}

// The files a row to write names: its list, or else its one file.
std::vector<RecordingFile> filesOf(const Recording& row)
{
    // The list takes precedence over the single file when both are set. A row with neither, such
    // as a missed recording, names no files.
    if (!row.files.empty()) {
        return row.files;
    }
    if (row.file) {
        return {RecordingFile{*row.file, row.fileBytes, row.fileFate}};
    }
    return {};
}

bool digitsOnly(std::string_view text, std::size_t count)
{
    return text.size() == count && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number as the finish appends it to a name, "_2" and on: no sign, no leading zero, a few digits.
std::optional<int> partNumber(std::string_view text)
{
    // The limit of six digits keeps std::stoi within range. Refusing a leading zero means that the
    // "0645" of a start time is not a part number, though "1230" is; earlierFileName() sorts that
    // case out by looking at what stands before it.
    if (text.empty() || text.size() > 6 || text.front() < '1' || text.front() > '9'
        || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoi(std::string(text));
}

// "<file_name>_YYYYMMDD_HHMM", as a recording's own name begins.
bool endsWithMinute(std::string_view stem)
{
    // The tail "_YYYYMMDD_HHMM" is 1 + 8 + 1 + 4 = 14 characters, and at least one more has to
    // precede it. Only digits and underscores are checked, not whether they form a real date.
    return stem.size() > 14 && stem[stem.size() - 14] == '_' && digitsOnly(stem.substr(stem.size() - 13, 8), 8)
        && stem[stem.size() - 5] == '_' && digitsOnly(stem.substr(stem.size() - 4), 4);
}

// The name the file before this one of a split recording has: the finish names a recording's files after its own
// name "<file_name>_YYYYMMDD_HHMM[_n].m4a", then _2, _3 … of that. "…_0645_3.m4a" → "…_0645_2.m4a",
// "…_0645_2.m4a" → "…_0645.m4a", "…_0645_2_2.m4a" → "…_0645_2.m4a". None for a name that is no such later file.
std::optional<std::string> earlierFileName(const std::string& path)
{
    constexpr std::string_view extension = ".m4a";
    const std::size_t slash = path.rfind('/');
    const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.size() <= extension.size() || name.substr(name.size() - extension.size()) != extension) {
        return std::nullopt;
    }
    const std::string_view stem = name.substr(0, name.size() - extension.size());
    // The last underscore separates the possible part number. A part number of 1 is refused below,
    // because the finish starts counting at 2.
    const std::size_t mark = stem.rfind('_');
    const std::optional<int> number = mark == std::string_view::npos ? std::nullopt : partNumber(stem.substr(mark + 1));
    if (!number || *number < 2) {
        return std::nullopt;
    }
    const std::string_view own = stem.substr(0, mark);
    const std::size_t claimed = own.rfind('_');
    // What precedes the number has to be a recording's own name, with or without its own "_n". For
    // "a_20250101_1230.m4a" the number reads as 1230, but "a_20250101" does not end in a minute
    // and "20250101" is too long for a part number, so the name is rightly no later file. For
    // "a_20250101_0645_2_3.m4a" the second form matches and the answer is
    // "a_20250101_0645_2_2.m4a".
    if (!endsWithMinute(own)
        && !(claimed != std::string_view::npos && partNumber(own.substr(claimed + 1))
             && endsWithMinute(own.substr(0, claimed)))) {
        return std::nullopt;
    }
    // Cutting only the name leaves the closing slash in place, so the parts can be joined without
    // adding one.
    const std::string folder = path.substr(0, path.size() - name.size());
    return folder + std::string(own) + (*number == 2 ? std::string() : "_" + std::to_string(*number - 1))
        + std::string(extension);
}

Recording rowFrom(const Statement& statement)
{
    // `files` stays empty here; readFiles() fills it afterwards from the other table.
    Recording row;
    row.id = statement.integer(0);
    row.settingsFile = statement.text(1);
    row.slot = static_cast<int>(statement.integer(2));
    row.programme = statement.text(3);
    row.startsAt = momentOf(statement.integer(4));
    row.plannedSeconds = statement.integer(5);
    row.recordedSeconds = statement.integer(6);
    row.missingSeconds = statement.integer(7);
    row.gapSeconds = statement.integer(8);
    // A state word unknown to this program reads as Failed, so the row is still shown.
    row.state = stateFrom(statement.text(9)).value_or(State::Failed);
    // Absent values stay nullopt, since callers tell a recording without a file, or with a file of
    // unknown size, from one that has both.
    if (!statement.isNull(10)) {
        row.file = statement.text(10);
    }
    if (!statement.isNull(11)) {
        row.fileBytes = statement.integer(11);
    }
    row.fileFate = fateFrom(statement.text(12));
    row.reason = statement.text(13);
    row.byUser = statement.integer(14) != 0;
    return row;
}

} // namespace

std::string_view stateName(State state)
{
    return stateNames[static_cast<std::size_t>(state)];
}

// The inverse of stateName(): the index found is the enum value. An unknown word gives nullopt and
// leaves the choice of a fallback to the caller.
std::optional<State> stateFrom(std::string_view name)
{
    for (std::size_t i = 0; i < stateNames.size(); ++i) {
        if (stateNames[i] == name) {
            return static_cast<State>(i);
        }
    }
    return std::nullopt;
}

std::string localText(Clock::time_point moment)
{
    return stamp(moment, "%Y-%m-%d %H:%M:%S");
}

// A database that cannot be opened does not make construction fail; the problem goes to the log
// and isOpen() then returns false.
Ledger::Ledger(std::string path, std::string settingsFile, LogSink log)
    : m_path(std::move(path))
    , m_settingsFile(std::move(settingsFile))
    , m_log(std::move(log))
{
    std::lock_guard guard(m_guard);
    open();
}

Ledger::~Ledger()
{
    std::lock_guard guard(m_guard);
    close();
}

bool Ledger::isOpen() const
{
    std::lock_guard guard(m_guard);
    return m_db != nullptr;
}

// Safe to call twice, since m_db is cleared, and a null m_db is what the other methods take as
// closed. sqlite3_close_v2() puts off the real closing while a statement is still alive.
void Ledger::close()
{
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

// Called with m_guard held, so the log sink runs under the lock.
void Ledger::trouble(const std::string& line)
{
    if (m_log) {
        m_log(line);
    }
}

void Ledger::open()
{
    if (const Expected<void, Failure> opened = openFile(); !opened) {
        trouble(opened.error().text);
        m_failing = true;
    }
}

// Leaves m_db open at schemaVersion, or closed together with a failure. The first of the two
// attempts may end with an unusable file renamed; the second then starts with a fresh one. The
// checks come before the first write, so a file that is set aside has not been altered by the
// schema step.
Expected<void, Failure> Ledger::openFile()
{
    const auto failure = [&](std::string_view problem) {
        return Failure{
            "録音の台帳を開けません（" + std::string(problem) + "）: " + m_path + "。台帳なしで録音を続けます", m_path};
    };
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(m_path).parent_path();
    if (!folder.empty()) {
        // A folder that is already there is no error, so only `ec` is tested and not the return
        // value.
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            return failure("フォルダを作れません: " + ec.message());
        }
    }
    // A plain file or none: a FIFO in its place would hold up the opening, and a link is not followed.
    struct stat info = {};
    if (::lstat(m_path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        return failure("通常のファイルではありません");
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int opened = sqlite3_open_v2(m_path.c_str(), &m_db,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
        if (opened != SQLITE_OK) {
            // SQLite usually hands out a handle even when opening fails. It carries the message,
            // and it still has to be closed.
            const std::string problem = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(opened);
            close();
            return failure(problem);
        }
        // Set before the first query, so that a lock held by another recorder is waited for
        // instead of failing at once.
        sqlite3_busy_timeout(m_db, static_cast<int>(busyTimeout.count()));
        sqlite3_extended_result_codes(m_db, 1);
        int code = SQLITE_OK;
        std::int64_t version = 0;
        {
            // The inner block finalizes the statement before the file may be renamed or its
            // journal mode changed. A fresh database has user_version 0, which leads to the schema
            // step below.
            Statement read(m_db, "PRAGMA user_version");
            if (read.row()) {
                version = read.integer(0);
            }
            code = read.code() == SQLITE_ROW ? SQLITE_OK : read.code();
        }
        // The tables of a later version may mean something else, so the file is kept under another
        // name rather than written to.
        if (code == SQLITE_OK && version > schemaVersion) {
            setAsideFile("newer");
            continue;
        }
        if (code == SQLITE_OK) {
            // One quick look at the pages too, before anything is written: a file whose header reads but whose
            // tables are damaged is set aside as it is now, not at the first recording's end.
            Statement check(m_db, "PRAGMA quick_check(1)");
            // Damage can show in two ways: as a row with a text other than "ok", or as an error of
            // the step itself. Both end in `code`, which decides below whether the file is set
            // aside.
            if (check.row() && check.text(0) != "ok") {
                code = SQLITE_CORRUPT;
            } else if (check.code() != SQLITE_ROW && check.code() != SQLITE_DONE) {
                code = check.code();
            }
        }
        if (code == SQLITE_OK) {
            // With a write-ahead log, readers can go on while another connection writes. It also
            // brings the -wal and -shm files that setAsideFile() has to move.
            execute(m_db, "PRAGMA journal_mode=WAL", &code);
        }
        // `version` was read before the lock was taken, so a recorder that waited here runs the
        // scripts again over finished tables; they are written to allow that. The version number
        // is set in the same transaction, so it never stands beside half-made tables.
        if (code == SQLITE_OK && version < schemaVersion) {
            // Under the write lock: a second recorder making the same fresh file waits, then finds it made.
            if (execute(m_db, "BEGIN IMMEDIATE", &code)) {
                if (execute(m_db, schema, &code) && execute(m_db, filesSchema, &code)) {
                    const std::string set = "PRAGMA user_version = " + std::to_string(schemaVersion);
                    execute(m_db, set.c_str(), &code);
                }
                if (code == SQLITE_OK) {
                    execute(m_db, "COMMIT", &code);
                } else {
                    // Run without `&code`, because the error that led here is still needed to tell
                    // damage from other trouble.
                    execute(m_db, "ROLLBACK");
                }
            }
        }
        if (code == SQLITE_OK) {
            return {};
        }
        // Only the first attempt may set a damaged file aside. If its replacement is damaged as
        // well, another rename would not help, and the ledger stays closed.
        if (damagedCode(code) && attempt == 0) {
            setAsideFile("damaged");
            continue;
        }
        const std::string problem = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(code);
        close();
        return failure(problem);
    }
    // The loop ends here only when the second attempt also met a newer version, for example
    // because the rename failed and the same file was found again.
    close();
    return failure("新しく作った台帳も開けません");
}

// The connection is closed first; an open handle would go on using the file under its new name. If
// the rename fails, the companions stay where they are too, so the database is not parted from its
// journal.
void Ledger::setAsideFile(const std::string& why)
{
    close();
    const std::string base = m_path + "." + why + "-" + stamp(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
    std::string target = base;
    std::error_code ec;
    // Two files set aside within one second would get the same name, so a number is added:
    // "x.damaged-20250101-064500", then "x.damaged-20250101-064500_2".
    for (int n = 2; std::filesystem::exists(target, ec) && n < 1000; ++n) {
        target = base + "_" + std::to_string(n);
    }
    std::filesystem::rename(m_path, target, ec);
    if (ec) {
        trouble(withReason("録音の台帳を別の名前にできません", ec.message()) + ": " + m_path);
        return;
    }
    // The journal and the shared index belong to the file set aside, not to the fresh one.
    for (const char* companion : {"-wal", "-shm"}) {
        std::error_code ignored;
        if (std::filesystem::exists(m_path + companion, ignored)) {
            std::filesystem::rename(m_path + companion, target + companion, ignored);
        }
    }
    m_setAside = target;
    trouble(std::string(why == "newer" ? "録音の台帳が新しい版のケルバRecorderのものです" : "録音の台帳が壊れています")
            + "。" + target + " に移して新しく作ります: " + m_path);
}

// The caller holds m_guard, and `step` must not open a transaction of its own. BEGIN IMMEDIATE
// takes the write lock before the step reads anything, so a row it looks for cannot be added by
// another recorder between its SELECT and its INSERT. A step that returns false is undone whole.
bool Ledger::writing(const std::function<bool()>& step)
{
    if (!m_db) {
        return false;
    }
    int code = SQLITE_OK;
    bool done = execute(m_db, "BEGIN IMMEDIATE", &code);
    if (done) {
        done = step();
        if (!done) {
            // Read before the ROLLBACK, which replaces the connection's last error with its own
            // result.
            code = sqlite3_extended_errcode(m_db);
        }
        if (done && !execute(m_db, "COMMIT", &code)) {
            done = false;
        }
        if (!done) {
            // Also needed after a failed COMMIT, which can leave the transaction open and would
            // make the next BEGIN fail.
            execute(m_db, "ROLLBACK");
        }
    }
    if (done) {
        // A success ends a run of failures. Three failures, a success and another failure give two
        // log lines, not four, so a full disk does not flood the log at each heartbeat.
        m_failing = false;
        return true;
    }
    if (!m_failing) {
        m_failing = true;
        trouble("録音の台帳に書き込めません（" + std::string(sqlite3_errstr(code)) + "）: " + m_path
                + "。録音は続けます");
    }
    return false;
}

// Has to run inside writing(). A recording is recognised by its settings file and the path of its
// first file: writing it again updates the row, while a row without a file is inserted each time.
// An empty result means an SQL error and makes the caller roll back.
std::optional<std::int64_t> Ledger::writeLocked(const Recording& row, std::string_view origin)
{
    const std::vector<RecordingFile> files = filesOf(row);
    const std::optional<std::string> first = files.empty() ? std::nullopt : std::optional(files.front().path);
    std::optional<std::int64_t> id;
    if (first) {
        Statement find(m_db,
                       "SELECT id FROM recordings WHERE settings_file = ?1 AND file = ?2 ORDER BY id DESC LIMIT 1");
        find.bind(1, m_settingsFile).bind(2, first);
        // row() is false both for no match and for an error. Only SQLITE_DONE means that there is
        // no such row; taking an error for that would insert a duplicate.
        if (find.row()) {
            id = find.integer(0);
        } else if (find.code() != SQLITE_DONE) {
            return std::nullopt;
        }
    }
    // Both statements give ?1 to ?15 the same meaning, so one chain of binds serves either. The
    // UPDATE leaves file_fate out on purpose: a rewritten row must not forget that its file was
    // deleted.
    const char* sql = id ? "UPDATE recordings SET slot = ?2, programme = ?3, starts_at = ?4, starts_epoch = ?5, "
                           "planned_seconds = ?6, recorded_seconds = ?7, missing_seconds = ?8, gap_seconds = ?9, "
                           "state = ?10, file = ?11, file_bytes = ?12, reason = ?13, by_user = ?14, written_at = ?15 "
                           "WHERE id = ?16 AND settings_file = ?1"
                         : "INSERT INTO recordings (settings_file, slot, programme, starts_at, starts_epoch, "
                           "planned_seconds, recorded_seconds, missing_seconds, gap_seconds, state, file, file_bytes, "
                           "reason, by_user, written_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                           "?13, ?14, ?15)";
    Statement write(m_db, sql);
    write.bind(1, m_settingsFile)
        .bind(2, std::int64_t{row.slot})
        .bind(3, row.programme)
        .bind(4, localText(row.startsAt))
        .bind(5, epochOf(row.startsAt))
        .bind(6, row.plannedSeconds)
        .bind(7, row.recordedSeconds)
        .bind(8, row.missingSeconds)
        .bind(9, row.gapSeconds)
        .bind(10, stateName(row.state))
        .bind(11, first)
        .bind(12, files.empty() ? std::nullopt : files.front().bytes)
        .bind(13, row.reason)
        .bind(14, std::int64_t{row.byUser ? 1 : 0})
        .bind(15, localText(std::chrono::system_clock::now()));
    // The INSERT has no ?16, and binding it there would be an error that stops the statement from
    // running.
    if (id) {
        write.bind(16, *id);
    }
    if (!write.run()) {
        return std::nullopt;
    }
    // Read before the files are inserted below, since those inserts change the last row id.
    if (!id) {
        id = sqlite3_last_insert_rowid(m_db);
    }
    // A file written again keeps what keep made of it; another file in its place starts anew.
    for (std::size_t i = 0; i < files.size(); ++i) {
        // In the DO UPDATE a bare `file` is the stored value and `excluded.file` the new one, and
        // the right-hand sides see the row as it was before the update. With a.m4a stored as
        // deleted, writing a.m4a again leaves it deleted, while b.m4a in its place becomes kept.
        Statement part(m_db,
                       "INSERT INTO recording_files (recording_id, position, file, file_bytes, origin) "
                       "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (recording_id, position) DO UPDATE SET "
                       "file_fate = CASE WHEN file = excluded.file THEN file_fate ELSE 'kept' END, "
                       "origin = CASE WHEN file = excluded.file THEN origin ELSE excluded.origin END, "
                       "file = excluded.file, file_bytes = excluded.file_bytes");
        part.bind(1, *id)
            .bind(2, static_cast<std::int64_t>(i + 1))
            .bind(3, files[i].path)
            .bind(4, files[i].bytes)
            .bind(5, origin);
        if (!part.run()) {
            return std::nullopt;
        }
    }
    return id;
}

std::optional<std::int64_t> Ledger::write(Recording row)
{
    std::lock_guard guard(m_guard);
    std::optional<std::int64_t> id;
    writing([&] {
        id = writeLocked(row);
        return id.has_value();
    });
    return id;
}

namespace {

// The row's audio is now `recordedSeconds`: what is missing of its plan, and its state, follow.
bool recount(sqlite3* db, std::int64_t id, std::int64_t recordedSeconds)
{
    // With 3600 seconds planned, 3500 recorded leaves 100 missing and gives 'short'. 3599 leaves 1
    // missing and still counts as 'complete', and 3700 is held at 0 missing. A recording with gaps
    // stays 'gaps' however long it is. The former state, even 'missed' or 'failed', is replaced.
    Statement update(db,
                     "UPDATE recordings SET recorded_seconds = ?2, missing_seconds = MAX(planned_seconds - ?2, 0), "
                     "state = CASE WHEN gap_seconds > 0 THEN 'gaps' "
                     "WHEN planned_seconds - ?2 > 1 THEN 'short' ELSE 'complete' END, "
                     "reason = ?3, written_at = ?4 WHERE id = ?1");
    update.bind(1, id)
        .bind(2, recordedSeconds)
        .bind(3, savedReason)
        .bind(4, localText(std::chrono::system_clock::now()));
    return update.run();
}

// The recording's first file, saved: in the row, and as the first of its files.
bool saveFirst(sqlite3* db, std::int64_t id, const std::string& file, std::int64_t fileBytes, std::string_view origin)
{
    // Two tables change here, so the caller's transaction is what keeps them agreeing. `origin` is
    // used only when the file list has no first entry yet; an existing entry keeps its own, apart
    // from the change to 'saved'.
    Statement row(db, "UPDATE recordings SET file = ?2, file_bytes = ?3 WHERE id = ?1");
    row.bind(1, id).bind(2, file).bind(3, fileBytes);
    if (!row.run()) {
        return false;
    }
    // A file the recording's row named without a size is one it could not finish: now saved by a later start.
    Statement part(db,
                   "INSERT INTO recording_files (recording_id, position, file, file_bytes, origin) "
                   "VALUES (?1, 1, ?2, ?3, ?4) ON CONFLICT (recording_id, position) DO UPDATE SET "
                   "origin = CASE WHEN origin = 'ended' AND file_bytes IS NULL THEN 'saved' ELSE origin END, "
                   "file = excluded.file, file_bytes = excluded.file_bytes");
    part.bind(1, id).bind(2, file).bind(3, fileBytes).bind(4, origin);
    return part.run();
}

} // namespace

// Looks for the file's place in a fixed order: as a recording's first file, as a later file
// already listed, as the next part of a split recording, and last as an orphan. It runs inside
// writing() and returns false only on an SQL error. Parts have to arrive in the order of their
// names, because each is joined to the one before it: a "_3" that comes before its "_2" finds
// nothing to follow.
bool Ledger::savedLocked(const std::string& file, std::int64_t recordedSeconds, std::int64_t fileBytes,
                         const std::optional<Recording>& orphan)
{
    // The row that names it first.
    Statement named(m_db,
                    "SELECT r.id, r.file_bytes IS NULL, EXISTS (SELECT 1 FROM recording_files l "
                    "WHERE l.recording_id = r.id AND l.position > 1) FROM recordings r "
                    "WHERE r.settings_file = ?1 AND r.file = ?2 ORDER BY r.id DESC LIMIT 1");
    // The columns are the row's id, whether its file has no size yet, and whether files after the
    // first are listed.
    named.bind(1, m_settingsFile).bind(2, file);
    // A missing size marks a file that the recording's end could not finish. It becomes 'saved',
    // which lets later parts join it below; a file that had its size stays 'ended' and takes none.
    if (named.row()) {
        const std::int64_t id = named.integer(0);
        const bool laterFiles = named.integer(2) != 0;
        // Seen again after its later files came: its seconds are counted already.
        return saveFirst(m_db, id, file, fileBytes, named.integer(1) != 0 ? "saved" : "ended")
            && (laterFiles || recount(m_db, id, recordedSeconds));
    }
    if (named.code() != SQLITE_DONE) {
        return false;
    }
    // A later file already taken in: seen again.
    Statement later(m_db,
                    "SELECT f.recording_id, f.position FROM recording_files f JOIN recordings r "
                    "ON r.id = f.recording_id WHERE r.settings_file = ?1 AND f.file = ?2 AND f.position > 1 "
                    "ORDER BY f.recording_id DESC LIMIT 1");
    // Only the size is refreshed for a later file. Its seconds were added when it was taken in,
    // and adding them again would count them twice.
    later.bind(1, m_settingsFile).bind(2, file);
    if (later.row()) {
        Statement update(m_db, "UPDATE recording_files SET file_bytes = ?3 WHERE recording_id = ?1 AND position = ?2");
        update.bind(1, later.integer(0)).bind(2, later.integer(1)).bind(3, fileBytes);
        return update.run();
    }
    if (later.code() != SQLITE_DONE) {
        return false;
    }
    if (const std::optional<std::string> before = earlierFileName(file)) {
        // A name ending in "_2" can also be the own name of another recording in the same minute,
        // so the name alone is not enough. The first file must be one that a later start saved,
        // and the earlier file must be the last one listed, which keeps the positions without a
        // hole.
        Statement split(m_db,
                        "SELECT r.id, r.recorded_seconds, l.position FROM recordings r "
                        "JOIN recording_files l ON l.recording_id = r.id "
                        "JOIN recording_files f ON f.recording_id = r.id AND f.position = 1 "
                        "WHERE r.settings_file = ?1 AND l.file = ?2 AND f.origin = 'saved' "
                        "AND l.position = (SELECT MAX(position) FROM recording_files WHERE recording_id = r.id) "
                        "ORDER BY r.id DESC LIMIT 1");
        split.bind(1, m_settingsFile).bind(2, before);
        if (split.row()) {
            const std::int64_t id = split.integer(0);
            Statement part(m_db,
                           "INSERT INTO recording_files (recording_id, position, file, file_bytes, origin) "
                           "VALUES (?1, ?2, ?3, ?4, 'found')");
            part.bind(1, id).bind(2, split.integer(2) + 1).bind(3, file).bind(4, fileBytes);
            // Adds this part to what the row already counts: 3000 seconds in the first file and
            // 600 in this one give 3600, and with 3600 planned the state goes from 'short' to
            // 'complete'.
            return part.run() && recount(m_db, id, split.integer(1) + recordedSeconds);
        }
        if (split.code() != SQLITE_DONE) {
            return false;
        }
    }
    // Nothing in the ledger fits and the caller offers no row to make. That is no failure, so the
    // empty transaction is committed and nothing is logged.
    if (!orphan) {
        return true;
    }
    // A row of its programme in its minute that names no file, such as the missed row a start wrote for it.
    Statement fileless(m_db,
                       "SELECT id FROM recordings WHERE settings_file = ?1 AND file IS NULL AND slot = ?2 "
                       "AND starts_epoch >= ?3 AND starts_epoch < ?3 + 60 ORDER BY id DESC LIMIT 1");
    // The range covers one minute from the orphan's start. For 06:45:00 a row that starts at
    // 06:45:30 matches, and one at 06:46:00 does not.
    fileless.bind(1, m_settingsFile).bind(2, std::int64_t{orphan->slot}).bind(3, epochOf(orphan->startsAt));
    if (fileless.row()) {
        const std::int64_t id = fileless.integer(0);
        // The row found is turned into the recording: it gets the file, and recount() replaces its
        // state and reason, so the broadcast is not listed once as missed and once as recorded.
        return saveFirst(m_db, id, file, fileBytes, "found") && recount(m_db, id, recordedSeconds);
    }
    if (fileless.code() != SQLITE_DONE) {
        return false;
    }
    Recording row = *orphan;
    row.file = file;
    row.fileBytes = fileBytes;
    // filesOf() prefers the list to the single file, so a list left in the orphan would hide the
    // file just set.
    row.files.clear();
    row.recordedSeconds = recordedSeconds;
    row.missingSeconds = std::max<std::int64_t>(row.plannedSeconds - recordedSeconds, 0);
    // The same tolerance of one second as in recount(): with 1800 planned, 1799 recorded is
    // complete and 1700 is short.
    row.state = row.missingSeconds > 1 ? State::Short : State::Complete;
    row.reason = savedReason;
    return writeLocked(row, "found").has_value();
}

void Ledger::saved(const std::string& file, std::int64_t recordedSeconds, std::int64_t fileBytes,
                   const std::optional<Recording>& orphan)
{
    std::lock_guard guard(m_guard);
    // The searches and the change share one transaction. The result is dropped, since writing()
    // has already reported a failure.
    writing([&] { return savedLocked(file, recordedSeconds, fileBytes, orphan); });
}

void Ledger::setFileFates(std::int64_t id, const std::vector<RecordingFile>& files)
{
    // std::all_of is true for an empty list, hence the extra test; without it a recording without
    // files would be marked deleted.
    const bool allDeleted = !files.empty() && std::all_of(files.begin(), files.end(), [](const RecordingFile& file) {
        return file.fate == FileFate::Deleted;
    });
    const bool anyChanged = std::any_of(files.begin(), files.end(),
                                        [](const RecordingFile& file) { return file.fate == FileFate::Changed; });
    // Deleted needs every file gone, and one changed file outweighs deleted ones. Deleted with
    // Kept gives Kept, so keepNewest() comes back to the file that could not be removed; Deleted
    // with Changed gives Changed.
    const FileFate fate = allDeleted ? FileFate::Deleted : anyChanged ? FileFate::Changed : FileFate::Kept;
    std::lock_guard guard(m_guard);
    writing([&] {
        for (std::size_t i = 0; i < files.size(); ++i) {
            // Only the file keep looked at: a row of an older recorder may not list it yet.
            Statement part(m_db,
                           "INSERT INTO recording_files (recording_id, position, file, file_bytes, file_fate) "
                           "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (recording_id, position) DO UPDATE SET "
                           "file_fate = excluded.file_fate WHERE file = excluded.file");
            // The WHERE at the end protects a file that has taken this position since the list was
            // read: its fate is left alone, and the statement still counts as a success.
            part.bind(1, id)
                .bind(2, static_cast<std::int64_t>(i + 1))
                .bind(3, files[i].path)
                .bind(4, files[i].bytes)
                .bind(5, fateName(files[i].fate));
            if (!part.run()) {
                return false;
            }
        }
        Statement update(m_db, "UPDATE recordings SET file_fate = ?2 WHERE id = ?1");
        update.bind(1, id).bind(2, fateName(fate));
        return update.run();
    });
}

// Needs an open database and m_guard held by the caller. Runs one query for each row, in order of
// position, so the first entry is the recording's first file.
void Ledger::readFiles(std::vector<Recording>& rows) const
{
    for (Recording& row : rows) {
        Statement read(m_db,
                       "SELECT file, file_bytes, file_fate FROM recording_files WHERE recording_id = ?1 "
                       "ORDER BY position");
        read.bind(1, row.id);
        while (read.row()) {
            row.files.push_back(RecordingFile{
                read.text(0), read.isNull(1) ? std::nullopt : std::optional(read.integer(1)), fateFrom(read.text(2))});
        }
        // Written by a recorder of version 1 into this file since it was brought up to date.
        if (row.files.empty() && row.file) {
            row.files.push_back(RecordingFile{*row.file, row.fileBytes, row.fileFate});
        }
    }
}

// Newest start first; among equal starts the row written last comes first. `limit` counts
// recordings, not files.
std::vector<Recording> Ledger::recent(int limit) const
{
    std::lock_guard guard(m_guard);
    std::vector<Recording> rows;
    if (!m_db) {
        return rows;
    }
    const std::string sql = std::string("SELECT ") + rowColumns
        + " FROM recordings WHERE settings_file = ?1 ORDER BY starts_epoch DESC, id DESC LIMIT ?2";
    Statement read(m_db, sql.c_str());
    read.bind(1, m_settingsFile).bind(2, std::int64_t{limit});
    while (read.row()) {
        rows.push_back(rowFrom(read));
    }
    readFiles(rows);
    return rows;
}

// keepNewest() counts from the front of this list to decide what to delete, so the order by
// falling start time must not change.
std::vector<Recording> Ledger::withFiles(int slot) const
{
    std::lock_guard guard(m_guard);
    std::vector<Recording> rows;
    if (!m_db) {
        return rows;
    }
    const std::string sql = std::string("SELECT ") + rowColumns
        + " FROM recordings WHERE settings_file = ?1 AND slot = ?2 AND file IS NOT NULL"
          " ORDER BY starts_epoch DESC, id DESC";
    Statement read(m_db, sql.c_str());
    read.bind(1, m_settingsFile).bind(2, std::int64_t{slot});
    while (read.row()) {
        rows.push_back(rowFrom(read));
    }
    readFiles(rows);
    return rows;
}

// Matches the exact second, and a row in any state counts, a missed one included. A closed ledger
// or a failed query also gives false.
bool Ledger::hasRow(int slot, Clock::time_point startsAt) const
{
    std::lock_guard guard(m_guard);
    if (!m_db) {
        return false;
    }
    Statement read(m_db, "SELECT 1 FROM recordings WHERE settings_file = ?1 AND slot = ?2 AND starts_epoch = ?3");
    read.bind(1, m_settingsFile).bind(2, std::int64_t{slot}).bind(3, epochOf(startsAt));
    return read.row();
}

namespace {

// Each settings file has one row, made by the first beat and overwritten by later ones, so only
// the latest sign of life is known.
bool beat(sqlite3* db, const std::string& settingsFile, Clock::time_point now)
{
    Statement update(db,
                     "INSERT INTO heartbeats (settings_file, alive_epoch, alive_at, pid) VALUES (?1, ?2, ?3, ?4) "
                     "ON CONFLICT (settings_file) DO UPDATE SET alive_epoch = excluded.alive_epoch, "
                     "alive_at = excluded.alive_at, pid = excluded.pid");
    update.bind(1, settingsFile).bind(2, epochOf(now)).bind(3, localText(now)).bind(4, std::int64_t{::getpid()});
    return update.run();
}

bool forget(sqlite3* db, const std::string& settingsFile)
{
    Statement remove(db, "DELETE FROM reservations WHERE settings_file = ?1");
    remove.bind(1, settingsFile);
    return remove.run();
}

} // namespace

// Replaces the whole set for this settings file. Deleting and inserting share one transaction, so
// another reader sees the old list or the new one, never a part, and an empty list leaves no
// reservations.
void Ledger::reserve(const std::vector<Reserved>& programmes, Clock::time_point now)
{
    std::lock_guard guard(m_guard);
    writing([&] {
        if (!forget(m_db, m_settingsFile)) {
            return false;
        }
        for (const Reserved& programme : programmes) {
            // The key is settings file and slot, so if a slot comes twice in the list the later
            // entry stays.
            Statement insert(m_db,
                             "INSERT OR REPLACE INTO reservations (settings_file, slot, programme, minutes, "
                             "week_table, stime) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            insert.bind(1, m_settingsFile)
                .bind(2, std::int64_t{programme.slot})
                .bind(3, programme.programme)
                .bind(4, programme.minutes)
                .bind(5, programme.weekTable)
                .bind(6, programme.startTime);
            if (!insert.run()) {
                return false;
            }
        }
        // Beating in the same transaction sets the time from which these reservations count. A
        // later catchUpMissed() does not hold them against an hour before they were made.
        return beat(m_db, m_settingsFile, now);
    });
}

// Leaves the reservations alone. The time since the last beat is what a later start treats as time
// not running, so broadcasts that began before it are not looked at again.
void Ledger::heartbeat(Clock::time_point now)
{
    std::lock_guard guard(m_guard);
    writing([&] { return beat(m_db, m_settingsFile, now); });
}

std::vector<Reserved> Ledger::reserved() const
{
    std::lock_guard guard(m_guard);
    std::vector<Reserved> programmes;
    if (!m_db) {
        return programmes;
    }
    Statement read(m_db,
                   "SELECT slot, programme, minutes, week_table, stime FROM reservations "
                   "WHERE settings_file = ?1 ORDER BY slot");
    read.bind(1, m_settingsFile);
    while (read.row()) {
        programmes.push_back(
            Reserved{static_cast<int>(read.integer(0)), read.text(1), read.integer(2), read.text(3), read.text(4)});
    }
    return programmes;
}

// nullopt when no beat was ever written for this settings file, and also when the ledger is closed
// or the query fails.
std::optional<Clock::time_point> Ledger::lastAlive() const
{
    std::lock_guard guard(m_guard);
    if (!m_db) {
        return std::nullopt;
    }
    Statement read(m_db, "SELECT alive_epoch FROM heartbeats WHERE settings_file = ?1");
    read.bind(1, m_settingsFile);
    if (read.row()) {
        return momentOf(read.integer(0));
    }
    return std::nullopt;
}

// Works out which reserved broadcasts began while no recorder was alive, writes a missed row for
// each and returns those rows. It clears the reservations as it goes, so the caller has to call
// reserve() again afterwards.
std::vector<Recording> Ledger::catchUpMissed(Clock::time_point now, std::chrono::seconds lookBack)
{
    // Both calls take m_guard themselves, so they come before the lock below. They also have to
    // come before the step, which deletes the reservations and moves the heartbeat to `now`.
    const std::vector<Reserved> programmes = reserved();
    const std::optional<Clock::time_point> alive = lastAlive();
    std::vector<Recording> missed;
    std::lock_guard guard(m_guard);
    const bool done = writing([&] {
        missed.clear();
        // Without a heartbeat there is no telling since when nothing ran, so a first start reports
        // nothing as missed.
        if (alive) {
            // The later of the two moments wins. With a day of look-back, a recorder last alive
            // two hours ago checks two hours, and one silent for three days checks only the last
            // day.
            const Clock::time_point from = std::max(*alive, now - lookBack);
            for (const Moment& moment : momentsBetween(programmes, from, now)) {
                // writeLocked() inserts a row without a file each time, so this lookup is what
                // prevents duplicates. A broadcast that already has a row, whatever its state, is
                // passed over.
                Statement known(m_db,
                                "SELECT 1 FROM recordings WHERE settings_file = ?1 AND slot = ?2 "
                                "AND starts_epoch = ?3");
                known.bind(1, m_settingsFile).bind(2, std::int64_t{moment.slot}).bind(3, epochOf(moment.at));
                if (known.row()) {
                    continue;
                }
                if (known.code() != SQLITE_DONE) {
                    return false;
                }
                Recording row;
                row.slot = moment.slot;
                row.programme = moment.programme;
                row.startsAt = moment.at;
                // Nothing was recorded, so the whole length is missing: 30 minutes give 1800
                // seconds planned and 1800 missing.
                row.plannedSeconds = moment.minutes * 60;
                row.missingSeconds = row.plannedSeconds;
                row.state = State::Missed;
                row.reason = "ケルバRecorder が動いていなかったため録音できませんでした";
                const std::optional<std::int64_t> id = writeLocked(row);
                if (!id) {
                    return false;
                }
                // writeLocked() stores the id and the settings file without touching `row`, so
                // both are filled in here for the caller.
                row.id = *id;
                row.settingsFile = m_settingsFile;
                missed.push_back(std::move(row));
            }
        }
        // Done even when nothing was missed. With the old reservations gone and the heartbeat at
        // `now`, another start does not judge the same stretch of time again.
        return forget(m_db, m_settingsFile) && beat(m_db, m_settingsFile, now);
    });
    // After a rollback the collected rows are not in the database and their ids lead nowhere, so
    // none are returned.
    if (!done) {
        missed.clear();
    }
    return missed;
}

} // namespace ledger
