#include "recording/recording_job.h"

#include "recording/finish_recording.h"
#include "settings/settings_check.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace {

using namespace std::chrono_literals;

std::tm localTime(Clock::time_point moment)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

std::string format(const std::tm& moment, const char* pattern)
{
    char buffer[64];
    const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &moment);
    return std::string(buffer, length);
}

std::int64_t wholeSeconds(Clock::time_point::duration d)
{
    return std::chrono::floor<std::chrono::seconds>(d).count();
}

std::chrono::milliseconds percentOf(std::chrono::milliseconds total, int percent)
{
    return total * percent / 100;
}

bool hasNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

// A title as the log quotes it. A NUL would end the line early in some viewers, so it is shown as \0.
std::string quoted(const std::string& title)
{
    std::string shown;
    for (const char c : title) {
        if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    return "「" + shown + "」";
}

// The starts that could not be recorded: the first of them, and how many.
std::string missedWhen(Clock::time_point first, std::int64_t count)
{
    std::string when = format(localTime(first), "%Y-%m-%d %H:%M");
    if (count > 1) {
        when += " から " + std::to_string(count) + " 回分";
    }
    return when;
}

constexpr std::string_view missedBecause = "開始時刻に間に合いませんでした (スリープ中か前の録音中でした)";

// One line for `count` starts that could not be recorded, the first of them at `first`.
std::string missedLine(Clock::time_point first, std::int64_t count, const std::string& title)
{
    return "録音できませんでした " + missedWhen(first, count) + " " + quoted(title) + ": " + std::string(missedBecause);
}

// A log line without the words that open every refusal: the sentence says that already.
std::string withoutOpening(std::string line)
{
    for (const std::string_view opening : {"録音できません: ", "録音できません "}) {
        if (line.rfind(opening, 0) == 0) {
            return line.substr(opening.size());
        }
    }
    return line;
}

// The paths one after the other, as a sentence lists them.
std::string listed(const std::vector<std::string>& paths)
{
    std::string text;
    for (const std::string& path : paths) {
        if (!path.empty()) {
            text += (text.empty() ? "" : "、") + path;
        }
    }
    return text;
}

// 「録音中です 900 秒」 with the programme's own seconds of the `total` recorded, and the margins of it named
// after them; a margin that a late start used up is not named.
std::string recordingLine(std::int64_t total, std::int64_t before, std::int64_t after)
{
    after = std::min(after, total);
    before = std::min(before, total - after);
    std::string line = "録音中です " + std::to_string(total - before - after) + " 秒";
    std::string margins;
    if (before > 0) {
        margins += "前 " + std::to_string(before) + " 秒";
    }
    if (after > 0) {
        margins += (margins.empty() ? "" : "・") + std::string("後 ") + std::to_string(after) + " 秒";
    }
    if (!margins.empty()) {
        line += "（" + margins + "を含めて録音します）";
    }
    return line;
}

std::string listedStretches(const std::vector<std::string>& stretches)
{
    std::string text;
    for (const std::string& stretch : stretches) {
        text += (text.empty() ? "" : "、") + stretch;
    }
    return text;
}

std::string secondsText(double seconds)
{
    return std::to_string(static_cast<std::int64_t>(seconds)) + " 秒";
}

// What happened, in one sentence for someone who was away: what went wrong and what was saved where.
std::string sentenceOf(const RecordingResult& result, const std::string& title)
{
    const std::string programme = quoted(title);
    const std::string files =
        listed(result.outputPaths.empty() ? std::vector<std::string>{result.outputPath} : result.outputPaths);
    const std::string saved = files.empty() ? std::string() : "保存先: " + files;
    const std::string asideText = listed(result.setAside);
    const std::string aside =
        asideText.empty() ? std::string() : "読めない途中のファイルは " + asideText + " に残しました。";
    switch (result.outcome) {
    case RecordingResult::Outcome::Recorded:
        return programme + "を録音しました。" + saved;
    case RecordingResult::Outcome::Stopped:
        return programme + "の録音を途中で停止しました。" + (result.recordedSeconds ? saved : std::string());
    case RecordingResult::Outcome::Abandoned:
        return programme + "の録音は次の起動時に保存します。";
    case RecordingResult::Outcome::RecordedWithFaults:
        break;
    case RecordingResult::Outcome::Missed:
        return result.missed + " の" + programme + "を録音できませんでした。" + std::string(missedBecause) + "。";
    case RecordingResult::Outcome::NotStarted:
    case RecordingResult::Outcome::Refused:
        return programme + "を録音できませんでした（" + withoutOpening(result.reason) + "）。";
    }
    if (!result.recordedSeconds) {
        return programme + "を録音できませんでした（"
            + (result.reason.empty() ? "詳しくはログをご覧ください" : result.reason) + "）。" + aside;
    }
    const double recorded = *result.recordedSeconds;
    if (result.partsKept) {
        return programme + "の録音の一部をまだ保存できていません（途中のファイルは次の起動時に保存します）。" + aside
            + saved;
    }
    if (result.outputPaths.size() > 1) {
        return programme + "の録音は放送の音声の形式が途中で変わったため " + std::to_string(result.outputPaths.size())
            + " 個のファイルに分けて保存しました（合わせて " + secondsText(recorded) + "）。" + aside + saved;
    }
    if (!aside.empty()) {
        return programme + "の録音の一部を読めませんでした（" + secondsText(recorded) + "を保存）。" + aside + saved;
    }
    if (result.askedSeconds > 0 && recorded < static_cast<double>(result.askedSeconds) - 1) {
        return programme + "の録音は " + secondsText(recorded) + "しかありません（予定 "
            + secondsText(static_cast<double>(result.askedSeconds)) + "）。" + saved;
    }
    if (result.silentSeconds > recorded / 2) {
        return programme + "の録音の大半が無音でした（" + listedStretches(result.silences) + "）。" + saved;
    }
    if (result.gapSeconds > 0) {
        return programme + "の録音は途中で " + secondsText(static_cast<double>(result.gapSeconds)) + "途切れました。"
            + saved;
    }
    return programme + "の録音中に問題がありました（詳しくはログをご覧ください）。" + saved;
}

} // namespace

RecordingJob::RecordingJob(Expected<Station, Failure> station, const Clock& clock, ProcessLauncher& launcher,
                           LogSink log, ProgrammeSource programme, std::function<void()> stopPlayer,
                           RecordingPolicy policy, const StopSignal* stop, ReconnectState* reconnect)
    : m_station(std::move(station))
    , m_clock(clock)
    , m_launcher(launcher)
    , m_log(std::move(log))
    , m_programme(std::move(programme))
    , m_stopPlayer(std::move(stopPlayer))
    , m_policy(policy)
    , m_stop(stop)
    , m_reconnect(reconnect)
{
}

RecordingResult RecordingJob::run(Clock::time_point dueMoment) const
{
    return run(DueRun{dueMoment});
}

RecordingResult RecordingJob::refused(RecordingResult result, const std::string& line) const
{
    m_log(line);
    result.reason = line;
    return result;
}

RecordingResult RecordingJob::run(const DueRun& dueRun) const
{
    RecordingResult result = record(dueRun);
    result.sentence = sentenceOf(result, result.title);
    return result;
}

RecordingResult RecordingJob::record(const DueRun& dueRun) const
{
    RecordingResult result;
    if (m_stopPlayer) {
        m_stopPlayer();
    }

    const ProgrammeFields programme = m_programme();
    result.title = programme.title;
    if (!m_station) {
        return refused(std::move(result), m_station.error().text);
    }
    const Station& station = m_station.value();
    const std::vector<std::string>& arguments = station.ffmpegCommand;

    if (hasNul(programme.fileBase)) {
        return refused(std::move(result),
                       "録音できません: 番組" + quoted(programme.title) + "の " + programme.fileBaseKey
                           + " に NUL 文字が含まれています");
    }
    if (const std::optional<Failure> problem =
            settings_check::fileNameProblem(programme.fileBase, programme.fileBaseKey)) {
        return refused(std::move(result), "録音できません: 番組" + quoted(programme.title) + "の " + problem->text);
    }
    if (hasNul(programme.title)) {
        return refused(std::move(result),
                       "録音できません: 番組" + quoted(programme.title) + "の " + programme.titleKey
                           + " に NUL 文字が含まれています");
    }
    if (!programme.minutes) {
        return refused(std::move(result),
                       "録音できません: 番組" + quoted(programme.title) + "の " + programme.minutesKey + ": "
                           + programme.minutes.error().text);
    }
    const std::int64_t programmeSeconds = programme.minutes.value() * 60;
    const std::int64_t before = std::max<std::int64_t>(programme.marginBefore, 0);
    const std::int64_t after = std::max<std::int64_t>(programme.marginAfter, 0);

    // One reading for every stamp, so a run that crosses midnight is named after the day it began. A run that
    // begins ahead of the programme is named, tagged and told by the programme's own start.
    const Clock::time_point startMoment = m_clock.now();
    const Clock::time_point programmeStart = dueRun.due + std::chrono::seconds(before);
    // Without a margin, the moment the recording began, as ever (a clock a little behind names the minute before).
    const std::tm start = localTime(before > 0 ? std::max(startMoment, programmeStart) : startMoment);
    const std::string namedPath = station.folder + programme.fileBase + format(start, "_%Y%m%d_%H%M") + ".m4a";
    const std::string tagDate = format(start, " %Y%m%d");
    const std::string track = format(start, "%d");

    // A moment found late (the computer slept, or the previous recording ran on) still records
    // what is left of the programme, so the file ends when the programme does. Lateness counts from the moment
    // the recording was to begin, margin and all.
    const Clock::time_point::duration lateness = startMoment - dueRun.due;
    const bool late = lateness >= m_policy.lateTolerance;
    const std::int64_t secondsLate = late ? wholeSeconds(lateness) : 0;
    const std::int64_t seconds = before + programmeSeconds + after - secondsLate;
    result.askedSeconds = seconds;
    const std::int64_t skipped = std::max<std::int64_t>(dueRun.skipped, 0);
    if (seconds <= 0) {
        // What went by unrun and the broadcast that has just ended are one stretch: one line for all.
        result.outcome = RecordingResult::Outcome::Missed;
        result.missed = missedWhen(skipped > 0 ? dueRun.firstSkipped : dueRun.due, skipped + 1);
        return refused(std::move(result),
                       missedLine(skipped > 0 ? dueRun.firstSkipped : dueRun.due, skipped + 1, programme.title));
    }
    if (skipped > 0) {
        m_log(missedLine(dueRun.firstSkipped, skipped, programme.title));
    }

    if (station.urlProblem) {
        return refused(std::move(result), station.urlProblem->text);
    }

    const std::vector<Tag> tags{
        {"title", programme.title + tagDate}, {"artist", "NHK"}, {"album", "NHK"}, {"track", track}};
    // An earlier recording of the same minute (a restart), or another recorder's on the same folder, keeps its
    // name: the owner file, made exclusively, takes ours.
    const Expected<std::string, Failure> claimed = claimRecordingPath(namedPath, tags);
    if (!claimed) {
        result.outcome = RecordingResult::Outcome::NotStarted;
        return refused(std::move(result), "録音できません " + claimed.error().text);
    }
    const std::string outputPath = claimed.value();
    RecordingCommand command{arguments, station.url, tags, outputPath};
    result.outputPath = outputPath;

    if (late) {
        m_log("開始が " + std::to_string(secondsLate) + " 秒遅れました 残り " + std::to_string(seconds)
              + " 秒を録音します");
    }
    if (outputPath != namedPath) {
        m_log("同じ名前の録音があるため " + outputPath + " に保存します");
    }
    m_log(recordingLine(seconds, std::max<std::int64_t>(before - secondsLate, 0), after));
    const std::string endMessage = "録音終了" + format(start, " %Y%m%d_%H%M");

    // The programme lasts its length on the steady clock, however often the stream drops or the clock is set.
    PartedRecording recording(command, std::chrono::seconds(seconds), m_clock, m_launcher, m_log, m_policy, m_stop,
                              m_reconnect);
    const PartedRecording::Summary summary = recording.record();
    result.arguments = summary.firstArguments;
    if (summary.abandoned) {
        // The program is closing; the recording has said where its file will come from.
        result.outcome = RecordingResult::Outcome::Abandoned;
        return result;
    }
    m_log(endMessage);
    if (summary.endedByUser) {
        m_log("録音を途中で停止しました（ユーザーの操作）: " + outputPath);
    }
    if (summary.startError) {
        result.outcome = RecordingResult::Outcome::NotStarted;
        return refused(std::move(result), "FFmpeg を起動できません " + arguments.front() + ": " + *summary.startError);
    }
    reportOutcome(summary, outputPath, seconds, command.tags, result);
    return result;
}

void RecordingJob::reportOutcome(const PartedRecording::Summary& summary, const std::string& outputPath,
                                 std::int64_t seconds, const std::vector<Tag>& tags, RecordingResult& result) const
{
    for (const std::string& line : summary.endLines) {
        m_log(line);
    }
    bool faulty = summary.faulty;
    result.parts = static_cast<int>(summary.parts.size());
    result.gapSeconds = summary.gapSeconds;
    if (summary.parts.empty() && summary.endedByUser) {
        // Stopped before any audio came: nothing to save, and nothing went wrong.
        m_log("録音したものはありません: " + outputPath);
        result.outcome = RecordingResult::Outcome::Stopped;
        return;
    }
    if (summary.parts.empty()) {
        if (!summary.refused) {
            m_log((summary.anyFile ? "録音ファイルが空です: " : "録音ファイルがありません: ") + outputPath);
        }
        result.reason = summary.anyFile ? "録音ファイルが空です" : "録音ファイルがありません";
        result.outcome = RecordingResult::Outcome::RecordedWithFaults;
        return;
    }
    const FinishedRecording finished =
        finishRecording(summary.parts, outputPath, tags, m_log, static_cast<double>(seconds), summary.repeatedHeads);
    result.recordedSeconds = finished.seconds;
    result.setAside = finished.setAside;
    result.partsKept = finished.partsKept;
    result.silences = finished.silences;
    result.silentSeconds = finished.silentSeconds;
    if (finished.made) {
        result.outputPath = finished.path;
        for (const FinishedRecording::File& file : finished.files) {
            result.outputPaths.push_back(file.path);
        }
    }
    // A recording split by a change of format, or one that lost a part, is not what was asked for.
    if (finished.files.size() > 1 || !finished.setAside.empty() || finished.partsKept) {
        faulty = true;
    }
    if (!finished.made) {
        faulty = true;
        result.reason = finished.partsKept
            ? "録音ファイルを仕上げられませんでした。途中のファイルは次の起動時に保存します"
            : "録音ファイルを仕上げられませんでした。読める音声がありません";
    } else if (finished.seconds && !summary.endedByUser) {
        // Judged by the audio in the file, not by the time FFmpeg ran.
        const std::chrono::milliseconds asked = std::chrono::seconds(seconds);
        const std::chrono::milliseconds slack =
            std::max(m_policy.earlyEndSlack, percentOf(asked, m_policy.earlyEndPercent));
        const auto recorded = std::chrono::duration<double>(*finished.seconds);
        if (recorded < asked - slack) {
            faulty = true;
            m_log("録音が " + std::to_string(static_cast<std::int64_t>(*finished.seconds)) + " 秒しかありません（予定 "
                  + std::to_string(seconds) + " 秒、欠落 " + std::to_string(summary.gapSeconds)
                  + " 秒）: " + listed(result.outputPaths));
        }
    }
    // A station's failover that sent silence for most of the programme recorded nothing worth the name.
    if (finished.made && finished.seconds && finished.silentSeconds > *finished.seconds / 2) {
        faulty = true;
    }
    if (faulty) {
        result.outcome = RecordingResult::Outcome::RecordedWithFaults;
    } else {
        result.outcome = summary.endedByUser ? RecordingResult::Outcome::Stopped : RecordingResult::Outcome::Recorded;
    }
}
