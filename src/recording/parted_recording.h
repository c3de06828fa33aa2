#pragma once

#include "recording/audio_parts.h"
#include "recording/child_process.h"
#include "recording/clock.h"
#include "recording/ffmpeg_command.h"
#include "recording/reconnect_state.h"
#include "recording/stop_signal.h"
#include "recording/stream_playlist.h"
#include "recording/working_files.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Time limits of one run. The defaults are for real programmes; tests shorten them.
struct RecordingPolicy
{
    // A run found this late still records the whole programme.
    std::chrono::milliseconds lateTolerance{std::chrono::seconds(2)};
    // FFmpeg gets its part's length plus the larger of these before it is interrupted.
    std::chrono::milliseconds minimumOverrun{std::chrono::seconds(60)};
    int overrunPercent = 10;
    // A first SIGINT makes FFmpeg stop after the next packet. A read hanging on a silent stream is broken
    // off only by a second one; the fragments written so far stay playable either way.
    std::chrono::milliseconds secondInterruptAfter{std::chrono::seconds(5)};
    // After the first interrupt FFmpeg may finish writing the file for this long before it is killed.
    std::chrono::milliseconds interruptGrace{std::chrono::seconds(30)};
    // A recording shorter than the seconds asked by more than the larger of these is reported.
    std::chrono::milliseconds earlyEndSlack{std::chrono::seconds(5)};
    int earlyEndPercent = 10;
    // A working file that has not grown for this long belongs to a stalled stream.
    std::chrono::milliseconds stallAfter{std::chrono::seconds(30)};
    // After a drop the stream is tried again after the first wait, doubled each time up to the longest.
    std::chrono::milliseconds firstRetry{std::chrono::seconds(1)};
    std::chrono::milliseconds longestRetry{std::chrono::seconds(15)};
    // An HLS station is tried again at this pace instead: its playlist still lists what went by meanwhile, for a
    // while, and a reconnect takes all of it.
    std::chrono::milliseconds hlsRetry{std::chrono::seconds(2)};
    // Less than this left of the programme is not worth a new connection.
    std::chrono::milliseconds shortestPart{std::chrono::seconds(5)};
    // How often a running part's file is looked at.
    std::chrono::milliseconds pollEvery{std::chrono::milliseconds(500)};
    // A playlist link is read for the stream it names within these: before the first part, and before each
    // reconnect for as long as it could not be read.
    PlaylistLimits playlist;
    // Waits between attempts; tests hand in one that moves their clock.
    std::function<void(std::chrono::milliseconds)> pause;
};

// One recording in as many parts as the stream needs. A part that delivered the audio it was asked for ends the
// recording, however fast it came (a live HLS playlist hands out its backlog at once). While the programme is on
// air by the steady clock, a part that ends early or stalls is followed, after a back-off, by a new one that asks
// for what is left of the audio; what a reconnect fetches again is not counted twice. Local faults (the disk, the
// folder), an https certificate that fails, a codec that MP4 cannot hold and an address that sends no audio end the
// recording: a reconnect mends none of them. Of an HLS master playlist, the variant of the highest BANDWIDTH is
// recorded; one that stops answering while the station still does gives way to the next best at a reconnect. A
// reconnect to an HLS station starts at the oldest segment its playlist lists, so that an outage shorter than the
// playlist loses nothing. Runs on the calling
// thread. Once the given StopSignal is requested, record() returns within moments, abandoned: the FFmpeg of the
// current part records on to its length, neither waited for nor stopped, and the working files stay with their
// owner file for the next start's recoverInterruptedRecordings. The caller leaves them alone too. Once it asks for
// the end instead, the running FFmpeg is interrupted, no new part is started, and record() returns what was recorded.
class PartedRecording
{
public:
    using LogSink = std::function<void(const std::string&)>;

    struct Summary
    {
        std::optional<std::string> startError; // FFmpeg could not be started at all
        std::vector<std::string> firstArguments;
        // Working files with audio in them, in order; when abandoned, also the one FFmpeg still writes.
        std::vector<std::string> parts;
        bool anyFile = false; // some part left a file, even an empty one
        bool faulty = false;
        double recordedSeconds = 0; // the audio, by its frames, each second the station sent counted once
        // Missing: while the stream was away, and where FFmpeg skipped segments within a part; as told in the log.
        std::int64_t gapSeconds = 0;
        std::vector<std::string> endLines; // for the log after the end message
        // Parts whose head repeats the one before by the station's clock, not by its bytes (another variant of an
        // HLS station): how many packets, for the join.
        std::map<std::string, std::size_t> repeatedHeads;
        bool refused = false; // a fault no reconnect mends ended it, and the log has said which
        // Left unfinished because a stop was requested; the next start finishes the working files.
        bool abandoned = false;
        // Ended early because the user asked; what was recorded is in `parts`, and that is no fault.
        bool endedByUser = false;
    };

    // The owner file of command.finalPath must exist already (claimRecordingPath); record() removes it when no
    // part holds audio.
    // `reconnect`, when given, says while the stream is away since when.
    PartedRecording(RecordingCommand command, std::chrono::seconds length, const Clock& clock,
                    ProcessLauncher& launcher, LogSink log, const RecordingPolicy& policy,
                    const StopSignal* stop = nullptr, ReconnectState* reconnect = nullptr);

    Summary record();

    // The wait before the given retry (0 for the first): 1, 2, 4, 8, 15, 15 … s by default.
    static std::chrono::milliseconds backOff(const RecordingPolicy& policy, int retry);

private:
    using Steady = std::chrono::steady_clock;

    enum class Ending
    {
        ByItself,
        Stalled,
        AtFirstInterrupt,
        AtSecondInterrupt,
        Killed,
        Abandoned, // a stop was requested; the child still runs
        EndedByUser, // the user ended the recording; the child was interrupted and has ended
    };
    struct Ended
    {
        ProcessExit exit;
        Ending ending = Ending::ByItself;
        Steady::time_point grew; // the injected clock's steady reading when the file last grew
    };
    // The latest part that holds audio, as the next one is compared with it.
    struct Kept
    {
        AudioPart audio;
        std::size_t end = 0; // its packets after this one are damaged
        Steady::time_point grew;
        std::optional<double> inputStart;
    };

    Ended waitPart(ChildProcess& child, const std::string& path, std::int64_t seconds, FfmpegReport& report,
                   const std::function<void()>& onGrowth) const;
    double measuredGap(const Kept& kept, const AudioPart& resumed, std::size_t repeated,
                       std::optional<double> inputStart, Steady::time_point launched) const;
    static std::size_t repeatedByClock(const Kept& kept, const AudioPart& resumed, std::optional<double> inputStart);
    std::optional<ProcessExit> waitUnlessStopped(ChildProcess& child, std::chrono::milliseconds timeout) const;
    void pause(std::chrono::milliseconds wait) const;
    bool stopRequested() const;
    bool endRequested() const;
    Ended endNow(ChildProcess& child, Steady::time_point grew) const;
    Summary abandon(Summary summary, const WorkingFiles& files, bool ffmpegRuns) const;

    RecordingCommand m_command;
    std::chrono::seconds m_length;
    const Clock& m_clock;
    ProcessLauncher& m_launcher;
    LogSink m_log;
    const RecordingPolicy& m_policy;
    const StopSignal* m_stop;
    ReconnectState* m_reconnect;
};
