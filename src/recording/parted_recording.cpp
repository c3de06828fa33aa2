#include "recording/parted_recording.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The longest a wait for FFmpeg goes without looking for a stop, whatever policy.pollEvery is.
constexpr std::chrono::milliseconds kStopSlice{100};

std::int64_t wholeSeconds(Clock::time_point::duration d)
{
    return std::chrono::floor<std::chrono::seconds>(d).count();
}

std::int64_t roundedSeconds(Clock::time_point::duration d)
{
    return std::chrono::round<std::chrono::seconds>(d).count();
}

std::uintmax_t sizeOf(const std::string& path)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

bool exists(const std::string& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void removeFile(const std::string& path)
{
    std::error_code error;
    fs::remove(path, error);
}

// One line of a concat list: the name in single quotes, a quote inside written as '\''.
std::string listLine(const std::string& name)
{
    std::string line = "file '";
    for (const char c : name) {
        if (c == '\'') {
            line += "'\\''";
        } else {
            line += c;
        }
    }
    return line + "'\n";
}

// Starts a short process and waits for it no longer than the limit; nullopt when it could not start or was
// killed at the limit. why says which.
std::optional<ProcessExit> runBounded(ProcessLauncher& launcher, const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds limit, std::string& why)
{
    auto child = launcher.start(arguments);
    if (!child) {
        why = child.error();
        return std::nullopt;
    }
    if (const auto exit = child.value()->waitFor(limit)) {
        return exit;
    }
    child.value()->kill();
    child.value()->waitFor(std::nullopt);
    why = "timeout";
    return std::nullopt;
}

// The audio length of a file as ffprobe reads it; nullopt with why when it cannot tell.
std::optional<double> probeSeconds(ProcessLauncher& launcher, const std::string& ffprobe, const std::string& path,
                                   const std::string& answerPath, std::chrono::milliseconds limit, std::string& why)
{
    removeFile(answerPath);
    const std::optional<ProcessExit> exit =
        runBounded(launcher,
                   {ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries", "format=duration", "-of",
                    "default=noprint_wrappers=1:nokey=1", "-o", answerPath, path},
                   limit, why);
    std::string answer;
    {
        std::ifstream in(answerPath);
        std::getline(in, answer);
    }
    removeFile(answerPath);
    if (!exit) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double seconds = std::strtod(answer.c_str(), &end);
    if (!exit->clean() || end == answer.c_str() || !std::isfinite(seconds) || seconds <= 0) {
        why = "no audio";
        return std::nullopt;
    }
    return seconds;
}

} // namespace

WorkingFiles::WorkingFiles(const std::string& finalPath)
{
    const fs::path path(finalPath);
    base = (path.parent_path() / ("." + path.filename().string())).string();
}

std::string WorkingFiles::part(int number) const
{
    return base + ".part" + std::to_string(number) + ".mp4";
}

std::string WorkingFiles::list() const
{
    return base + ".parts.txt";
}

std::string WorkingFiles::probe() const
{
    return base + ".probe.txt";
}

std::string WorkingFiles::owner() const
{
    return base + ".owner";
}

const std::vector<std::string>& workingFileOptions()
{
    // Fragments of about a second, each flushed as it is written: a crash loses at most the last one.
    static const std::vector<std::string> options{"-bsf:a",
                                                  "aac_adtstoasc",
                                                  "-f",
                                                  "mp4",
                                                  "-movflags",
                                                  "+frag_keyframe+empty_moov+default_base_moof",
                                                  "-frag_duration",
                                                  "1000000",
                                                  "-flush_packets",
                                                  "1"};
    return options;
}

std::string companionProbe(const std::string& ffmpeg)
{
    const fs::path path(ffmpeg);
    std::string name = path.filename().string();
    const std::string::size_type at = name.rfind("ffmpeg");
    name = at == std::string::npos ? std::string("ffprobe") : name.replace(at, 6, "ffprobe");
    if (ffmpeg.find('/') == std::string::npos) {
        return name;
    }
    return (path.parent_path() / name).string();
}

std::string unusedRecordingPath(const std::string& path)
{
    if (!exists(path)) {
        return path;
    }
    const std::string::size_type dot = path.rfind('.');
    const std::string::size_type slash = path.rfind('/');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasExtension ? path.substr(0, dot) : path;
    const std::string extension = hasExtension ? path.substr(dot) : std::string();
    for (int n = 2;; ++n) {
        const std::string candidate = stem + "_" + std::to_string(n) + extension;
        if (!exists(candidate) && !exists(WorkingFiles(candidate).owner())) {
            return candidate;
        }
    }
}

FinishedRecording finishRecording(ProcessLauncher& launcher, const std::string& ffmpeg,
                                  const std::vector<std::string>& parts, const std::string& finalPath,
                                  const std::vector<std::string>& tags, const RecordingPolicy& policy,
                                  const std::function<void(const std::string&)>& log)
{
    FinishedRecording finished;
    const WorkingFiles files(finalPath);
    std::vector<std::string> arguments{ffmpeg, "-hide_banner", "-nostdin", "-v", "error"};
    if (parts.size() == 1) {
        // The usual case, a programme without drops: a plain copy, which is faster than the concat demuxer.
        arguments.insert(arguments.end(), {"-i", parts.front()});
    } else {
        // Names relative to the list, which lies beside the parts: no directory to quote or mistake.
        std::ofstream list(files.list(), std::ios::trunc);
        for (const std::string& part : parts) {
            list << listLine(fs::path(part).filename().string());
        }
        if (!list) {
            log("録音ファイルを仕上げられません 一覧を書けません: " + files.list());
            return finished;
        }
        arguments.insert(arguments.end(), {"-f", "concat", "-safe", "0", "-i", files.list()});
    }
    arguments.insert(arguments.end(), {"-map", "0:a", "-c", "copy", "-movflags", "+faststart"});
    arguments.insert(arguments.end(), tags.begin(), tags.end());
    // Never over a file that appeared meanwhile.
    arguments.insert(arguments.end(), {"-n", finalPath});
    std::string why;
    const std::optional<ProcessExit> exit = runBounded(launcher, arguments, policy.finishLimit, why);
    removeFile(files.list());
    if (!exit) {
        log("録音ファイルを仕上げる FFmpeg を実行できません " + ffmpeg + ": " + why);
    } else if (!exit->clean() && !exists(finalPath)) {
        log("録音ファイルを仕上げられませんでした 終了コード " + std::to_string(exit->code) + ": " + finalPath);
    }
    if (!exit || !exit->clean() || sizeOf(finalPath) == 0) {
        if (exit && exit->clean()) {
            log("録音ファイルが空です: " + finalPath);
        }
        log("録音の途中のファイルを残します: " + parts.front());
        return finished;
    }

    const std::string ffprobe = companionProbe(ffmpeg);
    finished.seconds = probeSeconds(launcher, ffprobe, finalPath, files.probe(), policy.finishLimit, why);
    if (!finished.seconds) {
        if (why == "no audio") {
            log("仕上げた録音ファイルに音声が見つかりません 途中のファイルを残します: " + finalPath);
            return finished;
        }
        // Without ffprobe the file is taken on FFmpeg's word.
        log("録音の長さを確かめられません " + ffprobe + ": " + why);
    }
    finished.made = true;
    for (const std::string& part : parts) {
        removeFile(part);
    }
    removeFile(files.owner());
    return finished;
}

PartedRecording::PartedRecording(RecordingCommand command, Clock::time_point end, const Clock& clock,
                                 ProcessLauncher& launcher, LogSink log, const RecordingPolicy& policy,
                                 const StopSignal* stop)
    : m_command(std::move(command))
    , m_end(end)
    , m_clock(clock)
    , m_launcher(launcher)
    , m_log(std::move(log))
    , m_policy(policy)
    , m_stop(stop)
{
}

std::chrono::milliseconds PartedRecording::backOff(const RecordingPolicy& policy, int retry)
{
    std::chrono::milliseconds wait = policy.firstRetry;
    for (int i = 0; i < retry && wait < policy.longestRetry; ++i) {
        wait *= 2;
    }
    return std::min(wait, policy.longestRetry);
}

bool PartedRecording::stopRequested() const
{
    return m_stop && m_stop->requested();
}

void PartedRecording::pause(std::chrono::milliseconds wait) const
{
    if (stopRequested()) {
        return;
    }
    if (m_policy.pause) {
        // A test's stand-in for time takes the whole wait at once; a stop asked meanwhile is seen right after it.
        m_policy.pause(wait);
    } else if (m_stop) {
        m_stop->sleepFor(wait);
    } else {
        std::this_thread::sleep_for(wait);
    }
}

std::optional<ProcessExit> PartedRecording::waitUnlessStopped(ChildProcess& child,
                                                              std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()), 0ms);
        if (const auto exit = child.waitFor(std::min(left, kStopSlice))) {
            return exit;
        }
        if (left <= kStopSlice || stopRequested()) {
            return std::nullopt;
        }
    }
}

PartedRecording::Summary PartedRecording::abandon(Summary summary, const WorkingFiles& files, bool ffmpegRuns) const
{
    summary.abandoned = true;
    if (ffmpegRuns) {
        m_log("終了するため録音から離れます。FFmpeg は最後まで録音を続け、次の起動時に保存します: "
              + m_command.finalPath);
    } else if (!summary.parts.empty()) {
        m_log("終了するため録音を中断します。録音した分は次の起動時に保存します: " + m_command.finalPath);
    } else {
        // Nothing for the next start to finish.
        removeFile(files.owner());
        m_log("終了するため録音を中断します: " + m_command.finalPath);
    }
    summary.anyFile = summary.anyFile || !summary.parts.empty();
    return summary;
}

PartedRecording::Summary PartedRecording::record()
{
    Summary summary;
    const WorkingFiles files(m_command.finalPath);
    {
        // Who writes these parts and their tags, so that a later start can finish them after a crash.
        std::ofstream owner(files.owner(), std::ios::trunc | std::ios::binary);
        owner << ::getpid() << '\0';
        for (const std::string& tag : m_command.tags) {
            owner << tag << '\0';
        }
    }

    const Clock::time_point began = m_clock.now();
    int number = 0;
    int retry = 0;
    std::optional<Clock::time_point> droppedAt; // while the stream is away
    for (;;) {
        // Also after a back-off: no new part once the program is closing.
        if (stopRequested()) {
            return abandon(std::move(summary), files, false);
        }
        // Rounded, so the moments spent getting here do not cost the first part a second.
        const std::int64_t seconds = roundedSeconds(m_end - m_clock.now());
        if (seconds <= 0 || (number > 0 && std::chrono::seconds(seconds) < m_policy.shortestPart)) {
            break;
        }
        std::string part;
        do {
            part = files.part(++number);
        } while (exists(part));

        std::vector<std::string> arguments = m_command.prefix;
        arguments.insert(arguments.end(), {"-i", m_command.url, "-t", std::to_string(seconds), "-acodec", "copy"});
        arguments.insert(arguments.end(), workingFileOptions().begin(), workingFileOptions().end());
        arguments.insert(arguments.end(), m_command.tags.begin(), m_command.tags.end());
        arguments.push_back(part);
        if (summary.firstArguments.empty()) {
            summary.firstArguments = arguments;
        }

        const Clock::time_point launched = m_clock.now();
        auto child = m_launcher.start(arguments);
        if (!child) {
            if (summary.parts.empty() && !summary.anyFile && !droppedAt) {
                summary.startError = child.error();
                removeFile(files.owner());
                return summary;
            }
            m_log("FFmpeg を起動できません " + arguments.front() + ": " + child.error());
            summary.faulty = true;
            break;
        }
        bool resumed = !droppedAt;
        const auto onAudio = [&] {
            if (!resumed) {
                resumed = true;
                const std::int64_t gap = std::max<std::int64_t>(roundedSeconds(launched - *droppedAt), 0);
                summary.gapSeconds += gap;
                m_log("録音を再開しました（欠落 " + std::to_string(gap) + " 秒）");
                droppedAt.reset();
                retry = 0;
            }
        };
        const Ended ended = waitPart(*child.value(), part, seconds, onAudio);
        if (ended.ending == Ending::Abandoned) {
            // Its part is FFmpeg's until it ends, even while still empty: not a file to look at or remove now.
            summary.parts.push_back(part);
            return abandon(std::move(summary), files, true);
        }
        if (sizeOf(part) > 0) {
            onAudio();
            summary.parts.push_back(part);
        } else if (exists(part)) {
            summary.anyFile = true;
            removeFile(part);
        }
        if (ended.ending != Ending::ByItself) {
            summary.faulty = true;
        }
        const Clock::time_point now = m_clock.now();
        // A clock that has not moved at all since the recording began cannot tell when the programme ends:
        // waiting for that moment could last for ever.
        const bool clockMoves = now != began;
        const bool onAir = clockMoves && now < m_end - m_policy.shortestPart;
        if (!droppedAt) {
            // Only the first failure of a drop is told; the retries would repeat it. How the last part ended
            // is told after the end message, as the caller's other findings are.
            std::optional<std::string> line = exitLine(ended);
            if (onAir) {
                if (line) {
                    m_log(*line);
                }
                summary.faulty = true;
                droppedAt = now;
                m_log("配信が途切れました 再接続します");
            } else if (line) {
                summary.faulty = true;
                summary.endLines.push_back(*line);
            }
        }
        if (!onAir) {
            break;
        }
        pause(backOff(m_policy, retry++));
    }
    if (droppedAt) {
        summary.gapSeconds += std::max<std::int64_t>(roundedSeconds(m_end - *droppedAt), 0);
    }
    if (summary.parts.empty()) {
        removeFile(files.owner());
    }
    if (!summary.parts.empty()) {
        summary.anyFile = true;
    }
    return summary;
}

PartedRecording::Ended PartedRecording::waitPart(ChildProcess& child, const std::string& path, std::int64_t seconds,
                                                 const std::function<void()>& onAudio) const
{
    using Steady = std::chrono::steady_clock;
    const std::chrono::milliseconds asked = std::chrono::seconds(seconds);
    const std::chrono::milliseconds limit =
        asked + std::max(m_policy.minimumOverrun, asked * m_policy.overrunPercent / 100);
    const Steady::time_point started = Steady::now();
    Steady::time_point grew = started;
    Steady::time_point nextLook = started + m_policy.pollEvery;
    std::uintmax_t size = 0;
    for (;;) {
        const Steady::time_point moment = Steady::now();
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(moment - started);
        if (waited >= limit) {
            break;
        }
        if (stopRequested()) {
            // Neither interrupted nor killed: it records on to its length, and the next start finishes its part.
            return {{}, Ending::Abandoned};
        }
        const auto toLook = std::max(std::chrono::ceil<std::chrono::milliseconds>(nextLook - moment), 0ms);
        if (const auto exit = child.waitFor(std::min({kStopSlice, toLook, limit - waited}))) {
            return {*exit, Ending::ByItself};
        }
        if (Steady::now() < nextLook) {
            continue;
        }
        nextLook = Steady::now() + m_policy.pollEvery;
        const std::uintmax_t now = sizeOf(path);
        if (now > size) {
            size = now;
            grew = Steady::now();
            onAudio();
        } else if (Steady::now() - grew >= m_policy.stallAfter) {
            // Its fragments are complete on disk, so nothing is lost by not asking.
            m_log("配信が " + std::to_string(wholeSeconds(Steady::now() - grew))
                  + " 秒止まっているため FFmpeg を終了します: " + m_command.finalPath);
            child.kill();
            return {*child.waitFor(std::nullopt), Ending::Stalled};
        }
    }
    // The last resort, when the file grows but FFmpeg never ends.
    m_log("FFmpeg が " + std::to_string(wholeSeconds(limit)) + " 秒を過ぎても終わらないため中断します");
    child.interrupt();
    const std::chrono::milliseconds firstWait = std::min(m_policy.secondInterruptAfter, m_policy.interruptGrace);
    if (const auto exit = waitUnlessStopped(child, firstWait)) {
        return {*exit, Ending::AtFirstInterrupt};
    }
    // When closing, the second interrupt comes at once: it also breaks off a read that hangs, so FFmpeg ends
    // by itself within moments and its part is left for the next start.
    child.interrupt();
    if (stopRequested()) {
        return {{}, Ending::Abandoned};
    }
    if (const auto exit = waitUnlessStopped(child, m_policy.interruptGrace - firstWait)) {
        return {*exit, Ending::AtSecondInterrupt};
    }
    if (stopRequested()) {
        return {{}, Ending::Abandoned};
    }
    m_log("FFmpeg が中断に応じないため強制終了します");
    child.kill();
    return {*child.waitFor(std::nullopt), Ending::Killed};
}

std::optional<std::string> PartedRecording::exitLine(const Ended& ended) const
{
    // After our own interrupt or kill a non-zero status says nothing new.
    if (ended.ending != Ending::ByItself || ended.exit.clean()) {
        return std::nullopt;
    }
    if (ended.exit.signalled) {
        return "FFmpeg がシグナル " + std::to_string(ended.exit.code) + " で終了しました: " + m_command.finalPath;
    }
    return "FFmpeg がエラーで終了しました 終了コード " + std::to_string(ended.exit.code) + ": " + m_command.finalPath;
}
