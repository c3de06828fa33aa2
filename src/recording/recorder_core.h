#pragma once

#include "recording/activity_log.h"
#include "recording/child_process.h"
#include "recording/clock.h"
#include "recording/recording_job.h"
#include "recording/recovery.h"
#include "recording/stop_signal.h"
#include "recording/timetable.h"
#include "settings/recorder_settings.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The recorder without its window: the current programme, the timetable armed for it, the reservation gate,
// and the monitor thread that records the programme when the timetable says so and the gate is open.
//
// Threads: choose(), openGate() and closeGate() come from one controlling thread (the window's); the monitor
// thread runs the timetable and the recordings. Everything the user should read goes to the activity log.
class RecorderCore
{
public:
    struct Parts
    {
        const Clock* clock = nullptr; // null: the system clock
        ProcessLauncher* launcher = nullptr; // null: real child processes
        RecordingPolicy recordingPolicy;
        // Called first by every recording, from the monitor thread: listening must not compete with it.
        std::function<void()> stopListening;
        // A recording went wrong, or a crash's leftovers were saved, while perhaps nobody watched: a summary
        // and the log lines it is about. Called on the monitor thread.
        std::function<void(const std::string& summary, const std::string& body)> attentionNeeded;
        // How long a crash's leftovers that must wait (their writer lives on) wait at most before another look.
        std::chrono::milliseconds recoveryLooksAgainAfter{std::chrono::hours(1)};
    };

    // Slot 1 becomes the current programme whatever its values (the start-up warnings say what is wrong with
    // them); an unusable week_table or stime leaves the timetable empty.
    RecorderCore(RecorderSettings settings, ActivityLog& log, Parts parts);
    // Within a second, also during a recording: a running FFmpeg is left to finish its part by its own length,
    // and the next start saves it.
    ~RecorderCore();
    RecorderCore(const RecorderCore&) = delete;
    RecorderCore& operator=(const RecorderCore&) = delete;

    // Starts the monitor thread, which runs the timetable, and beside it the thread that saves what an earlier
    // crash left (it never holds up a due recording).
    void start();

    // Makes the slot the current programme and re-arms the timetable for it, logging when it will next be on
    // air. A slot that cannot be used changes nothing and the log says why. True when the slot was taken.
    bool choose(int slot);
    // The reservation gate: while it is open, due moments record.
    void openGate();
    void closeGate();

    // Re-arms the timetable for a weekday pattern and start time; the reason when patterns 0 to 7 cannot use
    // the start time (the timetable is then empty).
    std::optional<std::string> week_select(const WeekPattern& WEEK_NO, std::optional<TimeOfDay> s_time);

    const RecorderSettings& settings() const { return m_settings; }
    int currentSlot() const { return m_currentSlot; }
    SlotSettings currentProgramme() const;
    bool gateOpen() const { return job_enable; }
    const Timetable& timetable() const { return m_timetable; }
    // "<prefix>12月16日（水）06:45 から 15 分「…」", or why the current programme is never recorded.
    std::string comingRecordingLine(const std::string& prefix) const;

private:
    void run_monitor();
    void startRecovery();
    void survive(const std::function<void()>& step);
    void job(const DueRun& run);
    void rec(const DueRun& run);
    void log(std::string line) { m_log.append(std::move(line)); }

    RecorderSettings m_settings;
    ActivityLog& m_log;
    std::unique_ptr<Clock> m_ownClock;
    const Clock& m_clock;
    std::shared_ptr<ProcessLauncher> m_ownLauncher;
    ProcessLauncher& m_launcher;
    RecordingPolicy m_policy;
    std::function<void(const std::string&, const std::string&)> m_attentionNeeded;
    std::chrono::milliseconds m_recoveryLooksAgainAfter;

    // One guard covers every change of the programme and every copy, so a recording never mixes two slots.
    mutable std::mutex m_programmeGuard;
    SlotSettings m_programme;
    std::atomic<int> m_currentSlot{1}; // written by the controlling thread

    Timetable m_timetable;
    StopSignal m_stop;
    RecordingJob m_recordingJob;

    bool m_recordedSinceLastLook = false; // monitor thread only
    std::vector<std::string> m_runLines; // what the running recording logged; monitor thread only

    std::atomic<bool> running{false};
    std::atomic<bool> job_enable{false};
    std::atomic<bool> m_recordingNow{false}; // written by the monitor thread, read by recovery's
    std::thread thread;
    std::unique_ptr<BackgroundRecovery> m_recovery; // controlling thread only
};
