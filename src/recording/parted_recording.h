#pragma once

#include "recording/child_process.h"
#include "recording/clock.h"
#include "recording/stop_signal.h"

#include <chrono>
#include <cstdint>
#include <functional>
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
    // Less than this left of the programme is not worth a new connection.
    std::chrono::milliseconds shortestPart{std::chrono::seconds(5)};
    // Bound of the short FFmpeg and ffprobe runs that finish a recording.
    std::chrono::milliseconds finishLimit{std::chrono::minutes(5)};
    // How often a running part's file is looked at.
    std::chrono::milliseconds pollEvery{std::chrono::milliseconds(500)};
    // Waits between attempts; tests hand in one that moves their clock.
    std::function<void(std::chrono::milliseconds)> pause;
};

// The pieces of the FFmpeg command line that every part of one recording shares.
struct RecordingCommand
{
    std::vector<std::string> prefix; // the words of ffmpegdir, the executable first
    std::string url;
    std::vector<std::string> tags; // -metadata name=value pairs, in order
    std::string finalPath;
};

// The hidden files a recording works with, beside its final file.
struct WorkingFiles
{
    explicit WorkingFiles(const std::string& finalPath);

    std::string part(int number) const; // .<final name>.part<number>.mp4
    std::string list() const; // the concat demuxer's list
    std::string probe() const; // ffprobe's answer
    std::string owner() const; // who is writing the parts; see recoverInterruptedRecordings

    std::string base; // <directory>/.<final name>
};

// Options that make FFmpeg write a file that stays playable up to its last second whatever ends it.
const std::vector<std::string>& workingFileOptions();

// ffprobe of the same FFmpeg build: beside the given executable, or looked up in PATH when it has no directory.
std::string companionProbe(const std::string& ffmpeg);

// A free name for a recording: the path itself, or with _2, _3 … before the extension.
std::string unusedRecordingPath(const std::string& path);

// The first thing of a recording that turned out wrong; finishing lines go to the log themselves.
struct FinishedRecording
{
    bool made = false; // the final file exists, is not empty, and ffprobe found its audio (if ffprobe ran)
    std::optional<double> seconds; // audio length, when ffprobe could tell
};

// Joins the parts, in order, into finalPath as a regular MP4 with its index in front and the tags; checks it;
// removes the working files only once the final file is sound. Every process is bounded by policy.finishLimit.
// A StopSignal does not cut it short, nor the recovery that uses it: both are short and bounded, and cut off they
// could leave a half-written final file.
FinishedRecording finishRecording(ProcessLauncher& launcher, const std::string& ffmpeg,
                                  const std::vector<std::string>& parts, const std::string& finalPath,
                                  const std::vector<std::string>& tags, const RecordingPolicy& policy,
                                  const std::function<void(const std::string&)>& log);

// One recording in as many parts as the stream needs: while the programme is on air, a part that ends early or
// stalls is followed, after a back-off, by a new one that records what is left. Runs on the calling thread.
// Once the given StopSignal is requested, record() returns within moments, abandoned: the FFmpeg of the current
// part records on to its length, neither waited for nor stopped, and the working files stay with their owner file
// for the next start's recoverInterruptedRecordings. The caller leaves them alone too.
class PartedRecording
{
public:
    using LogSink = std::function<void(const std::string&)>;

    struct Summary
    {
        std::optional<std::string> startError; // FFmpeg could not be started at all
        std::vector<std::string> firstArguments;
        // Working files with something in them, in order; when abandoned, also the one FFmpeg still writes.
        std::vector<std::string> parts;
        bool anyFile = false; // some part left a file, even an empty one
        bool faulty = false;
        std::int64_t gapSeconds = 0;
        std::vector<std::string> endLines; // for the log after the end message
        // Left unfinished because a stop was requested; the next start finishes the working files.
        bool abandoned = false;
    };

    PartedRecording(RecordingCommand command, Clock::time_point end, const Clock& clock, ProcessLauncher& launcher,
                    LogSink log, const RecordingPolicy& policy, const StopSignal* stop = nullptr);

    Summary record();

    // The wait before the given retry (0 for the first): 1, 2, 4, 8, 15, 15 … s by default.
    static std::chrono::milliseconds backOff(const RecordingPolicy& policy, int retry);

private:
    enum class Ending
    {
        ByItself,
        Stalled,
        AtFirstInterrupt,
        AtSecondInterrupt,
        Killed,
        Abandoned, // a stop was requested; the child still runs
    };
    struct Ended
    {
        ProcessExit exit;
        Ending ending = Ending::ByItself;
    };

    Ended waitPart(ChildProcess& child, const std::string& path, std::int64_t seconds,
                   const std::function<void()>& onAudio) const;
    std::optional<std::string> exitLine(const Ended& ended) const;
    std::optional<ProcessExit> waitUnlessStopped(ChildProcess& child, std::chrono::milliseconds timeout) const;
    void pause(std::chrono::milliseconds wait) const;
    bool stopRequested() const;
    Summary abandon(Summary summary, const WorkingFiles& files, bool ffmpegRuns) const;

    RecordingCommand m_command;
    Clock::time_point m_end;
    const Clock& m_clock;
    ProcessLauncher& m_launcher;
    LogSink m_log;
    const RecordingPolicy& m_policy;
    const StopSignal* m_stop;
};
