#include "recording/finish_recording.h"

#include "recording/audio_parts.h"
#include "recording/working_files.h"
#include "settings/failure.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <string_view>
#include <unistd.h>

namespace {

std::string listed(const std::vector<std::string>& paths)
{
    std::string text;
    for (const std::string& path : paths) {
        text += (text.empty() ? "" : "、") + path;
    }
    return text;
}

// Links `from` to `path`, or to the first of its _2, _3 … that is free, trying at most `tries` names: a link never
// replaces a file that appeared meanwhile. The name taken, or `ours` with the system's reason at the failing name.
Expected<std::string, Failure> linkToFreeName(const std::string& from, const std::string& path, int tries,
                                              std::string_view ours)
{
    for (int n = 1;; ++n) {
        const std::string candidate = numberedPath(path, n);
        if (::link(from.c_str(), candidate.c_str()) == 0) {
            return candidate;
        }
        if (errno != EEXIST || n == tries) {
            return Failure{withReason(ours, systemReason(errno)), candidate};
        }
    }
}

// Moves the part to a shown name beside the final file; the new path.
Expected<std::string, Failure> setAside(const std::string& part, const std::string& finalPath)
{
    auto aside = linkToFreeName(part, unreadablePartPath(finalPath, part), 999,
                                "読めない途中のファイルを別の名前にできませんでした");
    if (aside) {
        ::unlink(part.c_str());
    }
    return aside;
}

std::string twoDigits(long long value)
{
    return (value < 10 ? "0" : "") + std::to_string(value);
}

// Stretches of digital silence this long or longer are news; a shorter one is a pause.
constexpr double kLongestQuietPause = 30;

} // namespace

std::string fileMomentText(double seconds)
{
    const long long whole = std::max(0LL, std::llround(seconds));
    const std::string minutesAndSeconds = twoDigits(whole / 60 % 60) + ":" + twoDigits(whole % 60);
    return whole >= 3600 ? twoDigits(whole / 3600) + ":" + minutesAndSeconds : minutesAndSeconds;
}

FinishedRecording finishRecording(const std::vector<std::string>& parts, const std::string& finalPath,
                                  const std::vector<Tag>& tags, const std::function<void(const std::string&)>& log,
                                  std::optional<double> limitSeconds,
                                  const std::map<std::string, std::size_t>& repeatedHeads)
{
    FinishedRecording finished;
    const WorkingFiles files(finalPath);
    if (parts.empty()) {
        return finished;
    }
    const std::string joining = files.joining();
    removeFile(joining); // our own, from an attempt of this process that failed

    // Parts that hold nothing to save go out of the way for good, each told once, the reason with it.
    const auto putAside = [&](const std::string& part, const Failure& why) {
        const Expected<std::string, Failure> aside = setAside(part, finalPath);
        if (!aside) {
            log(aside.error().text + " そのまま残します: " + part);
            finished.partsKept = true;
            return;
        }
        finished.setAside.push_back(aside.value());
        log("途中のファイルを読めないため録音から除き、" + aside.value() + " として残しました（" + why.text + "）");
    };

    const JoinPlan plan = planJoin(parts);
    for (const Failure& skipped : plan.skipped) {
        putAside(skipped.where, skipped);
    }
    double recorded = 0;
    for (std::size_t run = 0; run < plan.runs.size() && !finished.partsKept; ++run) {
        const std::optional<double> left =
            limitSeconds ? std::optional<double>(*limitSeconds - recorded) : std::nullopt;
        if (left && *left <= 0) {
            break; // beyond the programme's end: the parts go with the others
        }
        const std::vector<std::string>& runParts = plan.runs[run].parts;
        const auto joined = joinAudio(runParts, joining, tags, left, repeatedHeads);
        if (!joined && joined.error().writing) {
            log(joined.error().failure.text + " 途中のファイルを残します: " + finalPath);
            finished.partsKept = true;
            break;
        }
        if (!joined) {
            log("録音ファイルを仕上げられませんでした（" + joined.error().failure.text + "）: " + finalPath);
            for (const std::string& part : runParts) {
                putAside(part, joined.error().failure);
            }
            continue;
        }
        for (const Failure& skipped : joined.value().skipped) {
            putAside(skipped.where, skipped);
        }
        const Expected<std::string, Failure> named = linkToFreeName(joining, finalPath, std::numeric_limits<int>::max(),
                                                                    "録音ファイルに名前を付けられませんでした");
        if (!named) {
            log(named.error().text + " 途中のファイルを残します: " + named.error().where);
            finished.partsKept = true;
        }
        removeFile(joining);
        if (!named) {
            break;
        }
        const std::string& path = named.value();
        if (path != finalPath && finished.files.empty()) {
            log("同じ名前の録音があるため " + path + " に保存します");
        }
        finished.files.push_back({path, joined.value().seconds, plan.runs[run].format.text(), {}});
        // Read back once it has its name: what the user will hear is what is judged.
        if (const Expected<SilenceScan, Failure> scan = findSilence(path, kLongestQuietPause); scan) {
            finished.files.back().silences = scan.value().stretches;
        }
        recorded += joined.value().seconds;
        // Saved: these parts are not to be joined again, whatever becomes of the rest.
        for (const std::string& part : runParts) {
            removeFile(part);
        }
    }
    if (!finished.files.empty()) {
        finished.made = true;
        finished.seconds = recorded;
        finished.path = finished.files.front().path;
    }
    if (finished.files.size() > 1) {
        std::string made;
        for (const FinishedRecording::File& file : finished.files) {
            made += (made.empty() ? "" : "、") + file.path + "（" + file.format + "、"
                + std::to_string(static_cast<long long>(file.seconds)) + " 秒）";
        }
        log("放送の音声の形式が途中で変わったため、録音を " + std::to_string(finished.files.size())
            + " 個のファイルに分けて保存しました: " + made);
    }
    for (const FinishedRecording::File& file : finished.files) {
        std::string stretches;
        for (const SilentStretch& silence : file.silences) {
            const std::string text = fileMomentText(silence.start) + "〜" + fileMomentText(silence.end);
            stretches += (stretches.empty() ? "" : "、") + text;
            finished.silences.push_back(text);
            finished.silentSeconds += silence.seconds();
        }
        if (!stretches.empty()) {
            log("録音の " + stretches + " が無音でした" + (finished.files.size() > 1 ? "（" + file.path + "）" : ""));
        }
    }
    if (plan.runs.empty() && plan.skipped.empty()) {
        log("録音途中のファイルに音声がないため削除しました: " + finalPath);
    }
    if (!finished.made && !finished.partsKept && !finished.setAside.empty()) {
        log("録音ファイルを仕上げられませんでした（読める音声がありません） 途中のファイルは "
            + listed(finished.setAside) + " に残しました: " + finalPath);
    }
    if (finished.partsKept) {
        return finished;
    }
    for (const std::string& part : parts) {
        removeFile(part);
    }
    removeFile(files.owner());
    return finished;
}
