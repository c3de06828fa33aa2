#include "recording/parted_recording.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The longest a wait for FFmpeg goes without looking for a stop, whatever policy.pollEvery is.
constexpr std::chrono::milliseconds kStopSlice{100};
// A reconnect's backlog starts at a segment's edge, so it may repeat more than the last connection's did: up to
// this much more is asked for, no more than half the backlog seen.
constexpr double kResumeMargin = 3.0;
// A part that came this close to what it was asked for delivered it: -t ends on a frame, not on the second.
constexpr double kCompleteSlack = 1.0;
// A connection may hand out this much more than the clock went on, at once: a live playlist's backlog. A jump of
// the timestamps beyond what the clock and that allow is the station setting its clock anew, not audio missed.
constexpr double kClockSlack = 60.0;

std::int64_t wholeSeconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::floor<std::chrono::seconds>(d).count();
}

double secondsOf(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The stream time packets[first, end) of the part cover: their audio and the holes between them.
double spanOf(const AudioPart& part, std::size_t first, std::size_t end)
{
    return part.secondsOf(first, end) + part.holeSecondsOf(first, end);
}

std::uintmax_t sizeOf(const std::string& path)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

} // namespace

PartedRecording::PartedRecording(RecordingCommand command, std::chrono::seconds length, const Clock& clock,
                                 ProcessLauncher& launcher, LogSink log, const RecordingPolicy& policy,
                                 const StopSignal* stop, ReconnectState* reconnect)
    : m_command(std::move(command))
    , m_length(length)
    , m_clock(clock)
    , m_launcher(launcher)
    , m_log(std::move(log))
    , m_policy(policy)
    , m_stop(stop)
    , m_reconnect(reconnect)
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

bool PartedRecording::endRequested() const
{
    return m_stop && m_stop->endRequested();
}

PartedRecording::Ended PartedRecording::endNow(ChildProcess& child, Steady::time_point grew) const
{
    // An interrupt lets FFmpeg write its last fragment; its file stays playable even if it has to be killed.
    child.interrupt();
    if (const auto exit = child.waitFor(m_policy.interruptGrace)) {
        return {*exit, Ending::EndedByUser, grew};
    }
    child.kill();
    return {*child.waitFor(std::nullopt), Ending::EndedByUser, grew};
}

void PartedRecording::pause(std::chrono::milliseconds wait) const
{
    if (stopRequested() || endRequested()) {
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
    const double length = static_cast<double>(m_length.count());
    const Steady::time_point began = m_clock.steadyNow();
    // On air until then, whatever the wall clock is set to meanwhile.
    const Steady::time_point deadline = began + m_length;
    AudioFilter filter = AudioFilter::AdtsToMp4;
    int number = 0;
    int retry = 0;
    bool away = false; // the stream dropped and has not been heard again
    std::optional<Kept> kept;
    double headStart = 0; // how far ahead of the clock a new connection delivers (backlog, burst)
    const double slack = std::min(kCompleteSlack, length / 10);
    const std::string given = m_command.url;
    bool addressKnown = false; // not a playlist link, or one that has been read
    bool unreadTold = false;
    bool hls = false; // the address was read as an HLS playlist
    std::string master; // the master playlist that named them
    std::vector<std::string> variants; // a master playlist's, the best first
    std::size_t variant = 0;
    double listedSeconds = 0; // what the HLS playlist listed when last read
    const auto setAway = [this](bool isAway) {
        if (m_reconnect) {
            m_reconnect->setAwaySince(isAway ? std::optional(m_clock.steadyNow()) : std::nullopt);
        }
    };
    for (;;) {
        // Also after a back-off: no new part once the program is closing.
        if (stopRequested()) {
            return abandon(std::move(summary), files, false);
        }
        if (endRequested()) {
            summary.endedByUser = true;
            break;
        }
        const double left = length - summary.recordedSeconds;
        // The first part is always tried, however short the programme that is left.
        if (number > 0 && (left <= slack || std::chrono::duration<double>(left) < m_policy.shortestPart)) {
            break;
        }
        // A back-off may have outlasted the programme. Short of its end a reconnect is still worth it: a live
        // playlist's backlog brings back seconds from before it.
        if (away && m_clock.steadyNow() >= deadline) {
            break;
        }
        // A playlist link is read for the stream it names; one that could not be read is tried again with the
        // next attempt, as the stream would be.
        if (!addressKnown) {
            const StreamAddress address = resolveStreamAddress(given, m_policy.playlist, m_stop);
            if (stopRequested() || endRequested()) {
                // Broken off: the top of the loop sees to it.
                continue;
            }
            const bool unread = address.outcome == StreamAddress::Outcome::Unread;
            addressKnown = !unread;
            m_command.url = address.url;
            if (address.outcome == StreamAddress::Outcome::NothingUsable) {
                m_log("録音できません " + playlistLine(given, address, {}));
                summary.faulty = true;
                summary.refused = true;
                break;
            }
            if (!(unread && unreadTold)) {
                if (const std::string line = playlistLine(given, address, "そのまま録音します"); !line.empty()) {
                    m_log(line);
                }
            }
            unreadTold = unreadTold || unread;
            hls = address.hls;
            variants = address.variants;
            master = address.url;
            if (!variants.empty()) {
                // FFmpeg would read every variant and keep the first it lists, whatever its rate: given one
                // variant's own address, it fetches that one alone.
                m_command.url = variants.front();
            }
        }
        // A reconnect to an HLS station takes every second its playlist still lists; the join drops what was
        // recorded already. The first connection starts where FFmpeg always does, near the live end: the
        // playlist's backlog is from before the programme.
        std::vector<std::string> inputOptions;
        if (away && hls) {
            HlsRead current = readHlsPlaylist(m_command.url, m_policy.playlist, m_stop);
            if (!current.read && variant + 1 < variants.size()
                && readHlsPlaylist(master, m_policy.playlist, m_stop).read) {
                // The station answers, but not with this variant: the next best instead, from now on.
                const std::string was = m_command.url;
                m_command.url = variants[++variant];
                m_log("放送の " + was + " が届かないため " + m_command.url + " を録音します（" + current.reason + "）");
                current = readHlsPlaylist(m_command.url, m_policy.playlist, m_stop);
            }
            if (stopRequested() || endRequested()) {
                continue;
            }
            if (current.read) {
                listedSeconds = current.playlist.seconds;
            }
            inputOptions = {"-live_start_index", "0"};
        }
        // What is missing, but no more than is still on air: a station that was away does not owe the seconds it
        // missed. A reconnect's backlog repeats what is already recorded, so that much more is asked for, and one
        // part makes up the rest. The join never makes the file longer than the programme.
        double wanted = left;
        if (away && !inputOptions.empty() && kept && listedSeconds > 0) {
            // From the oldest segment listed to the programme's end, as the station's clock runs: what is left,
            // less what is missing already and what went by since the last audio, plus the playlist's span. What
            // of it repeats or is lost meanwhile the join and the gap tell.
            const double since = secondsOf(m_clock.steadyNow() - kept->grew);
            wanted =
                std::min(left - static_cast<double>(summary.gapSeconds) - since + listedSeconds, left + listedSeconds)
                + kCompleteSlack;
        } else if (away) {
            wanted = std::min(left, secondsOf(deadline - m_clock.steadyNow())) + headStart
                + std::min(kResumeMargin, headStart / 2);
        }
        const auto seconds = static_cast<std::int64_t>(std::ceil(wanted - 0.5));
        number = files.freePartAfter(number);
        const std::string part = files.part(number);
        const std::vector<std::string> arguments =
            partArguments(m_command, std::max<std::int64_t>(seconds, 1), filter, part, inputOptions);
        if (summary.firstArguments.empty()) {
            summary.firstArguments = arguments;
        }

        FfmpegReport report;
        const bool reconnecting = away;
        const Steady::time_point launched = m_clock.steadyNow();
        auto child = m_launcher.start(arguments, report.descriptor());
        if (!child) {
            if (summary.parts.empty() && !summary.anyFile && !away) {
                summary.startError = child.error();
                removeFile(files.owner());
                return summary;
            }
            m_log("FFmpeg を起動できません " + arguments.front() + ": " + child.error());
            summary.faulty = true;
            break;
        }
        // Once the new part shows whether it repeats the old one's end, the gap is known and told.
        const auto tellResumed = [&](const AudioPart& audio, std::size_t repeated) {
            report.update();
            const auto gap = static_cast<std::int64_t>(
                std::llround(measuredGap(*kept, audio, repeated, report.inputStart(), launched)));
            summary.gapSeconds += gap;
            m_log("録音を再開しました（欠落 " + std::to_string(gap) + " 秒）");
            away = false;
            setAway(false);
            retry = 0;
        };
        const auto resumeIfBack = [&] {
            if (!away || !kept) {
                return;
            }
            const auto audio = readAudioPart(part);
            if (!audio || audio.value().packets.empty()) {
                return;
            }
            std::optional<std::size_t> repeated = repeatedHead(kept->audio, kept->end, audio.value(), false);
            if (repeated && *repeated == 0 && hls) {
                report.update();
                repeated = repeatedByClock(*kept, audio.value(), report.inputStart());
            }
            if (repeated && *repeated < audio.value().packets.size()) {
                tellResumed(audio.value(), *repeated);
            }
        };
        const Ended ended = waitPart(*child.value(), part, seconds, report, resumeIfBack);
        if (ended.ending == Ending::Abandoned) {
            // Its part is FFmpeg's until it ends, even while still empty: not a file to look at or remove now.
            summary.parts.push_back(part);
            return abandon(std::move(summary), files, true);
        }
        report.update();
        const Steady::time_point partEnded = m_clock.steadyNow();

        auto audio = readAudioPart(part);
        double delivered = 0; // by the part, repeats and all
        if (audio && !audio.value().packets.empty()) {
            AudioPart content = std::move(audio).value();
            delivered = content.seconds();
            const std::size_t end = content.packets.size() - damagedTail(content, content.packets.size());
            std::size_t first = kept ? repeatedHead(kept->audio, kept->end, content, true).value_or(0) : 0;
            if (kept && first == 0 && hls) {
                // Another variant sends the same seconds in other bytes: the station's clock tells the repeat.
                first = std::min(repeatedByClock(*kept, content, report.inputStart()), end);
                if (first > 0) {
                    summary.repeatedHeads[part] = first;
                }
            }
            // A part that only fetched again what was recorded (a playlist that stands still) brought nothing
            // back: the stream is still away.
            if (away && kept && first < end) {
                tellResumed(content, first);
            }
            if (first < end) {
                const double audioSeconds = content.secondsOf(first, end);
                // Segments FFmpeg skipped within the part: the stream's timestamps jump over them.
                const auto holes = static_cast<std::int64_t>(std::llround(
                    content.holeSecondsOf(first, end, secondsOf(partEnded - launched) + kClockSlack - audioSeconds)));
                if (holes > 0) {
                    summary.faulty = true;
                    summary.gapSeconds += holes;
                    m_log("配信の一部が届きませんでした（欠落 " + std::to_string(holes)
                          + " 秒）: " + m_command.finalPath);
                }
                summary.recordedSeconds += audioSeconds;
                // By the audio alone: a hole is no audio handed out ahead of the clock.
                headStart = std::max(headStart, content.seconds() - secondsOf(partEnded - launched));
                kept = Kept{std::move(content), end, ended.grew, report.inputStart()};
            }
            summary.parts.push_back(part);
        } else if (exists(part)) {
            summary.anyFile = true;
            removeFile(part);
        }
        if (summary.recordedSeconds >= length - slack) {
            // All of it is there; how FFmpeg ended after that does not matter.
            break;
        }
        if (reconnecting && !away && ended.ending == Ending::ByItself && ended.exit.clean()
            && delivered >= static_cast<double>(seconds) - slack) {
            // A reconnect that took all it asked for reached the programme's end on the station's clock; what is
            // short of the whole is what went by unheard.
            break;
        }
        if (ended.ending == Ending::EndedByUser || endRequested()) {
            summary.endedByUser = true;
            break;
        }
        if (ended.ending != Ending::ByItself) {
            summary.faulty = true;
        }

        const FfmpegReport::Fault fault = report.fault();
        const std::string reason = report.reason();
        if (fault == FfmpegReport::Fault::FilterRefused && filter == AudioFilter::AdtsToMp4) {
            // Not AAC: the same connection attempt again, straight away, as the codec needs.
            filter = AudioFilter::None;
            continue;
        }
        if (fault == FfmpegReport::Fault::Local || fault == FfmpegReport::Fault::CodecRefused) {
            m_log("録音できません FFmpeg が保存できませんでした（" + reason + "）: " + m_command.finalPath);
            summary.faulty = true;
            summary.refused = true;
            break;
        }
        if (fault == FfmpegReport::Fault::NotAudio) {
            m_log("録音できません 放送のアドレスから音声が届きません（" + reason + "）: " + m_command.url);
            summary.faulty = true;
            summary.refused = true;
            break;
        }
        if (fault == FfmpegReport::Fault::Certificate) {
            m_log("放送局の証明書を確かめられないため録音しません（" + reason + "）: " + m_command.url);
            summary.faulty = true;
            summary.refused = true;
            break;
        }

        const Steady::time_point now = m_clock.steadyNow();
        // A clock that has not moved at all since the recording began cannot tell when the programme ends:
        // waiting for that moment could last for ever.
        const bool clockMoves = now != began;
        const bool onAir = clockMoves && now < deadline - m_policy.shortestPart;
        if (!away) {
            // Only the first failure of a drop is told; the retries would repeat it.
            const bool signalled = ended.ending == Ending::ByItself && ended.exit.signalled;
            const bool failed = ended.ending == Ending::ByItself && !ended.exit.clean();
            const std::string because = reason.empty() ? std::string() : "（" + reason + "）";
            if (onAir) {
                summary.faulty = true;
                away = true;
                setAway(true);
                m_log(signalled ? "FFmpeg がシグナル " + std::to_string(ended.exit.code)
                              + " で終了しました 再接続します: " + m_command.finalPath
                                : "配信が途切れました 再接続します" + because);
            } else if (signalled) {
                summary.faulty = true;
                summary.endLines.push_back("FFmpeg がシグナル " + std::to_string(ended.exit.code)
                                           + " で終了しました: " + m_command.finalPath);
            } else if (failed) {
                summary.faulty = true;
                summary.endLines.push_back("FFmpeg がエラーで終了しました 終了コード " + std::to_string(ended.exit.code)
                                           + because + ": " + m_command.finalPath);
            }
        }
        if (!onAir) {
            break;
        }
        pause(hls ? m_policy.hlsRetry : backOff(m_policy, retry++));
    }
    setAway(false);
    if (away && !summary.endedByUser) {
        // Never back: what is missing is missing since the drop.
        summary.gapSeconds =
            std::max(summary.gapSeconds, static_cast<std::int64_t>(std::llround(length - summary.recordedSeconds)));
    }
    if (summary.parts.empty()) {
        removeFile(files.owner());
    } else {
        summary.anyFile = true;
    }
    return summary;
}

std::size_t PartedRecording::repeatedByClock(const Kept& kept, const AudioPart& resumed,
                                             std::optional<double> inputStart)
{
    if (!kept.inputStart || !inputStart || *kept.inputStart <= 0 || *inputStart <= 0) {
        return 0;
    }
    // Where the kept part ended, on the station's clock.
    const double keptSpan = spanOf(kept.audio, 0, kept.end);
    const double overlap = *kept.inputStart + keptSpan - *inputStart;
    // Further back than the kept part and a playlist could reach is a station that set its clock anew.
    if (overlap <= 0 || overlap > kClockSlack + keptSpan) {
        return 0;
    }
    // The packets that end by then, give or take the rounding of their timestamps.
    constexpr double kRounding = 0.01;
    std::size_t count = 0;
    double span = 0;
    for (; count < resumed.packets.size(); ++count) {
        span += resumed.secondsOf(count, count + 1) + (count > 0 ? resumed.holeSecondsBefore(count) : 0);
        if (span > overlap + kRounding) {
            break;
        }
    }
    return count;
}

double PartedRecording::measuredGap(const Kept& kept, const AudioPart& resumed, std::size_t repeated,
                                    std::optional<double> inputStart, Steady::time_point launched) const
{
    const Steady::time_point now = m_clock.steadyNow();
    const double possible = secondsOf(now - kept.grew) + kClockSlack;
    if (repeated > 0) {
        // It picks up where the old part ended, and goes on from there by its own timestamps: a playlist that
        // stood still hands out what was recorded, then jumps to its live end over what went by meanwhile.
        const double jump = resumed.holeSecondsBefore(repeated);
        return jump <= possible ? jump : 0;
    }
    // A live HLS station stamps its audio on one clock across connections: the stream's own word for the gap, as
    // long as the wall clock agrees it is possible.
    if (kept.inputStart && inputStart && *kept.inputStart > 0 && *inputStart > 0) {
        const double gap = *inputStart - (*kept.inputStart + spanOf(kept.audio, 0, kept.end));
        if (gap > -1 && gap <= possible) {
            return std::max(gap, 0.0);
        }
        // Begun before the old part's end (a reconnect from a playlist's oldest segment): the repeat of that
        // much is not counted, and no second is missing.
        const std::size_t again = repeatedByClock(kept, resumed, inputStart);
        if (again > 0) {
            return 0;
        }
    }
    // Otherwise by the clock: from when the old file last grew to when the new connection was made, less what the
    // new one delivered ahead of the clock.
    const double ahead = std::max(resumed.seconds() - secondsOf(now - launched), 0.0);
    return std::max(secondsOf(launched - kept.grew) - ahead, 0.0);
}

PartedRecording::Ended PartedRecording::waitPart(ChildProcess& child, const std::string& path, std::int64_t seconds,
                                                 FfmpegReport& report, const std::function<void()>& onGrowth) const
{
    const std::chrono::milliseconds asked = std::chrono::seconds(seconds);
    const std::chrono::milliseconds limit =
        asked + std::max(m_policy.minimumOverrun, asked * m_policy.overrunPercent / 100);
    const Steady::time_point started = Steady::now();
    Steady::time_point grew = started;
    Steady::time_point grewOnClock = m_clock.steadyNow();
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
            return {{}, Ending::Abandoned, grewOnClock};
        }
        if (endRequested()) {
            return endNow(child, grewOnClock);
        }
        const auto toLook = std::max(std::chrono::ceil<std::chrono::milliseconds>(nextLook - moment), 0ms);
        if (const auto exit = child.waitFor(std::min({kStopSlice, toLook, limit - waited}))) {
            return {*exit, Ending::ByItself, grewOnClock};
        }
        if (Steady::now() < nextLook) {
            continue;
        }
        nextLook = Steady::now() + m_policy.pollEvery;
        report.update();
        const std::uintmax_t now = sizeOf(path);
        if (now > size) {
            size = now;
            grew = Steady::now();
            grewOnClock = m_clock.steadyNow();
            onGrowth();
        } else if (Steady::now() - grew >= m_policy.stallAfter) {
            // Its fragments are complete on disk, so nothing is lost by not asking.
            m_log("配信が " + std::to_string(wholeSeconds(Steady::now() - grew))
                  + " 秒止まっているため FFmpeg を終了します: " + m_command.finalPath);
            child.kill();
            return {*child.waitFor(std::nullopt), Ending::Stalled, grewOnClock};
        }
    }
    // The last resort, when the file grows but FFmpeg never ends.
    m_log("FFmpeg が " + std::to_string(wholeSeconds(limit)) + " 秒を過ぎても終わらないため中断します");
    child.interrupt();
    const std::chrono::milliseconds firstWait = std::min(m_policy.secondInterruptAfter, m_policy.interruptGrace);
    if (const auto exit = waitUnlessStopped(child, firstWait)) {
        return {*exit, Ending::AtFirstInterrupt, grewOnClock};
    }
    // When closing, the second interrupt comes at once: it also breaks off a read that hangs, so FFmpeg ends
    // by itself within moments and its part is left for the next start.
    child.interrupt();
    if (stopRequested()) {
        return {{}, Ending::Abandoned, grewOnClock};
    }
    if (const auto exit = waitUnlessStopped(child, m_policy.interruptGrace - firstWait)) {
        return {*exit, Ending::AtSecondInterrupt, grewOnClock};
    }
    if (stopRequested()) {
        return {{}, Ending::Abandoned, grewOnClock};
    }
    m_log("FFmpeg が中断に応じないため強制終了します");
    child.kill();
    return {*child.waitFor(std::nullopt), Ending::Killed, grewOnClock};
}
