#include "recording/recorder_core.h"

#include "recording/next_recording.h"
#include "recording/week_pattern.h"

#include <pthread.h>
#include <utility>

namespace {

// A notification's body: the log lines it is about.
std::string joinedLines(const std::vector<std::string>& lines)
{
    std::string joined;
    for (const std::string& line : lines) {
        if (!joined.empty()) {
            joined += '\n';
        }
        joined += line;
    }
    return joined;
}

} // namespace

RecorderCore::RecorderCore(RecorderSettings settings, ActivityLog& log, Parts parts)
    : m_settings(std::move(settings))
    , m_log(log)
    , m_ownClock(parts.clock ? nullptr : std::make_unique<SystemClock>())
    , m_clock(parts.clock ? *parts.clock : *m_ownClock)
    , m_ownLauncher(parts.launcher ? nullptr : std::make_shared<PosixProcessLauncher>())
    , m_launcher(parts.launcher ? *parts.launcher : *m_ownLauncher)
    , m_policy(parts.recordingPolicy)
    , m_attentionNeeded(std::move(parts.attentionNeeded))
    , m_recoveryLooksAgainAfter(parts.recoveryLooksAgainAfter)
    , m_programme(m_settings.slot(1))
    , m_timetable(m_clock)
    , m_recordingJob(
          m_settings.station, m_clock, m_launcher,
          [this](const std::string& line) {
              m_runLines.push_back(line);
              m_log.append(line);
          },
          [this] { return programmeFieldsOf(currentProgramme()); }, std::move(parts.stopListening), m_policy, &m_stop)
{
    const SlotSettings& first = m_settings.slot(1);
    if (first.pattern && first.startTime) {
        week_select(first.pattern.value(), first.startTime.value());
    }
}

RecorderCore::~RecorderCore()
{
    // First, while the log and the callbacks it reports to are still there.
    m_recovery.reset();
    running = false;
    m_stop.request();
    m_timetable.wake();
    if (thread.joinable()) {
        thread.join();
    }
}

void RecorderCore::start()
{
    if (!thread.joinable()) {
        running = true;
        thread = std::thread(&RecorderCore::run_monitor, this);
        startRecovery();
    }
}

SlotSettings RecorderCore::currentProgramme() const
{
    std::lock_guard guard(m_programmeGuard);
    return m_programme;
}

std::optional<std::string> RecorderCore::week_select(const WeekPattern& WEEK_NO, std::optional<TimeOfDay> s_time)
{
    return armWeekPattern(m_timetable, WEEK_NO, s_time, [this](const DueRun& run) { job(run); });
}

bool RecorderCore::choose(int slot)
{
    const SlotSettings& chosen = m_settings.slot(slot);
    if (const std::optional<settings_check::Finding> refused = chosen.whyNotSelectable()) {
        // Nothing of the chosen slot becomes current: programme and timetable stay as they were.
        log(refused->message() + " このため、この番組は選べません。「" + currentProgramme().title.orEmpty()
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
    log(comingRecordingLine("この番組の次の放送: "));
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

std::string RecorderCore::comingRecordingLine(const std::string& prefix) const
{
    const SlotSettings programme = currentProgramme();
    if (const std::optional<Clock::time_point> due = m_timetable.nextDue()) {
        return prefix + describeComingRecording(*due, programme);
    }
    const std::optional<settings_check::Finding> reason = programme.whyNeverDue();
    return "この番組は録音されません: " + (reason ? reason->message() : "[" + programme.section + "] 予約表が空です");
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
    const StationSettings& station = m_settings.station;
    if (!station.data4) {
        return; // the start-up warnings already say so
    }
    m_recovery = std::make_unique<BackgroundRecovery>(
        *station.data4,
        [this](const std::vector<std::string>& done, const std::vector<std::string>& lines) {
            for (const std::string& line : lines) {
                log(line);
            }
            if (!done.empty() && m_attentionNeeded) {
                m_attentionNeeded("前回中断された録音があります", joinedLines(done));
            }
        },
        [this] { return m_recordingNow.load(); }, m_recoveryLooksAgainAfter);
}

void RecorderCore::run_monitor()
{
    // Named, so that a look at the process (top -H, /proc) tells it from the recorder's other threads.
    pthread_setname_np(pthread_self(), "kelbaru-monitor");
    while (running) {
        survive([this] {
            m_timetable.runDue();
            // Only now has the entry moved on to its next moment.
            if (std::exchange(m_recordedSinceLastLook, false) && job_enable && running) {
                log(comingRecordingLine("次の録音: "));
            }
        });
        if (running) {
            // Until the next due moment, a re-arm, wake(), or the system clock being set.
            m_timetable.waitForDue();
        }
    }
}

void RecorderCore::job(const DueRun& run)
{
    if (job_enable && running) {
        // Before its owner file exists and until its files are gone: recovery must leave them alone meanwhile.
        m_recordingNow = true;
        const std::shared_ptr<void> done(nullptr, [this](void*) { m_recordingNow = false; });
        rec(run);
        m_recordedSinceLastLook = true;
    }
}

void RecorderCore::rec(const DueRun& run)
{
    m_runLines.clear();
    const RecordingResult result = m_recordingJob.run(run);
    std::string summary;
    switch (result.outcome) {
    case RecordingResult::Outcome::Recorded:
    case RecordingResult::Outcome::Abandoned:
        return;
    case RecordingResult::Outcome::RecordedWithFaults:
        summary = "録音に問題がありました";
        break;
    case RecordingResult::Outcome::Missed:
    case RecordingResult::Outcome::NotStarted:
    case RecordingResult::Outcome::Refused:
        summary = "録音できませんでした";
        break;
    }
    if (m_attentionNeeded) {
        m_attentionNeeded(summary + "「" + currentProgramme().title.orEmpty() + "」", joinedLines(m_runLines));
    }
}
