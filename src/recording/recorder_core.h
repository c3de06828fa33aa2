#pragma once

#include "recording/activity_log.h"
#include "recording/child_process.h"
#include "recording/clock.h"
#include "recording/recording_job.h"
#include "recording/recovery.h"
#include "recording/station.h"
#include "recording/stop_signal.h"
#include "recording/timetable.h"
#include "settings/recorder_settings.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A recording under way, as the views show it.
struct RecordingStatus
{
    std::uint64_t id = 0;
    int slot = 0;
    std::string title;
    std::chrono::seconds elapsed{0}; // of the programme, from its start time (a late start counts what it missed)
    std::chrono::seconds length{0}; // the programme's length; 0 when its dulation cannot be used
    std::chrono::system_clock::time_point start; // the moment it records from: its start time, or the click
    std::optional<std::chrono::seconds> reconnecting; // while the stream is away: for how long so far
};

// The next moment a reserved programme is on air, as the timetable has it armed.
struct ComingRecording
{
    int slot = 0;
    std::chrono::system_clock::time_point due;
};

// A recording that has ended, as the core tells whoever keeps account of them.
struct EndedRecording
{
    SlotSettings programme;
    DueRun due; // the start it recorded; for record-now the click
    bool byUser = false;
    RecordingResult result;
};

// The recorder without a view of it: the current programme and the programmes marked beside it, the timetable armed
// for them, the reservation gate, the monitor thread that starts a recording when the timetable says so and the
// gate is open, and the recordings themselves, each on a thread of its own.
//
// Threads: choose(), mark(), openGate(), closeGate(), recordNow() and the stops come from one controlling thread
// (RecorderApp's, the GUI thread). The monitor thread runs the timetable and never waits for a recording, so recordings
// that overlap both happen. Everything the user should read goes to the activity log; a recording that went wrong, and
// what a crash left that was saved, go there as entries that ask for attention.
class RecorderCore
{
public:
    struct Parts
    {
        const Clock* clock = nullptr; // null: the system clock
        ProcessLauncher* launcher = nullptr; // null: real child processes
        RecordingPolicy recordingPolicy;
        // Called first by every recording, from its thread: listening must not compete with it.
        std::function<void()> stopListening;
        // A recording started or ended; from any thread. For a view that shows what is recording.
        std::function<void()> recordingsChanged;
        // A recording starts, first thing on its own thread.
        std::function<void()> recordingStarted;
        // A recording has ended, from its thread, before the views hear recordingsChanged.
        std::function<void(const EndedRecording&)> recordingEnded;
        // The final files that saving what a crash left made, from the thread that saved them.
        std::function<void(const std::vector<std::string>&)> recordingsSaved;
        // How long a crash's leftovers that must wait (their writer lives on) wait at most before another look.
        std::chrono::milliseconds recoveryLooksAgainAfter{std::chrono::hours(1)};
        // How long the look at the station before each reserved recording may take.
        std::chrono::milliseconds stationLookTimeout{std::chrono::seconds(5)};
    };

    // How long before a reserved recording begins (its margin included) the station is looked at once: time
    // enough to mend a streamurl or a network before the programme.
    static constexpr std::chrono::minutes stationLookAhead{3};

    // Slot 1 becomes the current programme whatever its values (the start-up warnings say what is wrong with
    // them); an unusable week_table or stime leaves the timetable empty.
    RecorderCore(RecorderSettings settings, ActivityLog& log, Parts parts);
    // Within a second, also during recordings: each running FFmpeg is left to finish its part by its own length,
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
    // Marks a slot to be reserved together with the current programme, or takes the mark away, and re-arms the
    // timetable. Refused (false, with a line) while the reservation is on, or for a slot that cannot be used.
    bool mark(int slot, bool marked);
    std::set<int> markedSlots() const;
    // The reservation gate: while it is open, due moments of the current and the marked programmes record.
    void openGate();
    void closeGate();

    // Records the current programme from now for its length, whether the reservation is on or not. False, with a
    // line, when it is recording already or cannot be recorded.
    bool recordNow();
    // Ends a running recording now; it is saved as usual, with a line saying the user stopped it.
    void stopRecording(std::uint64_t id);
    std::vector<RecordingStatus> recordings() const;

    // Re-arms the timetable: the current programme for a weekday pattern and start time, and each marked programme
    // for its own. The reason when a pattern that needs the start time cannot use it (the current programme is then not
    // armed).
    std::optional<Failure> week_select(const WeekPattern& WEEK_NO, std::optional<TimeOfDay> s_time);

    const RecorderSettings& settings() const { return m_settings; }
    int currentSlot() const { return m_currentSlot; }
    SlotSettings currentProgramme() const;
    bool gateOpen() const { return job_enable; }
    const Timetable& timetable() const { return m_timetable; }
    // The looks at the station before the armed recordings, one for each entry that has a start time.
    const Timetable& stationLooks() const { return m_lookTable; }
    // "<prefix>12月16日（水）06:45 から 15 分「…」" for the soonest of the armed programmes (of the one slot, when
    // given), or why the current programme is never recorded.
    std::string comingRecordingLine(const std::string& prefix, std::optional<int> onlySlot = std::nullopt) const;
    // The next moment of every armed programme, the current one and the marked ones, soonest first; one per
    // programme.
    std::vector<ComingRecording> comingRecordings() const;

private:
    struct Run;

    void run_monitor();
    // The thread of the looks at the station, apart from the monitor so that a station that does not answer never
    // holds up a due recording.
    void run_looks();
    // The look before a recording of the slot that begins stationLookAhead after run.due.
    void lookAtStationBefore(int slot, const DueRun& run);
    void startRecovery();
    void survive(const std::function<void()>& step);
    void job(int slot, const DueRun& run);
    enum class Starter
    {
        Timetable,
        User, // record-now
    };
    // Starts a recording of the slot on a thread of its own, unless one of it that covers it runs already (false
    // then). `announce`, when given, is the recording's first line.
    bool startRecording(int slot, const DueRun& due, Starter starter, std::string announce = {});
    void rec(Run& run);
    // Joins the recordings that have ended; true when any had.
    bool reapRecordings();
    // Arms the given entries of the current programme and those of each marked one.
    void rearmLocked(std::vector<std::pair<EntrySpec, int>> entries);
    void log(std::string line) { m_log.append(std::move(line)); }
    // A line of a recording, tagged with its programme.
    void logFor(const std::string& programme, std::string line);

    RecorderSettings m_settings;
    const Expected<Station, std::string> m_station;
    ActivityLog& m_log;
    std::unique_ptr<Clock> m_ownClock;
    const Clock& m_clock;
    std::shared_ptr<ProcessLauncher> m_ownLauncher;
    ProcessLauncher& m_launcher;
    RecordingPolicy m_policy;
    std::function<void()> m_stopListening;
    std::function<void()> m_recordingsChanged;
    std::function<void()> m_recordingStarted;
    std::function<void(const EndedRecording&)> m_recordingEnded;
    std::function<void(const std::vector<std::string>&)> m_recordingsSaved;
    std::chrono::milliseconds m_recoveryLooksAgainAfter;

    // One guard covers every change of the programmes and the timetable armed for them.
    mutable std::mutex m_programmeGuard;
    SlotSettings m_programme;
    std::set<int> m_marked;
    std::map<Timetable::EntryId, int> m_entrySlots; // which slot each armed entry records
    std::atomic<int> m_currentSlot{1}; // written by the controlling thread

    Timetable m_timetable;
    // The looks before each armed recording entry, re-armed with it.
    Timetable m_lookTable;
    StopSignal m_lookStop;
    std::chrono::milliseconds m_stationLookTimeout;

    mutable std::mutex m_runsGuard;
    std::vector<std::unique_ptr<Run>> m_runs;
    std::uint64_t m_lastRunId = 0;
    // From before a recording's owner file exists until its files are gone: recovery leaves them alone meanwhile.
    std::atomic<int> m_recordingsUnderWay{0};
    // The next recording as last said when recordings ended (the monitor thread's), and whether one began since.
    std::string m_comingLineSaid;
    std::atomic<bool> m_recordingBegan{false};

    std::atomic<bool> running{false};
    std::atomic<bool> job_enable{false};
    std::thread thread;
    std::thread m_lookThread;
    std::unique_ptr<BackgroundRecovery> m_recovery; // controlling thread only
};
