#pragma once

#include "recording/child_process.h"
#include "recording/clock.h"
#include "recording/due_run.h"
#include "recording/programme.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class IniFile;

// Time limits of one run. The defaults are for real programmes; tests shorten them.
struct RecordingPolicy
{
    // A run found this late still records the whole programme.
    std::chrono::milliseconds lateTolerance{std::chrono::seconds(2)};
    // FFmpeg gets the programme's length plus the larger of these before it is interrupted.
    std::chrono::milliseconds minimumOverrun{std::chrono::seconds(60)};
    int overrunPercent = 10;
    // A first SIGINT makes FFmpeg stop after the next packet and close the file properly. A read
    // hanging on a silent stream is broken off only by a second one, which also cuts short the
    // writing of the file's index.
    std::chrono::milliseconds secondInterruptAfter{std::chrono::seconds(5)};
    // After the first interrupt FFmpeg may finish writing the file for this long before it is killed.
    std::chrono::milliseconds interruptGrace{std::chrono::seconds(30)};
    // A recording shorter than the seconds asked by more than the larger of these ended early.
    std::chrono::milliseconds earlyEndSlack{std::chrono::seconds(5)};
    int earlyEndPercent = 10;
};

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
    };

    Outcome outcome = Outcome::Refused;
    std::vector<std::string> arguments; // as handed to FFmpeg, the executable first
    std::string outputPath;
};

// `rec`: one recording of the live stream for the current programme, by FFmpeg. Runs on the
// monitor thread and blocks it until FFmpeg has ended; everything the user should know goes to
// the log sink, which may be called from that thread.
class RecordingJob
{
public:
    using LogSink = std::function<void(const std::string&)>;
    using ProgrammeSource = std::function<ProgrammeFields()>;

    // stopPlayer, when given, is the first thing each run does, so that listening never
    // competes with a recording for the stream.
    RecordingJob(const IniFile& settings, const Clock& clock, ProcessLauncher& launcher, LogSink log,
                 ProgrammeSource programme, std::function<void()> stopPlayer = {}, RecordingPolicy policy = {});

    // Records the current programme for the timetable's run: the broadcast that started at run.due.
    // A run found late records only what is left of it, or nothing when it is over. Earlier starts
    // that went by unrun (run.skipped) get one log line between them; they are never recorded.
    RecordingResult run(const DueRun& run) const;
    // The same for a start due at dueMoment with none skipped before it.
    RecordingResult run(Clock::time_point dueMoment) const;

private:
    // How far the bounded wait had to go before FFmpeg ended.
    enum class Ending
    {
        ByItself,
        AtFirstInterrupt,
        AtSecondInterrupt,
        Killed,
    };
    struct Ended
    {
        ProcessExit exit;
        Ending ending = Ending::ByItself;
    };

    Ended waitBounded(ChildProcess& child, std::int64_t seconds) const;
    void reportOutcome(const Ended& ended, const std::string& outputPath, std::int64_t seconds,
                       Clock::time_point::duration elapsed, RecordingResult& result) const;

    const IniFile& m_settings;
    const Clock& m_clock;
    ProcessLauncher& m_launcher;
    LogSink m_log;
    ProgrammeSource m_programme;
    std::function<void()> m_stopPlayer;
    RecordingPolicy m_policy;
};
