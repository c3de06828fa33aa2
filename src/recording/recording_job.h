#pragma once

#include "recording/child_process.h"
#include "recording/clock.h"
#include "recording/due_run.h"
#include "recording/parted_recording.h"
#include "recording/programme.h"
#include "recording/reconnect_state.h"
#include "recording/station.h"
#include "recording/stop_signal.h"
#include "settings/recorder_settings.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// How a run ended, for callers that want more than the log.
struct RecordingResult
{
    enum class Outcome
    {
        Recorded, // FFmpeg ran and nothing looked wrong
        RecordedWithFaults, // FFmpeg ran; the log says what went wrong
        NotStarted, // FFmpeg could not be started
        Refused, // the settings or the programme lack what the run needs
        Missed, // found too late to record any of the programme
        Abandoned, // the program closed during it; the next start saves what FFmpeg records
        Stopped, // the user stopped it; what was recorded is saved
    };

    Outcome outcome = Outcome::Refused;
    std::string title; // the programme's, as the log names it
    std::vector<std::string> arguments; // as handed to FFmpeg for the first part, the executable first
    std::string outputPath; // the first final file, when one was made
    std::vector<std::string> outputPaths; // every final file: one more wherever the station's audio format changed
    std::vector<std::string> setAside; // parts that held nothing to save, kept under shown names
    bool partsKept = false; // some of the recording stays in working files for the next start to save
    int parts = 0; // working files joined into the recording
    std::int64_t gapSeconds = 0; // while the stream was away
    std::optional<double> recordedSeconds; // audio in the final file, as read back; none when there is no file
    std::int64_t askedSeconds = 0; // what was left of the programme and its margins when it started
    // Stretches of digital silence in the final files, 「03:10〜05:40」 from the file's start, and their seconds.
    std::vector<std::string> silences;
    double silentSeconds = 0;
    std::string reason; // the log line that says why nothing was recorded, when nothing was
    std::string missed; // Missed: the start (and how many) that went by, "2026-12-14 06:45"
    // What happened, in one sentence for someone who was away from the window: what went wrong and what was saved
    // where («「まいにち英会話」の録音は 1 分 8 秒しかありません（予定 3 分）。保存先: …»).
    std::string sentence;
};

// `rec`: one recording of the live stream for a programme, by FFmpeg, in as many parts as the stream needs,
// joined at the end into one file. Runs on the calling thread (a recording's own) until the programme is over and
// its file finished; everything the user should know goes to the log sink, called from that thread.
class RecordingJob
{
public:
    using LogSink = std::function<void(const std::string&)>;
    using ProgrammeSource = std::function<ProgrammeFields()>;

    // The station, or why nothing can be recorded, which each run then says in one line. stopPlayer, when given,
    // is the first thing each run does, so that listening never competes with a recording for the stream. Once
    // `stop` asks the program to close, a run lets go of its FFmpeg and returns (Abandoned); once it asks the
    // recording to end, the run ends its FFmpeg and saves what it recorded (Stopped).
    // `reconnect`, when given, says while the stream is away since when.
    RecordingJob(Expected<Station, Failure> station, const Clock& clock, ProcessLauncher& launcher, LogSink log,
                 ProgrammeSource programme, std::function<void()> stopPlayer = {}, RecordingPolicy policy = {},
                 const StopSignal* stop = nullptr, ReconnectState* reconnect = nullptr);

    // Records the current programme for the timetable's run: the broadcast that started at run.due.
    // A run found late records only what is left of it, or nothing when it is over. Earlier starts
    // that went by unrun (run.skipped) get one log line between them; they are never recorded.
    RecordingResult run(const DueRun& run) const;
    // The same for a start due at dueMoment with none skipped before it.
    RecordingResult run(Clock::time_point dueMoment) const;

private:
    RecordingResult record(const DueRun& run) const;
    // Logs why the run records nothing and keeps the line as the result's reason.
    RecordingResult refused(RecordingResult result, const std::string& line) const;
    void reportOutcome(const PartedRecording::Summary& summary, const std::string& outputPath, std::int64_t seconds,
                       const std::vector<Tag>& tags, RecordingResult& result) const;

    Expected<Station, Failure> m_station;
    const Clock& m_clock;
    ProcessLauncher& m_launcher;
    LogSink m_log;
    ProgrammeSource m_programme;
    std::function<void()> m_stopPlayer;
    RecordingPolicy m_policy;
    const StopSignal* m_stop;
    ReconnectState* m_reconnect;
};
