#include "ledger/rows.h"

#include "ledger/moments.h"

#include <algorithm>
#include <cmath>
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
    if (!result.recordedSeconds) {
        return State::Failed;
    }
    if (result.gapSeconds > 0) {
        return State::Gaps;
    }
    // A second of slack: a file's length is read from its frames, not cut to the second.
    return recorded + 1 < planned ? State::Short : State::Complete;
}

std::string absolute(const std::string& path)
{
    std::error_code ec;
    const std::filesystem::path made = std::filesystem::absolute(path, ec);
    return ec ? path : made.lexically_normal().string();
}

} // namespace

Recording rowOf(const Finished& finished)
{
    const RecordingResult& result = finished.result;
    Recording row;
    row.slot = finished.slot;
    row.programme = finished.programme;
    row.startsAt = std::chrono::floor<std::chrono::seconds>(finished.due.due);
    row.plannedSeconds = finished.minutes * 60;
    row.recordedSeconds = result.recordedSeconds ? static_cast<std::int64_t>(std::floor(*result.recordedSeconds)) : 0;
    row.missingSeconds = std::max<std::int64_t>(row.plannedSeconds - row.recordedSeconds, 0);
    row.gapSeconds = result.gapSeconds;
    row.state = stateOf(result, row.plannedSeconds, row.recordedSeconds);
    row.byUser = finished.byUser;
    if (!result.outputPath.empty()
        && (result.recordedSeconds || result.outcome == RecordingResult::Outcome::Abandoned)) {
        row.file = absolute(result.outputPath);
        struct stat info = {};
        if (result.recordedSeconds && ::lstat(row.file->c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            row.fileBytes = static_cast<std::int64_t>(info.st_size);
        }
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
    std::vector<Moment> moments =
        momentsBetween({reserved}, due.firstSkipped - std::chrono::seconds(1), due.due - std::chrono::seconds(1));
    if (moments.empty() || moments.front().at != std::chrono::floor<std::chrono::seconds>(due.firstSkipped)) {
        moments = {Moment{due.firstSkipped, finished.slot, finished.programme, finished.minutes}};
    }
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

} // namespace ledger
