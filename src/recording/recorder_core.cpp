#include "recording/recorder_core.h"

#include "recording/next_recording.h"
#include "recording/stream_playlist.h"
#include "recording/week_pattern.h"

#include <algorithm>
#include <cmath>
#include <pthread.h>
#include <utility>

// One recording and the thread it runs on; owned by the core, which joins it once it has ended.
struct RecorderCore::Run
{
    std::uint64_t id = 0;
    SlotSettings programme;
    DueRun due;
    bool byUser = false; // started by record-now, not by the timetable
    // When the programme itself starts: a run of the timetable begins its margin_before ahead of it, a click
    // begins with it.
    Clock::time_point programmeStart() const
    {
        return due.due + std::chrono::seconds(byUser ? 0 : programme.marginBefore);
    }
    std::string announce; // the recording's first line, when it has one of its own
    StopSignal stop;
    ReconnectState reconnect;
    std::thread thread;
    std::atomic<bool> ended{false};
};

namespace {

std::string quotedTitle(const SlotSettings& programme)
{
    return "「" + programme.title.shown() + "」";
}

// The programme a recording's lines are tagged with: its title, or its section when the title is empty, so that no
// recording's line goes untagged.
std::string tagName(const SlotSettings& programme)
{
    const std::string title = programme.title.shown();
    return title.empty() ? "[" + programme.section + "]" : title;
}

// 「15 分 0 秒」: a recording's length as its user reads it, to the nearest second.
std::string lengthText(double seconds)
{
    const long long whole = std::llround(std::max(seconds, 0.0));
    if (whole < 60) {
        return std::to_string(whole) + " 秒";
    }
    return std::to_string(whole / 60) + " 分 " + std::to_string(whole % 60) + " 秒";
}

// The last line of a recording that made its files: every file, and the audio in them as read back.
std::optional<std::string> savedLine(const RecordingResult& result)
{
    const bool kept = result.outcome == RecordingResult::Outcome::Recorded
        || result.outcome == RecordingResult::Outcome::RecordedWithFaults;
    if (!kept || result.outputPaths.empty() || !result.recordedSeconds || *result.recordedSeconds <= 0) {
        return std::nullopt;
    }
    std::string files;
    for (const std::string& path : result.outputPaths) {
        files += (files.empty() ? "" : "、") + path;
    }
    const std::string length = lengthText(*result.recordedSeconds);
    if (result.outputPaths.size() > 1) {
        return "保存しました: " + files + "（" + std::to_string(result.outputPaths.size()) + " 個のファイル、合わせて "
            + length + "）";
    }
    return "保存しました: " + files + "（" + length + "）";
}

// The entries of a slot begin its recordings margin_before ahead of the start time.
EntrySpec recordingEntry(const EntrySpec& recurrence, const SlotSettings& slot)
{
    return recurrence.ahead(std::chrono::seconds(slot.marginBefore));
}

} // namespace

RecorderCore::RecorderCore(RecorderSettings settings, ActivityLog& log, Parts parts)
    : m_settings(std::move(settings))
    , m_station(stationFrom(m_settings.station))
    , m_log(log)
    , m_ownClock(parts.clock ? nullptr : std::make_unique<SystemClock>())
    , m_clock(parts.clock ? *parts.clock : *m_ownClock)
    , m_ownLauncher(parts.launcher ? nullptr : std::make_shared<PosixProcessLauncher>())
    , m_launcher(parts.launcher ? *parts.launcher : *m_ownLauncher)
    , m_policy(parts.recordingPolicy)
    , m_stopListening(std::move(parts.stopListening))
    , m_recordingsChanged(std::move(parts.recordingsChanged))
    , m_recordingStarted(std::move(parts.recordingStarted))
    , m_recordingEnded(std::move(parts.recordingEnded))
    , m_recordingsSaved(std::move(parts.recordingsSaved))
    , m_recoveryLooksAgainAfter(parts.recoveryLooksAgainAfter)
    , m_programme(m_settings.slot(1))
    , m_timetable(m_clock)
    , m_lookTable(m_clock)
    , m_stationLookTimeout(parts.stationLookTimeout)
{
    const SlotSettings& first = m_settings.slot(1);
    if (first.pattern && first.startTime) {
        std::lock_guard guard(m_programmeGuard);
        week_select(first.pattern.value(), first.startTime.value());
    }
}

RecorderCore::~RecorderCore()
{
    // First, while the log and the callbacks it reports to are still there.
    m_recovery.reset();
    running = false;
    m_timetable.wake();
    m_lookStop.request();
    m_lookTable.wake();
    if (thread.joinable()) {
        thread.join();
    }
    if (m_lookThread.joinable()) {
        m_lookThread.join();
    }
    std::vector<std::unique_ptr<Run>> runs;
    {
        std::lock_guard guard(m_runsGuard);
        runs.swap(m_runs);
    }
    for (const std::unique_ptr<Run>& run : runs) {
        run->stop.request();
    }
    for (const std::unique_ptr<Run>& run : runs) {
        run->thread.join();
    }
}

void RecorderCore::start()
{
    if (!thread.joinable()) {
        running = true;
        thread = std::thread(&RecorderCore::run_monitor, this);
        m_lookThread = std::thread(&RecorderCore::run_looks, this);
        startRecovery();
    }
}

SlotSettings RecorderCore::currentProgramme() const
{
    std::lock_guard guard(m_programmeGuard);
    return m_programme;
}

std::set<int> RecorderCore::markedSlots() const
{
    std::lock_guard guard(m_programmeGuard);
    return m_marked;
}

std::optional<Failure> RecorderCore::week_select(const WeekPattern& WEEK_NO, std::optional<TimeOfDay> s_time)
{
    // Called with m_programmeGuard held: the current programme and its entries change together.
    std::vector<std::pair<EntrySpec, int>> entries;
    std::optional<Failure> problem;
    const Expected<std::vector<EntrySpec>, Failure> current = weekPatternEntries(WEEK_NO, s_time);
    if (current) {
        for (const EntrySpec& recurrence : current.value()) {
            entries.emplace_back(recordingEntry(recurrence, m_programme), m_programme.number);
        }
    } else {
        problem = Failure{"開始時刻が使えないため予約表を空にしました: " + current.error().text, current.error().where};
    }
    rearmLocked(std::move(entries));
    return problem;
}

void RecorderCore::rearmLocked(std::vector<std::pair<EntrySpec, int>> entries)
{
    for (const int slot : m_marked) {
        const SlotSettings& marked = m_settings.slot(slot);
        if (slot == m_programme.number || !marked.pattern || !marked.startTime) {
            continue;
        }
        const Expected<std::vector<EntrySpec>, Failure> own =
            weekPatternEntries(marked.pattern.value(), marked.startTime.value());
        if (own) {
            for (const EntrySpec& recurrence : own.value()) {
                entries.emplace_back(recordingEntry(recurrence, marked), slot);
            }
        }
    }
    std::vector<std::pair<EntrySpec, Timetable::Action>> armed;
    std::vector<std::pair<EntrySpec, Timetable::Action>> looks;
    armed.reserve(entries.size());
    for (const auto& [recurrence, slot] : entries) {
        armed.emplace_back(recurrence, [this, slot = slot](const DueRun& run) { job(slot, run); });
        // Pattern 8's rhythm of seconds leaves no minutes to look ahead by.
        if (recurrence.kind != EntrySpec::Kind::Every) {
            looks.emplace_back(recurrence.ahead(recurrence.lead + stationLookAhead),
                               [this, slot = slot](const DueRun& run) { lookAtStationBefore(slot, run); });
        }
    }
    m_lookTable.replaceAll(looks);
    const std::vector<Timetable::EntryId> ids = m_timetable.replaceAll(armed);
    m_entrySlots.clear();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        m_entrySlots[ids[i]] = entries[i].second;
    }
}

bool RecorderCore::choose(int slot)
{
    const SlotSettings& chosen = m_settings.slot(slot);
    if (const std::optional<Failure> refused = chosen.whyNotSelectable()) {
        // Nothing of the chosen slot becomes current: programme and timetable stay as they were.
        log(refused->text + " このため、この番組は選べません。「" + currentProgramme().title.orEmpty()
            + "」のままです");
        return false;
    }
    {
        // Programme and timetable change together, so a run that starts meanwhile sees one slot or the other.
        std::lock_guard guard(m_programmeGuard);
        m_programme = chosen;
        week_select(chosen.pattern.value(), chosen.startTime.value());
    }
    m_currentSlot = slot;
    // This programme's own next broadcast: a marked one may come sooner, and the line would name it instead.
    log(comingRecordingLine("この番組の次の放送: ", slot));
    return true;
}

bool RecorderCore::mark(int slot, bool marked)
{
    const SlotSettings& programme = m_settings.slot(slot);
    if (job_enable) {
        log("予約中は番組の印を変えられません: " + quotedTitle(programme));
        return false;
    }
    if (marked) {
        if (const std::optional<Failure> refused = programme.whyNotSelectable()) {
            log(refused->text + " このため、" + quotedTitle(programme) + "は予約できません");
            return false;
        }
    }
    std::lock_guard guard(m_programmeGuard);
    if (marked) {
        m_marked.insert(slot);
    } else {
        m_marked.erase(slot);
    }
    const SlotSettings& current = m_programme;
    if (current.pattern && current.startTime) {
        week_select(current.pattern.value(), current.startTime.value());
    } else {
        rearmLocked({});
    }
    return true;
}

void RecorderCore::openGate()
{
    job_enable = true;
    log("予約を開始しました");
    log(comingRecordingLine("次の録音: "));
}

void RecorderCore::closeGate()
{
    job_enable = false;
    log("予約をキャンセルしました");
}

std::string RecorderCore::comingRecordingLine(const std::string& prefix, std::optional<int> onlySlot) const
{
    std::lock_guard guard(m_programmeGuard);
    std::optional<Timetable::EntryInfo> soonest;
    for (const Timetable::EntryInfo& entry : m_timetable.entries()) {
        const auto slot = m_entrySlots.find(entry.id);
        if (slot == m_entrySlots.end() || (onlySlot && slot->second != *onlySlot)) {
            continue;
        }
        if (!soonest || entry.nextDue < soonest->nextDue) {
            soonest = entry;
        }
    }
    if (soonest) {
        // Named by the programme's start, as the settings give it, not by the margin ahead of it.
        return prefix
            + describeComingRecording(soonest->nextDue + soonest->recurrence.lead,
                                      m_settings.slot(m_entrySlots.at(soonest->id)));
    }
    const std::optional<Failure> reason = m_programme.whyNeverDue();
    return "この番組は録音されません: " + (reason ? reason->text : "[" + m_programme.section + "] 予約表が空です");
}

std::vector<ComingRecording> RecorderCore::comingRecordings() const
{
    std::lock_guard guard(m_programmeGuard);
    std::map<int, Clock::time_point> soonest;
    for (const Timetable::EntryInfo& entry : m_timetable.entries()) {
        const auto slot = m_entrySlots.find(entry.id);
        if (slot == m_entrySlots.end()) {
            continue;
        }
        const auto [known, added] = soonest.emplace(slot->second, entry.nextDue);
        if (!added && entry.nextDue < known->second) {
            known->second = entry.nextDue;
        }
    }
    std::vector<ComingRecording> coming;
    for (const auto& [slot, due] : soonest) {
        coming.push_back({slot, due});
    }
    std::sort(coming.begin(), coming.end(), [](const ComingRecording& a, const ComingRecording& b) {
        return a.due != b.due ? a.due < b.due : a.slot < b.slot;
    });
    return coming;
}

void RecorderCore::survive(const std::function<void()>& step)
{
    // The monitor thread must outlive anything one step throws, or no recording would start again.
    try {
        step();
    } catch (const std::exception& e) {
        log(std::string("録音の処理で思わぬ問題が起きました: ") + e.what());
    } catch (...) {
        log("録音の処理で思わぬ問題が起きました");
    }
}

void RecorderCore::startRecovery()
{
    if (!m_station) {
        return; // the start-up warnings already say so
    }
    m_recovery = std::make_unique<BackgroundRecovery>(
        m_station.value().folder,
        [this](const std::vector<std::string>& done, const std::vector<std::string>& lines) {
            for (const std::string& line : lines) {
                log(line);
            }
            if (!done.empty() && m_recordingsSaved) {
                survive([this, &done] { m_recordingsSaved(done); });
            }
            if (!done.empty()) {
                std::string sentence = "前回中断された録音を保存しました。保存先: " + done.front();
                if (done.size() > 1) {
                    sentence += "（ほか " + std::to_string(done.size() - 1) + " 件）";
                }
                m_log.append("前回中断された録音があります", LogEntry::Kind::Recovered, sentence, done.front());
            }
        },
        [this] { return m_recordingsUnderWay > 0; }, m_recoveryLooksAgainAfter);
}

void RecorderCore::run_monitor()
{
    // Named, so that a look at the process (top -H, /proc) tells it from the recorder's other threads.
    pthread_setname_np(pthread_self(), "kelbaru-monitor");
    while (running) {
        survive([this] {
            m_timetable.runDue();
            // A recording that ended wakes the monitor; the entry it came from has moved on long since.
            if (reapRecordings() && job_enable && running) {
                // Recordings that end moments apart are reaped one by one: the same next recording is said once,
                // and again only after another recording began.
                std::string line = comingRecordingLine("次の録音: ");
                if (m_recordingBegan.exchange(false) || line != m_comingLineSaid) {
                    log(line);
                }
                m_comingLineSaid = std::move(line);
            }
        });
        if (running) {
            // Until the next due moment, a re-arm, wake(), or the system clock being set.
            m_timetable.waitForDue();
        }
    }
}

void RecorderCore::run_looks()
{
    pthread_setname_np(pthread_self(), "kelbaru-look");
    while (running) {
        survive([this] { m_lookTable.runDue(); });
        if (running) {
            m_lookTable.waitForDue();
        }
    }
}

void RecorderCore::lookAtStationBefore(int slot, const DueRun& run)
{
    if (!job_enable || !running || !m_station || m_station.value().urlProblem) {
        return; // nothing reserved, or the start-up warnings say what is wrong with the address
    }
    // A look found after the recording's start (the machine slept) is no warning: the recording says what it finds.
    // One armed with less than stationLookAhead to go is first due a broadcast later, so that one gets no look.
    const Clock::time_point begins = run.due + stationLookAhead;
    const Clock::time_point now = m_clock.now();
    if (now >= begins) {
        return;
    }
    const auto minutesLeft = std::chrono::ceil<std::chrono::minutes>(begins - now).count();
    const Station& station = m_station.value();
    PlaylistLimits limits;
    limits.timeout = m_stationLookTimeout;
    const StationLook look = lookAtStation(station.url, limits, &m_lookStop);
    if (look.reachable || m_lookStop.requested()) {
        return;
    }
    const std::string line = std::to_string(minutesLeft) + " 分後の" + quotedTitle(m_settings.slot(slot))
        + ": 放送局に接続できません（" + look.reason + "）。" + m_settings.station.streamurl.key
        + " を確かめてください: " + station.url;
    log(line);
    m_log.append("放送局に接続できません", LogEntry::Kind::StationWarning, line);
}

void RecorderCore::job(int slot, const DueRun& run)
{
    if (job_enable && running) {
        startRecording(slot, run, Starter::Timetable);
    }
}

bool RecorderCore::startRecording(int slot, const DueRun& due, Starter starter, std::string announce)
{
    auto run = std::make_unique<Run>();
    run->programme = m_settings.slot(slot);
    run->due = due;
    run->byUser = starter == Starter::User;
    run->announce = std::move(announce);
    Run& started = *run;
    const auto recordsIt = [&started, this](const std::unique_ptr<Run>& running) {
        if (running->ended || running->programme.number != started.programme.number) {
            return false;
        }
        // A click records nothing twice, and a moment of the programme inside a recording the timetable started is
        // being recorded. A recording the user started covers the broadcast only when it began no earlier than a
        // start still counted as on time may be late: one begun minutes before would end before the broadcast does.
        // Both are judged by the programme's start, whatever margin each began with.
        return started.byUser || !running->byUser
            || running->programmeStart() >= started.programmeStart() - m_policy.lateTolerance;
    };
    {
        // The look for a running recording of the programme and the start are one step: a due moment and a click
        // on record-now at once start one recording, not two.
        std::lock_guard guard(m_runsGuard);
        if (std::any_of(m_runs.begin(), m_runs.end(), recordsIt)) {
            return false;
        }
        run->id = ++m_lastRunId;
        ++m_recordingsUnderWay;
        // Under the guard, so that the destructor finds the thread made before it asks it to stop. Listed only once
        // the thread exists: a run without one would hold its programme, and the close, for good.
        try {
            started.thread = std::thread(&RecorderCore::rec, this, std::ref(started));
        } catch (...) {
            --m_recordingsUnderWay;
            throw;
        }
        m_runs.push_back(std::move(run));
        m_recordingBegan = true;
    }
    if (m_recordingsChanged) {
        m_recordingsChanged();
    }
    return true;
}

void RecorderCore::rec(Run& run)
{
    pthread_setname_np(pthread_self(), "kelbaru-rec");
    if (m_recordingStarted) {
        survive(m_recordingStarted);
    }
    const SlotSettings& programme = run.programme;
    // Recordings at once say the same words: each line carries whose it is.
    const std::string name = tagName(programme);
    if (!run.announce.empty()) {
        logFor(name, run.announce);
    }
    RecordingResult result;
    try {
        const RecordingJob recording(
            m_station, m_clock, m_launcher, [this, &name](const std::string& line) { logFor(name, line); },
            [&programme, &run] {
                ProgrammeFields fields = programmeFieldsOf(programme);
                if (run.byUser) {
                    fields.marginBefore = 0; // what went by before the click is gone
                }
                return fields;
            },
            m_stopListening, m_policy, &run.stop, &run.reconnect);
        result = recording.run(run.due);
    } catch (const std::exception& e) {
        result.reason = std::string("録音の処理で思わぬ問題が起きました: ") + e.what();
        logFor(name, result.reason);
        result.outcome = RecordingResult::Outcome::NotStarted;
        result.sentence = quotedTitle(programme) + "を録音できませんでした（" + result.reason + "）。";
    }
    if (const std::optional<std::string> saved = savedLine(result)) {
        logFor(name, *saved);
    }
    std::string summary;
    LogEntry::Kind kind = LogEntry::Kind::RecordingFault;
    switch (result.outcome) {
    case RecordingResult::Outcome::Recorded:
    case RecordingResult::Outcome::Abandoned:
    case RecordingResult::Outcome::Stopped:
        break;
    case RecordingResult::Outcome::RecordedWithFaults:
        summary = "録音に問題がありました";
        break;
    case RecordingResult::Outcome::Missed:
    case RecordingResult::Outcome::NotStarted:
    case RecordingResult::Outcome::Refused:
        summary = "録音できませんでした";
        kind = LogEntry::Kind::RecordingFailed;
        break;
    }
    if (!result.recordedSeconds || *result.recordedSeconds <= 0) {
        kind = LogEntry::Kind::RecordingFailed; // nothing of it was kept
    }
    if (!summary.empty()) {
        m_log.append(summary + quotedTitle(programme), kind, result.sentence,
                     result.recordedSeconds ? result.outputPath : std::string());
    }
    if (m_recordingEnded) {
        survive([&] { m_recordingEnded(EndedRecording{programme, run.due, run.byUser, result}); });
    }
    --m_recordingsUnderWay;
    run.ended = true;
    if (m_recordingsChanged) {
        m_recordingsChanged();
    }
    m_timetable.wake();
}

void RecorderCore::logFor(const std::string& programme, std::string line)
{
    m_log.append(LogEntry{std::chrono::system_clock::now(), LogEntry::Kind::Note, std::move(line), {}, {}, programme});
}

bool RecorderCore::reapRecordings()
{
    std::vector<std::unique_ptr<Run>> ended;
    {
        std::lock_guard guard(m_runsGuard);
        for (auto it = m_runs.begin(); it != m_runs.end();) {
            if ((*it)->ended) {
                ended.push_back(std::move(*it));
                it = m_runs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const std::unique_ptr<Run>& run : ended) {
        run->thread.join();
    }
    return !ended.empty();
}

bool RecorderCore::recordNow()
{
    const SlotSettings programme = currentProgramme();
    const Clock::time_point now = m_clock.now();
    // Said by the recording itself, so that it comes before the recording's own lines.
    if (!startRecording(programme.number, DueRun{now}, Starter::User,
                        "今から録音します" + quotedTitle(programme))) {
        log(quotedTitle(programme) + "はすでに録音中です");
        return false;
    }
    return true;
}

void RecorderCore::stopRecording(std::uint64_t id)
{
    std::lock_guard guard(m_runsGuard);
    for (const std::unique_ptr<Run>& run : m_runs) {
        if (run->id == id && !run->ended) {
            run->stop.requestEnd();
        }
    }
}

std::vector<RecordingStatus> RecorderCore::recordings() const
{
    const Clock::time_point now = m_clock.now();
    std::vector<RecordingStatus> statuses;
    std::lock_guard guard(m_runsGuard);
    for (const std::unique_ptr<Run>& run : m_runs) {
        if (run->ended) {
            continue;
        }
        RecordingStatus status;
        status.id = run->id;
        status.slot = run->programme.number;
        status.title = run->programme.title.shown();
        status.length = std::chrono::minutes(run->programme.minutes ? run->programme.minutes.value() : 0);
        status.start = run->due.due;
        const auto elapsed = std::chrono::floor<std::chrono::seconds>(now - run->programmeStart());
        status.elapsed = std::clamp(elapsed, std::chrono::seconds(0), std::max(status.length, std::chrono::seconds(0)));
        if (const auto away = run->reconnect.awaySince()) {
            status.reconnecting = std::max(std::chrono::floor<std::chrono::seconds>(m_clock.steadyNow() - *away),
                                           std::chrono::seconds(0));
        }
        statuses.push_back(std::move(status));
    }
    return statuses;
}
