/*
 * Builds ledger rows from three sources: a recording that has ended, the earlier starts that
 * passed unrun before it, and the name of a saved file that has no row. The first takes its state
 * from the outcome and the measured seconds, the second recomputes its moments from the
 * reservation through momentsBetween(), and the third parses the name against the slots' file
 * bases. Rows are only returned here, never written; the disk is touched just to read file sizes.
 */
#include "ledger/rows.h"

#include "ledger/moments.h"
#include "settings/recorder_settings.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>

namespace ledger {

namespace {

State stateOf(const RecordingResult& result, std::int64_t planned, std::int64_t recorded)
{
    switch (result.outcome) {
    case RecordingResult::Outcome::Missed:
        return State::Missed;
    case RecordingResult::Outcome::NotStarted:
    case RecordingResult::Outcome::Refused:
    case RecordingResult::Outcome::Abandoned:
        return State::Failed;
    case RecordingResult::Outcome::Stopped:
        return State::Stopped;
    case RecordingResult::Outcome::Recorded:
    case RecordingResult::Outcome::RecordedWithFaults:
        break;
    }
    // From here on the outcome says that something was recorded, and the measurements decide.
    // Without a length it is a failure, and gaps outrank shortness: a file with both is reported
    // as Gaps.
    if (!result.recordedSeconds) {
        return State::Failed;
    }
    if (result.gapSeconds > 0) {
        return State::Gaps;
    }
    // A second of slack: a file's length is read from its frames, not cut to the second.
    return recorded + 1 < planned ? State::Short : State::Complete;
}

} // namespace

std::string absolutePath(const std::string& path)
{
    // The path is tidied as text alone, so the file need not exist and symbolic links are not
    // resolved. On an error the path comes back as given.
    std::error_code ec;
    const std::filesystem::path made = std::filesystem::absolute(path, ec);
    return ec ? path : made.lexically_normal().string();
}

Recording rowOf(const Finished& finished)
{
    const RecordingResult& result = finished.result;
    Recording row;
    row.slot = finished.slot;
    row.programme = finished.programme;
    row.startsAt = std::chrono::floor<std::chrono::seconds>(finished.due.due);
    row.plannedSeconds = finished.minutes * 60;
    // Rounded down to whole seconds: 899.7 of a planned 900 gives 899 recorded and 1 missing,
    // which stateOf() still calls Complete, whereas 898 would be Short.
    row.recordedSeconds = result.recordedSeconds ? static_cast<std::int64_t>(std::floor(*result.recordedSeconds)) : 0;
    // A recording that ran past its planned length has nothing missing, not a negative number.
    row.missingSeconds = std::max<std::int64_t>(row.plannedSeconds - row.recordedSeconds, 0);
    row.gapSeconds = result.gapSeconds;
    row.state = stateOf(result, row.plannedSeconds, row.recordedSeconds);
    row.byUser = finished.byUser;
    if (!result.outputPath.empty()
        && (result.recordedSeconds || result.outcome == RecordingResult::Outcome::Abandoned)) {
        // A recording closed during it names only the file it was to make; the next start saves it.
        const std::vector<std::string>& paths =
            result.outputPaths.empty() ? std::vector<std::string>{result.outputPath} : result.outputPaths;
        for (const std::string& path : paths) {
            RecordingFile file{absolutePath(path), std::nullopt, FileFate::Kept};
            struct stat info = {};
            // A size is set only for a regular file that is there now; lstat does not follow a
            // symbolic link. Otherwise it stays empty, which differs from a size of 0.
            if (result.recordedSeconds && ::lstat(file.path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                file.bytes = static_cast<std::int64_t>(info.st_size);
            }
            row.files.push_back(std::move(file));
        }
        // The first file also stands in the row's single-file fields. front() is valid because an
        // empty outputPaths was replaced by outputPath above.
        row.file = row.files.front().path;
        row.fileBytes = row.files.front().bytes;
    }
    if (result.outcome == RecordingResult::Outcome::Abandoned) {
        row.reason = "録音中に終了しました。次の起動で保存します";
    } else if (row.state != State::Complete) {
        row.reason = !result.sentence.empty() ? result.sentence : result.reason;
    }
    return row;
}

std::vector<Recording> skippedRows(const Finished& finished, const Reserved& reserved)
{
    std::vector<Recording> rows;
    const DueRun& due = finished.due;
    if (due.skipped <= 0) {
        return rows;
    }
    // The range excludes its start and includes its end, so moving both back one second takes in
    // the first skipped moment and leaves out the one that was recorded, which has its own row.
    std::vector<Moment> moments =
        momentsBetween({reserved}, due.firstSkipped - std::chrono::seconds(1), due.due - std::chrono::seconds(1));
    // If the recomputed list does not begin at the moment the timetable noted, the reservation
    // cannot be relied on for the rest. This also covers every-N entries, for which
    // momentsBetween() gives nothing.
    if (moments.empty() || moments.front().at != std::chrono::floor<std::chrono::seconds>(due.firstSkipped)) {
        moments = {Moment{due.firstSkipped, finished.slot, finished.programme, finished.minutes}};
    }
    // Never more rows than the timetable counted: with 2 skipped and 3 recomputed, the two
    // earliest stay.
    if (moments.size() > static_cast<std::size_t>(due.skipped)) {
        moments.resize(static_cast<std::size_t>(due.skipped));
    }
    for (const Moment& moment : moments) {
        Recording row;
        row.slot = finished.slot;
        row.programme = finished.programme;
        row.startsAt = std::chrono::floor<std::chrono::seconds>(moment.at);
        row.plannedSeconds = finished.minutes * 60;
        row.missingSeconds = row.plannedSeconds;
        row.state = State::Missed;
        row.reason = "コンピューターが止まっていたため録音できませんでした";
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

bool digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::optional<Recording> orphanRowOf(const std::string& file, const RecorderSettings& settings)
{
    const std::string name = std::filesystem::path(file).filename().string();
    const SlotSettings* best = nullptr;
    for (const SlotSettings& slot : settings.programmeSlots) {
        // The underscore belongs to the match. For "news_en_20240105_0645.m4a" both "news" and
        // "news_en" fit, and the longer wins; between equal bases the earlier slot is kept.
        if (slot.fileBase && !(*slot.fileBase).empty() && name.rfind(*slot.fileBase + "_", 0) == 0
            && (!best || (*slot.fileBase).size() > (*best->fileBase).size())) {
            best = &slot;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    // "YYYYMMDD_HHMM" then ".m4a" or "_n.m4a".
    const std::string_view rest = std::string_view(name).substr((*best->fileBase).size() + 1);
    // 17 is the shortest possible rest: 8 date digits, an underscore, 4 time digits and ".m4a".
    // Checking it first keeps the indexing below in range, and the digit checks keep std::stoi
    // from throwing.
    if (rest.size() < 17 || !digits(rest.substr(0, 8)) || rest[8] != '_' || !digits(rest.substr(9, 4))) {
        return std::nullopt;
    }
    const std::string_view tail = rest.substr(13);
    // In "_2.m4a" the digits between the underscore and the extension number size - 5, here 1. The
    // size must exceed 5, so "_.m4a" is refused.
    if (tail != ".m4a"
        && !(tail.size() > 5 && tail[0] == '_' && digits(tail.substr(1, tail.size() - 5))
             && tail.substr(tail.size() - 4) == ".m4a")) {
        return std::nullopt;
    }
    std::tm local{};
    local.tm_year = std::stoi(std::string(rest.substr(0, 4))) - 1900;
    local.tm_mon = std::stoi(std::string(rest.substr(4, 2))) - 1;
    local.tm_mday = std::stoi(std::string(rest.substr(6, 2)));
    local.tm_hour = std::stoi(std::string(rest.substr(9, 2)));
    local.tm_min = std::stoi(std::string(rest.substr(11, 2)));
    // The name holds local time without saying whether summer time applied; -1 lets mktime work it
    // out for that date.
    local.tm_isdst = -1;
    const std::time_t minute = std::mktime(&local);
    if (minute == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    Recording row;
    row.slot = best->number;
    row.programme = best->title.shown();
    row.startsAt = std::chrono::system_clock::from_time_t(minute);
    // Planned length comes from the slot's present settings, 0 when it has none. The recorded
    // length, state and files keep their defaults.
    row.plannedSeconds = best->minutes ? best->minutes.value() * 60 : 0;
    return row;
}

} // namespace ledger
