#include "settings/settings_check.h"

#include "settings/command_line.h"
#include "settings/time_of_day.h"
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

bool isExecutableFile(const std::filesystem::path& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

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

// Fetches every key, reporting the missing ones, bad percent signs and NUL characters. Values that could
// be fetched and used come back in `values`, indexed like `keys`.
template <std::size_t N>
std::vector<Finding> fetchAll(const IniFile& ini, std::string_view section, const std::array<std::string_view, N>& keys,
                              std::array<std::optional<std::string>, N>& values)
{
    std::vector<Finding> findings;
    if (!ini.hasSection(section)) {
        findings.push_back({std::string(section), {}, 0, "セクション [" + std::string(section) + "] がありません"});
        return findings;
    }
    for (std::size_t i = 0; i < N; ++i) {
        const Expected<std::string, FetchError> value = ini.get(section, keys[i]);
        std::optional<std::string> problem = value ? nulProblem(value.value()) : std::optional(value.error().reason);
        if (problem) {
            findings.push_back(
                {std::string(section), std::string(keys[i]), ini.lineOf(section, keys[i]), std::move(*problem)});
        } else {
            values[i] = value.value();
        }
    }
    return findings;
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

std::optional<std::string> nulProblem(std::string_view value)
{
    // A path or argument with NUL in it is cut short there on its way to the system.
    if (value.find('\0') != std::string_view::npos) {
        return std::string("値に NUL 文字が含まれています");
    }
    return std::nullopt;
}

std::optional<std::string> fileNameProblem(std::string_view text)
{
    if (std::optional<std::string> problem = nulProblem(text)) {
        return problem;
    }
    if (text.find('/') != std::string_view::npos) {
        return "file_name に / は使えません（保存先フォルダの外に保存されてしまいます）: " + quote(text);
    }
    return std::nullopt;
}

std::optional<std::string> weekTableProblem(std::string_view text)
{
    const Expected<std::int64_t, std::string> pattern = parseWholeNumber(text);
    if (!pattern) {
        return pattern.error() + "（0〜8 の番号を書いてください）。この番組は録音されません";
    }
    if (pattern.value() < 0 || pattern.value() > 8) {
        return "曜日の番号 " + std::to_string(pattern.value()) + " は 0〜8 の範囲外なので、この番組は録音されません";
    }
    return std::nullopt;
}

std::optional<std::string> durationProblem(std::string_view text)
{
    const Expected<std::int64_t, std::string> minutes = parseWholeNumber(text);
    if (!minutes) {
        return minutes.error() + "（録音する分数を書いてください）";
    }
    if (minutes.value() <= 0 || minutes.value() > longestProgrammeMinutes) {
        return "録音時間 " + quote(text) + " 分では録音できません（1 から " + std::to_string(longestProgrammeMinutes)
            + " 分までにしてください）";
    }
    return std::nullopt;
}

bool patternUsesStartTime(std::string_view weekTable)
{
    const Expected<std::int64_t, std::string> pattern = parseWholeNumber(weekTable);
    return !pattern || (pattern.value() >= 0 && pattern.value() <= 7);
}

std::optional<std::string> ffmpegProblem(std::string_view prefix)
{
    if (std::optional<std::string> problem = nulProblem(prefix)) {
        return problem;
    }
    const std::vector<std::string> words = splitCommandLine(prefix);
    if (words.empty() || words.front().empty()) {
        return std::string("FFmpeg の実行ファイルが書かれていません");
    }
    const std::string& program = words.front();
    if (program.find('/') != std::string::npos) {
        if (isExecutableFile(program)) {
            return std::nullopt;
        }
        return "FFmpeg の実行ファイルがないか、実行できません: " + quote(program);
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (true) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        if (isExecutableFile(std::filesystem::path(dir.empty() ? "." : std::string(dir)) / program)) {
            return std::nullopt;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        dirs.remove_prefix(colon + 1);
    }
    return "FFmpeg の実行ファイルが見つかりません（PATH にもありません）: " + quote(program);
}

std::optional<std::string> outputDirectoryProblem(std::string_view prefix)
{
    if (std::optional<std::string> problem = nulProblem(prefix)) {
        return problem;
    }
    // Without its final slashes, so that a file named as "file/" shows as a file rather than as nothing.
    std::string_view named = prefix;
    while (named.size() > 1 && named.back() == '/') {
        named.remove_suffix(1);
    }
    struct stat info = {};
    if (named.empty() || ::stat(std::string(named).c_str(), &info) != 0) {
        return "録音の保存先フォルダがありません: " + quote(prefix);
    }
    if (!S_ISDIR(info.st_mode)) {
        return "録音の保存先はフォルダではありません: " + quote(prefix);
    }
    if (prefix.back() != '/') {
        return "保存先の末尾に / がありません（録音が一つ上のフォルダに保存されます）: " + quote(prefix);
    }
    // As the user who runs the recorder: a read-only folder, or another user's, would fail every recording.
    if (::access(std::string(prefix).c_str(), W_OK | X_OK) != 0) {
        return "保存先フォルダに書き込めません: " + quote(prefix);
    }
    return std::nullopt;
}

std::optional<std::string> streamUrlProblem(std::string_view url)
{
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (startsWithNoCase(url, scheme) && url.size() > scheme.size()) {
            return std::nullopt;
        }
    }
    return "http:// か https:// で始まるアドレスではありません: " + quote(url);
}

std::vector<Finding> checkGeneral(const IniFile& ini)
{
    std::array<std::optional<std::string>, generalKeys.size()> values;
    std::vector<Finding> findings = fetchAll(ini, generalSection, generalKeys, values);
    using Check = std::optional<std::string> (*)(std::string_view);
    const std::array<Check, generalKeys.size()> checks = {ffmpegProblem, outputDirectoryProblem, streamUrlProblem};
    for (std::size_t i = 0; i < generalKeys.size(); ++i) {
        if (!values[i]) {
            continue;
        }
        if (std::optional<std::string> problem = checks[i](*values[i])) {
            findings.push_back({std::string(generalSection), std::string(generalKeys[i]),
                                ini.lineOf(generalSection, generalKeys[i]), std::move(*problem)});
        }
    }
    return findings;
}

std::vector<Finding> checkSlot(const IniFile& ini, int slot)
{
    const std::string section = slotSection(slot);
    std::array<std::optional<std::string>, slotKeys.size()> values;
    std::vector<Finding> findings = fetchAll(ini, section, slotKeys, values);
    auto value = [&](std::string_view key) -> const std::optional<std::string>& {
        for (std::size_t i = 0; i < slotKeys.size(); ++i) {
            if (slotKeys[i] == key) {
                return values[i];
            }
        }
        std::abort(); // a key outside slotKeys is a programming error
    };
    auto add = [&](std::string_view key, std::optional<std::string> problem) {
        if (problem) {
            findings.push_back({section, std::string(key), ini.lineOf(section, key), std::move(*problem)});
        }
    };
    if (value("week_table")) {
        add("week_table", weekTableProblem(*value("week_table")));
    }
    if (value("dulation")) {
        add("dulation", durationProblem(*value("dulation")));
    }
    if (value("file_name")) {
        add("file_name", fileNameProblem(*value("file_name")));
    }
    if (value("stime") && (!value("week_table") || patternUsesStartTime(*value("week_table")))) {
        const Expected<TimeOfDay, std::string> start = parseTimeOfDay(*value("stime"));
        add("stime", start ? std::nullopt : std::optional<std::string>(start.error() + "。この番組は録音されません"));
    }
    return findings;
}

std::vector<Finding> checkAll(const IniFile& ini)
{
    std::vector<Finding> findings = checkGeneral(ini);
    for (int slot = 1; slot <= slotCount; ++slot) {
        const std::vector<Finding> more = checkSlot(ini, slot);
        findings.insert(findings.end(), more.begin(), more.end());
    }
    return findings;
}

std::string describePattern(std::int64_t pattern)
{
    static const std::array<const char*, 9> days = {"毎日", "月火水木金", "月火水", "月火",     "木金",
                                                    "土日", "土",         "日",     "70 秒ごと"};
    return pattern >= 0 && pattern <= 8 ? days[static_cast<std::size_t>(pattern)] : "";
}

std::string slotSummary(const IniFile& ini, int slot)
{
    const std::string section = slotSection(slot);
    auto text = [&](std::string_view key) {
        // A NUL would cut the line short wherever it is shown; the findings name it.
        const Expected<std::string, FetchError> v = ini.get(section, key);
        return v && !nulProblem(v.value()) ? v.value() : std::string("?");
    };
    const Expected<std::int64_t, std::string> pattern = parseWholeNumber(text("week_table"));
    std::string when;
    if (!pattern) {
        when = "曜日不明";
    } else if (describePattern(pattern.value()).empty()) {
        when = "録音しません";
    } else if (pattern.value() == 8) {
        when = describePattern(8);
    } else {
        when = describePattern(pattern.value()) + " " + text("stime") + " から";
    }
    return "[" + section + "] " + quote(text("channel")) + " " + when + " " + text("dulation") + " 分";
}

} // namespace settings_check
