/*
 * Judges single values of the settings file and words in Japanese why a value will not do. The
 * plain checks return a Failure or nullopt, while parseDuration and parseMargin return the number
 * itself when it is in range. A check stops at the first problem it meets, so a value gets one
 * reason at a time. The checks of the FFmpeg command and of the output folder ask the file system,
 * so their answer holds for the moment of the call and for the user running the program. A Finding
 * joins a reason to its section, key and line.
 */
#include "settings/settings_check.h"

#include "settings/recorder_settings.h"
#include "settings/week_table.h"
#include "settings/whole_number.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace settings_check {

namespace {

std::string quote(std::string_view text)
{
    return "「" + std::string(text) + "」";
}

// The regular-file test is needed beside access(): on a folder X_OK means that it may be searched,
// so a folder would pass as a program. With the error_code overload a missing path answers false
// instead of throwing.
bool isExecutableFile(const std::filesystem::path& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// `prefix` must be in lower case already: only the letters of `text` are folded, so a capital in
// `prefix` would never match. Only A to Z are folded, whatever the locale.
bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != prefix[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string slotSection(int slot)
{
    return "CH" + std::to_string(slot);
}

std::string Finding::message() const
{
    std::string text = "[" + section + "]";
    if (!key.empty()) {
        text += " " + key;
    }
    if (line > 0) {
        text += "（" + std::to_string(line) + " 行目）";
    }
    return text + ": " + reason;
}

Failure Finding::failure() const
{
    return {message(), "[" + section + "]" + (key.empty() ? std::string() : " " + key)};
}

std::optional<Failure> nulProblem(std::string_view value)
{
    // A path or argument with NUL in it is cut short there on its way to the system.
    if (value.find('\0') != std::string_view::npos) {
        return Failure{"値に NUL 文字が含まれています", {}};
    }
    return std::nullopt;
}

std::optional<Failure> fileNameProblem(std::string_view text, std::string_view key)
{
    if (std::optional<Failure> problem = nulProblem(text)) {
        return problem;
    }
    // Recordings stay in data4 itself, where the next start looks for what a crash left: never above it, nor in a
    // folder of its own below it.
    if (text.find('/') != std::string_view::npos) {
        // Only the wording hangs on this, since a name with a slash is refused either way: 「/a」,
        // 「../a」 and 「a/..」 count as leaving the folder, 「a/b」 as staying inside it. front() needs
        // a text that is not empty, which the slash just found ensures.
        const bool leaves = text.front() == '/' || text == ".." || text.substr(0, 3) == "../"
            || text.find("/../") != std::string_view::npos
            || (text.size() >= 3 && text.substr(text.size() - 3) == "/..");
        return Failure{
            std::string(key) + " に / は使えません（"
                + (leaves ? "保存先フォルダの外に保存されてしまいます" : "保存先フォルダの中のフォルダには保存しません")
                + "）: " + quote(text),
            std::string(text)};
    }
    return std::nullopt;
}

std::optional<Failure> patternProblem(const Expected<WeekPattern, Failure>& pattern)
{
    if (!pattern) {
        return Failure{pattern.error().text + patternNumberHint() + "。この番組は録音されません",
                       pattern.error().where};
    }
    // Only a number can fall outside the table; letters always name days.
    if (!pattern.value().row()) {
        return Failure{patternOutOfRangeNeverRecorded(*pattern.value().number()), {}};
    }
    return std::nullopt;
}

Expected<std::int64_t, Failure> parseDuration(std::string_view text)
{
    const Expected<std::int64_t, Failure> minutes = parseWholeNumber(text);
    if (!minutes) {
        return Failure{minutes.error().text + "（録音する分数を書いてください）", {}};
    }
    // 1 and 10080 (a week) pass; 0 and 10081 do not.
    if (minutes.value() <= 0 || minutes.value() > longestProgrammeMinutes) {
        return Failure{"録音時間 " + quote(text) + " 分では録音できません（1 から "
                           + std::to_string(longestProgrammeMinutes) + " 分までにしてください）",
                       {}};
    }
    return minutes;
}

// The reasons tell the user that recording goes on without a margin, so a caller has to fall back
// to 0 seconds on an error rather than drop the programme.
Expected<std::int64_t, Failure> parseMargin(std::string_view text)
{
    const Expected<std::int64_t, Failure> seconds = parseWholeNumber(text);
    if (!seconds) {
        return Failure{seconds.error().text + "（余裕の秒数を書いてください）。余裕なしで録音します", {}};
    }
    if (seconds.value() < 0) {
        return Failure{"余裕 " + quote(text) + " 秒は使えません（0 以上の秒数にしてください）。余裕なしで録音します",
                       {}};
    }
    // The limit is kept in minutes and the margin in seconds: 10080 * 60 = 604800 still passes,
    // 604801 does not.
    if (seconds.value() > longestProgrammeMinutes * 60) {
        return Failure{"余裕 " + quote(text) + " 秒は長すぎます（番組より長い余裕は取れません）。余裕なしで録音します",
                       {}};
    }
    return seconds;
}

std::optional<Failure> ffmpegCommandProblem(const std::vector<std::string>& words)
{
    if (words.empty() || words.front().empty()) {
        return Failure{"FFmpeg の実行ファイルが書かれていません", {}};
    }
    const std::string& program = words.front();
    // A program named with a slash is a path of its own, and PATH is not searched for it, just as
    // in a shell.
    if (program.find('/') != std::string::npos) {
        if (isExecutableFile(program)) {
            return std::nullopt;
        }
        return Failure{"FFmpeg の実行ファイルがないか、実行できません: " + quote(program), program};
    }
    const char* path = std::getenv("PATH");
    // An unset PATH is treated like an empty one: the loop runs once with an empty entry, which
    // stands for the current directory.
    std::string_view dirs = path ? path : "";
    while (true) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        // 「/usr/bin::/bin」 is tried as /usr/bin, the current directory and /bin, in that order.
        if (isExecutableFile(std::filesystem::path(dir.empty() ? "." : std::string(dir)) / program)) {
            return std::nullopt;
        }
        // The last entry has to leave here: npos + 1 wraps round to 0, so remove_prefix would drop
        // nothing and the loop would never end.
        if (colon == std::string_view::npos) {
            break;
        }
        dirs.remove_prefix(colon + 1);
    }
    return Failure{"FFmpeg の実行ファイルが見つかりません（PATH にもありません）: " + quote(program), program};
}

std::optional<Failure> outputDirectoryProblem(std::string_view prefix)
{
    if (std::optional<Failure> problem = nulProblem(prefix)) {
        return problem;
    }
    // Without its final slashes, so that a file named as "file/" shows as a file rather than as nothing.
    std::string_view named = prefix;
    // One character is kept, so that the root folder 「/」 is not reduced to nothing.
    while (named.size() > 1 && named.back() == '/') {
        named.remove_suffix(1);
    }
    const auto at = [&](std::string text) { return Failure{std::move(text) + quote(prefix), std::string(prefix)}; };
    struct stat info = {};
    // An empty prefix ends here too, which the call of prefix.back() further down relies on.
    if (named.empty() || ::stat(std::string(named).c_str(), &info) != 0) {
        return at("録音の保存先フォルダがありません: ");
    }
    if (!S_ISDIR(info.st_mode)) {
        return at("録音の保存先はフォルダではありません: ");
    }
    // A file name is put straight behind the prefix: 「/home/rec」 and 「news」 would make
    // 「/home/recnews」, beside the folder instead of in it.
    if (prefix.back() != '/') {
        return at("保存先の末尾に / がありません（録音が一つ上のフォルダに保存されます）: ");
    }
    // As the user who runs the recorder: a read-only folder, or another user's, would fail every recording.
    if (::access(std::string(prefix).c_str(), W_OK | X_OK) != 0) {
        return at("保存先フォルダに書き込めません: ");
    }
    return std::nullopt;
}

std::optional<Failure> streamUrlProblem(std::string_view url)
{
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        // The length must exceed the scheme's, because a scheme with nothing behind it is no
        // address.
        if (startsWithNoCase(url, scheme) && url.size() > scheme.size()) {
            // A file copied from the example and not yet edited would record nothing, week after week.
            std::string_view host = url.substr(scheme.size());
            // The order of the cuts matters: 「user:pw@host:8000/live」 becomes 「user:pw@host:8000」,
            // then 「host:8000」, then 「host」. The path goes first because it may hold an @ of its
            // own, and the user part goes before the port because it may hold a colon.
            host = host.substr(0, host.find_first_of("/?#"));
            host.remove_prefix(host.rfind('@') == std::string_view::npos ? 0 : host.rfind('@') + 1);
            host = host.substr(0, host.find(':'));
            // Equal length turns the prefix test into a comparison of the whole name, so a longer
            // host that merely begins like the example's is not mistaken for it.
            if (host.size() == exampleStationHost.size() && startsWithNoCase(host, exampleStationHost)) {
                return Failure{"見本のままのアドレスです。放送局のネットラジオのアドレスに書き換えてください: "
                                   + quote(url),
                               std::string(url)};
            }
            return std::nullopt;
        }
    }
    return Failure{"http:// か https:// で始まるアドレスではありません: " + quote(url), std::string(url)};
}

// A path 「/a/live.M3U8?x=1」 is cut to 「/a/live.M3U8」 and then to 「.M3U8」, which matches in
// capitals too.
PlaylistLink playlistLinkOf(std::string_view url)
{
    // The path alone: the host, a query or a fragment may say anything.
    std::string_view path = url.substr(0, url.find_first_of("?#"));
    const std::size_t authority = path.find("://");
    // Searching behind 「://」 keeps the scheme's slashes from counting as the start of the path. An
    // address without a path ends at the next test, so a host name ending in .pls is no playlist.
    const std::size_t slash = path.find('/', authority == std::string_view::npos ? 0 : authority + 3);
    if (slash == std::string_view::npos) {
        return PlaylistLink::None;
    }
    path.remove_prefix(slash);
    const std::size_t dot = path.rfind('.');
    // The dot must stand in the last piece of the path: 「/v1.2/live」 has no extension.
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) {
        return PlaylistLink::None;
    }
    path.remove_prefix(dot);
    const std::string_view extension = path;
    // The exact length makes the prefix test a full match; without it .m3u8 would be taken for
    // .m3u below.
    if (extension.size() == 4 && startsWithNoCase(extension, ".pls")) {
        return PlaylistLink::Pls;
    }
    if (extension.size() == 4 && startsWithNoCase(extension, ".m3u")) {
        return PlaylistLink::M3u;
    }
    if (extension.size() == 5 && startsWithNoCase(extension, ".m3u8")) {
        return PlaylistLink::M3u8;
    }
    return PlaylistLink::None;
}

std::optional<std::string> streamUrlNote(std::string_view url)
{
    switch (playlistLinkOf(url)) {
    case PlaylistLink::None:
        return std::nullopt;
    case PlaylistLink::Pls:
    case PlaylistLink::M3u:
        return "再生リストのアドレスです。録音と再生の前に読み、最初の放送のアドレスを使います: " + quote(url);
    case PlaylistLink::M3u8:
        // The extension alone cannot tell an HLS playlist from a plain list of addresses, so the
        // note names both outcomes.
        return "m3u8 のアドレスです。HLS ならそのまま、放送のアドレスを並べただけのものなら最初の放送のアドレスを"
               "使います: "
            + quote(url);
    }
    return std::nullopt;
}

} // namespace settings_check
